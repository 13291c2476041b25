// Which programs the canvas builds and therefore which formats it offers
// the decoders, under the settings that decide it, and shader files in
// place of the built-in sources.
#include "client/gui/canvas/CanvasTestSupport.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/gui/PixelTestSupport.h"
#include "support/gui/EventWait.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <fstream>
#include <unistd.h>

using namespace zultest;

namespace {

// expected[i] is what supports(kAsked[i]) must return once OpenGL is set up, in kAsked's order;
// rgbProgram is whether the canvas's RGB program must be ready.
struct SupportCase {
    const char* label;
    const char* mode;
    bool hwColorConversion;
    // YUV420p, YUV444p, NV12, RGB24, GBRP, RGBA, 210
    bool expected[7];
    bool rgbProgram;
};

void PrintTo(const SupportCase& c, std::ostream* os) {
    *os << c.label;
}

// Must stay in the same order as the comment on SupportCase::expected.
const zul::ZulColorFormat kAsked[7] = {zul::ZUL_CF_YUV420P,     zul::ZUL_CF_YUV444P, zul::ZUL_CF_NV12,
                                       zul::ZUL_CF_RGB24,       zul::ZUL_CF_GBRP,    zul::ZUL_CF_RGBA,
                                       zul::ZUL_CF_PACKED_RGB10};

class CanvasSupports : public ::testing::TestWithParam<SupportCase> {};

TEST_P(CanvasSupports, OffersWhatItsProgramsDraw) {
    const SupportCase& c = GetParam();
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    setRenderMode(c.mode);
    setHwColorConversion(c.hwColorConversion);
    // Constructed but not shown, so its OpenGL does not exist yet.
    ClientGLWidget canvas(false, nullptr);
    // Before its OpenGL exists only RGB24, which the decoders rely on.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(canvas.supports(kAsked[i]), kAsked[i] == zul::ZUL_CF_RGB24)
            << "before show, format " << kAsked[i];
    }
    canvas.resize(320, 240);
    canvas.show();
    // supports() is only meaningful for the built programs after initialisation.
    ASSERT_TRUE(zultest::waitForEvents([&] { return canvas.isGlInitialized(); }, kGuiWaitMs));
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(canvas.supports(kAsked[i]), c.expected[i]) << "format " << kAsked[i];
    }
    // In the table below, the RGB program is ready only in "normal" mode, whatever the conversion
    // setting.
    EXPECT_EQ(canvas.rgbProgram().ready.load(), c.rgbProgram);
    EXPECT_EQ(capture.channel().contains("GLWidget_0: Shader color conversion disabled"),
              !c.hwColorConversion);
    // Mode "quads" logs "Rendering quads", every other mode logs "Rendering triangles".
    EXPECT_TRUE(capture.channel().contains(std::string("GLWidget_0: Rendering ") +
                                           (std::string(c.mode) == "quads" ? "quads" : "triangles")));
    // An RGB24 frame is drawn whatever was built.
    canvas.setGlViewPort(0, 0, 320, 240);
    // A 64x48 frame stretched over the 320x240 viewport, so the centre pixel (160, 120) lies well
    // inside its one flat colour.
    canvas.renderingActive = true;
    TestFrameAllocator frames;
    canvas.renderVideoFrame(frames.build(zul::ZUL_CF_RGB24, 64, 48, flat({200, 30, 40})));
    EXPECT_TRUE(near(pixelAt(canvas.grabFramebuffer(), 160, 120), Rgb{200, 30, 40}, 2));
    // Hands the held frame back before frames, declared after the canvas, is destroyed.
    canvas.setRenderingInactive();
}

// With conversion on, both modes offer YUV420p, YUV444p, NV12, RGB24 and GBRP but not RGBA or
// packed RGB10; with it off, only RGB24.
INSTANTIATE_TEST_SUITE_P(
    Settings, CanvasSupports,
    ::testing::Values(
        SupportCase{"defaults", "normal", true, {true, true, true, true, true, false, false}, true},
        SupportCase{"quads", "quads", true, {true, true, true, true, true, false, false}, false},
        SupportCase{"no_hw_conversion_triangles",
                    "normal",
                    false,
                    {false, false, false, true, false, false, false},
                    true},
        SupportCase{"no_hw_conversion_quads",
                    "quads",
                    false,
                    {false, false, false, true, false, false, false},
                    false}));

TEST(CanvasRenderMode, OffTurnsNativeDecodingOffAndDrawsWithTriangles) {
    ScopedLogCapture capture(Poco::Message::PRIO_DEBUG);
    ScopedConfig config;
    // Precondition: native decoding is on by default, so the test sees the mode switch it off.
    zul::ensureRegistered(zul::g_useNativeClientDecoder);
    ASSERT_TRUE(zul::g_useNativeClientDecoder.get());
    setRenderMode("off");
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas();
    EXPECT_TRUE(
        capture.channel().contains("GLWidget_0: Turning off OpenGL rendering", Poco::Message::PRIO_NOTICE));
    EXPECT_FALSE(zul::g_useNativeClientDecoder.get());
    EXPECT_FALSE(canvas->isQuads());
}

// Shader files: only the YUV420p and NV12 settings are read from the
// configuration; a file replaces the built-in source.
class ShaderFiles : public ::testing::Test {
protected:
    // Registers both shader-file settings so that the tests' set() calls can succeed.
    void SetUp() override {
        zul::ensureRegistered(zul::s_fragmentShaderYUV420p);
        zul::ensureRegistered(zul::s_fragmentShaderNV12);
    }
    std::string write(const std::string& name, const std::string& text) {
        return m_config.writeFile(name, text);
    }

    // Debug-level capture; declared before m_config, so it is built first and destroyed last.
    ScopedLogCapture m_capture{Poco::Message::PRIO_DEBUG};
    ScopedConfig m_config;
};

TEST_F(ShaderFiles, ABrokenYuv420pFileLeavesTheOtherProgramsUsable) {
    // The assignment lacks its semicolon, so this program cannot compile.
    const std::string broken = "#version 120\nvoid main() { gl_FragColor = vec4(1.0) }\n";
    ASSERT_TRUE(zul::s_fragmentShaderYUV420p.set(write("broken.frag", broken)));
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas();
    // Only the program built from the file fails; NV12, YUV444p and GBRP keep their built-in
    // sources.
    EXPECT_FALSE(canvas->supports(zul::ZUL_CF_YUV420P));
    EXPECT_TRUE(canvas->supports(zul::ZUL_CF_NV12));
    EXPECT_TRUE(canvas->supports(zul::ZUL_CF_YUV444P));
    EXPECT_TRUE(canvas->supports(zul::ZUL_CF_GBRP));

    // The source and the compiler's reason, in this order.
    std::vector<std::string> expected = {
        "GLWidget_0: Loading fragment shader code from '", "GLWidget_0: fragment shader not compiled",
        "GLWidget_0: Shader source (fragment):\n" + broken, "GLWidget_0: Reason '", "GLWidget_0: Reason '"};
    // An in-order subsequence match: each expected prefix must begin a later line than the one
    // before, with any lines allowed between; two "Reason '" entries demand two such lines after
    // the source.
    const std::vector<CapturedLine> lines = m_capture.channel().lines();
    size_t next = 0;
    for (const CapturedLine& line : lines) {
        if (next < expected.size() && line.text.find(expected[next]) == 0) {
            ++next;
        }
    }
    EXPECT_EQ(next, expected.size()) << m_capture.channel().dump();
    // The last reason line carries the compiler's text, not a length.
    std::string reason;
    for (const CapturedLine& line : lines) {
        if (line.text.find("GLWidget_0: Reason '") == 0) {
            reason = line.text;
        }
    }
    // Longer than the line a two-digit length in quotes would give, so the last reason must hold
    // real compiler text.
    EXPECT_GT(reason.size(), std::string("GLWidget_0: Reason '12'").size()) << reason;
    // The broken program must not be reported as compiled.
    EXPECT_TRUE(m_capture.channel().contains("GLWidget_0: YUV420p shader program compiled") == false);
}

TEST_F(ShaderFiles, AWorkingFileReplacesTheBuiltInSource) {
    // Draws every pixel in one flat colour (the samplers stay in use, so that
    // the program keeps its uniforms): the file, not the built-in colour
    // math, made the picture.
    const std::string flatRed =
        "#version 120\nuniform sampler2D texture0;\nuniform sampler2D texture1;\n"
        "varying vec2 texcoord;\nvoid main() {\n"
        "    gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0) + min(texture2D(texture0, texcoord)"
        " + texture2D(texture1, texcoord), vec4(0.0));\n}\n";
    // The flat-red file goes into the NV12 setting, so the NV12 frame below must come out exactly
    // (255, 0, 0).
    ASSERT_TRUE(zul::s_fragmentShaderNV12.set(write("red.frag", flatRed)));
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas();
    ASSERT_TRUE(canvas->supports(zul::ZUL_CF_NV12));
    EXPECT_TRUE(m_capture.channel().contains("GLWidget_0: Shader source (fragment):\n" + flatRed));
    canvas->setGlViewPort(0, 0, 400, 300);
    canvas->renderingActive = true;
    TestFrameAllocator frames;
    canvas->renderVideoFrame(frames.build(zul::ZUL_CF_NV12, 64, 48, flat({126, 100, 160})));
    EXPECT_EQ(pixelAt(canvas->grabFramebuffer(), 200, 150), (Rgb{255, 0, 0}));
    canvas->setRenderingInactive();
}

// A symbolic link is refused just like a missing file: both settings log "Can't read" and fall
// back, hence the count of 2.
TEST_F(ShaderFiles, MissingAndLinkedFilesFallBackToTheBuiltInSource) {
    const std::string real = write("real.frag", "#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n");
    const std::string link = m_config.dir() + "/link.frag";
    // symlink returns 0 on success; the link points at a readable, valid shader that must still
    // not be used.
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_TRUE(zul::s_fragmentShaderYUV420p.set(link));
    ASSERT_TRUE(zul::s_fragmentShaderNV12.set(m_config.dir() + "/missing.frag"));
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas();
    EXPECT_TRUE(m_capture.channel().contains("GLWidget_0: Can't read '" + link + "'"));
    EXPECT_TRUE(m_capture.channel().contains("GLWidget_0: Can't read '" + m_config.dir() + "/missing.frag'"));
    EXPECT_EQ(m_capture.channel().count("GLWidget_0: Defaulting to build-in fragment shader"), 2u);
    // The built-in sources draw the real colours.
    canvas->setGlViewPort(0, 0, 400, 300);
    canvas->renderingActive = true;
    TestFrameAllocator frames;
    // The built-in sources turn the mid-tone {126, 100, 160} into (180, 112, 73), as in the pixel
    // tests.
    for (zul::ZulColorFormat format : {zul::ZUL_CF_YUV420P, zul::ZUL_CF_NV12}) {
        ASSERT_TRUE(canvas->supports(format)) << format;
        canvas->renderVideoFrame(frames.build(format, 64, 48, flat({126, 100, 160})));
        EXPECT_TRUE(near(pixelAt(canvas->grabFramebuffer(), 200, 150), Rgb{180, 112, 73}, 2)) << format;
    }
    canvas->setRenderingInactive();
}

// The limit is 10485760 bytes, ten times 1024 times 1024.
TEST_F(ShaderFiles, AFileOfTenMebibytesOrMoreIsCut) {
    // A valid shader followed by a line comment that runs past the limit:
    // cut anywhere in the comment, the source stays valid.
    const std::string head =
        "#version 120\nuniform sampler2D texture0;\nuniform sampler2D texture1;\n"
        "uniform sampler2D texture2;\nvarying vec2 texcoord;\nvoid main() {\n"
        "    gl_FragColor = vec4(0.0, 1.0, 0.0, 1.0) + min(texture2D(texture0, texcoord)"
        " + texture2D(texture1, texcoord) + texture2D(texture2, texcoord), vec4(0.0));\n}\n//";
    // head plus filler makes the file 100 bytes longer than the limit.
    std::string text = head + std::string(10485760 + 100 - head.size(), 'x');
    ASSERT_TRUE(zul::s_fragmentShaderYUV420p.set(write("huge.frag", text)));
    std::unique_ptr<ClientGLWidget> canvas = shownCanvas();
    // The warning names the 10485760 bytes read, at warning priority.
    EXPECT_TRUE(m_capture.channel().contains("huge.frag' properly too large, read 10485760 bytes",
                                             Poco::Message::PRIO_WARNING));
    // The source compiled is the file's first 10485759 bytes.
    bool lengthSeen = false;
    for (const CapturedLine& line : m_capture.channel().lines()) {
        if (line.text.find("GLWidget_0: Shader source (fragment):\n") == 0) {
            // The logged source is 10485759 bytes, one fewer than were read.
            EXPECT_EQ(line.text.size(),
                      std::string("GLWidget_0: Shader source (fragment):\n").size() + 10485759);
            lengthSeen = true;
        }
    }
    EXPECT_TRUE(lengthSeen);
    // The cut falls inside the trailing line comment, so the program still compiles and YUV420p
    // stays offered.
    EXPECT_TRUE(canvas->supports(zul::ZUL_CF_YUV420P));
}

} // namespace
