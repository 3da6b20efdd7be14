// The contacts list model follows AppState's list with row-level changes only: a view
// that applies exactly the signals it sends ends up with the new list, and a list whose
// rows only changed never resets, inserts or removes.

#include "screens/contacts/contactlistmodel.h"
#include "support/testsupport.h"

#include <QAbstractItemModelTester>
#include <QRandomGenerator>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tavo::test {
namespace {

Contact person(qint64 id, qint64 unread = 0, const QString &state = QStringLiteral("available"))
{
    Contact c;
    c.id = id;
    c.name = QStringLiteral("Contact %1").arg(id);
    c.initials = QStringLiteral("C%1").arg(id % 10);
    c.state = state;
    c.label = state;
    c.unread = unread;
    return c;
}

QList<Contact> people(std::initializer_list<qint64> ids)
{
    QList<Contact> list;
    for (qint64 id : ids) list.append(person(id));
    return list;
}

// Collects the model tester's complaints instead of letting them scroll by.
class TesterWarnings {
public:
    // The log and the previous handler are static, so each new instance clears what an earlier one
    // collected; the destructor puts the previous handler back.
    TesterWarnings() { s_seen.clear(); s_previous = qInstallMessageHandler(&TesterWarnings::handle); }
    ~TesterWarnings() { qInstallMessageHandler(s_previous); }
    const QStringList &seen() const { return s_seen; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // Keeps only messages whose category starts with qt.modeltest and passes everything else
        // on to the previous handler, if there was one.
        if (context.category && QByteArray(context.category).startsWith("qt.modeltest")) s_seen.append(message);
        else if (s_previous) s_previous(type, context, message);
    }
    static inline QStringList s_seen;
    static inline QtMessageHandler s_previous = nullptr;
};

// A view's copy of the rows, kept only through the model's row-level signals.
class Mirror {
public:
    // Seeds its copy with every row the model already has, then updates it only from the model's
    // signals, so any signal the model leaves out or gets wrong makes rows differ from the list
    // passed to sync; for an empty model read(0, -1) returns an empty list.
    explicit Mirror(ContactListModel &model) : m(model)
    {
        rows = read(0, m.rowCount() - 1);
        QObject::connect(&m, &QAbstractItemModel::rowsInserted, &m, [this](const QModelIndex &, int first, int last) {
            const QList<Contact> added = read(first, last);
            // Inserts in ascending order after the model has already added the rows, so positions
            // first to last hold the new contacts when they are read.
            for (int i = 0; i < added.size(); ++i) rows.insert(first + i, added[i]);
        });
        QObject::connect(&m, &QAbstractItemModel::rowsRemoved, &m, [this](const QModelIndex &, int first, int last) {
            // Removes last - first + 1 rows, so a signal for rows 2 to 4 drops three.
            rows.remove(first, last - first + 1);
        });
        // A move is not replayed step by step: it is counted and the whole list is read again, so
        // moves are allowed but still have to leave the model's rows right.
        QObject::connect(&m, &QAbstractItemModel::rowsMoved, &m, [this](const QModelIndex &, int, int, const QModelIndex &, int) {
            ++moves;
            rows = read(0, m.rowCount() - 1);
        });
        QObject::connect(&m, &QAbstractItemModel::dataChanged, &m, [this](const QModelIndex &tl, const QModelIndex &br) {
            // Overwrites every row in the range from ContactRole and ignores the roles argument,
            // so a range that misses a changed row leaves a stale copy behind.
            for (int r = tl.row(); r <= br.row(); ++r) rows[r] = m.data(m.index(r), ContactListModel::ContactRole).value<Contact>();
        });
        // Resets are counted so the tests can require zero of them.
        QObject::connect(&m, &QAbstractItemModel::modelReset, &m, [this] {
            ++resets;
            rows = read(0, m.rowCount() - 1);
        });
    }

    QList<Contact> read(int first, int last) const
    {
        QList<Contact> out;
        for (int r = first; r <= last; ++r) out.append(m.data(m.index(r), ContactListModel::ContactRole).value<Contact>());
        return out;
    }

    ContactListModel &m;
    QList<Contact> rows;
    int resets = 0;
    int moves = 0;
};

struct SyncCase {
    const char *name;
    QList<Contact> before;
    QList<Contact> after;
    bool rowsOnlyChange; // same contacts in the same order: no insert or remove allowed
};

// Needs at least five contacts and changes rows 1, 3 and 4 in place, so ids and order stay the
// same.
QList<Contact> withChanges(QList<Contact> list)
{
    list[1].unread = 7;
    list[1].state = QStringLiteral("busy");
    list[3].label = QStringLiteral("En réunion");
    list[4].email = QStringLiteral("not@shown.org"); // a field no role shows still counts
    return list;
}

TEST(ContactListModel, EveryKindOfNewListReachesTheViewThroughRowLevelSignals)
{
    const QList<Contact> five = people({1, 2, 3, 4, 5});
    QList<Contact> reordered = people({5, 2, 3, 1, 4});
    // Id 2 keeps index 1 but gets a new unread count, so this case needs both moves and a data
    // change.
    reordered[1].unread = 3;
    QList<Contact> duplicated = people({1, 2, 2, 3});
    // Id 2 appears twice with different names, so matching rows by id alone cannot tell the two
    // apart.
    duplicated[2].name = QStringLiteral("Homonyme");

    const QList<SyncCase> cases = {
        {"first list", {}, five, false},
        {"rows changed in place", five, withChanges(five), true},
        {"nothing changed", five, five, true},
        {"added at both ends and inside", five, people({0, 1, 2, 9, 3, 4, 5, 6}), false},
        {"removed at both ends and inside", five, people({2, 4}), false},
        {"added and removed at once", five, people({7, 2, 8, 5}), false},
        {"reordered with a change", five, reordered, false},
        {"reversed", five, people({5, 4, 3, 2, 1}), false},
        {"repeated id", five, duplicated, false},
        {"repeated id goes again", duplicated, five, false},
        {"emptied", five, {}, false},
    };
    for (const SyncCase &c : cases) {
        SCOPED_TRACE(c.name);
        TesterWarnings warnings;
        ContactListModel model;
        // The starting list is loaded before the tester, mirror and spies are attached, so only
        // the signals from the second sync are checked.
        model.sync(c.before);
        // Warning mode sends the tester's findings to the message handler instead of stopping the
        // test, and TesterWarnings collects them for the check at the end.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
        Mirror view(model);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy counted(&model, &ContactListModel::countChanged);

        model.sync(c.after);

        EXPECT_EQ(view.rows, c.after);
        EXPECT_EQ(view.resets, 0);
        EXPECT_EQ(model.count(), c.after.size());
        // countChanged fires exactly once when the size changes and never when it stays the same;
        // for example, "reversed" goes from five rows to five rows and expects none.
        EXPECT_EQ(counted.count(), c.before.size() == c.after.size() ? 0 : 1);
        if (c.rowsOnlyChange) {
            EXPECT_EQ(inserted.count(), 0);
            EXPECT_EQ(removed.count(), 0);
        }
        EXPECT_TRUE(warnings.seen().isEmpty()) << warnings.seen().join(QLatin1Char('\n')).toStdString();
    }
}

TEST(ContactListModel, ChangedRowsAreSignalledWithTheirRolesAndUnchangedOnesNot)
{
    ContactListModel model;
    QList<Contact> list;
    // Ids 1 to 100 fill rows 0 to 99.
    for (qint64 id = 1; id <= 100; ++id) list.append(person(id));
    model.sync(list);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    QList<Contact> next = list;
    next[10].unread = 1;
    next[11].unread = 1234;
    next[50].state = QStringLiteral("dnd");
    model.sync(next);

    // Neighbouring rows come as one range; rows in between are left alone.
    ASSERT_EQ(changed.count(), 2);
    // Rows 10 and 11 are next to each other, so they must come as one dataChanged from 10 to 11.
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 10);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 11);
    // The QList comparison depends on order: ContactRole, then UnreadRole.
    EXPECT_EQ(changed[0][2].value<QList<int>>(), (QList<int>{ContactListModel::ContactRole, ContactListModel::UnreadRole}));
    // Row 50 gets its own range, and this test only requires that its roles include PresenceRole.
    EXPECT_EQ(changed[1][0].toModelIndex().row(), 50);
    EXPECT_EQ(changed[1][1].toModelIndex().row(), 50);
    EXPECT_TRUE(changed[1][2].value<QList<int>>().contains(ContactListModel::PresenceRole));
    EXPECT_EQ(model.data(model.index(11), ContactListModel::UnreadRole).toLongLong(), 1234);
}

TEST(ContactListModel, RandomPollsKeepTheViewInStep)
{
    TesterWarnings warnings;
    ContactListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    Mirror view(model);
    // A fixed seed makes every run produce the same edits, so a failing round can be replayed.
    QRandomGenerator random(20240611);
    QList<Contact> list;
    qint64 nextId = 1;
    for (int round = 0; round < 200; ++round) {
        QList<Contact> next = list;
        // bounded(1, 6) returns 1 to 5 edits per round.
        const int edits = random.bounded(1, 6);
        for (int e = 0; e < edits; ++e) {
            const int kind = random.bounded(4);
            // An empty list always gets an insert, because remove, move and edit would call
            // bounded(0); using size + 1 lets the insert land after the last row.
            if (kind == 0 || next.isEmpty()) {
                next.insert(random.bounded(int(next.size()) + 1), person(nextId++));
            } else if (kind == 1) {
                next.removeAt(random.bounded(int(next.size())));
            } else if (kind == 2) {
                // The source and target can be the same index, which leaves the list as it was.
                next.move(random.bounded(int(next.size())), random.bounded(int(next.size())));
            } else {
                Contact &c = next[random.bounded(int(next.size()))];
                c.unread = random.bounded(5);
                c.state = random.bounded(2) ? QStringLiteral("away") : QStringLiteral("available");
            }
        }
        model.sync(next);
        list = next;
        // ASSERT stops at the first round where the mirror differs and prints that round's number.
        ASSERT_EQ(view.rows, list) << "round " << round;
    }
    // Two hundred rounds of mixed edits must all be handled without a single reset.
    EXPECT_EQ(view.resets, 0);
    EXPECT_TRUE(warnings.seen().isEmpty()) << warnings.seen().join(QLatin1Char('\n')).toStdString();
}

} // namespace
} // namespace tavo::test
