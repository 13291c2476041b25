// Two screens end to end: the server announces two, the web client opens a
// window for each, every window shows only its own stream, and closing one
// window ends that screen's session and nothing else.
#include "e2e/ClientUnderTest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zultest::ClientUnderTest;
using zultest::TestPageLayout;

// Points well inside a canvas whose top-left corner is at (x0, y0), in flat
// areas of the solid picture: its middle first, then beside the page's div
// and near the other corners.
std::vector<std::pair<int, int>> canvasPoints(int x0, int y0) {
    return {{x0 + TestPageLayout::kCanvasWidth / 2, y0 + TestPageLayout::kCanvasHeight / 2},
            {x0 + 200, y0 + 20},
            {x0 + TestPageLayout::kCanvasWidth - 20, y0 + TestPageLayout::kCanvasHeight - 20},
            {x0 + 20, y0 + TestPageLayout::kCanvasHeight - 20}};
}

class TwoScreens : public testing::Test {
protected:
    // The window of a screen, once it shows.
    std::string screenWindow(int screen) {
        std::string found;
        zultest::waitUntil(
            [&] {
                std::vector<std::string> windows =
                    m_run->windows("^Screen " + std::to_string(screen) + " - ");
                if (windows.empty()) {
                    return false;
                }
                found = windows.front();
                return true;
            },
            60s);
        return found;
    }

    // Every point of the window's canvas shows screen's stream, and none
    // ever shows another. A picture taken while a canvas repaints may show
    // a point between two frames: pictures are taken until one shows every
    // point whole, and every picture meanwhile is checked for the other
    // screen's stream.
    void expectOnlyStream(int screen, int left, int top) {
        std::string wrong;
        zultest::XwdImage image;
        const bool whole = zultest::waitUntil(
            [&] {
                if (!m_run->screenshot(image)) {
                    return false;
                }
                bool all = true;
                for (const auto& point : canvasPoints(left, top)) {
                    int frame = -1;
                    int shown = -1;
                    const bool read =
                        zultest::streamAt(image, point.first, point.second, frame, shown);
                    if (read && shown != screen && wrong.empty()) {
                        wrong = image.describe(point.first, point.second) + " reads screen " +
                                std::to_string(shown) + "; picture " +
                                zultest::savePicture(image, "screen" + std::to_string(screen) + "-other");
                    }
                    all = all && read && shown == screen;
                }
                return all;
            },
            30s);
        EXPECT_TRUE(whole) << "screen " << screen << ": not every point shows its stream; picture "
                           << zultest::savePicture(image, "screen" + std::to_string(screen));
        EXPECT_TRUE(wrong.empty()) << "screen " << screen << "'s window: " << wrong;
    }

    std::unique_ptr<ClientUnderTest> m_run;
};

TEST_F(TwoScreens, EachWindowShowsItsOwnStreamAndClosingOneEndsOnlyThatSession) {
    ClientUnderTest::Options options;
    options.screens = 2;
    options.windowManager = true;
    m_run = std::make_unique<ClientUnderTest>(options);
    ASSERT_TRUE(m_run->start()) << m_run->diagnostics();
    zultest::StandInServer& server = m_run->server();

    // Both sessions stream, each into a window of its own.
    for (int screen = 0; screen < 2; ++screen) {
        ASSERT_TRUE(server.waitForVideoConnection(screen, 60s)) << screen << m_run->diagnostics();
        ASSERT_TRUE(server.waitForSentFrames(screen, 5, 30s)) << screen;
    }
    const std::string windows[2] = {screenWindow(0), screenWindow(1)};
    ASSERT_FALSE(windows[0].empty()) << m_run->diagnostics();
    ASSERT_FALSE(windows[1].empty()) << m_run->diagnostics();
    ASSERT_NE(windows[0], windows[1]);
    // Side by side below the main window, each just large enough for the
    // page's canvas. The window manager may still be placing a new window:
    // the place is given again until two pictures agree on where the canvas
    // is and it shows its screen's stream.
    const int places[2][2] = {{20, 500}, {960, 500}};
    int left[2];
    int top[2];
    for (int screen = 0; screen < 2; ++screen) {
        auto canvasAt = [&](int& x, int& y) {
            zultest::XwdImage image;
            return m_run->screenshot(image) &&
                   ClientUnderTest::findCanvas(image, places[screen][0], places[screen][1],
                                               places[screen][0] + 760, places[screen][1] + 520, x, y);
        };
        const bool placed = zultest::waitUntil(
            [&] {
                int x = 0;
                int y = 0;
                if (!m_run->place(windows[screen], places[screen][0], places[screen][1], 760, 480) ||
                    !canvasAt(left[screen], top[screen])) {
                    return false;
                }
                const auto centre = canvasPoints(left[screen], top[screen]).front();
                return m_run->waitForStream(screen, centre.first, centre.second, 2s) && canvasAt(x, y) &&
                       x == left[screen] && y == top[screen];
            },
            60s);
        ASSERT_TRUE(placed) << "screen " << screen << ": no canvas showing it; picture "
                            << m_run->savePicture("nocanvas") << m_run->diagnostics();
        const auto centre = canvasPoints(left[screen], top[screen]).front();
        EXPECT_TRUE(m_run->waitForChangingStream(screen, centre.first, centre.second))
            << "screen " << screen << "; picture " << m_run->savePicture("nostream") << m_run->diagnostics();
    }
    for (int screen = 0; screen < 2; ++screen) {
        expectOnlyStream(screen, left[screen], top[screen]);
    }

    // Closing screen 0's window ends its session only: its video socket
    // goes, screen 1 keeps streaming and keeps changing on screen.
    ASSERT_TRUE(m_run->closeWithWindowManager(windows[0]));
    EXPECT_TRUE(server.waitForVideoClosed(0, 30s)) << m_run->diagnostics();
    EXPECT_TRUE(zultest::waitUntil([&] { return m_run->windows("^Screen 0 - ").empty(); }, 30s));
    const size_t sentOne = server.sentFrames(1).size();
    // A second of frames on the screen that stays.
    EXPECT_TRUE(server.waitForSentFrames(1, sentOne + options.frameRate, 30s));
    const auto centre = canvasPoints(left[1], top[1]).front();
    EXPECT_TRUE(m_run->waitForChangingStream(1, centre.first, centre.second))
        << m_run->savePicture("afterclose") << m_run->diagnostics();
    EXPECT_FALSE(server.waitForVideoClosed(1, 1s)) << "screen 1's session ended with screen 0's";
    // The connection itself goes on: no new control socket, no new bridge.
    EXPECT_EQ(server.admittedPaths().size(), 3u);
    EXPECT_EQ(server.pages().reports("bridge").size(), 1u);
    int exitCode = 0;
    EXPECT_FALSE(m_run->program().waitExit(exitCode, 10ms)) << "ended with " << exitCode;
}

} // namespace
