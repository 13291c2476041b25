// The window at the stream's first picture, when the page is smaller than
// its window: the program measures the page laid out at its smallest and
// sizes the window to the page's content. The screen is watched every few
// milliseconds from before the first picture until the window has settled
// at its new size: nothing of the page laid out small ever shows (the test
// page then has scroll bars, and its elements right of and below its
// smallest size are cut off), and the stream goes on being drawn while the
// page takes its time to answer.
#include "e2e/ClientUnderTest.h"
#include "support/standin/SolidColourEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Layout = zultest::TestPageLayout;

// How often the screen is looked at.
constexpr auto kSamplePeriod = 5ms;
// The log is read at every this many looks.
constexpr int kLogEvery = 10;
// How long the screen is still watched once the view is back in its
// window: a picture of the page laid out small that reached the view late
// would show within it.
constexpr auto kWatchAfterReturn = 1000ms;
// Guards the whole watch, from the stream's start.
constexpr auto kWatchGuard = 90s;
// Guards the view's return once the page has answered (it comes within a
// second, or at the program's own limit of a few seconds).
constexpr auto kReturnGuard = 10s;
// The part of the screen watched: the page's elements (its canvas, the
// full-screen button right of it, the text field and the link below it)
// in the window at 0,0, on a grid of this step.
constexpr int kWatchRight = 820;
constexpr int kWatchBottom = 500;
constexpr int kStep = 2;
// The page's smallest layout (the window's minimum, 300 x 80) has its scroll
// bars along its right and bottom edges: points there that the page's
// full layout shows as its body.
const int kScrollBarPoints[][2] = {{292, 10}, {20, 72}};
// Points of the full layout's elements outside the smallest size: the
// full-screen button and the text field.
const int kElementPoints[][2] = {{706, 40}, {100, 430}};
// A point of the page's body.
const int kBodyPoint[2] = {20, 20};
// Pictures of the stream drawn on screen while a slow page is measured,
// at least (at the stand-in's 10 a second, the page takes 1.5 s).
constexpr int kPicturesWhileMeasured = 3;

struct Case {
    const char* name;
    const char* page;
    bool slowAnswer; // the page takes long to give its content size
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

// Grid points of the page that do not change with the stream: outside the
// canvas (two pixels clear of its edge, where the picture blends into the
// page) or inside the opaque div over its corner.
bool stillPoint(int x, int y) {
    const int left = Layout::kCanvasLeft - 2;
    const int top = Layout::kCanvasTop - 2;
    const int right = Layout::kCanvasLeft + Layout::kCanvasWidth + 2;
    const int bottom = Layout::kCanvasTop + Layout::kCanvasHeight + 2;
    const bool inDiv = x >= Layout::kCanvasLeft + 2 && x < Layout::kCanvasLeft + Layout::kOverlayWidth - 2 &&
                       y >= Layout::kCanvasTop + 2 && y < Layout::kCanvasTop + Layout::kOverlayHeight - 2;
    return inDiv || x < left || x >= right || y < top || y >= bottom;
}

// The still points of a grid within width x height differing from the
// reference; the first of them in where.
int stillDifferences(const zultest::ScreenGrid& grid, const zultest::ScreenGrid& reference, int width, int height,
                     std::string& where) {
    int count = 0;
    for (int y = grid.top; y < std::min(height, grid.top + grid.rows * grid.step); y += grid.step) {
        for (int x = grid.left; x < std::min(width, grid.left + grid.columns * grid.step); x += grid.step) {
            if (!stillPoint(x, y)) {
                continue;
            }
            const uint32_t want = reference.at(x, y);
            if (!grid.near(x, y, (want >> 16) & 0xff, (want >> 8) & 0xff, want & 0xff, zultest::kScreenTolerance)) {
                if (count++ == 0) {
                    where = grid.describe(x, y) + ", settled " + reference.describe(x, y);
                }
            }
        }
    }
    return count;
}

// The stream's frame number at the canvas centre, or -1 (see streamAt).
int streamFrame(const zultest::ScreenGrid& grid) {
    const int x = Layout::kCanvasCentreX;
    const int y = Layout::kCanvasCentreY;
    const uint32_t p = grid.at(x, y);
    const int r = (p >> 16) & 0xff;
    const int g = (p >> 8) & 0xff;
    const int b = p & 0xff;
    for (int dx : {-4, 4}) {
        for (int dy : {-4, 4}) {
            if (!grid.near(x + dx, y + dy, r, g, b, zultest::kScreenTolerance)) {
                return -1;
            }
        }
    }
    int frame = -1;
    int index = -1;
    return zultest::readRgbColour(r, g, b, frame, index) && index == 0 ? frame : -1;
}

// The web engine's scroll bars are light grey; the page has no grey of its
// own there, nor has the stream.
bool scrollBarAt(const zultest::ScreenGrid& grid, int x, int y) {
    const uint32_t p = grid.at(x, y);
    const int r = (p >> 16) & 0xff;
    const int g = (p >> 8) & 0xff;
    const int b = p & 0xff;
    return r >= 150 && std::abs(r - g) <= zultest::kScreenTolerance && std::abs(r - b) <= zultest::kScreenTolerance;
}

// The page shows transparent over the canvas widget: its body shows the
// widget's clear colour, the page's own colour (before, the web engine's
// white).
bool pageTransparent(const zultest::ScreenGrid& grid) {
    return grid.near(kBodyPoint[0], kBodyPoint[1], zultest::kTestPageBody[0], zultest::kTestPageBody[1],
                     zultest::kTestPageBody[2], zultest::kScreenTolerance);
}

// What the watch saw: the page's still points each time they changed, and
// the stream's frame at each look.
struct Watch {
    struct Still {
        int look; // the first look that saw it
        zultest::ScreenGrid grid;
    };
    std::vector<Still> stills;
    std::vector<int> frames; // per look; -1 where no stream showed
    int firstPicture = -1;   // the first look that showed the stream beneath the page
    int measureStart = -1;   // the first look after "Resize window to: 1 x 1" was logged
    int answer = -1;         // the first look after the page's answer was logged
    int returned = -1;       // the first look after the view's return was logged
    int width = 0;           // the window's size after the answer
    int height = 0;
    std::string error;
};

class FirstPicture : public testing::TestWithParam<Case> {};

TEST_P(FirstPicture, NothingOfThePageLaidOutSmallShowsAndTheStreamGoesOn) {
    const Case& c = GetParam();
    zultest::ClientUnderTest::Options options;
    options.pagePath = c.page;
    options.videoPaused = true;
    zultest::ClientUnderTest run(options);
    ASSERT_TRUE(run.start()) << run.diagnostics();
    zultest::ScreenWatch screen(run.x().screenFile());
    ASSERT_TRUE(screen.ok()) << screen.error();

    // The stream starts with the screen watched.
    Watch watch;
    run.server().setVideoPaused(0, false);
    const std::regex resize("WebView_\\d+: Resize window to: (\\d+) x (\\d+)");
    const std::string measuring = ": Resize window to: 1 x 1";
    const std::string back = ": Showing the view again";
    const Clock::time_point guard = Clock::now() + kWatchGuard;
    Clock::time_point answered;
    Clock::time_point returned;
    for (int look = 0;; ++look) {
        if (Clock::now() > guard) {
            watch.error = "the watch's guard passed";
            break;
        }
        zultest::ScreenGrid grid;
        if (!screen.read(0, 0, kWatchRight, kWatchBottom, kStep, grid)) {
            watch.error = screen.error();
            break;
        }
        watch.frames.push_back(streamFrame(grid));
        if (watch.firstPicture < 0 && watch.frames.back() >= 0 && pageTransparent(grid)) {
            watch.firstPicture = look;
        }
        std::string where;
        if (watch.stills.empty() ||
            stillDifferences(grid, watch.stills.back().grid, kWatchRight, kWatchBottom, where) > 0) {
            watch.stills.push_back({look, std::move(grid)});
        }
        if (look % kLogEvery == 0 && watch.returned < 0) {
            const std::string log = run.log();
            const size_t start = log.find(measuring);
            if (start != std::string::npos) {
                if (watch.measureStart < 0) {
                    watch.measureStart = look;
                }
                std::smatch match;
                const std::string after = log.substr(start + measuring.size());
                if (watch.answer < 0 && std::regex_search(after, match, resize)) {
                    watch.answer = look;
                    watch.width = std::stoi(match[1].str());
                    watch.height = std::stoi(match[2].str());
                    answered = Clock::now();
                }
                if (watch.answer >= 0 && after.find(back) != std::string::npos) {
                    watch.returned = look;
                    returned = Clock::now();
                }
            }
        }
        if ((watch.returned >= 0 && Clock::now() - returned >= kWatchAfterReturn) ||
            (watch.answer >= 0 && watch.returned < 0 && Clock::now() - answered >= kReturnGuard)) {
            break;
        }
        std::this_thread::sleep_for(kSamplePeriod);
    }
    ASSERT_TRUE(watch.error.empty()) << watch.error << "\n" << run.diagnostics();
    ASSERT_GE(watch.firstPicture, 0) << "the stream never showed\n" << run.diagnostics();
    ASSERT_GE(watch.measureStart, 0) << run.diagnostics();
    EXPECT_GE(watch.returned, 0) << "the view did not come back\n" << run.diagnostics();
    // The window went to the page's content, smaller than the window
    // (1280 x 720) and larger than its smallest size.
    EXPECT_GE(watch.width, Layout::kCanvasLeft + Layout::kCanvasWidth) << run.diagnostics();
    EXPECT_LT(watch.width, 1280);
    EXPECT_GE(watch.height, Layout::kCanvasTop + Layout::kCanvasHeight);
    EXPECT_LT(watch.height, 720);

    // The settled picture is the page's full layout at the window's new
    // size: its body where the smallest layout has its scroll bars, and its
    // elements outside the smallest size.
    const zultest::ScreenGrid& settled = watch.stills.back().grid;
    for (const auto& p : kScrollBarPoints) {
        EXPECT_TRUE(settled.near(p[0], p[1], zultest::kTestPageBody[0], zultest::kTestPageBody[1],
                                 zultest::kTestPageBody[2], zultest::kScreenTolerance))
            << settled.describe(p[0], p[1]) << " " << zultest::savePicture(settled.picture(), "settled");
    }
    for (const auto& p : kElementPoints) {
        EXPECT_FALSE(settled.near(p[0], p[1], zultest::kTestPageBody[0], zultest::kTestPageBody[1],
                                  zultest::kTestPageBody[2], zultest::kScreenTolerance))
            << settled.describe(p[0], p[1]) << " " << zultest::savePicture(settled.picture(), "settled");
    }

    // From the first picture on, the page always showed as it settled,
    // never laid out small.
    const int width = std::min(watch.width, kWatchRight);
    const int height = std::min(watch.height, kWatchBottom);
    int smallLayout = 0;
    int differing = 0;
    std::string firstSmall;
    std::string firstDiffering;
    for (size_t i = 0; i < watch.stills.size(); ++i) {
        const Watch::Still& still = watch.stills[i];
        const int lastLook =
            i + 1 < watch.stills.size() ? watch.stills[i + 1].look - 1 : static_cast<int>(watch.frames.size()) - 1;
        if (lastLook < watch.firstPicture) {
            continue;
        }
        const std::string looks = "looks " + std::to_string(still.look) + " to " + std::to_string(lastLook) +
                                  " (first picture at " + std::to_string(watch.firstPicture) +
                                  ", measured from " + std::to_string(watch.measureStart) + " to " +
                                  std::to_string(watch.answer) + ", view back at " +
                                  std::to_string(watch.returned) + "): ";
        std::string where;
        for (const auto& p : kScrollBarPoints) {
            if (where.empty() && scrollBarAt(still.grid, p[0], p[1])) {
                where = "scroll bar " + still.grid.describe(p[0], p[1]);
            }
        }
        for (const auto& p : kElementPoints) {
            if (where.empty() && still.grid.near(p[0], p[1], zultest::kTestPageBody[0], zultest::kTestPageBody[1],
                                                 zultest::kTestPageBody[2], zultest::kScreenTolerance)) {
                where = "element missing " + still.grid.describe(p[0], p[1]);
            }
        }
        if (!where.empty() && smallLayout++ == 0) {
            firstSmall = looks + where + " " + zultest::savePicture(still.grid.picture(), "small-layout");
        }
        where.clear();
        if (stillDifferences(still.grid, settled, width, height, where) > 0 && differing++ == 0) {
            firstDiffering = looks + where + " " + zultest::savePicture(still.grid.picture(), "differing");
        }
    }
    EXPECT_EQ(smallLayout, 0) << firstSmall;
    EXPECT_EQ(differing, 0) << firstDiffering;

    // The stream went on while the page was measured.
    std::set<int> whileMeasured;
    for (int look = watch.measureStart; look <= watch.answer; ++look) {
        if (watch.frames[static_cast<size_t>(look)] >= 0) {
            whileMeasured.insert(watch.frames[static_cast<size_t>(look)]);
        }
    }
    if (c.slowAnswer) {
        EXPECT_GE(whileMeasured.size(), static_cast<size_t>(kPicturesWhileMeasured))
            << "looks " << watch.measureStart << " to " << watch.answer;
    }
    // And after it.
    std::set<int> afterwards;
    for (size_t look = static_cast<size_t>(watch.answer); look < watch.frames.size(); ++look) {
        if (watch.frames[look] >= 0) {
            afterwards.insert(watch.frames[look]);
        }
    }
    EXPECT_GE(afterwards.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    PageSmallerThanItsWindow, FirstPicture,
    testing::Values(Case{"AnswersAtOnce", "/scroll/orvale.html", false},
                    Case{"AnswersSlowly", "/scroll/slowmeasure/orvale.html", true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
