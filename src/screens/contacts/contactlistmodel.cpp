#include "contactlistmodel.h"

#include "state/appstate.h"

#include <QHash>

#include <algorithm>
#include <utility>

namespace tavo {

namespace {

// A row's identity: the contact id, and which occurrence of that id it is, so that a
// list that repeats an id still matches row for row instead of confusing the view.
struct Key {
    qint64 id = 0;
    int nth = 0;
    bool operator==(const Key &) const = default;
};

size_t qHash(const Key &key, size_t seed = 0) { return qHashMulti(seed, key.id, key.nth); }

QList<Key> keysOf(const QList<Contact> &contacts)
{
    QList<Key> keys;
    keys.reserve(contacts.size());
    QHash<qint64, int> seen;
    seen.reserve(contacts.size());
    for (const Contact &c : contacts) keys.append(Key{c.id, seen[c.id]++});
    return keys;
}

QList<int> changedRoles(const Contact &a, const Contact &b)
{
    QList<int> roles;
    if (a == b) return roles;
    roles.append(ContactListModel::ContactRole);
    if (a.name != b.name) roles.append(ContactListModel::NameRole);
    if (a.initials != b.initials) roles.append(ContactListModel::InitialsRole);
    if (a.state != b.state) roles.append(ContactListModel::PresenceRole);
    if (a.label != b.label) roles.append(ContactListModel::LabelRole);
    if (a.unread != b.unread) roles.append(ContactListModel::UnreadRole);
    return roles;
}

// Marks the longest run of positions whose targets increase: those rows can stay where
// they are; every other surviving row is taken out and put back at its new place.
QList<bool> longestIncreasing(const QList<int> &targets)
{
    const qsizetype n = targets.size();
    QList<bool> keep(n, false);
    QList<qsizetype> tails;   // index of the smallest tail of each run length
    QList<qsizetype> before(n, -1);
    for (qsizetype i = 0; i < n; ++i) {
        if (targets[i] < 0) continue;
        const auto at = std::lower_bound(tails.begin(), tails.end(), targets[i],
                                         [&](qsizetype t, int value) { return targets[t] < value; });
        const qsizetype length = at - tails.begin();
        before[i] = length > 0 ? tails[length - 1] : -1;
        if (at == tails.end()) tails.append(i);
        else *at = i;
    }
    for (qsizetype i = tails.isEmpty() ? -1 : tails.last(); i >= 0; i = before[i]) keep[i] = true;
    return keep;
}

} // namespace

ContactListModel::ContactListModel(QObject *parent) : QAbstractListModel(parent) {}

void ContactListModel::setAppState(AppState *state)
{
    if (_state == state) return;
    if (_state) disconnect(_state, nullptr, this, nullptr);
    _state = state;
    if (_state) connect(_state, &AppState::changed, this, &ContactListModel::_resync);
    _resync();
    emit appStateChanged();
}

void ContactListModel::_resync() { sync(_state ? _state->contacts() : QList<Contact>()); }

int ContactListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QVariant ContactListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Contact &c = _rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return c.name;
    case ContactRole: return QVariant::fromValue(c);
    case IdRole: return c.id;
    case InitialsRole: return c.initials;
    case PresenceRole: return c.state;
    case LabelRole: return c.label;
    case UnreadRole: return c.unread;
    default: return {};
    }
}

QHash<int, QByteArray> ContactListModel::roleNames() const
{
    return {
        {ContactRole, "contact"},
        {IdRole, "contactId"},
        {NameRole, "name"},
        {InitialsRole, "initials"},
        // Not "state": every Item has a property of that name.
        {PresenceRole, "presence"},
        {LabelRole, "label"},
        {UnreadRole, "unread"},
    };
}

void ContactListModel::sync(const QList<Contact> &contacts)
{
    // Most notifications leave the list as it was (the same shared list).
    if (_rows.isSharedWith(contacts)) return;
    const int before = count();

    const bool sameRows = _rows.size() == contacts.size()
        && std::equal(_rows.cbegin(), _rows.cend(), contacts.cbegin(),
                      [](const Contact &a, const Contact &b) { return a.id == b.id; });
    if (!sameRows) {
        const QList<Key> oldKeys = keysOf(_rows);
        const QList<Key> newKeys = keysOf(contacts);
        QHash<Key, int> newIndex;
        newIndex.reserve(newKeys.size());
        for (int i = 0; i < newKeys.size(); ++i) newIndex.insert(newKeys[i], i);

        QList<int> targets(oldKeys.size());
        for (int i = 0; i < oldKeys.size(); ++i) targets[i] = newIndex.value(oldKeys[i], -1);
        const QList<bool> keep = longestIncreasing(targets);

        // Remove gone and out-of-order rows, in runs, from the bottom up.
        QList<int> kept;
        for (int r = int(_rows.size()) - 1; r >= 0;) {
            if (keep[r]) {
                kept.prepend(targets[r]);
                --r;
                continue;
            }
            const int last = r;
            while (r >= 0 && !keep[r]) --r;
            beginRemoveRows({}, r + 1, last);
            _rows.remove(r + 1, last - r);
            endRemoveRows();
        }

        // Insert the new and moved rows, in runs, at their places among the kept ones.
        qsizetype p = 0;
        for (int i = 0; i < contacts.size();) {
            if (p < kept.size() && kept[p] == i) {
                ++p;
                ++i;
                continue;
            }
            int end = i;
            while (end < contacts.size() && !(p < kept.size() && kept[p] == end)) ++end;
            beginInsertRows({}, i, end - 1);
            _rows.insert(i, end - i, Contact());
            std::copy(contacts.cbegin() + i, contacts.cbegin() + end, _rows.begin() + i);
            endInsertRows();
            i = end;
        }
    }
    _updateInPlace(contacts);
    if (count() != before) emit countChanged();
}

void ContactListModel::_updateInPlace(const QList<Contact> &next)
{
    Q_ASSERT(_rows.size() == next.size());
    struct Run {
        int first;
        int last;
        QList<int> roles;
    };
    QList<Run> runs;
    for (int i = 0; i < next.size(); ++i) {
        QList<int> roles = changedRoles(_rows.at(i), next.at(i));
        if (roles.isEmpty()) continue;
        if (!runs.isEmpty() && runs.last().last == i - 1) {
            Run &run = runs.last();
            run.last = i;
            for (int role : roles)
                if (!run.roles.contains(role)) run.roles.append(role);
        } else {
            runs.append(Run{i, i, std::move(roles)});
        }
    }
    // Share the state's list: the next notification with the same list costs nothing.
    _rows = next;
    for (const Run &run : runs) emit dataChanged(index(run.first), index(run.last), run.roles);
}

} // namespace tavo
