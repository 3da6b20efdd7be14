// The chat screen in a real window under the program's root view, its conversation
// fetched from the loopback HTTPS fixture server through the real state and request
// layer: what it draws, what its controls send, the input field's rules, the list's
// jump to its end, and a failed send's text coming back.

#include "screenhelpers.h"

#include "data/api.h"
#include "data/store.h"
#include "support/fixtureserver.h"
#include "theme/palette.h"

#include <QAccessible>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using Fields = AppStateTestAccess::Fields;

constexpr QRgb kArea = 0xFFF1F5F9;
constexpr QRgb kFaint = 0xFF94A3B8;
constexpr QRgb kPill = 0xFFE2E8F0;
constexpr QRgb kPillText = 0xFF64748B;

QJsonObject msg(qint64 id, bool mine, const QString &body, const QString &at = QStringLiteral("09:12"),
                const QString &type = QStringLiteral("text"))
{
    return QJsonObject{{"id", id}, {"mine", mine}, {"type", type}, {"body", body}, {"at", at}, {"ts", 0}};
}

QByteArray messagesReply(const QJsonArray &list)
{
    return QJsonDocument(QJsonObject{{"messages", list}}).toJson(QJsonDocument::Compact);
}

QByteArray sentReply(qint64 id, const QString &body)
{
    return QJsonDocument(QJsonObject{{"message", msg(id, true, body, QStringLiteral("10:00"))}}).toJson(QJsonDocument::Compact);
}

FixtureReply slow(FixtureReply reply, std::chrono::milliseconds delay)
{
    reply.delay = delay;
    return reply;
}

// A whole conversation of `n` short messages, alternating sides.
QJsonArray history(int n)
{
    QJsonArray list;
    for (int i = 1; i <= n; ++i) list.append(msg(i, i % 2 == 0, QStringLiteral("Message numéro %1").arg(i)));
    return list;
}

bool near(QRgb a, QRgb b, int tolerance = 3)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

class ChatScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start());
        Api::setConfig(server.apiConfig());
        blockOn(Store::init(StoreOptions{.directory = dir.path(), .keychainService = QString()}));
        // Signed in, on the contacts screen; no poller runs, so only the test changes the state.
        AppStateTestAccess::set(state, {false, someone(), std::nullopt, std::nullopt, std::nullopt}, false);
        root = std::make_unique<RootView>(state);
        ASSERT_TRUE(root->active);
    }
    void TearDown() override
    {
        root.reset();
        blockOn(Store::flushed());
        Store::close();
    }

    // Opens the conversation as a contact row does, with the server holding `conversation`,
    // and waits until the screen shows what the server sent.
    void open(const Contact &c, const QJsonArray &conversation)
    {
        const QByteArray path = "/api/v1/messages/" + QByteArray::number(c.id);
        server.on("GET", path, FixtureReply::json(200, messagesReply(conversation)));
        QSignalSpy changes(&state, &AppState::changed);
        state.openChat(c);
        ASSERT_TRUE(waitUntil([&] { return changes.count() == 2; })) << "the conversation was not fetched";
        ASSERT_TRUE(root->settle());
        ASSERT_TRUE(bind());
        ASSERT_EQ(list->property("count").toInt(), conversation.size());
        if (!conversation.isEmpty()) {
            ASSERT_TRUE(waitUntil([&] { return atEnd(); }));
        }
    }
    void open(const QJsonArray &conversation) { open(contact(42), conversation); }

    bool bind()
    {
        screen = root->screen();
        back = part(screen, "backButton");
        audio = part(screen, "audioButton");
        video = part(screen, "videoButton");
        input = part(screen, "inputField");
        send = part(screen, "sendButton");
        this->list = part(screen, "messageList");
        empty = part(screen, "emptyText");
        return screen && back && audio && video && input && send && this->list && empty;
    }

    // The drawn form of a row: a "bubble" or a "systemLine".
    QQuickItem *form(int row)
    {
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 4 /* Contain */));
        QQuickItem *item = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, row));
        return item ? item->property("form").value<QQuickItem *>() : nullptr;
    }
    static QRectF rect(QQuickItem *item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }
    QRectF listRect() const { return rect(list); }
    bool atEnd() const { return list->property("atYEnd").toBool(); }
    QString text() const { return input->property("text").toString(); }

    void click(QQuickItem *item) { QTest::mouseClick(&root->view, Qt::LeftButton, {}, centreOf(item)); }
    void type(const QString &t) { typeText(&root->view, t); }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = {}) { QTest::keyClick(&root->view, k, mods); }

    QList<RecordedRequest> requests(const QByteArray &method, const QByteArray &path) const
    {
        QList<RecordedRequest> found;
        for (const auto &r : server.requests())
            if (r.method == method && r.path == path) found.append(r);
        return found;
    }
    QList<RecordedRequest> sends() const { return requests("POST", "/api/v1/messages/42"); }
    static QJsonObject json(const RecordedRequest &r) { return QJsonDocument::fromJson(r.body).object(); }

    // A visible text item anywhere in the window holding exactly `t` (tooltips live in
    // the window's overlay, outside the screen).
    bool textShown(const QString &t) const
    {
        std::function<bool(QQuickItem *)> find = [&](QQuickItem *item) {
            if (item->isVisible() && item->opacity() > 0 && item->property("text").toString() == t &&
                QByteArray(item->metaObject()->className()).contains("Text"))
                return true;
            for (QQuickItem *child : item->childItems())
                if (find(child)) return true;
            return false;
        };
        return find(root->view.contentItem());
    }

    QTemporaryDir dir;
    FixtureServer server;
    AppState state;
    std::unique_ptr<RootView> root;
    QPointer<QQuickItem> screen;
    QQuickItem *back = nullptr, *audio = nullptr, *video = nullptr, *input = nullptr, *send = nullptr, *list = nullptr,
               *empty = nullptr;
};

TEST_F(ChatScreenTest, EmptyConversationNamesTheContactAndTheBarShowsNameLabelAndControls)
{
    const struct {
        QString name, shown;
    } cases[] = {
        {QStringLiteral("Léa Martin"), QStringLiteral("Démarrez la conversation avec Léa Martin.")},
        {QString(), QStringLiteral("Démarrez la conversation avec .")},
        {QStringLiteral("<i>Jo</i>"), QStringLiteral("Démarrez la conversation avec <i>Jo</i>.")},
    };
    qint64 id = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        Contact who = contact(++id, c.name);
        who.label = QStringLiteral("En réunion");
        who.state = QStringLiteral("in_meeting");
        open(who, {});
        EXPECT_EQ(root->app.screenKey(), QStringLiteral("chat-%1").arg(id));
        EXPECT_TRUE(empty->isVisible());
        EXPECT_FALSE(list->isVisible());
        EXPECT_EQ(empty->property("text").toString(), c.shown);
        EXPECT_EQ(empty->property("textFormat").toInt(), Qt::PlainText);
        EXPECT_EQ(empty->property("color").value<QColor>().rgba(), kFaint);
        QQuickItem *area = part(screen, "messageArea");
        EXPECT_NEAR(rect(empty).center().x(), rect(area).center().x(), 1);
        EXPECT_NEAR(rect(empty).center().y(), rect(area).center().y(), 1);

        QQuickItem *name = part(screen, "nameLabel");
        QQuickItem *label = part(screen, "presenceLabel");
        EXPECT_EQ(name->property("text").toString(), c.name);
        EXPECT_EQ(label->property("text").toString(), QStringLiteral("En réunion"));
        // The label is white at 80 %, not the presence colour.
        EXPECT_EQ(label->property("color").value<QColor>().rgba(), palette::white80);
        EXPECT_EQ(label->property("font").value<QFont>().pixelSize(), 12);
        EXPECT_EQ(name->property("color").value<QColor>().rgba(), palette::white);
        EXPECT_EQ(name->property("font").value<QFont>().pixelSize(), 16);
        EXPECT_EQ(name->property("font").value<QFont>().weight(), QFont::DemiBold);
        EXPECT_LT(rect(name).bottom(), rect(label).top() + 1) << "name above label";
        EXPECT_EQ(rect(name).left(), rect(label).left());
        EXPECT_TRUE(input->hasActiveFocus()) << "the field takes the keyboard when the screen opens";
        state.closeChat();
    }

    open({});
    const QImage shot = screenshot(root->view, QStringLiteral("chat-empty")).convertToFormat(QImage::Format_RGB32);
    // Navy bar with the back arrow at the left and the two call controls at the right.
    QQuickItem *bar = part(screen, "topBar");
    EXPECT_EQ(shot.pixel(rect(bar).center().toPoint()), palette::navy);
    EXPECT_LT(rect(back).right(), rect(part(screen, "nameLabel")).left());
    EXPECT_LT(rect(audio).right(), rect(video).left() + 1);
    EXPECT_NEAR(rect(video).right(), rect(bar).right(), 12);
    for (QQuickItem *control : {back, audio, video}) {
        // White icon strokes on the navy inside each control.
        const QRect r = rect(control).toRect();
        int white = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) white += qGray(shot.pixel(x, y)) > 200;
        EXPECT_GT(white, 30) << control->property("text").toString().toStdString();
    }
    EXPECT_EQ(shot.pixel(rect(part(screen, "messageArea")).topLeft().toPoint() + QPoint(4, 4)), kArea);
    // The input row is white, the send control a blue disc.
    EXPECT_EQ(shot.pixel(rect(send).topLeft().toPoint() + QPoint(-3, -6)), palette::white);
    EXPECT_TRUE(near(shot.pixel(rect(send).center().toPoint() + QPoint(0, 14)), palette::blue));
    EXPECT_EQ(send->width(), 46);
    EXPECT_EQ(send->height(), 46);
    EXPECT_EQ(input->property("placeholderText").toString(), QString::fromUtf8("Message\u2026"));
}

TEST_F(ChatScreenTest, OwnMessagesRightAndBlueTheContactsLeftAndWhiteOtherTypesAsCentredPills)
{
    const QString longText = QStringLiteral(
        "Bonjour ! Je voulais te dire que la réunion de demain est déplacée à quinze heures, dans la grande salle "
        "du troisième étage, et que nous aurons besoin des chiffres du trimestre.");
    open({
        msg(1, true, QStringLiteral("Salut Léa !"), QStringLiteral("09:12")),
        msg(2, false, QStringLiteral("Bonjour, tu es là ?"), QStringLiteral("09:13")),
        msg(3, false, QStringLiteral("Appel manqué"), QStringLiteral("09:20"), QStringLiteral("call_missed")),
        msg(4, false, longText, QString()),
        msg(5, false, QStringLiteral("Ligne sans type"), QStringLiteral("09:31"), QString()),
        msg(6, true, QStringLiteral("<b>pas du HTML</b>"), QString()),
        msg(7, false, QStringLiteral("Text"), QStringLiteral("09:40"), QStringLiteral("TEXT")),
    });
    const QRectF view = listRect();
    const QImage shot = screenshot(root->view, QStringLiteral("chat-messages")).convertToFormat(QImage::Format_RGB32);

    const struct {
        int row;
        const char *form;
        bool mine;
        QString at;
    } rows[] = {
        {0, "bubble", true, QStringLiteral("09:12")},   {1, "bubble", false, QStringLiteral("09:13")},
        {2, "systemLine", false, QString()},            {3, "bubble", false, QString()},
        {4, "systemLine", false, QString()},            {5, "bubble", true, QString()},
        {6, "systemLine", false, QString()},
    };
    qreal atHeight = -1;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.row);
        QQuickItem *f = form(r.row);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->objectName(), QString::fromLatin1(r.form));
        QQuickItem *body = part(f, "bodyText");
        ASSERT_TRUE(body);
        // Shown as plain text, whatever it holds.
        EXPECT_EQ(body->property("textFormat").toInt(), Qt::PlainText);
        if (QLatin1String(r.form) == QLatin1String("bubble")) {
            QQuickItem *bubble = part(f, "bubble");
            QQuickItem *at = part(f, "atLine");
            const QRectF b = rect(bubble), t = rect(at);
            EXPECT_EQ(bubble->property("radius").toReal(), 16);
            EXPECT_LE(b.width(), 380);
            EXPECT_NEAR(b.top(), rect(f).top() + 6, 0.5);
            EXPECT_NEAR(t.top(), b.bottom() + 2, 0.5);
            EXPECT_NEAR(rect(f).bottom(), t.bottom() + 6, 0.5);
            // Inner margins 12 and 8 around the text.
            EXPECT_NEAR(rect(body).left() - b.left(), 12, 0.5);
            EXPECT_NEAR(rect(body).top() - b.top(), 8, 0.5);
            EXPECT_NEAR(b.bottom() - rect(body).bottom(), 8, 0.5);
            EXPECT_EQ(at->property("text").toString(), r.at);
            EXPECT_EQ(at->property("color").value<QColor>().rgba(), kFaint);
            EXPECT_EQ(at->property("font").value<QFont>().pixelSize(), 10);
            // The time line takes its line even when empty.
            EXPECT_GT(at->height(), 8);
            if (atHeight < 0) atHeight = at->height();
            EXPECT_EQ(at->height(), atHeight);
            const QPoint fill = QPoint(int(b.left()) + 5, int(b.center().y()));
            if (r.mine) {
                EXPECT_NEAR(b.right(), view.right() - 12, 0.5);
                EXPECT_NEAR(t.right(), b.right(), 0.5);
                EXPECT_EQ(bubble->property("color").value<QColor>().rgba(), palette::blue);
                EXPECT_EQ(body->property("color").value<QColor>().rgba(), palette::white);
                EXPECT_TRUE(near(shot.pixel(fill), palette::blue)) << std::hex << shot.pixel(fill);
            } else {
                EXPECT_NEAR(b.left(), view.left() + 12, 0.5);
                EXPECT_NEAR(t.left(), b.left(), 0.5);
                EXPECT_EQ(bubble->property("color").value<QColor>().rgba(), palette::white);
                EXPECT_EQ(body->property("color").value<QColor>().rgba(), palette::navy);
                EXPECT_TRUE(near(shot.pixel(fill), palette::white)) << std::hex << shot.pixel(fill);
            }
        } else {
            QQuickItem *pill = part(f, "pill");
            const QRectF p = rect(pill);
            EXPECT_EQ(part(f, "atLine"), nullptr) << "a system line has no time";
            EXPECT_NEAR(p.center().x(), view.center().x(), 1);
            EXPECT_NEAR(p.top(), rect(f).top() + 6, 0.5);
            EXPECT_NEAR(rect(f).bottom(), p.bottom() + 6, 0.5);
            EXPECT_NEAR(rect(body).left() - p.left(), 10, 0.5);
            EXPECT_NEAR(rect(body).top() - p.top(), 4, 0.5);
            EXPECT_EQ(pill->property("radius").toReal(), 12);
            EXPECT_EQ(pill->property("color").value<QColor>().rgba(), kPill);
            EXPECT_EQ(body->property("color").value<QColor>().rgba(), kPillText);
            EXPECT_EQ(body->property("font").value<QFont>().pixelSize(), 12);
            EXPECT_TRUE(near(shot.pixel(QPoint(int(p.left()) + 4, int(p.center().y()))), kPill));
        }
    }
    // The long message wraps inside a bubble of exactly the greatest width.
    QQuickItem *longBubble = part(form(3), "bubble");
    EXPECT_EQ(longBubble->width(), 380);
    EXPECT_GT(part(form(3), "bodyText")->property("lineCount").toInt(), 1);
    // Tags are drawn as typed: wider than the words alone would be.
    QQuickItem *tagged = part(form(5), "bodyText");
    EXPECT_EQ(tagged->property("text").toString(), QStringLiteral("<b>pas du HTML</b>"));
    EXPECT_EQ(tagged->property("lineCount").toInt(), 1);
    EXPECT_GT(tagged->width(), part(form(0), "bodyText")->width());
}

TEST_F(ChatScreenTest, EnterAndTheSendControlSendTheTrimmedTextAndClearTheFieldShiftEnterBreaksTheLine)
{
    open({msg(1, false, QStringLiteral("Salut"))});
    // The server takes its time: the field is cleared before it has stored anything.
    server.on("POST", "/api/v1/messages/42", [](const RecordedRequest &r) {
        const QString body = QJsonDocument::fromJson(r.body).object().value(QStringLiteral("body")).toString();
        return slow(FixtureReply::json(200, sentReply(100 + body.size(), body)), 300ms);
    });

    // Blanks only: neither Enter nor the send control does anything, and Enter adds no
    // line break to them.
    type(QStringLiteral("   "));
    key(Qt::Key_Return);
    key(Qt::Key_Enter);
    click(send);
    spin(200ms);
    EXPECT_EQ(sends().size(), 0);
    EXPECT_EQ(text(), QStringLiteral("   "));
    EXPECT_TRUE(input->hasActiveFocus());

    // Enter (main and keypad) sends what is there without the blanks around it.
    type(QStringLiteral("Bonjour  Léa "));
    key(Qt::Key_Return);
    EXPECT_EQ(text(), QString()) << "cleared at once";
    ASSERT_TRUE(waitUntil([&] { return sends().size() == 1; }));
    EXPECT_EQ(json(sends().at(0)), (QJsonObject{{"body", "Bonjour  Léa"}}));
    EXPECT_EQ(list->property("count").toInt(), 1) << "not shown before the server stored it";
    ASSERT_TRUE(waitUntil([&] { return list->property("count").toInt() == 2; }));
    EXPECT_EQ(part(form(1), "bodyText")->property("text").toString(), QStringLiteral("Bonjour  Léa"));
    EXPECT_TRUE(form(1)->property("mine").toBool());

    type(QStringLiteral("Clavier"));
    key(Qt::Key_Enter);
    EXPECT_EQ(text(), QString());
    ASSERT_TRUE(waitUntil([&] { return sends().size() == 2; }));
    EXPECT_EQ(json(sends().at(1)).value(QStringLiteral("body")).toString(), QStringLiteral("Clavier"));

    // Shift+Enter starts a new line; line breaks inside are sent, those around are not.
    key(Qt::Key_Return, Qt::ShiftModifier);
    type(QStringLiteral("ligne 1"));
    key(Qt::Key_Return, Qt::ShiftModifier);
    type(QStringLiteral("  ligne 2"));
    key(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(text(), QStringLiteral("\nligne 1\n  ligne 2\n"));
    EXPECT_EQ(sends().size(), 2);
    // The send control does the same as Enter and leaves the keyboard in the field.
    click(send);
    EXPECT_EQ(text(), QString());
    EXPECT_TRUE(input->hasActiveFocus());
    ASSERT_TRUE(waitUntil([&] { return sends().size() == 3; }));
    EXPECT_EQ(json(sends().at(2)).value(QStringLiteral("body")).toString(), QStringLiteral("ligne 1\n  ligne 2"));
    ASSERT_TRUE(waitUntil([&] { return list->property("count").toInt() == 4; }));
    EXPECT_TRUE(waitUntil([&] { return atEnd(); }));
    screenshot(root->view, QStringLiteral("chat-sent"));
}

TEST_F(ChatScreenTest, AFailedSendBringsItsTextBackIntoTheFieldOrAfterWhatWasTypedSince)
{
    open({msg(1, false, QStringLiteral("Salut"))});
    QSignalSpy failed(&state, &AppState::sendFailed);

    // The field is still empty: the text comes back as it was.
    server.on("POST", "/api/v1/messages/42", slow(FixtureReply::json(500, R"({"message":"Erreur serveur"})"), 200ms));
    type(QStringLiteral("Premier essai"));
    key(Qt::Key_Return);
    EXPECT_EQ(text(), QString());
    ASSERT_TRUE(waitUntil([&] { return failed.count() == 1; }));
    EXPECT_EQ(text(), QStringLiteral("Premier essai"));
    EXPECT_TRUE(input->hasActiveFocus());
    EXPECT_EQ(list->property("count").toInt(), 1) << "no bubble for a message the server did not store";

    // Something new was typed meanwhile: it stays, the failed text follows on a new line.
    // The connection drops this time (not a refusal): the same rule.
    input->setProperty("text", QString());
    FixtureReply dropped;
    dropped.hangUp = true;
    dropped.delay = 800ms;
    server.on("POST", "/api/v1/messages/42", dropped);
    type(QStringLiteral("Deuxième"));
    key(Qt::Key_Return);
    type(QStringLiteral("Entre-temps"));
    ASSERT_TRUE(waitUntil([&] { return failed.count() == 2; }));
    EXPECT_EQ(text(), QStringLiteral("Entre-temps\nDeuxième"));
    screenshot(root->view, QStringLiteral("chat-send-failed"));

    // Sent again, it goes through.
    server.on("POST", "/api/v1/messages/42", FixtureReply::json(200, sentReply(2, QStringLiteral("Entre-temps\nDeuxième"))));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return list->property("count").toInt() == 2; }));
    EXPECT_EQ(text(), QString());
    EXPECT_EQ(json(sends().last()).value(QStringLiteral("body")).toString(), QStringLiteral("Entre-temps\nDeuxième"));
}

TEST_F(ChatScreenTest, AFailedSendWaitsForItsConversationWhenTheScreenHasGone)
{
    open({});
    QSignalSpy failed(&state, &AppState::sendFailed);
    server.on("POST", "/api/v1/messages/42", slow(FixtureReply::json(503, "{}"), 800ms));
    type(QStringLiteral("Perdu ?"));
    key(Qt::Key_Return);
    // Leave at once for another conversation, which must not receive it.
    click(back);
    ASSERT_TRUE(root->settle());
    open(contact(43, QStringLiteral("Jean Dupont")), {});
    ASSERT_TRUE(waitUntil([&] { return failed.count() == 1; }));
    spin(50ms);
    EXPECT_EQ(text(), QString());
    type(QStringLiteral("Pour Jean"));

    // Back to the first conversation: the text is there; Jean's field was his own.
    state.closeChat();
    ASSERT_TRUE(root->settle());
    open({});
    EXPECT_EQ(text(), QStringLiteral("Perdu ?"));
    EXPECT_TRUE(input->hasActiveFocus());
    // Handed out once: a later screen of the same conversation starts empty.
    state.closeChat();
    ASSERT_TRUE(root->settle());
    open({});
    EXPECT_EQ(text(), QString());

    // A text still waiting when the user signs out is not shown to the next sign-in.
    type(QStringLiteral("Jamais vu"));
    key(Qt::Key_Return);
    state.closeChat();
    ASSERT_TRUE(root->settle());
    ASSERT_TRUE(waitUntil([&] { return failed.count() == 2; }));
    AppStateTestAccess::set(state, {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(root->settle());
    AppStateTestAccess::set(state, {false, someone(), std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(root->settle());
    open({});
    EXPECT_EQ(text(), QString());
}

TEST_F(ChatScreenTest, TheFieldGrowsFromOneToFourLinesThenScrolls)
{
    open({msg(1, false, QStringLiteral("Salut"))});
    QQuickItem *frame = part(screen, "inputFrame");
    ASSERT_TRUE(frame);
    const qreal oneLine = frame->height();
    EXPECT_EQ(oneLine, 46) << "as high as the send control";
    EXPECT_EQ(frame->property("radius").toReal(), 24);
    // Frame and send control sit 8 from the window's bottom edge, 6 apart.
    EXPECT_NEAR(rect(send).bottom(), root->view.height() - 8, 0.5);
    EXPECT_NEAR(rect(frame).bottom(), root->view.height() - 8, 0.5);
    EXPECT_NEAR(rect(send).left() - rect(frame).right(), 6, 0.5);
    EXPECT_NEAR(rect(frame).left(), 8, 0.5);
    EXPECT_NEAR(rect(send).right(), root->view.width() - 8, 0.5);
    QQuickItem *scroller = input->parentItem() ? input->parentItem()->parentItem() : nullptr;
    ASSERT_TRUE(scroller && scroller->inherits("QQuickFlickable"));

    std::vector<qreal> heights{oneLine};
    type(QStringLiteral("un"));
    EXPECT_EQ(frame->height(), oneLine);
    for (const char *line : {"deux", "trois", "quatre"}) {
        key(Qt::Key_Return, Qt::ShiftModifier);
        type(QString::fromLatin1(line));
        ASSERT_TRUE(waitUntil([&] { return frame->height() > heights.back(); })) << line;
        heights.push_back(frame->height());
    }
    EXPECT_EQ(input->property("lineCount").toInt(), 4);
    // Four lines show whole, without scrolling.
    EXPECT_EQ(scroller->property("contentY").toReal(), 0);
    EXPECT_GE(frame->height(), input->implicitHeight() - 0.5);
    const qreal fourLines = frame->height();
    screenshot(root->view, QStringLiteral("chat-input-4-lines"));

    for (const char *line : {"cinq", "six"}) {
        key(Qt::Key_Return, Qt::ShiftModifier);
        type(QString::fromLatin1(line));
    }
    spin(50ms);
    EXPECT_EQ(frame->height(), fourLines);
    EXPECT_GT(input->implicitHeight(), fourLines);
    // The field scrolled to keep the line being typed in view.
    EXPECT_GT(scroller->property("contentY").toReal(), 0);
    EXPECT_EQ(send->height(), 46);
    EXPECT_NEAR(rect(send).bottom(), rect(frame).bottom(), 0.5);
    // The message list gave up the room and still ends with its last message.
    EXPECT_TRUE(waitUntil([&] { return atEnd(); }));
    screenshot(root->view, QStringLiteral("chat-input-6-lines"));

    // Sending brings it back to one line.
    server.on("POST", "/api/v1/messages/42", FixtureReply::json(200, sentReply(2, QStringLiteral("x"))));
    key(Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return frame->height() == oneLine; }));
}

TEST_F(ChatScreenTest, TheListJumpsToItsEndAfterEveryChangeWithoutAnimation)
{
    open(history(40));
    EXPECT_TRUE(atEnd()) << "opens at the last message";
    const auto scrollUp = [&] {
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        ASSERT_FALSE(atEnd());
    };

    // A message from the contact arrives with a refresh.
    scrollUp();
    QJsonArray more = history(40);
    more.append(msg(41, false, QStringLiteral("Tu as vu mon dernier message ?")));
    server.on("GET", "/api/v1/messages/42", FixtureReply::json(200, messagesReply(more)));
    blockOn(state._refreshMessages());
    ASSERT_EQ(list->property("count").toInt(), 41);
    // Straight there: no frame in between shows the list elsewhere, no animation runs.
    ASSERT_TRUE(waitUntil([&] { return atEnd(); }));
    EXPECT_FALSE(list->property("moving").toBool());
    EXPECT_FALSE(list->property("flicking").toBool());
    QQuickItem *last = form(40);
    ASSERT_TRUE(last);
    EXPECT_TRUE(listRect().contains(rect(last))) << "the last message is in view";

    // Any notification brings it back, even one that changes nothing in the list.
    scrollUp();
    AppStateTestAccess::notify(state);
    EXPECT_TRUE(waitUntil([&] { return atEnd(); }));

    // Without any notification a scrolled list stays where the reader left it.
    scrollUp();
    spin(200ms);
    EXPECT_FALSE(atEnd());

    // The user's own message, once stored.
    server.on("POST", "/api/v1/messages/42", FixtureReply::json(200, sentReply(42, QStringLiteral("Oui !"))));
    type(QStringLiteral("Oui !"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return list->property("count").toInt() == 42; }));
    EXPECT_TRUE(waitUntil([&] { return atEnd(); }));
    screenshot(root->view, QStringLiteral("chat-at-end"));
}

TEST_F(ChatScreenTest, CallControlsStartACallWithTheirModeAndShowTheirTooltips)
{
    open({});
    // A refusal: the screen stays as it was, the text goes to `error` only.
    server.on("POST", "/api/v1/calls", FixtureReply::json(409, R"({"message":"Léa est déjà en appel."})"));
    type(QStringLiteral("brouillon"));
    QSignalSpy changes(&state, &AppState::changed);
    click(audio);
    ASSERT_TRUE(waitUntil([&] { return changes.count() >= 1 && state.error().has_value(); }));
    ASSERT_TRUE(root->settle());
    EXPECT_EQ(root->screen(), screen.data());
    EXPECT_EQ(text(), QStringLiteral("brouillon"));
    EXPECT_EQ(*state.error(), QStringLiteral("Léa est déjà en appel."));
    ASSERT_EQ(requests("POST", "/api/v1/calls").size(), 1);
    EXPECT_EQ(json(requests("POST", "/api/v1/calls").at(0)), (QJsonObject{{"callee_id", 42}, {"mode", "audio"}}));

    // Hovering a control shows its tooltip.
    QTest::mouseMove(&root->view, centreOf(video));
    EXPECT_TRUE(waitUntil([&] { return textShown(QStringLiteral("Appel vidéo")); }));
    screenshot(root->view, QStringLiteral("chat-tooltip-video"));
    QTest::mouseMove(&root->view, centreOf(audio));
    EXPECT_TRUE(waitUntil([&] { return textShown(QStringLiteral("Appel audio")); }));

    server.on("POST", "/api/v1/calls", FixtureReply::json(200, R"({"call_id":7,"room":"call-7","mode":"video",
        "is_caller":true,"url":"wss://127.0.0.1:9","token":"t","e2ee_key":null,"other":{"name":"Léa Martin","initials":"LM"}})"));
    click(video);
    ASSERT_TRUE(waitUntil([&] { return state.activeCall().has_value(); }));
    ASSERT_TRUE(root->settle());
    EXPECT_EQ(root->app.screenKey(), QStringLiteral("call-7"));
    ASSERT_EQ(requests("POST", "/api/v1/calls").size(), 2);
    EXPECT_EQ(json(requests("POST", "/api/v1/calls").at(1)), (QJsonObject{{"callee_id", 42}, {"mode", "video"}}));
    EXPECT_TRUE(waitUntil([&] { return screen.isNull(); })) << "a call ends the chat screen";

    // When the call ends the conversation comes back on a fresh screen with an empty field.
    state.endCall();
    ASSERT_TRUE(root->settle());
    ASSERT_TRUE(bind());
    EXPECT_EQ(text(), QString());
    EXPECT_TRUE(input->hasActiveFocus());
}

TEST_F(ChatScreenTest, BackArrowClosesTheConversation)
{
    open({msg(1, true, QStringLiteral("À plus"))});
    click(back);
    EXPECT_FALSE(state.chatContact().has_value());
    EXPECT_TRUE(state.messages().isEmpty());
    ASSERT_TRUE(root->settle());
    EXPECT_EQ(root->app.screen(), QStringLiteral("contacts"));
    EXPECT_TRUE(waitUntil([&] { return screen.isNull(); }));
}

TEST_F(ChatScreenTest, KeyboardReachesEveryNamedControlInOrderAndActivatesThem)
{
    open({});
    const struct {
        QQuickItem *item;
        QString name;
    } order[] = {
        {input, QStringLiteral("Message")}, {send, QStringLiteral("Envoyer")},        {back, QStringLiteral("Retour")},
        {audio, QStringLiteral("Appel audio")}, {video, QStringLiteral("Appel vidéo")},
    };
    for (const auto &o : order) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(o.item);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->text(QAccessible::Name), o.name);
    }
    ASSERT_TRUE(input->hasActiveFocus());
    // Tab goes round in order and comes back; Shift+Tab walks back. Tab in the field
    // moves on instead of typing a tab.
    for (int i = 1; i <= 5; ++i) {
        key(Qt::Key_Tab);
        EXPECT_TRUE(order[i % 5].item->hasActiveFocus()) << order[i % 5].name.toStdString();
    }
    EXPECT_EQ(text(), QString());
    for (int i = 4; i >= 0; --i) {
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_TRUE(order[i].item->hasActiveFocus()) << order[i].name.toStdString();
    }

    // The send control by keyboard.
    server.on("POST", "/api/v1/messages/42", FixtureReply::json(200, sentReply(1, QStringLiteral("Au clavier"))));
    type(QStringLiteral("Au clavier"));
    key(Qt::Key_Tab);
    ASSERT_TRUE(send->hasActiveFocus());
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return sends().size() == 1; }));
    EXPECT_TRUE(input->hasActiveFocus());

    // The back arrow by keyboard.
    key(Qt::Key_Tab);
    key(Qt::Key_Tab);
    ASSERT_TRUE(back->hasActiveFocus());
    key(Qt::Key_Space);
    EXPECT_FALSE(state.chatContact().has_value());
}

TEST_F(ChatScreenTest, AHalfTypedMessageSurvivesARingingCallThatIsDeclined)
{
    open({msg(1, false, QStringLiteral("Tu m'appelles ?"))});
    type(QStringLiteral("Je suis en train d'"));
    QPointer<QQuickItem> kept = screen;

    // A call rings: the overlay lies over the same screen, which takes no keys meanwhile.
    AppStateTestAccess::set(state, {false, someone(), std::nullopt, contact(42), ringing(5)});
    ASSERT_TRUE(root->settle());
    ASSERT_TRUE(root->overlayScreen());
    EXPECT_EQ(root->screen(), kept.data());
    EXPECT_FALSE(input->hasActiveFocus());
    type(QStringLiteral("xyz"));
    spin(100ms);
    EXPECT_EQ(text(), QStringLiteral("Je suis en train d'"));
    screenshot(root->view, QStringLiteral("chat-under-ringing-call"));

    // Declined: the overlay goes, the text is there and the field has the keyboard again.
    AppStateTestAccess::set(state, {false, someone(), std::nullopt, contact(42), std::nullopt});
    ASSERT_TRUE(root->settle());
    EXPECT_EQ(root->overlayScreen(), nullptr);
    ASSERT_FALSE(kept.isNull());
    EXPECT_EQ(root->screen(), kept.data());
    EXPECT_EQ(text(), QStringLiteral("Je suis en train d'"));
    EXPECT_TRUE(waitUntil([&] { return input->hasActiveFocus(); }));
    type(QStringLiteral("écrire"));
    EXPECT_EQ(text(), QStringLiteral("Je suis en train d'écrire"));
}

} // namespace
} // namespace tavo::test
