// The OpenGL capability check, its prompt, and the quick test.
#include "client/gui/canvas/CanvasTestSupport.h"
#include "client/gui/canvas/ClientGLVersion.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/gui/ModalDismisser.h"

#include <gtest/gtest.h>

#include <regex>

using namespace zultest;

namespace {

TEST(OpenGLVersion, VersionTexts) {
    struct Case {
        const char* text;
        bool passes;
        int major;
        int minor;
        const char* versionLine; // notice, or null for the error "pre 2.1"
    };
    const Case cases[] = {
        {"2.1 Mesa 22.3.6", true, 2, 1, "OpenGL Version: 2.1"},
        {"2.0 X", false, 2, 0, "OpenGL Version: 2.0"},
        {"4.1", true, 4, 1, "OpenGL Version: 4.1"},
        {"3.0", true, 3, 0, "OpenGL Version: 3.0"},
        {"", false, 0, 0, nullptr},
        {"2.1.2 X", false, 0, 0, nullptr},
        {" 2.1 X", false, 0, 0, nullptr},
        {".1 X", false, 0, 0, nullptr},
        {"two.one X", false, 0, 0, nullptr},
        {"1.5 Old", false, 1, 5, "OpenGL Version: 1.5"},
    };
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    for (const Case& c : cases) {
        capture.channel().clear();
        EXPECT_EQ(ClientGLVersion::evaluateVersion(0, 0, c.text), c.passes) << c.text;
        EXPECT_EQ(ClientGLVersion::m_majorVersion, c.major) << c.text;
        EXPECT_EQ(ClientGLVersion::m_minorVersion, c.minor) << c.text;
        EXPECT_EQ(ClientGLVersion::m_versionString, c.text);
        if (c.versionLine != nullptr) {
            EXPECT_TRUE(capture.channel().contains(c.versionLine, Poco::Message::PRIO_NOTICE)) << c.text;
        } else {
            EXPECT_TRUE(capture.channel().contains("OpenGL Version pre 2.1", Poco::Message::PRIO_ERROR))
                << c.text;
        }
        if (*c.text != '\0') {
            EXPECT_TRUE(capture.channel().contains(
                std::string("Found OpenGL version string '") + c.text + "'.", Poco::Message::PRIO_DEBUG));
        } else {
            EXPECT_TRUE(
                capture.channel().contains("Can't determine OpenGL Version.", Poco::Message::PRIO_ERROR));
        }
    }
    // Numbers the context gave win over the text.
    EXPECT_TRUE(ClientGLVersion::evaluateVersion(3, 0, "garbage"));
    EXPECT_EQ(ClientGLVersion::m_majorVersion, 3);
}

TEST(OpenGLVersion, MesaUnderTheTestServerPasses) {
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    EXPECT_TRUE(ClientGLVersion::checkOpenGLVersion()) << capture.channel().dump();
    EXPECT_GE(ClientGLVersion::m_majorVersion, 3);
    EXPECT_FALSE(ClientGLVersion::m_versionString.empty());
}

struct PromptCase {
    const char* label;
    const char* button; // empty: Escape
    bool goesOn;
    int major;
    int minor;
    const char* found;
};

void PrintTo(const PromptCase& c, std::ostream* os) {
    *os << c.label;
}

class MissingOpenGLPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(MissingOpenGLPrompt, ButtonsAndEscape) {
    const PromptCase& c = GetParam();
    ClientGLVersion::m_majorVersion = c.major;
    ClientGLVersion::m_minorVersion = c.minor;
    ModalDismisser dismiss(c.button);
    EXPECT_EQ(ClientGLVersion::checkMissingOpeGLSupportUserInput(), c.goesOn);
    ASSERT_EQ(dismiss.seen().size(), 1u);
    const SeenModal& box = dismiss.seen()[0];
    EXPECT_TRUE(box.acted);
    EXPECT_EQ(box.title.toStdString(), "Can't use OpenGL for graphics");
    EXPECT_EQ(box.buttons, (QStringList{"Proceed without OpenGL support", "Abort"}));
    EXPECT_EQ(box.defaultButton.toStdString(), "Abort");
    EXPECT_EQ(box.escapeButton.toStdString(), "Abort");
    EXPECT_EQ(box.text.toStdString(),
              std::string("OpenGL version 2.1 is required for optimal graphics performance.  ") + c.found +
                  ".\n\nYou may continue without OpenGL support, but performance will suffer.  If you are "
                  "running on "
                  "a virtual machine, make sure video hardware acceleration is turned on.\n\n");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MissingOpenGLPrompt,
    ::testing::Values(PromptCase{"proceed", "Proceed without OpenGL support", true, 2, 0,
                                 "Found OpenGL version '2.0"},
                      PromptCase{"abort", "Abort", false, 0, 0, "Found OpenGL version earlier than 2.1"},
                      PromptCase{"escape", "", false, 1, 5, "Found OpenGL version '1.5"}));

TEST(QuickTest, DrawsTheFormatOrSaysWhyNot) {
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas(160, 120);
    struct Case {
        const char* text;
        bool supported;
    };
    for (const Case& c : {Case{"0", true}, Case{"147", false}, Case{"abc", false}}) {
        capture.channel().clear();
        EXPECT_EQ(canvas->runQuickTest(c.text), c.supported) << c.text;
        EXPECT_TRUE(capture.channel().contains(std::string("Format '") + c.text +
                                               (c.supported ? "' supported" : "' not supported")))
            << c.text;
        // The copy timing ran, twice, with its figures.
        for (const char* pass : {"4k", "8k"}) {
            const std::regex line(
                std::string("^Memory copy ") + pass +
                R"(: avg [0-9]+\.[0-9]{6} ms, min/max [0-9]+\.[0-9]{6} / [0-9]+\.[0-9]{6}$)");
            size_t found = 0;
            for (const CapturedLine& l : capture.channel().lines()) {
                if (l.priority == Poco::Message::PRIO_NOTICE && std::regex_match(l.text, line)) {
                    ++found;
                }
            }
            EXPECT_EQ(found, 1u) << c.text << " " << pass << capture.channel().dump();
        }
    }
    // The test picture is gone again.
    EXPECT_EQ(canvas->frameInSlot(0), nullptr);
    EXPECT_EQ(canvas->frameInSlot(1), nullptr);
    EXPECT_FALSE(canvas->renderingActive);
}

TEST(QuickTest, AFormatThatDrawsWrongFails) {
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    // A YUV420p program that draws everything black: supported, but the
    // picture read back is wrong.
    zul::ensureRegistered(zul::s_fragmentShaderYUV420p);
    const std::string black =
        "#version 120\nuniform sampler2D texture0;\nuniform sampler2D texture1;\n"
        "uniform sampler2D texture2;\nvarying vec2 texcoord;\nvoid main() {\n"
        "    gl_FragColor = vec4(0.0, 0.0, 0.0, 1.0) + min(texture2D(texture0, texcoord) + "
        "texture2D(texture1, texcoord) + texture2D(texture2, texcoord), vec4(0.0));\n}\n";
    ASSERT_TRUE(zul::s_fragmentShaderYUV420p.set(config.writeFile("black.frag", black)));
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas(160, 120);
    ASSERT_TRUE(canvas->supports(zul::ZUL_CF_YUV420P));
    EXPECT_FALSE(canvas->runQuickTest("0"));
    EXPECT_TRUE(
        capture.channel().contains("GLWidget_0: Test picture of color format 0 drawn as (0, 0, 0), expected "
                                   "(180, 112, 73)",
                                   Poco::Message::PRIO_ERROR))
        << capture.channel().dump();
}

} // namespace
