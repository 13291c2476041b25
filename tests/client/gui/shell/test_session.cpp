// The session record: URL validation, the log forms of addresses, the
// resets from the configuration, the server and broker state and the two
// navigation checks.
#include "client/gui/shell/ClientSession.h"
#include "client/gui/shell/ShellTest.h"
#include "common/config/ClientConfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

namespace {

using Session = shelltest::SessionTest;

// ---- Validation ----------------------------------------------------------------------

struct ValidationCase {
    const char* name;
    const char* text;
    bool valid;
    const char* result; // the normalised text form, or the error text
};

std::ostream& operator<<(std::ostream& os, const ValidationCase& c) {
    return os << c.name;
}

class Validation : public Session, public testing::WithParamInterface<ValidationCase> {};

TEST_P(Validation, NormalisesOrRefuses) {
    const ValidationCase& c = GetParam();
    QUrl url(QString("https://untouched.example/"));
    QString error = "stale";
    ASSERT_EQ(setValidatedURL(QString::fromUtf8(c.text), url, error), c.valid) << error.toStdString();
    if (c.valid) {
        EXPECT_EQ(url.toString().toStdString(), c.result);
        EXPECT_TRUE(error.isEmpty());
    } else {
        EXPECT_EQ(error.toStdString(), c.result);
        EXPECT_EQ(url.toString().toStdString(), "https://untouched.example/");
    }
    std::string text = "stale";
    EXPECT_EQ(setValidatedURL(std::string(c.text), text), c.valid);
    EXPECT_EQ(text, c.valid ? c.result : "");
}

const char* const kOnlyHttp = "Only https and http URLs are supported.";
const char* const kInvalid = "Verify the address is a valid URL.";

INSTANTIATE_TEST_SUITE_P(
    Cases, Validation,
    testing::Values(
        ValidationCase{"BareHostBecomesHttps", "host.example", true, "https://host.example:443/"},
        ValidationCase{"HttpGetsPortAndPath", "http://host.example", true, "http://host.example:80/"},
        ValidationCase{"ExplicitPortStays", "https://host.example:8443/a?b=1", true,
                       "https://host.example:8443/a?b=1"},
        ValidationCase{"SchemeAndHostAreLowered", "HTTPS://Host.Example", true, "https://host.example:443/"},
        ValidationCase{"AddressWithPortWithoutScheme", "127.0.0.1:8080", true, "https://127.0.0.1:8080/"},
        ValidationCase{"IPv6Host", "http://[::1]:8080/x", true, "http://[::1]:8080/x"},
        ValidationCase{"EmptyText", "", false, ""},
        ValidationCase{"OtherScheme", "ftp://host.example/", false, kOnlyHttp},
        ValidationCase{"HostWordTakenAsScheme", "localhost:8080", false, kOnlyHttp},
        // A mistyped port must not silently become the default one.
        ValidationCase{"PortOutOfRange", "https://host.example:99999/", false, kInvalid},
        ValidationCase{"PortZero", "https://host.example:0/", false, kInvalid},
        ValidationCase{"NoHost", "https://", false, kInvalid},
        ValidationCase{"EmptyAuthority", "https:////x", false, kInvalid},
        ValidationCase{"NetworkPathWithoutScheme", "//host.example/x", false, kInvalid}),
    [](const testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.name); });

TEST_F(Session, DefaultSchemeIsAnnouncedOnce) {
    QUrl url;
    QString error;
    ASSERT_TRUE(setValidatedURL(QString("host.example/a"), url, error));
    EXPECT_EQ(capture->channel().count("Defaulting URL to 'https://', please specify protocol next time."),
              1u);
}

// ---- Log forms ---------------------------------------------------------------------

struct TextCase {
    const char* name;
    const char* given;
    const char* shown;
};

std::ostream& operator<<(std::ostream& os, const TextCase& c) {
    return os << c.name;
}

class CleanedURL : public testing::TestWithParam<TextCase> {};

TEST_P(CleanedURL, KeepsOnlyMaskedCredentials) {
    EXPECT_EQ(cleanedURLString(QUrl(QString::fromUtf8(GetParam().given))), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanedURL,
    testing::Values(
        TextCase{"LinkWithCredentials", "qwk://host.example/desk?password=s3cret&user=alice&secure=false",
                 "https://host.example/desk?user=-----&password=-----"},
        TextCase{"UsernameCountsAsUser", "qwk://host.example:8443/?username=bob&x=1",
                 "https://host.example:8443/?user=-----"},
        TextCase{"HttpWithPort80", "http://host.example:80/x?a=1&b=2", "http://host.example:80/x"},
        TextCase{"HttpWithoutPort", "http://host.example/x", "https://host.example/x"},
        TextCase{"UserInformationGoes", "https://bob:s3cret@host.example/x", "https://host.example/x"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

class LoggableURL : public testing::TestWithParam<TextCase> {};

TEST_P(LoggableURL, ShowsNoSecret) {
    EXPECT_EQ(loggableURLString(std::string(GetParam().given)), GetParam().shown);
    QUrl url(QString::fromUtf8(GetParam().given));
    if (url.isValid() && url.scheme().startsWith("http")) {
        EXPECT_EQ(loggableURLString(url), GetParam().shown);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggableURL,
    testing::Values(TextCase{"UserInformationAndPassword",
                             "https://bob:s3cret@host.example:443/x?password=zz",
                             "https://host.example:443/x?password=-----"},
                    TextCase{"OtherItemsStay", "https://host.example/x?user=al&password=zz&y=2",
                             "https://host.example/x?user=al&password=-----&y=2"},
                    TextCase{"AtSignInPathStays", "https://host.example/a@b", "https://host.example/a@b"},
                    TextCase{"WithoutScheme", "bob:s3cret@host.example", "host.example"},
                    TextCase{"Unparsable", "https://bob:pw@host.example:99999/?password=zz#f",
                             "https://host.example:99999/?password=-----#f"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// Setters log the addresses they store, never their credentials.
TEST_F(Session, SettersLogAddressesWithoutSecrets) {
    QString error;
    ASSERT_TRUE(setCurrentServerURL(QString("https://bob:s3cret@server.example/x?password=zz"), error));
    ASSERT_TRUE(setBrokerURL("https://bob:s3cret@broker.example/x?password=zz"));
    EXPECT_FALSE(setBrokerURL("ftp://bob:s3cret@broker.example/"));
    EXPECT_TRUE(logged("Setting current server URL https://server.example:443/x?password=-----")) << dump();
    EXPECT_TRUE(logged("Initialized broker URL 'https://broker.example:443/x?password=-----'")) << dump();
    EXPECT_TRUE(logged("Error initializing broker URL 'ftp://broker.example/', error "
                       "'Only https and http URLs are supported.'"))
        << dump();
    EXPECT_FALSE(logged("s3cret"));
    EXPECT_FALSE(logged("zz"));
}

// ---- Server URLs ----------------------------------------------------------------------

// The hosts the server-host handler was given.
std::vector<std::string> s_handedHosts;

// The native side resolves the host itself: an international name goes to
// the handler (the native client, in the program) in its ASCII form, and a
// refused address hands nothing over.
TEST_F(Session, CurrentServerHostReachesTheHandler) {
    s_handedHosts.clear();
    setServerHostHandler([](const std::string& host) { s_handedHosts.push_back(host); });
    QString error;
    ASSERT_TRUE(setCurrentServerURL(QString::fromUtf8("https://b\xC3\xBC"
                                                      "cher.example:8443/x"),
                                    error));
    EXPECT_EQ(s_handedHosts, std::vector<std::string>{"xn--bcher-kva.example"});
    EXPECT_EQ(getSessionServerURLString(), "https://xn--bcher-kva.example:8443/x");

    EXPECT_FALSE(setCurrentServerURL(std::string("ftp://other.example/"), error));
    EXPECT_EQ(error.toStdString(), "Only https and http URLs are supported.");
    EXPECT_EQ(s_handedHosts, std::vector<std::string>{"xn--bcher-kva.example"});
    EXPECT_EQ(getSessionServerURL().host().toStdString(), "xn--bcher-kva.example");
    setServerHostHandler(nullptr);
}

TEST_F(Session, ConfiguredServerIsValidatedAndRemembered) {
    // The configured address is set once in the program and has no reset:
    // a refused one leaves whatever was there, which at the process's start
    // is none at all.
    const bool configuredBefore = serverURLConfigured();
    const QUrl before = getConfiguredServerURL();
    EXPECT_EQ(before.isEmpty(), !configuredBefore);
    std::string error = "untouched";
    EXPECT_FALSE(setConfiguredServerURL("https://host.example:99999/", error));
    EXPECT_EQ(error, "Verify the address is a valid URL.");
    EXPECT_EQ(serverURLConfigured(), configuredBefore);
    EXPECT_EQ(getConfiguredServerURL(), before);

    error = "untouched";
    ASSERT_TRUE(setConfiguredServerURL("server.example/desk", error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(serverURLConfigured());
    EXPECT_EQ(getConfiguredServerURL().toString().toStdString(), "https://server.example:443/desk");
}

struct NavigationCase {
    const char* name;
    const char* session; // empty: no session URL
    const char* target;
    bool allowed;
};

std::ostream& operator<<(std::ostream& os, const NavigationCase& c) {
    return os << c.name;
}

class ServerNavigation : public Session, public testing::WithParamInterface<NavigationCase> {};

TEST_P(ServerNavigation, StaysOnTheSessionHost) {
    const NavigationCase& c = GetParam();
    if (*c.session != '\0') {
        QString error;
        ASSERT_TRUE(setCurrentServerURL(QString(c.session), error));
    }
    EXPECT_EQ(navigationRequestValidServer(QUrl(QString(c.target))), c.allowed);
    EXPECT_EQ(logged("Rejecting navigation.Url must be from sign - in host : '"),
              !c.allowed && *c.target != '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerNavigation,
    testing::Values(
        NavigationCase{"SameHost", "https://server.example/", "https://server.example/signin.html", true},
        NavigationCase{"OtherPort", "https://server.example/", "https://server.example:8443/x", true},
        NavigationCase{"OtherHost", "https://server.example/", "https://other.example/", false},
        // The sign-in form and the session cookie would travel unencrypted.
        NavigationCase{"HttpsToHttp", "https://server.example/", "http://server.example:80/signin.html",
                       false},
        NavigationCase{"HttpToHttps", "http://server.example/", "https://server.example/", true},
        NavigationCase{"HttpStaysHttp", "http://server.example/", "http://server.example/x", true},
        NavigationCase{"EmptyTarget", "https://server.example/", "", false},
        NavigationCase{"NoSessionYet", "", "https://server.example/", false}),
    [](const testing::TestParamInfo<NavigationCase>& info) { return std::string(info.param.name); });

// ---- Resets, broker state and credentials ------------------------------------------

TEST_F(Session, ResetsLoadTheConfigurationAndKeepTheBroker) {
    zultest::ScopedConfig config;
    config.loadXml("user.xml", "<Client><Username>alice</Username><Password>pw1</Password>"
                               "<IgnoreCertificateError>true</IgnoreCertificateError>"
                               "<Broker><Username>bob</Username><Password>pw2</Password></Broker></Client>");
    QString error;
    ASSERT_TRUE(setCurrentServerURL(QString("https://server.example/"), error));
    ASSERT_TRUE(setBrokerURL("https://broker.example/"));
    setCurrentUsername("link-user");
    capture->channel().clear();

    resetCurrentSession();
    EXPECT_EQ(getSessionUser(), "alice");
    EXPECT_EQ(getSessionPassword(), "pw1");
    EXPECT_TRUE(getSessionIgnoreSSLErrors());
    EXPECT_TRUE(getSessionServerURL().isEmpty());
    EXPECT_EQ(getSessionServerURLString(), "");
    EXPECT_EQ(getBrokerUser(), "bob");
    EXPECT_EQ(getBrokerPassword(), "pw2");
    EXPECT_TRUE(hasBrokerCredentials());
    EXPECT_TRUE(brokerServiceEnabled());
    EXPECT_EQ(getBrokerURLString(), "https://broker.example:443/");
    EXPECT_TRUE(brokerConnectionSecure());

    std::vector<std::string> resets;
    for (const auto& line : capture->channel().lines()) {
        if (line.text.rfind("Resetting", 0) == 0) {
            resets.push_back(line.text);
        }
    }
    EXPECT_EQ(resets, (std::vector<std::string>{"Resetting current session server information",
                                                "Resetting current session broker information"}));
}

TEST_F(Session, BrokerStateAndFlags) {
    EXPECT_FALSE(setBrokerURL(""));
    EXPECT_TRUE(capture->channel().lines().empty());
    EXPECT_FALSE(setBrokerURL("ftp://broker.example/"));
    EXPECT_FALSE(brokerServiceEnabled());
    EXPECT_FALSE(brokerConnectionSecure());
    ASSERT_TRUE(setBrokerURL("http://broker.example/"));
    EXPECT_FALSE(brokerConnectionSecure());

    setConnectedToBrokerService();
    setConnectedToBrokerService();
    EXPECT_TRUE(connectedToBrokerService());
    EXPECT_EQ(capture->channel().count("Connected to broker service"), 1u);
    setDisconnectedFromBrokerService();
    setDisconnectedFromBrokerService();
    EXPECT_FALSE(connectedToBrokerService());
    EXPECT_EQ(capture->channel().count("Disconnected from broker service"), 1u);

    setBrokerUsername("bob");
    EXPECT_FALSE(hasBrokerCredentials());
    setBrokerPassword("pw");
    EXPECT_TRUE(hasBrokerCredentials());
}

// A server picked after a broker leaves no broker behind: no fallback may
// return to the old broker, and its pages are no longer broker pages.
TEST_F(Session, ClearingTheBrokerChoiceForgetsTheBroker) {
    ASSERT_TRUE(setBrokerURL("https://broker.example/"));
    setConnectedToBrokerService();
    setBrokerUsername("bob");
    clearBrokerService();
    EXPECT_FALSE(brokerServiceEnabled());
    EXPECT_FALSE(connectedToBrokerService());
    EXPECT_FALSE(brokerConnectionSecure());
    EXPECT_TRUE(getBrokerURL().isEmpty());
    EXPECT_EQ(getBrokerURLString(), "");
    EXPECT_FALSE(navigationRequestValidBroker(QUrl("https://broker.example/")));
    // The credentials are the configuration's, not the broker's choice.
    EXPECT_EQ(getBrokerUser(), "bob");
    // A broker can be chosen again afterwards.
    ASSERT_TRUE(setBrokerURL("http://other.example/"));
    EXPECT_TRUE(brokerServiceEnabled());
    EXPECT_EQ(getBrokerURLString(), "http://other.example:80/");
}

} // namespace
