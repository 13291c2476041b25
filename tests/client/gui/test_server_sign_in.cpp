// The server's sign-in form in the connect view on the test web client's
// pages: when it is filled, when it is submitted, and how often a wrong
// password goes out.
#include "client/gui/ConnectSignInTestSupport.h"

namespace {

using connecttest::ConnectSignIn;

// ---- The server's sign-in form ---------------------------------------------

// One visit of the sign-in page: the session password first (null keeps
// it), then the passwords the server has received in all after the visit
// and the page the view ends on.
struct Visit {
    const char* password;
    size_t submitted;
    const char* endsOn;
};

struct ServerSignInCase {
    const char* name;
    bool firstStart;
    bool broker; // a broker in use (the view does not visit it here)
    const char* user;
    const char* password;
    const char* serverTakes; // the one password the server accepts
    std::vector<Visit> visits;
};

std::ostream& operator<<(std::ostream& os, const ServerSignInCase& c) {
    return os << c.name;
}

class ServerSignIn : public ConnectSignIn, public testing::WithParamInterface<ServerSignInCase> {};

TEST_P(ServerSignIn, SubmitsOnlyAsOftenAsAllowed) {
    const ServerSignInCase& c = GetParam();
    zultest::LoopbackHttpServer http;
    zultest::WebClientPages pages(http);
    pages.setSignInPassword(c.serverTakes);
    const std::string signIn = pages.url("/nobridge/signin.html");
    std::string error;
    ASSERT_TRUE(setConfiguredServerURL(signIn, error)) << error;
    if (c.broker) {
        ASSERT_TRUE(setBrokerURL("https://127.0.0.2/"));
    }
    zul::g_firstStart.store(c.firstStart);
    setCurrentUsername(c.user);
    setCurrentPassword(c.password);
    std::string password = c.password;

    ClientWebViewConnect* view = nullptr;
    for (size_t i = 0; i < c.visits.size(); ++i) {
        const Visit& visit = c.visits[i];
        SCOPED_TRACE("visit " + std::to_string(i + 1));
        if (visit.password != nullptr) {
            password = visit.password;
            setCurrentPassword(password);
        }
        m_capture.channel().clear();
        if (view == nullptr) {
            view = openMainWindow(); // its first page is the sign-in page
        } else {
            view->loadPage(QUrl(QString::fromStdString(signIn)));
        }
        ASSERT_TRUE(waitFor([&] { return pages.reports("signin").size() >= visit.submitted; }))
            << m_capture.channel().dump();
        ASSERT_TRUE(restsOn(view, std::string("/nobridge/") + visit.endsOn)) << m_capture.channel().dump();
        const auto submits = pages.reports("signin");
        ASSERT_EQ(submits.size(), visit.submitted) << m_capture.channel().dump();
        if (!submits.empty()) {
            EXPECT_EQ(submits.back()->getValue<std::string>("username"), c.user);
        }
        if (std::string(visit.endsOn) == "signin.html") {
            // Whatever was not submitted is still filled in for the user.
            EXPECT_EQ(field(view, "inputUsername"), c.user) << m_capture.channel().dump();
            EXPECT_EQ(field(view, "inputPassword"), password) << m_capture.channel().dump();
        }
    }
    for (const zultest::CapturedLine& line : m_capture.channel().lines()) {
        if (!password.empty()) {
            EXPECT_EQ(line.text.find("=" + password), std::string::npos) << line.text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSignIn,
    testing::Values(
        // A user name alone is filled in; nothing is submitted.
        ServerSignInCase{"UserOnlyFills", true, false, "demo", "", "pw", {{nullptr, 0, "signin.html"}}},
        // Both, on the first start: one submit, and the server's main page.
        ServerSignInCase{
            "FirstStartSubmitsOnce", true, false, "demo", "pw", "pw", {{nullptr, 1, "orvale.html"}}},
        // Neither a first start nor a broker: filled, left to the user.
        ServerSignInCase{
            "LaterStartOnlyFills", false, false, "demo", "pw", "pw", {{nullptr, 0, "signin.html"}}},
        // The server sends a wrong password back to its sign-in page: the
        // password goes out once, however often the page comes back; new
        // credentials get one submit each.
        ServerSignInCase{"WrongPasswordOncePerPair",
                         true,
                         false,
                         "demo",
                         "wrong",
                         "pw",
                         {{nullptr, 1, "signin.html"},
                          {nullptr, 1, "signin.html"},
                          {"wrong2", 2, "signin.html"},
                          {"pw", 3, "orvale.html"}}},
        // With a broker in use every visit may sign in, but a wrong password
        // still only once.
        ServerSignInCase{"BrokerWrongPasswordOnce",
                         false,
                         true,
                         "demo",
                         "wrong",
                         "pw",
                         {{nullptr, 1, "signin.html"}, {nullptr, 1, "signin.html"}}},
        // A success (the main page) allows the same credentials once more: a
        // later visit through the broker signs in again.
        ServerSignInCase{"BrokerVisitAfterSuccessSubmitsAgain",
                         false,
                         true,
                         "demo",
                         "pw",
                         "pw",
                         {{nullptr, 1, "orvale.html"}, {nullptr, 2, "orvale.html"}}}),
    [](const testing::TestParamInfo<ServerSignInCase>& info) { return std::string(info.param.name); });

} // namespace
