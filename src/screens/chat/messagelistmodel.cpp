#include "screens/chat/messagelistmodel.h"

#include <QHash>
#include <QSet>

namespace tavo {
namespace {

bool uniqueIds(const QList<Msg> &list)
{
    QSet<qint64> seen;
    seen.reserve(list.size());
    for (const Msg &m : list) {
        if (seen.contains(m.id)) return false;
        seen.insert(m.id);
    }
    return true;
}

} // namespace

MessageListModel::MessageListModel(QObject *parent) : QAbstractListModel(parent) {}

void MessageListModel::setAppState(AppState *state)
{
    if (_state == state) return;
    disconnect(_connection);
    disconnect(_gone);
    _state = state;
    if (_state) {
        _connection = connect(_state, &AppState::changed, this, &MessageListModel::_follow);
        // A state that goes takes its conversation with it.
        _gone = connect(_state, &QObject::destroyed, this, [this] { sync({}); });
    }
    _follow();
    emit appStateChanged();
}

void MessageListModel::_follow() { sync(_state ? _state->messages() : QList<Msg>()); }

int MessageListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QVariant MessageListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Msg &m = _rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case BodyRole: return m.body;
    case IdRole: return m.id;
    case MineRole: return m.mine;
    case TypeRole: return m.type;
    case AtRole: return m.at;
    case SystemRole: return m.type != QLatin1String("text");
    default: return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    return {
        {IdRole, "msgId"}, {MineRole, "mine"}, {TypeRole, "type"},
        {BodyRole, "body"}, {AtRole, "at"},   {SystemRole, "system"},
    };
}

void MessageListModel::_reset(const QList<Msg> &next)
{
    beginResetModel();
    _rows = next;
    endResetModel();
}

// Rows that now hold other content, reported in contiguous runs. Both lists have the
// same length here.
void MessageListModel::_changedRows(const QList<Msg> &next)
{
    for (qsizetype i = 0; i < next.size();) {
        if (_rows.at(i) == next.at(i)) {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < next.size() && !(_rows.at(j) == next.at(j))) {
            _rows[j] = next.at(j);
            ++j;
        }
        emit dataChanged(index(int(i)), index(int(j - 1)));
        i = j;
    }
}

// Without unique ids rows cannot be told apart: compare them place by place.
void MessageListModel::_syncByPosition(const QList<Msg> &next)
{
    if (next.size() < _rows.size()) {
        beginRemoveRows({}, int(next.size()), int(_rows.size() - 1));
        _rows.resize(next.size());
        endRemoveRows();
    }
    _changedRows(next.mid(0, _rows.size()));
    if (next.size() > _rows.size()) {
        beginInsertRows({}, int(_rows.size()), int(next.size() - 1));
        _rows.append(next.mid(_rows.size()));
        endInsertRows();
    }
}

void MessageListModel::sync(const QList<Msg> &next)
{
    if (_rows.isSharedWith(next)) return;
    if (_rows.isEmpty() && next.isEmpty()) {
        _rows = next;
        return;
    }
    if (!uniqueIds(_rows) || !uniqueIds(next)) {
        _syncByPosition(next);
        _rows = next;
        return;
    }

    QHash<qint64, qsizetype> place;
    place.reserve(next.size());
    for (qsizetype i = 0; i < next.size(); ++i) place.insert(next.at(i).id, i);

    // Rows that stay must keep their order; a list that shares no row at all is
    // another conversation's.
    bool shared = false;
    qsizetype last = -1;
    for (const Msg &m : std::as_const(_rows)) {
        const auto it = place.constFind(m.id);
        if (it == place.cend()) continue;
        if (*it <= last) {
            _reset(next);
            return;
        }
        shared = true;
        last = *it;
    }
    if (!shared && !_rows.isEmpty() && !next.isEmpty()) {
        _reset(next);
        return;
    }

    // Removals, from the end, a run at a time.
    for (qsizetype i = _rows.size() - 1; i >= 0;) {
        if (place.contains(_rows.at(i).id)) {
            --i;
            continue;
        }
        qsizetype first = i;
        while (first > 0 && !place.contains(_rows.at(first - 1).id)) --first;
        beginRemoveRows({}, int(first), int(i));
        _rows.remove(first, i - first + 1);
        endRemoveRows();
        i = first - 1;
    }

    // The rows left are now in `next`, in its order: insert the new ones where they stand.
    QSet<qint64> kept;
    kept.reserve(_rows.size());
    for (const Msg &m : std::as_const(_rows)) kept.insert(m.id);
    for (qsizetype i = 0; i < next.size();) {
        if (kept.contains(next.at(i).id)) {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < next.size() && !kept.contains(next.at(end).id)) ++end;
        beginInsertRows({}, int(i), int(end - 1));
        for (qsizetype k = i; k < end; ++k) _rows.insert(k, next.at(k));
        endInsertRows();
        i = end;
    }

    _changedRows(next);
    // Hold the state's own list from now on, so an unchanged one is recognised at once.
    _rows = next;
}

} // namespace tavo
