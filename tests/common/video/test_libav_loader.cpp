// The run-time loader of the FFmpeg libraries: where it searches, what it
// refuses, and what it logs. Each case runs in its own process, so every
// case starts with nothing loaded.
#include "common/config/ConfigValues.h"
#include "common/config/ZulGlobalConfig.h"
#include "common/core/ZulCompToken.h"
#include "common/system/ZulFileAccess.h"
#include "common/video/LibAVLoader.h"
#include "common/video/StreamDecoder.h"
#include "support/ConfigFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <unistd.h>

namespace {

const std::string kUtil = "libavutil.so.57";
const std::string kCodec = "libavcodec.so.59";
const std::string kScale = "libswscale.so.6";

// The directory setting as the client registers it; a test points it
// somewhere.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override { zul::registerGlobalVariables(); }
    void TearDown() override { zul::gAppPath.clear(); }

    void setDirectory(const std::string& dir) { ASSERT_TRUE(zul::s_libAVDirectory.setString(dir)); }

    // A directory holding links to the installed libraries under the given
    // names (versioned or not).
    std::string linkDirectory(bool versioned) {
        const std::string dir = m_config.dir() + (versioned ? "/versioned" : "/unversioned");
        Poco::File(dir).createDirectories();
        const std::string real = ORVALE_LIBAV_LIBDIR;
        for (const std::string& file : {kUtil, kCodec, kScale}) {
            const std::string name = versioned ? file : file.substr(0, file.rfind('.'));
            EXPECT_EQ(0, symlink((real + "/" + file).c_str(), (dir + "/" + name).c_str())) << name;
        }
        return dir;
    }

    std::string emptyDirectory() {
        const std::string dir = m_config.dir() + "/empty";
        Poco::File(dir).createDirectories();
        return dir;
    }

    zultest::ScopedLogCapture m_capture;
    zultest::ScopedConfig m_config;
};

TEST_F(LoaderTest, LoadsTheInstalledLibrariesOnce) {
    ASSERT_TRUE(zul::initLibAv()) << m_capture.channel().dump();
    EXPECT_TRUE(zul::libAvUtilLoaded());
    EXPECT_TRUE(zul::libAvCodecLoaded());
    EXPECT_TRUE(zul::libAvScaleAvailable());
    EXPECT_EQ(zul::s_avutilLibPath, kUtil);
    EXPECT_EQ(zul::s_avcodecLibPath, kCodec);
    EXPECT_EQ(zul::s_swscaleLibPath, kScale);
    EXPECT_TRUE(m_capture.channel().contains("Loaded '" + kCodec + "'"));
    // No directory set: no "trying default" line.
    EXPECT_FALSE(m_capture.channel().contains("trying default"));
    EXPECT_EQ(zul::g_avcodecVersion() >> 16, static_cast<unsigned>(LIBAVCODEC_VERSION_MAJOR));
    EXPECT_NE(zul::g_avcodecFindDecoder_by_name("h264"), nullptr);

    m_capture.channel().clear();
    EXPECT_TRUE(zul::initLibAv());
    EXPECT_TRUE(m_capture.channel().lines().empty());
}

TEST_F(LoaderTest, SearchesTheConfiguredDirectoryFirst) {
    zul::setLibAvSystemSearch(false);
    const std::string dir = linkDirectory(true);
    setDirectory(dir);
    ASSERT_TRUE(zul::initLibAv()) << m_capture.channel().dump();
    EXPECT_EQ(zul::s_avutilLibPath, dir + "/" + kUtil);
    EXPECT_EQ(zul::s_avcodecLibPath, dir + "/" + kCodec);
    EXPECT_EQ(zul::s_swscaleLibPath, dir + "/" + kScale);
}

// Next to the program means the application directory, whatever the working
// directory is.
TEST_F(LoaderTest, SearchesNextToTheProgramNotTheWorkingDirectory) {
    zul::setLibAvSystemSearch(false);
    const std::string libs = linkDirectory(true);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(0, chdir(libs.c_str()));
    zul::gAppPath = emptyDirectory();
    EXPECT_FALSE(zul::initLibAv());
    EXPECT_FALSE(zul::libAvUtilLoaded());

    zul::gAppPath = libs;
    EXPECT_TRUE(zul::initLibAv()) << m_capture.channel().dump();
    EXPECT_EQ(zul::s_avutilLibPath, libs + "/" + kUtil);
    ASSERT_EQ(0, chdir(previous));
}

TEST_F(LoaderTest, AcceptsAnUnversionedFileOfTheRightVersion) {
    zul::setLibAvSystemSearch(false);
    zul::gAppPath = linkDirectory(false);
    ASSERT_TRUE(zul::initLibAv()) << m_capture.channel().dump();
    EXPECT_EQ(zul::s_avutilLibPath, zul::gAppPath + "/libavutil.so");
    EXPECT_EQ(zul::s_avcodecLibPath, zul::gAppPath + "/libavcodec.so");
    // The misses before it: the versioned name next to the program.
    EXPECT_TRUE(m_capture.channel().contains("Can't find '" + zul::gAppPath + "/" + kUtil + "'"));
    EXPECT_TRUE(m_capture.channel().contains("Can't load '" + zul::gAppPath + "/" + kCodec + "'"));
}

// With the libraries nowhere, avutil fails and the other two are not
// searched; a later call searches again.
TEST_F(LoaderTest, MissingLibrariesFailAndAreSearchedAgain) {
    zul::setLibAvSystemSearch(false);
    const std::string dir = emptyDirectory();
    setDirectory(dir);
    EXPECT_FALSE(zul::initLibAv());
    EXPECT_TRUE(m_capture.channel().contains("Can't find '" + dir + "/" + kUtil + "', trying default"));
    EXPECT_TRUE(m_capture.channel().contains("Failed to load 'avutil' library", Poco::Message::PRIO_WARNING));
    EXPECT_FALSE(m_capture.channel().contains("Trying to load 'libavcodec'"));
    EXPECT_FALSE(zul::libAvUtilLoaded());
    EXPECT_FALSE(zul::libAvScaleAvailable());

    m_capture.channel().clear();
    EXPECT_FALSE(zul::initLibAv());
    EXPECT_EQ(m_capture.channel().count("Failed to load 'avutil' library"), 1u);

    // The libraries appear (the setting now names them): found.
    setDirectory(linkDirectory(true));
    EXPECT_TRUE(zul::initLibAv());
}

struct Refused {
    const char* variant;
    const char* why;
};

void PrintTo(const Refused& r, std::ostream* os) {
    *os << r.variant;
}

class RefusedLibrary : public LoaderTest, public ::testing::WithParamInterface<Refused> {};

// A library without one of the functions, or of another major version (an
// other layout of the structures the back-end reads), is refused, and
// nothing of it can be called.
TEST_P(RefusedLibrary, LeavesNothingBehind) {
    zul::setLibAvSystemSearch(false);
    const std::string dir = std::string(ORVALE_FAKE_LIBAV_DIR) + "/" + GetParam().variant;
    setDirectory(dir);
    EXPECT_FALSE(zul::initLibAv());
    const std::string path = dir + "/" + kUtil;
    EXPECT_TRUE(m_capture.channel().contains(std::string(GetParam().why), Poco::Message::PRIO_ERROR))
        << m_capture.channel().dump();
    EXPECT_TRUE(m_capture.channel().contains("Can't load symbols from '" + path + "', no libav support",
                                             Poco::Message::PRIO_WARNING));
    EXPECT_FALSE(m_capture.channel().contains("Trying to load 'libavcodec'"));
    EXPECT_FALSE(zul::libAvUtilLoaded());
    EXPECT_EQ(zul::g_avFrameAlloc, nullptr);
    EXPECT_EQ(zul::g_avImageFillArrays, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Fakes, RefusedLibrary,
                         ::testing::Values(Refused{"nosymbol",
                                                   "Can't find symbol 'av_image_fill_arrays' in "},
                                           Refused{"newer", "is version 58.2.100, major version 57 needed"}));

// Hidden libraries leave the FFmpeg back-end unregistered (its settings
// still exist) and OpenH264 alone in the registry.
TEST_F(LoaderTest, HiddenLibrariesLeaveOpenH264) {
    zul::setLibAvSystemSearch(false);
    setDirectory(emptyDirectory());
    ASSERT_TRUE(zul::StreamDecoder::registerAllDecoders());
    ASSERT_EQ(zul::g_AvailableEncoders.size(), 6u);
    for (const zul::DecoderEntry& e : zul::g_AvailableEncoders) {
        EXPECT_EQ(e.name, "OpenH264");
    }
    EXPECT_TRUE(m_capture.channel().contains("Decoder 'LibAVH264' not available"));
    EXPECT_NE(zul::ZulBaseConfig::getConfigEntry("Client.Decoder.LibAVH264.priority"), nullptr);
    EXPECT_NE(zul::ZulBaseConfig::getConfigEntry("Client.LibAvDirectory"), nullptr);
    EXPECT_EQ(zul::StreamDecoder::selectDecoder("LibAVH264", 64, 64, 0, zul::ZulVideoStreamSpec()), nullptr);
}

} // namespace
