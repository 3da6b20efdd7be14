#pragma once

#include "data/models.h"
#include "state/appstate.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace tavo {

// The open conversation's messages for the chat screen's list. It follows
// `AppState::messages()` on every notification with row-level changes, so delegates
// and the scroll position stay put while the poller refreshes the same list.
class MessageListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tavo::AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        MineRole,
        TypeRole,
        BodyRole,
        AtRole,
        SystemRole, // every type but "text" is drawn as a system line
    };
    Q_ENUM(Role)

    explicit MessageListModel(QObject *parent = nullptr);

    AppState *appState() const { return _state; }
    void setAppState(AppState *state);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<Msg> &rows() const { return _rows; }

    // Brings the rows in line with `next`: rows that stayed are kept (and updated in
    // place when their content changed), gone ones removed, new ones inserted where they
    // stand; a reset only when `next` shares nothing with the rows or reorders them.
    void sync(const QList<Msg> &next);

signals:
    void appStateChanged();

private:
    void _follow();
    void _reset(const QList<Msg> &next);
    void _syncByPosition(const QList<Msg> &next);
    void _changedRows(const QList<Msg> &next);

    QPointer<AppState> _state;
    QMetaObject::Connection _connection;
    QMetaObject::Connection _gone;
    QList<Msg> _rows;
};

} // namespace tavo
