// The command line and links in the test process: what each option and
// link item stores. The exits for refused command lines are the program
// tests' concern (test_client_program).
#include "client/NativeClient/NativeClientOptions.h"
#include "common/config/ClientConfig.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/OptionException.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

using namespace zul;

namespace {

struct OptionCase {
    const char* name;
    std::vector<std::string> args; // after the program path
    std::function<void()> check;
    const char* stderrText; // must appear on standard error ("" for none at all)
};

std::ostream& operator<<(std::ostream& os, const OptionCase& c) {
    return os << c.name;
}

// The options are the process's: each case that parses a command line
// leaves them at their start values again, as OptionValues.StartValues
// expects them, and as the next command line must find them (a second server
// address ends the program).
class CommandLine : public testing::Test {
protected:
    void SetUp() override { m_colourFormat = s_runOpenGLColorFormat; }
    void TearDown() override {
        initNativeClientStatics();
        s_runOpenGLColorFormat = m_colourFormat;
    }

private:
    std::string m_colourFormat;
};

class Options : public CommandLine, public testing::WithParamInterface<OptionCase> {};

TEST_P(Options, StoreWhatTheyGive) {
    const OptionCase& c = GetParam();
    Poco::AutoPtr<DummyPocoApp> app(new DummyPocoApp);
    std::vector<std::string> args = {"/opt/orvale/Contents/MacOS/orvale-client"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::internal::CaptureStderr();
    app->processArguments(args);
    std::string err = testing::internal::GetCapturedStderr();
    c.check();
    if (*c.stderrText == '\0') {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_NE(err.find(c.stderrText), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

const char* const kNone = "";

INSTANTIATE_TEST_SUITE_P(
    Cases, Options,
    testing::Values(
        OptionCase{"LinkBecomesHttpAddress",
                   {"qwk://host.example/desk?user=alice&secure=false"},
                   [] {
                       EXPECT_EQ(s_optServerUri, "http://host.example/desk");
                       EXPECT_TRUE(s_optServerUriSet);
                       EXPECT_EQ(s_optUser, "alice");
                       EXPECT_TRUE(s_optUserSet);
                   },
                   kNone},
        OptionCase{"LinkIsHttpsByDefault",
                   {"qwk://host.example:8443/desk?profile=MAIN"},
                   [] {
                       EXPECT_EQ(s_optServerUri, "https://host.example:8443/desk");
                       EXPECT_EQ(s_optProfile, "MAIN");
                       EXPECT_TRUE(s_optProfileSet);
                   },
                   kNone},
        OptionCase{"SecureIsReadInAnyCase",
                   {"qwk://host.example/?secure=TRUE"},
                   [] { EXPECT_EQ(s_optServerUri, "https://host.example/"); },
                   kNone},
        OptionCase{
            "LinkWithOnlyAQuery", {"qwk:?user=x"}, [] { EXPECT_EQ(s_optServerUri, "https://"); }, kNone},
        OptionCase{"PlusReadsAsBlank", {"qwk://h/?user=a+b"}, [] { EXPECT_EQ(s_optUser, "a b"); }, kNone},
        OptionCase{"LinkPasswordIsRefused",
                   {"qwk://h/?password=s3cret&profile=HIGH"},
                   [] {
                       EXPECT_FALSE(s_optPasswordSet);
                       EXPECT_EQ(s_optPassword, "");
                       EXPECT_EQ(s_optProfile, "HIGH");
                   },
                   "Setting 'password' with the URI is not currently supported.  Ignoring."},
        // A link may come from any page: it cannot switch certificate
        // checks off.
        OptionCase{"LinkCannotIgnoreCertificateErrors",
                   {"qwk://h/?ignoreSSLError=true"},
                   [] {
                       EXPECT_FALSE(s_optIgnoreSSLErrorSet);
                       EXPECT_FALSE(s_optIgnoreSSLError);
                   },
                   "Setting 'ignoreSSLError' with the URI is not currently supported.  Ignoring."},
        OptionCase{"LinkCannotChooseFiles",
                   {"qwk://h/?logFile=/tmp/x.log&writeConfig=/tmp/x.xml&writeFullConfig=/tmp/y.xml"},
                   [] {
                       EXPECT_EQ(s_optLogFile, "");
                       EXPECT_FALSE(s_optWriteConfig);
                       EXPECT_FALSE(s_optWriteFullConfig);
                       EXPECT_EQ(s_configFileName, "");
                   },
                   "Setting 'writeFullConfig' with the URI is not currently supported.  Ignoring."},
        OptionCase{"LinkOnlyItems",
                   {"qwk://h/?OpenGLTestCF=147&setEncodingSpec=6,6,8&vhProxy=1"},
                   [] {
                       EXPECT_EQ(s_runOpenGLColorFormat, "147");
                       EXPECT_EQ(s_optEncodingSpec, "6,6,8");
                       EXPECT_TRUE(s_optEncodingSpecSet);
                   },
                   kNone},
        OptionCase{"NamesAreExact", {"qwk://h/?Help=1"}, [] {}, "Ignoring unrecognized 'Help' argument."},
        OptionCase{"PositionalAddressIsKeptAsWritten",
                   {"HTTPS://Host.Example:8443/a?b=1", "https://second.example/"},
                   [] { EXPECT_EQ(s_optServerUri, "HTTPS://Host.Example:8443/a?b=1"); },
                   kNone},
        OptionCase{"PositionalNonAddressIsReported",
                   {"http://[bad"},
                   [] {
                       EXPECT_FALSE(s_optServerUriSet);
                       EXPECT_EQ(s_optServerUri, "");
                   },
                   "Caught exception: '"},
        OptionCase{"BooleansWithoutValueAreTrue",
                   {"--nativeDecodingEnabled", "--ignoreSSLError=false", "-H", "--parallelDecoding=off"},
                   [] {
                       EXPECT_TRUE(s_optNativeDecoding);
                       EXPECT_TRUE(s_optNativeDecodingSet);
                       EXPECT_FALSE(s_optIgnoreSSLError);
                       EXPECT_TRUE(s_optIgnoreSSLErrorSet);
                       EXPECT_TRUE(s_optHwColorConversion);
                       EXPECT_FALSE(s_optParallelDecoding);
                   },
                   kNone},
        OptionCase{"ValuesAndShortForms",
                   {"-l", "debug", "-fx.log", "--user=bob", "-p", "s3cret", "-k", "--openGLRenderMode=quads",
                    "--components-debug=NET,AUTH", "--components-trace=VH", "-o",
                    "--useDoubleBuffering=false"},
                   [] {
                       EXPECT_EQ(s_optLogLevel, "debug");
                       EXPECT_EQ(s_optLogFile, "x.log");
                       EXPECT_EQ(s_optUser, "bob");
                       EXPECT_EQ(s_optPassword, "s3cret");
                       EXPECT_TRUE(s_optKiosk && s_optKioskSet);
                       EXPECT_EQ(s_optRenderMode, "quads");
                       EXPECT_EQ(_cmdLineOptionDebugCompTags, "NET,AUTH");
                       EXPECT_EQ(_cmdLineOptionTraceCompTags, "VH");
                       EXPECT_TRUE(s_runOpenGLTest);
                       EXPECT_FALSE(s_optDoubleBuffering);
                       EXPECT_TRUE(s_optDoubleBufferingSet);
                   },
                   kNone},
        OptionCase{"DecoderTestIsOnlyListed",
                   {"--runDecoderTest=5"},
                   [] {},
                   "Ignoring unrecognized 'runDecoderTest' argument."},
        OptionCase{"WriteConfigWithoutName",
                   {"--writeConfig"},
                   [] {
                       EXPECT_TRUE(s_optWriteConfig);
                       EXPECT_EQ(s_configFileName, "");
                   },
                   kNone},
        OptionCase{"WriteFullConfigKeepsAnEarlierName",
                   {"--writeConfig=a.xml", "--writeFullConfig"},
                   [] {
                       EXPECT_TRUE(s_optWriteConfig);
                       EXPECT_TRUE(s_optWriteFullConfig);
                       EXPECT_EQ(s_configFileName, "a.xml");
                   },
                   kNone}),
    [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST(OptionValues, StartValues) {
    EXPECT_EQ(s_optProfile, "BASE");
    EXPECT_EQ(s_optEncodingSpec, "0,0,8");
    EXPECT_EQ(s_optLogLevel, "information");
    EXPECT_EQ(s_optRenderMode, "normal");
    EXPECT_TRUE(s_optNativeDecoding && s_optHwColorConversion && s_optParallelDecoding &&
                s_optDoubleBuffering);
    EXPECT_FALSE(s_optServerUriSet || s_optUserSet || s_optPasswordSet || s_optKioskSet ||
                 s_optIgnoreSSLErrorSet);
    EXPECT_FALSE(s_optWriteConfig || s_optWriteFullConfig || s_runOpenGLTest);
    EXPECT_EQ(s_runOpenGLColorFormat, "0");
}

// A server option that is no address is a refused command line; the text
// shown must not carry the address's secrets (the parser quotes the piece
// it could not read).
class ServerOption : public CommandLine, public testing::WithParamInterface<const char*> {};

TEST_P(ServerOption, NonAddressIsAnOptionErrorWithoutSecrets) {
    Poco::AutoPtr<DummyPocoApp> app(new DummyPocoApp);
    try {
        app->processArguments({"orvale-client", std::string("--server=") + GetParam()});
        ADD_FAILURE() << "accepted " << GetParam();
    } catch (const Poco::Util::InvalidArgumentException& e) {
        EXPECT_EQ(e.displayText().find("s3cret"), std::string::npos) << e.displayText();
    }
    EXPECT_FALSE(s_optServerUriSet);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerOption,
                         testing::Values("https://bob:s3cret@host.example:99999/",
                                         "qwk://h/?password=s3cret%zz"));

// The parser's message for an address it cannot read, as the command line
// shows it: every place where a secret of the address (a query value as
// written, with "+" read as a blank, or decoded; the user information)
// occurs is masked, each run of overlapping places with one "-----". The
// masks are never searched again, so a link whose values are dashes cannot
// multiply the text: it grows at most fivefold.
struct MaskCase {
    std::string name;
    std::string link;
    std::string shown;                // the exact message; "" to check only size and secrets
    std::vector<std::string> secrets; // none may appear in the message
};

std::ostream& operator<<(std::ostream& os, const MaskCase& c) {
    return os << c.name;
}

std::string repeated(const std::string& text, size_t times) {
    std::string result;
    for (size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

// A path the parser quotes (it ends in a bad escape), made of dashes, and
// as many items whose value is a dash.
std::string dashLink(size_t pathDashes, size_t items) {
    return "qwk://h/" + repeated("-", pathDashes) + "%?y=-" + repeated("&y=-", items - 1);
}

// Distinct values, each of which occurs in the quoted path.
std::string distinctValuesLink(size_t items) {
    std::string path;
    std::string query;
    for (size_t i = 0; i < items; ++i) {
        path += "v" + std::to_string(i) + ".";
        query += "&k=v" + std::to_string(i);
    }
    return "qwk://h/" + path + "%?x=s3cret" + query;
}

const std::string kBadEscape = "Bad URI syntax: URI encoding: no hex digit following percent sign: ";

class MaskedMessage : public CommandLine, public testing::WithParamInterface<MaskCase> {};

TEST_P(MaskedMessage, HidesEverySecretOnceInAMessageOfBoundedSize) {
    const MaskCase& c = GetParam();
    // The same text leaves through both ways of giving an address.
    testing::internal::CaptureStderr();
    {
        Poco::AutoPtr<DummyPocoApp> app(new DummyPocoApp);
        app->processArguments({"orvale-client", c.link});
    }
    std::string positional = testing::internal::GetCapturedStderr();
    initNativeClientStatics();
    const std::string caught = "Caught exception: '";
    ASSERT_EQ(positional.compare(0, caught.size(), caught), 0) << positional.substr(0, 400);
    ASSERT_GE(positional.size(), caught.size() + 2);
    positional = positional.substr(caught.size(), positional.size() - caught.size() - 2);

    std::string option;
    try {
        Poco::AutoPtr<DummyPocoApp> app(new DummyPocoApp);
        app->processArguments({"orvale-client", "--server=" + c.link});
        ADD_FAILURE() << "accepted";
    } catch (const Poco::Util::InvalidArgumentException& e) {
        option = e.message();
    }
    EXPECT_EQ(option, positional);

    if (!c.shown.empty()) {
        EXPECT_EQ(positional, c.shown);
    }
    // Each character of the message becomes at most one mask.
    EXPECT_LE(positional.size(), 5 * (kBadEscape.size() + c.link.size())) << positional.substr(0, 400);
    for (const std::string& secret : c.secrets) {
        EXPECT_EQ(positional.find(secret), std::string::npos)
            << secret << " in " << positional.substr(0, 400);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskedMessage,
    testing::Values(
        // What the masking always showed for ordinary links.
        MaskCase{"QuotedValue", "qwk://h/?user=bob&password=s3cret%", kBadEscape + "-----", {"s3cret"}},
        MaskCase{"NothingQuoted",
                 "qwk://h/?user=bob&password=s3cret%zz",
                 "Bad URI syntax: URI encoding: not a hex digit",
                 {"s3cret"}},
        MaskCase{"UserInformationNotQuoted",
                 "https://bob:s3cret@host.example:99999/",
                 "Bad URI syntax: bad or invalid port number: 99999",
                 {}},
        MaskCase{"EachPlaceOfAValue", "qwk://h/ab.ab.b%?x=ab", kBadEscape + "/-----.-----.b%", {}},
        MaskCase{"DecodedValue", "qwk://h/s3cret%?x=s3%63ret", kBadEscape + "/-----%", {"s3cret"}},
        // Secrets that meet are masked apart; one inside another, or two
        // that overlap, are masked as one whatever their order.
        MaskCase{"AdjacentValues", "qwk://h/abcd%?x=ab&y=cd", kBadEscape + "/----------%", {}},
        MaskCase{"ShortValueFirst", "qwk://h/abcd%?x=b&y=abc", kBadEscape + "/-----d%", {}},
        MaskCase{"OverlappingValues", "qwk://h/abcd%?x=abc&y=bcd", kBadEscape + "/-----%", {}},
        MaskCase{"OverlappingPlacesOfOneValue", "qwk://h/aaa.%?x=aa", kBadEscape + "/-----.%", {"aa"}},
        // The query's reader quotes a value with its "+" read as a blank.
        MaskCase{"PlusReadAsBlank", "qwk://h/?x=s3+cret%", kBadEscape + "-----", {"s3 cret", "s3+cret"}},
        // Values that are dashes match the dashes of the original text
        // only, never the masks written for them.
        MaskCase{"DashValues",
                 "qwk:?x=a&y=-&y=-&y=-&y=-&y=-%",
                 "B-----d URI synt-----x: URI encoding: no hex digit following percent sign: -----",
                 {}},
        MaskCase{"DashesInThePath", dashLink(3, 5), kBadEscape + "/---------------%", {}},
        MaskCase{"ManyDashValues", dashLink(10, 50), "", {}},
        MaskCase{"LongPathManyDashValues", dashLink(10000, 50), "", {}},
        MaskCase{"LongPathMoreDashValues", dashLink(100000, 500), "", {}},
        MaskCase{"ManyDistinctValues", distinctValuesLink(100), "", {"v1.", "v99", "s3cret"}},
        MaskCase{"MoreDistinctValues", distinctValuesLink(10000), "", {"v1.", "v9999", "s3cret"}}),
    [](const testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

} // namespace
