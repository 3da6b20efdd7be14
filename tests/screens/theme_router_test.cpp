// The theme, the presence colours and the routing table, without a window.

#include "screenhelpers.h"

#include "theme/palette.h"
#include "theme/theme.h"
#include "theme/tonal_scheme.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tavo::test {
namespace {

// Only the primary and secondary roles are overridden: the first two checks fix their values, and
// the loop shows that the generated table holds different values for them, so a theme that merely
// copied the table would fail here.
TEST(Theme, PrimaryAndSecondaryAreTheBrandColoursNotTheGeneratedTones)
{
    const TavoTheme theme = tavoTheme();
    EXPECT_EQ(theme.role(QStringLiteral("primary")), 0xFF18A5C9u);
    EXPECT_EQ(theme.role(QStringLiteral("secondary")), 0xFF6CBE45u);
    // The seed rule gives other tones for these two roles: the override must be real.
    for (const auto &r : generated::kTonalSpotLight) {
        if (QLatin1String(r.name) == QLatin1String("primary")) {
            EXPECT_NE(r.argb, 0xFF18A5C9u);
        }
        if (QLatin1String(r.name) == QLatin1String("secondary")) {
            EXPECT_NE(r.argb, 0xFF6CBE45u);
        }
    }
    // The table's seed is the same palette blue that the Theme singleton returns as primary in a
    // later test, so the generated tones and the brand colour share one source.
    EXPECT_EQ(generated::kSeed, palette::blue);
}

TEST(Theme, EveryOtherRoleIsTheGeneratedOne)
{
    const TavoTheme theme = tavoTheme();
    // Equal counts catch a role added to or dropped from the theme that the per-name loop below,
    // which only walks the table, would never see.
    ASSERT_EQ(theme.colours.size(), qsizetype(generated::kTonalSpotLight.size()));
    for (const auto &r : generated::kTonalSpotLight) {
        const QString name = QString::fromLatin1(r.name);
        if (name == QLatin1String("primary") || name == QLatin1String("secondary")) continue;
        // ASSERT stops at the first missing role before role() is asked for it; the streamed name
        // tells which one.
        ASSERT_TRUE(theme.colours.contains(name)) << r.name;
        EXPECT_EQ(theme.role(name), r.argb) << r.name;
    }
    // A light scheme: light surface, dark text on it, white on primary.
    EXPECT_GT(qGray(theme.role(QStringLiteral("surface"))), 200);
    // qGray yields a weighted brightness from 0 to 255, so these bounds only demand clearly light
    // and clearly dark, without fixing exact tones.
    EXPECT_LT(qGray(theme.role(QStringLiteral("onSurface"))), 60);
    EXPECT_EQ(theme.role(QStringLiteral("onPrimary")), 0xFFFFFFFFu);
}

TEST(Theme, RepeatedCallsGiveEqualThemesWithPageBackgroundAndFont)
{
    const TavoTheme a = tavoTheme();
    const TavoTheme b = tavoTheme();
    // Two calls must build equal values through TavoTheme's equality operator, so no state carries
    // over between calls.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.pageBackground, 0xFFFFFFFFu);
    EXPECT_EQ(a.fontFamily, QStringLiteral("Segoe UI"));
    ASSERT_GE(a.fontFamilies.size(), 2);
    EXPECT_EQ(a.fontFamilies.first(), QStringLiteral("Segoe UI"));
    // The family the screens use exists on this system (or is the preferred name).
    const QString used = installedFontFamily(a);
    // Whatever family the helper settles on must come from the theme's own list; the chosen name
    // is printed on failure.
    EXPECT_TRUE(a.fontFamilies.contains(used)) << used.toStdString();
}

TEST(Theme, QmlSingletonReadsTheSameColours)
{
    // Constructed directly, without a QML engine; rgba() gives each colour back as an ARGB value
    // comparable to the palette constants.
    Theme t;
    EXPECT_EQ(t.primary().rgba(), palette::blue);
    EXPECT_EQ(t.secondary().rgba(), palette::green);
    EXPECT_EQ(t.navy().rgba(), 0xFF142A4Eu);
    EXPECT_EQ(t.red500().rgba(), 0xFFF44336u);
    EXPECT_EQ(t.grey500().rgba(), 0xFF9E9E9Eu);
    EXPECT_EQ(t.white80().rgba(), 0xCCFFFFFFu);
    EXPECT_EQ(t.stateColor(QStringLiteral("busy")).rgba(), palette::red);
}

// Matching is exact: a change of case, surrounding spaces or a space in place of the underscore
// all fall through to the same grey as offline, as does the empty string.
TEST(StateColor, ExactMatchElseLightGrey)
{
    const struct {
        const char *state;
        QRgb colour;
    } cases[] = {
        {"available", 0xFF22C55E}, {"in_meeting", 0xFFEF4444}, {"busy", 0xFFEF4444},
        {"dnd", 0xFFB91C1C},       {"away", 0xFFF59E0B},       {"offline", 0xFFCBD5E1},
        {"", 0xFFCBD5E1},          {"Available", 0xFFCBD5E1},  {" available", 0xFFCBD5E1},
        {"busy ", 0xFFCBD5E1},     {"AWAY", 0xFFCBD5E1},       {"in meeting", 0xFFCBD5E1},
        {"unknown", 0xFFCBD5E1},
    };
    // The state is printed between quotes so that empty strings and stray spaces stay visible in a
    // failure message.
    for (const auto &c : cases) EXPECT_EQ(stateColor(QString::fromUtf8(c.state)), c.colour) << '"' << c.state << '"';
    // Same red as the unread badge and the decline button.
    EXPECT_EQ(stateColor(QStringLiteral("in_meeting")), palette::red);
    EXPECT_EQ(stateColor(QStringLiteral("busy")), palette::red);
}

using Fields = AppStateTestAccess::Fields;
using Screen = TavoApp::Screen;

// The rows are tried in precedence order: booting, then no signed-in user, then an active call,
// then an open chat, else contacts; a ringing call only adds an overlay on contacts or chat.
TEST(Router, FiveRowsInOrderWithKeysAndOverlay)
{
    const struct {
        const char *name;
        // Positionally: booting flag, signed-in user, active call, chat contact, ringing call, as
        // the case names and the checks below use them.
        Fields fields;
        Screen screen;
        const char *key;
        bool overlay;
    } cases[] = {
        {"booting wins over everything",
         {true, someone(), call(7), contact(42), ringing(3)}, Screen::Spinner, "", false},
        {"nobody signed in: login, ringing call not shown",
         {false, std::nullopt, call(7), contact(42), ringing(3)}, Screen::Login, "login", false},
        {"active call: call screen, no overlay",
         {false, someone(), call(7), contact(42), ringing(3)}, Screen::Call, "call-7", false},
        {"contacts", {false, someone(), std::nullopt, std::nullopt, std::nullopt}, Screen::Contacts, "", false},
        {"contacts with a ringing call",
         {false, someone(), std::nullopt, std::nullopt, ringing(3)}, Screen::Contacts, "", true},
        {"chat", {false, someone(), std::nullopt, contact(42), std::nullopt}, Screen::Chat, "chat-42", false},
        {"chat with a ringing call",
         {false, someone(), std::nullopt, contact(1234567890123), ringing(3)}, Screen::Chat, "chat-1234567890123", true},
        {"call id in decimal", {false, someone(), call(90000000001), std::nullopt, std::nullopt}, Screen::Call,
         "call-90000000001", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AppState state;
        AppStateTestAccess::set(state, c.fields, false);
        // The app is built after the fields are set, so its starting route must come from the same
        // table as _router().
        TavoApp app(&state);
        const TavoApp::Route r = app._router();
        EXPECT_EQ(r.screen, c.screen);
        // Keys are the screen name with the record's id in decimal; the thirteen- and eleven-digit
        // ids need more than 32 bits, so a narrowed id would show up here.
        EXPECT_EQ(r.key, QString::fromLatin1(c.key));
        EXPECT_EQ(r.overlay, c.overlay);
        // Each screen is handed its record, and only the overlay gets the ringing call.
        if (c.screen == Screen::Chat) {
            EXPECT_EQ(r.contact, c.fields.chatContact);
        }
        if (c.screen == Screen::Call) {
            EXPECT_EQ(r.call, c.fields.activeCall);
        }
        // The active-call row has a ringing call in its fields yet no overlay, so incoming must
        // stay empty there.
        EXPECT_EQ(r.incoming.has_value(), c.overlay);
        if (c.overlay) {
            EXPECT_EQ(r.incoming, c.fields.incoming);
        }
        // The route the root view starts with is the table's.
        EXPECT_EQ(app.route(), r);
    }
}

// Routing is queued: any number of state notifications before the event loop runs are folded into
// one routing, and routeChanged fires only when the result differs.
TEST(Router, SeveralNotificationsBeforeOneFrameGiveOneRouting)
{
    AppState state;
    TavoApp app(&state);
    ASSERT_EQ(app.route().screen, Screen::Spinner);
    QSignalSpy changes(&app, &TavoApp::routeChanged);

    // Boot ends, a user is restored, a conversation opens, a call rings: four
    // notifications in one go.
    AppStateTestAccess::set(state, {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    AppStateTestAccess::set(state, {false, someone(), std::nullopt, std::nullopt, std::nullopt});
    AppStateTestAccess::set(state, {false, someone(), std::nullopt, contact(5), std::nullopt});
    AppStateTestAccess::set(state, {false, someone(), std::nullopt, contact(5), ringing(8)});
    EXPECT_EQ(app.routeCount(), 0) << "routing must wait for the event loop";
    ASSERT_TRUE(waitUntil([&] { return app.routeCount() > 0; }));
    // Drains anything still queued so that a second routing, if one had been scheduled, would be
    // counted before the checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(app.routeCount(), 1);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(app.screen(), QStringLiteral("chat"));
    EXPECT_EQ(app.screenKey(), QStringLiteral("chat-5"));
    EXPECT_TRUE(app.overlay());

    // A later notification is routed again; one that changes nothing signals nothing.
    AppStateTestAccess::notify(state);
    ASSERT_TRUE(waitUntil([&] { return app.routeCount() == 2; }));
    // A routing ran but produced the same route, so the signal count stays at one.
    EXPECT_EQ(changes.count(), 1);

    AppStateTestAccess::set(state, {false, someone(), std::nullopt, contact(5), std::nullopt});
    ASSERT_TRUE(waitUntil([&] { return app.routeCount() == 3; }));
    EXPECT_EQ(changes.count(), 2);
    // Dropping the ringing call changes only the overlay, and that alone is enough to signal.
    EXPECT_FALSE(app.overlay());
}

// The routing queued by notify must not touch an AppState deleted before it runs; it is dropped
// and never counted.
TEST(Router, StateGoneBeforeTheQueuedRoutingIsHarmless)
{
    auto *state = new AppState;
    TavoApp app(state);
    AppStateTestAccess::notify(*state);
    delete state;
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(app.routeCount(), 0);
}

} // namespace
} // namespace tavo::test
