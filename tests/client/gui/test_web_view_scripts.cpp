// The scripts the view runs in its page and what their replies do: the form
// helpers and their escaping, the canvas rectangle, the background colour,
// and replies that come after the window began to close.
#include "client/gui/WebViewTestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace zultest;

namespace {

TEST(EscapeSingleQuote, QuoteAndBackslashOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"it's a\\b", "it\\'s a\\\\b"},
        {"", ""},
        {"plain", "plain"},
        {"line\nbreak \"quoted\"", "line\nbreak \"quoted\""},
        {"''", "\\'\\'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeSingleQuote(c.first), c.second) << c.first;
    }
}

TEST(FormScripts, ExactTextForOrdinaryValues) {
    EXPECT_EQ(ClientWebView::elementValueByIdScript("inputUsername", "bob", "inputPassword"),
              "if (document.getElementById('inputUsername')) { document.getElementById('inputUsername').value = "
              "'bob';  document.getElementById('inputPassword').focus();}");
    EXPECT_EQ(ClientWebView::elementValueByIdScript("inputPassword", "it's", ""),
              "if (document.getElementById('inputPassword')) { document.getElementById('inputPassword').value = "
              "'it\\'s';}");
    EXPECT_EQ(ClientWebView::elementValueByNameScript("user", "bob", "pass"),
              "if (document.getElementsByName('user').length > 0) { document.getElementsByName('user')[0].value = "
              "'bob';  document.getElementsByName('pass')[0].focus();}");
    EXPECT_EQ(ClientWebView::submitByIdScript("signin-btn"),
              "if (document.getElementById('signin-btn')) { document.getElementById('signin-btn').click(); }");
    EXPECT_EQ(ClientWebView::submitByNameScript("go"),
              "if (document.getElementsByName('go').length > 0) { document.getElementsByName('go')[0].click(); }");
}

TEST(FormScripts, AnyValueArrivesUnchanged) {
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/signin.html"));
    const std::string values[] = {
        "o'brien",
        "back\\slash\\",
        "two\nlines\r\nand a tab\t",
        "separators \xE2\x80\xA8 and \xE2\x80\xA9 end",
        "</script><b>\"",
        "\x01\x1f\x7f",
    };
    for (const std::string& value : values) {
        // The second helper sets the same field by name and passes no focus target, so only the
        // first call moves the focus.
        f.view()->setJSElementValueById("inputUsername", value, "inputPassword");
        f.view()->setJSElementValueByName("inputPassword", value, "");
        const QString user = f.js("document.getElementById('inputUsername').value").toString();
        const QString password = f.js("document.getElementById('inputPassword').value").toString();
        // An input drops line breaks of its value; compare with what the
        // same value set from a JSON literal gives.
        const QString direct = f.js("(function(){var i=document.createElement('input'); i.value=" +
                                    QString::fromUtf8(QJsonDocument(QJsonObject{{"v", QString::fromStdString(value)}})
                                                          .toJson(QJsonDocument::Compact))
                                        .mid(5)
                                        .chopped(1) +
                                    "; return i.value;})()")
                                   .toString();
        // Both fields must match the reference, so the helpers' escaping must give the page the
        // same string that JSON does.
        EXPECT_EQ(user.toStdString(), direct.toStdString()) << value;
        EXPECT_EQ(password.toStdString(), direct.toStdString()) << value;
    }
    // The focus moved to the password field with the first helper.
    f.view()->setJSElementValueById("inputUsername", "x", "inputPassword");
    // Focus moves only once the page has run the script, so it is polled for rather than read
    // once.
    EXPECT_TRUE(waitFor([&] { return f.js("document.activeElement.id").toString() == "inputPassword"; }));
    // A missing element is no error.
    f.view()->setJSElementValueById("nothing-here", "x", "");
    // Clicking the sign-in button makes the page send its "signin" report. That report carries the
    // username it read, which must be the last value set.
    f.view()->submitJSComponentById("signin-btn");
    auto signin = f.report("signin");
    ASSERT_FALSE(signin.isNull());
    EXPECT_EQ(signin->getValue<std::string>("username"), "x");
}

// The value escaping of the literal itself, for values an input cannot hold.
TEST(FormScripts, LiteralEscapingRoundTrips) {
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/signin.html"));
    // Some cases are values an input would alter, such as line breaks and carriage returns. The
    // last one is a cut-off multi-byte sequence. Both sides of the comparison pass through
    // QString::fromStdString, so the page must give back whatever that conversion makes of the
    // bytes.
    const std::string values[] = {"a\nb", "\r", "\xE2\x80\xA8", "\xE2\x80\xA9", "'\\'", "\x01\x7f", "x\xE2\x80"};
    for (const std::string& value : values) {
        // The escaped value is wrapped in single quotes and evaluated as a bare expression, so the
        // page returns the string it parsed from the literal.
        const QString script = QString::fromStdString("'" + escapeJavaScriptValue(value) + "'");
        const QVariant back = f.js(script);
        EXPECT_EQ(back.toString().toStdString(), QString::fromStdString(value).toStdString()) << value;
    }
}

// The widget is 800 x 600 and the zoom is 0.5, so every page value is halved. The rectangle's y is
// counted up from the widget's bottom edge, and each result is clamped to the widget.
TEST(CanvasGeometry, RectangleZoomAndClamping) {
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html", 800, 600));
    ASSERT_EQ(f.widget->QWidget::height(), 600);
    f.view()->setZoomFactor(0.5);
    // The zoom is polled until it reads 0.5 so that the halving applies to every case below.
    ASSERT_TRUE(waitFor([&] { return f.view()->zoomFactor() == 0.5; }));
    struct Case {
        const char* json; // null: the page has no canvas
        int x, y, w, h;
        bool shown;
    };
    // First case: left 10 halves to x 5, and width 640 and height 280 halve to 320 and 140. Bottom
    // 300 halves to 150, giving y 600 - 150 = 450. In the fourth case, left -50 clamps to 0 and
    // width -3 to 0. Bottom 1e9 pushes y below 0, so y clamps to 0, and the huge height clamps to
    // 600.
    const Case cases[] = {
        {R"({"left":10,"top":20,"bottom":300,"width":640,"height":280})", 5, 450, 320, 140, true},
        {nullptr, 0, 600, 0, 0, false},
        {R"({"left":1e300,"bottom":-1e300,"width":1e308,"height":1e308})", 800, 600, 800, 600, true},
        {R"({"left":-50,"bottom":1e9,"width":-3,"height":99999999999})", 0, 0, 0, 600, true},
        {"not json", 0, 600, 0, 0, true},
        {R"({"left":3,"bottom":5})", 2, 597, 0, 0, true}, // 1.5 rounds away from zero, 2.5 too
    };
    for (const Case& c : cases) {
        // A null reply means the page has no canvas and hides it. An unparsable string still
        // leaves the canvas shown, with an empty rectangle at the bottom edge.
        f.view()->onCanvasGeometry(c.json ? QVariant(QString(c.json)) : QVariant());
        int x = -1, y = -1, w = -1, h = -1;
        // The four outputs start at -1 so that any one left unwritten fails its check.
        f.widget->getGlViewPort(x, y, w, h);
        EXPECT_EQ(x, c.x) << (c.json ? c.json : "null");
        EXPECT_EQ(y, c.y) << (c.json ? c.json : "null");
        EXPECT_EQ(w, c.w) << (c.json ? c.json : "null");
        EXPECT_EQ(h, c.h) << (c.json ? c.json : "null");
        EXPECT_EQ(f.view()->canvasShown(), c.shown) << (c.json ? c.json : "null");
    }
}

TEST(CanvasGeometry, ThePagesCanvasBecomesTheDrawingRectangle) {
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html", 800, 600));
    int x = 0, y = 0, w = 0, h = 0;
    // Painting the page queries it: 40, 30, 640 x 360 in a 600-pixel-high
    // widget is x 40, y 600 - 390.
    auto atCanvas = [&] {
        f.widget->getGlViewPort(x, y, w, h);
        return x == 40 && y == 210 && w == 640 && h == 360;
    };
    // Each outer poll asks the page again and gives it kPageAnswerMs to answer. A query that
    // brings no matching rectangle is therefore repeated until the outer wait runs out.
    EXPECT_TRUE(waitFor([&] {
        f.view()->queryCanvasGeometry();
        return waitFor(atCanvas, kPageAnswerMs);
    })) << x << " " << y << " " << w << " " << h;
    EXPECT_TRUE(f.view()->canvasShown());

    // On a page without a canvas the answer must hide the canvas and leave a zero-sized rectangle.
    ASSERT_TRUE(f.open("/nocanvas/orvale.html", 800, 600));
    EXPECT_TRUE(waitFor([&] {
        f.view()->queryCanvasGeometry();
        return waitFor([&] { return !f.view()->canvasShown(); }, kPageAnswerMs);
    }));
    f.widget->getGlViewPort(x, y, w, h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

TEST(BackgroundColour, ComponentsAndAlpha) {
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html"));
    struct Case {
        const char* css;
        int r, g, b;
        double alpha;
    };
    const Case cases[] = {
        {"rgb(255, 255, 255)", 255, 255, 255, 1.0},
        {"rgba(0, 0, 0, 0)", 0, 0, 0, 0.0},
        {"rgba(10, 20, 30, 0.5)", 10, 20, 30, 0.5},
    };
    // The load's own exchange first: the page's colour, then transparency.
    ASSERT_FALSE(f.report("transparency").isNull());
    // Loading the page already asked for its colour, so the page's own background, 10, 20, 30,
    // becomes the clear colour before any case sets one.
    EXPECT_TRUE(waitFor([&] { return f.widget->clearColor() == QColor(10, 20, 30); }));
    for (const Case& c : cases) {
        // Each case changes the body colour in CSS and asks again. The reply's alpha is carried
        // into the clear colour, so rgba(10, 20, 30, 0.5) must give alpha 0.5.
        f.js(QString("document.body.style.backgroundColor = '%1';").arg(c.css));
        f.view()->requestJSTransparency();
        QColor expected(c.r, c.g, c.b);
        expected.setAlphaF(c.alpha);
        EXPECT_TRUE(waitFor([&] { return f.widget->clearColor() == expected; }, 10000))
            << c.css << " gave " << f.widget->clearColor().name(QColor::HexArgb).toStdString();
    }
    // The page was asked for transparency and did it.
    EXPECT_TRUE(!f.report("transparency").isNull());
    // The captured channel must also hold the page's own message that it ran enableTransparency().
    EXPECT_TRUE(f.capture.channel().contains("enableTransparency() called"));

    // Replies without all three colours, or out of range, change nothing.
    f.widget->setClearColor(QColor(1, 2, 3));
    // A reply holding only red, a non-JSON string and a null reply must all leave the colour set
    // just before untouched.
    f.view()->onPageBackgroundColor(QVariant(QString("{\"red\":1}")));
    f.view()->onPageBackgroundColor(QVariant(QString("garbage")));
    f.view()->onPageBackgroundColor(QVariant());
    EXPECT_EQ(f.widget->clearColor(), QColor(1, 2, 3));
}

TEST(ScriptReplies, NothingChangesOnceTheWindowIsClosing) {
    ViewFixture f;
    ASSERT_TRUE(f.open("/nobridge/orvale.html", 800, 600));
    // Known values are set first, so any change made by a reply after shutdown begins would show.
    f.widget->setClearColor(QColor(1, 2, 3));
    f.widget->setGlViewPort(1, 2, 3, 4);
    f.view()->setIsShuttingDown();
    f.view()->onPageBackgroundColor(QVariant(QString(R"({"red":9,"green":9,"blue":9})")));
    f.view()->onCanvasGeometry(QVariant(QString(R"({"left":10,"bottom":300,"width":640,"height":280})")));
    f.view()->onCanvasGeometry(QVariant());
    // A fresh query is also sent, and kQuietMs of waiting gives any answer time to arrive before
    // the checks.
    f.view()->queryCanvasGeometry();
    QTest::qWait(kQuietMs);
    EXPECT_EQ(f.widget->clearColor(), QColor(1, 2, 3));
    int x = 0, y = 0, w = 0, h = 0;
    f.widget->getGlViewPort(x, y, w, h);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 2);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 4);
    // Once shutdown has begun the view hands out no GL widget.
    EXPECT_EQ(f.view()->glWidget(), nullptr);
}

} // namespace
