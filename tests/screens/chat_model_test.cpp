// The chat screen's message model, fed by a real AppState whose conversation comes
// from the loopback fixture server: every change of the list reaches the view as the
// smallest row-level change, and a reset only for a list that has nothing in common
// with the rows shown.

#include "data/api.h"
#include "data/store.h"
#include "screens/chat/messagelistmodel.h"
#include "screens/chat/sendrecovery.h"
#include "state/appstate.h"
#include "support/fixtureserver.h"
#include "support/testsupport.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tavo::test {
namespace {

// A message as the server writes it; `tag` stands for the body, so a changed body
// is a changed tag.
struct M {
    // Ids need not be unique: the last case in the refresh test gives every row id 0 to check that
    // such rows are matched by position.
    qint64 id;
    QString tag;
    bool mine = false;
    // Defaults to "text"; the cases that pass "call", "call_missed" or an empty type get rows the
    // model reports as system lines, as the roles test checks.
    QString type = QStringLiteral("text");
    QString at = QStringLiteral("10:00");
};

// Builds the server's reply for a conversation fetch, a compact {"messages":[...]} object with
// `tag` written as "body" and "ts" always 0, so only id, mine, type, body and at vary between
// cases.
QByteArray reply(const std::vector<M> &list)
{
    QJsonArray messages;
    for (const M &m : list)
        messages.append(QJsonObject{{"id", m.id}, {"mine", m.mine}, {"type", m.type}, {"body", m.tag}, {"at", m.at}, {"ts", 0}});
    return QJsonDocument(QJsonObject{{"messages", messages}}).toJson(QJsonDocument::Compact);
}

// What the model told its views, in order, e.g. "insert 2-3", "change 1-1", "remove 0-0", "reset".
class ChangeLog : public QObject {
public:
    // Records only the after-signals (rowsInserted, not rowsAboutToBeInserted), so each entry
    // holds the final row numbers. Layout and move signals are logged too, so an unexpected one
    // makes the comparison fail. Each connection uses `this` as context, so it ends when the log
    // is destroyed.
    explicit ChangeLog(QAbstractItemModel *model)
    {
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex &, int a, int b) { entries.push_back(span("insert", a, b)); });
        connect(model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex &, int a, int b) { entries.push_back(span("remove", a, b)); });
        // Only the rows of the two corner indexes are kept, not the roles: an edited body and an
        // edited time both log as "change r-r".
        connect(model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex &a, const QModelIndex &b) { entries.push_back(span("change", a.row(), b.row())); });
        connect(model, &QAbstractItemModel::modelReset, this, [this] { entries.push_back("reset"); });
        connect(model, &QAbstractItemModel::layoutChanged, this, [this] { entries.push_back("layout"); });
        connect(model, &QAbstractItemModel::rowsMoved, this, [this] { entries.push_back("move"); });
    }
    // For example, span("insert", 2, 3) gives "insert 2-3"; a single row repeats its number, as in
    // "remove 1-1".
    static std::string span(const char *what, int a, int b)
    {
        return std::string(what) + " " + std::to_string(a) + "-" + std::to_string(b);
    }
    std::vector<std::string> entries;
};

class ChatModelTest : public ::testing::Test {
protected:
    // The tester is attached after the model gets its state, so it checks every signal from then
    // on; Fatal mode ends the test at the first broken model rule.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start());
        Api::setConfig(server.apiConfig());
        blockOn(Store::init(StoreOptions{.directory = dir.path(), .keychainService = QString()}));
        model.setAppState(&state);
        tester = std::make_unique<QAbstractItemModelTester>(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    void TearDown() override
    {
        tester.reset();
        // Pending store writes are flushed before closing, while the temporary directory still
        // exists.
        blockOn(Store::flushed());
        Store::close();
    }

    // The id 42 matches the "/api/v1/messages/42" routes that open, refresh and the send test set
    // up.
    Contact lea() const
    {
        Contact c;
        c.id = 42;
        c.name = QStringLiteral("Léa Martin");
        return c;
    }

    // Opens the conversation and waits until the server's first list is in the state.
    void open(const std::vector<M> &first)
    {
        open(state, first);
    }
    // The route is set before openChat so that the fetch it starts gets `first`. The spy counts
    // from zero just before the call, so exactly two notifications mean the fetched list has been
    // stored.
    void open(AppState &s, const std::vector<M> &first)
    {
        server.on("GET", "/api/v1/messages/42", FixtureReply::json(200, reply(first)));
        // openChat notifies once at once, and once more when the fetch it starts has stored its list.
        QSignalSpy changes(&s, &AppState::changed);
        s.openChat(lea());
        ASSERT_TRUE(waitUntil([&] { return changes.count() == 2; }));
    }
    // The server now holds `next`; the state fetches it as a poll tick would.
    void refresh(const std::vector<M> &next)
    {
        server.on("GET", "/api/v1/messages/42", FixtureReply::json(200, reply(next)));
        // Blocks until the refresh has finished, so every model signal it causes has fired before
        // the change log is read.
        blockOn(state._refreshMessages());
    }

    // The rows as the view reads them, through the role names QML uses.
    std::vector<std::string> shown() const
    {
        std::vector<std::string> rows;
        const auto roles = model.roleNames();
        for (int r = 0; r < model.rowCount(); ++r) {
            const QModelIndex i = model.index(r);
            // Each row reads as "id:body", e.g. "2:b", built through the role names rather than
            // role numbers.
            rows.push_back(model.data(i, roles.key("msgId")).toString().toStdString() + ":" +
                           model.data(i, roles.key("body")).toString().toStdString());
        }
        return rows;
    }
    // Builds strings in the same form from the test's own list. A comparison with shown()
    // therefore checks only ids, bodies and order; changes to mine, type or at are seen only in
    // the change log.
    static std::vector<std::string> expected(const std::vector<M> &list)
    {
        std::vector<std::string> rows;
        for (const M &m : list) rows.push_back(std::to_string(m.id) + ":" + m.tag.toStdString());
        return rows;
    }

    QTemporaryDir dir;
    FixtureServer server;
    AppState state;
    MessageListModel model;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(ChatModelTest, EachRefreshReachesTheViewAsTheSmallestRowChange)
{
    // Ids 1 to 5 with tags "a" to "e". Braced literals in the cases below reuse an id with a new
    // tag, time or type to make an edited message.
    const M a{1, "a"}, b{2, "b"}, c{3, "c"}, d{4, "d"}, e{5, "e"};
    const struct {
        const char *name;
        std::vector<M> before, after;
        std::vector<std::string> changes;
    } cases[] = {
        {"first messages arrive", {}, {a, b}, {"insert 0-1"}},
        {"new messages at the end", {a, b}, {a, b, c, d}, {"insert 2-3"}},
        {"same list again (a poll)", {a, b, c}, {a, b, c}, {}},
        {"a body edited", {a, b, c}, {a, {2, "b (modifié)"}, c}, {"change 1-1"}},
        {"a time changed", {a, b}, {a, {2, "b", false, "text", "10:05"}}, {"change 1-1"}},
        {"a message turned into a system line", {a, b}, {a, {2, "b", false, "call"}}, {"change 1-1"}},
        {"two neighbours edited", {a, b, c, d}, {{1, "a2"}, {2, "b2"}, c, d}, {"change 0-1"}},
        {"one removed from the middle", {a, b, c}, {a, c}, {"remove 1-1"}},
        {"one slipped in between", {a, c}, {a, b, c}, {"insert 1-1"}},
        {"removed and appended at once", {a, b, c}, {a, c, d, e}, {"remove 1-1", "insert 2-3"}},
        {"older history above", {c, d}, {a, b, c, d}, {"insert 0-1"}},
        {"all gone", {a, b}, {}, {"remove 0-1"}},
        {"nothing in common", {a, b}, {c, d}, {"reset"}},
        {"same messages reordered", {a, b, c}, {c, a, b}, {"reset"}},
        {"ids repeated: compared by place", {{0, "x"}, {0, "y"}}, {{0, "x"}, {0, "y2"}, {0, "z"}}, {"change 1-1", "insert 2-2"}},
    };
    // Each case first closes the chat, which empties the model, then opens `before`. The log is
    // made only after that, so the inserts done by open are not in it; for "nothing in common" the
    // expected log holds just a reset.
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        state.closeChat();
        // Forgets requests recorded by the previous case; requests are not checked in this test.
        server.clearRequests();
        open(cs.before);
        ASSERT_EQ(shown(), expected(cs.before));
        ChangeLog log(&model);
        refresh(cs.after);
        EXPECT_EQ(shown(), expected(cs.after));
        EXPECT_EQ(log.entries, cs.changes);
    }
}

TEST_F(ChatModelTest, RolesCarryWhatTheScreenDraws)
{
    // The third message has an empty type, an empty body and a time of "x", to test what the model
    // does with odd values.
    open({{7, "Bonjour", true, "text", "09:14"}, {8, "Appel manqué", false, "call_missed", ""}, {9, "", false, "", "x"}});
    const auto roles = model.roleNames();
    // roleNames maps role numbers to names, so the names are looked for among its values.
    for (const char *name : {"msgId", "mine", "type", "body", "at", "system"}) EXPECT_TRUE(roles.values().contains(name)) << name;
    const auto get = [&](int row, const char *role) { return model.data(model.index(row), roles.key(role)); };
    EXPECT_EQ(get(0, "msgId").toLongLong(), 7);
    EXPECT_TRUE(get(0, "mine").toBool());
    EXPECT_EQ(get(0, "at").toString(), QStringLiteral("09:14"));
    EXPECT_FALSE(get(0, "system").toBool());
    EXPECT_EQ(get(1, "type").toString(), QStringLiteral("call_missed"));
    EXPECT_TRUE(get(1, "system").toBool());
    EXPECT_FALSE(get(1, "mine").toBool());
    // The empty type is not "text": a system line too.
    EXPECT_TRUE(get(2, "system").toBool());
    EXPECT_EQ(get(2, "body").toString(), QString());
    // Out of range or with a parent: nothing, no crash.
    EXPECT_FALSE(model.data(model.index(3), roles.key("body")).isValid());
    // A valid parent has no rows: the model is a flat list.
    EXPECT_EQ(model.rowCount(model.index(0)), 0);
}

TEST_F(ChatModelTest, ASentMessageIsAppendedAndClosingTheChatEmptiesTheList)
{
    open({{1, "a"}, {2, "b"}});
    // The server's stored copy is what the state appends, as row 2 with id 3.
    server.on("POST", "/api/v1/messages/42",
              FixtureReply::json(200, R"({"message":{"id":3,"mine":true,"type":"text","body":"c","at":"10:01","ts":0}})"));
    ChangeLog log(&model);
    blockOn(state.send(QStringLiteral("c")));
    EXPECT_EQ(shown(), (std::vector<std::string>{"1:a", "2:b", "3:c"}));
    state.closeChat();
    EXPECT_EQ(model.rowCount(), 0);
    // Sending appends one row, and closing removes all three in one span rather than resetting the
    // model.
    EXPECT_EQ(log.entries, (std::vector<std::string>{"insert 2-2", "remove 0-2"}));
}

TEST_F(ChatModelTest, AModelWithoutStateOrWhoseStateIsGoneIsEmpty)
{
    MessageListModel alone;
    QAbstractItemModelTester check(&alone, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(alone.rowCount(), 0);
    {
        // `gone` is destroyed at the end of the block while `alone` still points at it. The checks
        // after the block show that the model lets go of the state and reports no rows.
        auto gone = std::make_unique<AppState>();
        alone.setAppState(gone.get());
        open(*gone, {{1, "a"}, {2, "b"}});
        EXPECT_EQ(alone.rowCount(), 2);
    }
    EXPECT_EQ(alone.appState(), nullptr);
    EXPECT_EQ(alone.rowCount(), 0);

    // The fixture's own state gets one message, then the model is detached; detaching alone must
    // empty it.
    open({{1, "a"}});
    model.setAppState(nullptr);
    EXPECT_EQ(model.rowCount(), 0);
}

// The cases show the rule: an empty field takes the returned text as it is; any other content,
// even blanks only, is kept and followed by "\n" and the returned text, e.g. "Suite" + "Bonjour"
// gives "Suite\nBonjour".
TEST(SendRecoveryMerge, TheReturnedTextFillsAnEmptyFieldOrFollowsWhatWasTypedOnANewLine)
{
    const struct {
        QString current, returned, merged;
    } cases[] = {
        {"", "Bonjour", "Bonjour"},
        {"Suite", "Bonjour", "Suite\nBonjour"},
        {"Deux\nlignes", "Bonjour\nà toi", "Deux\nlignes\nBonjour\nà toi"},
        // Blanks typed since are kept too: the field is not empty.
        {"  ", "Bonjour", "  \nBonjour"},
    };
    for (const auto &c : cases) EXPECT_EQ(SendRecovery::merged(c.current, c.returned), c.merged) << c.current.toStdString();
}

} // namespace
} // namespace tavo::test
