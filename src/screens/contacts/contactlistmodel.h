#pragma once

#include "data/models.h"
#include "state/appstate.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace tavo {

// The directory as rows for the contacts list. It follows AppState's contact list with
// row-level changes only (changed rows, inserted and removed contacts matched by id),
// so delegates and the scroll position survive every poll.
class ContactListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tavo::AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        ContactRole = Qt::UserRole + 1,
        IdRole,
        NameRole,
        InitialsRole,
        PresenceRole,
        LabelRole,
        UnreadRole,
    };

    explicit ContactListModel(QObject *parent = nullptr);

    AppState *appState() const { return _state; }
    void setAppState(AppState *state);
    int count() const { return int(_rows.size()); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows in line with `contacts`, with the fewest row-level signals it can.
    void sync(const QList<Contact> &contacts);

signals:
    void appStateChanged();
    void countChanged();

private:
    void _resync();
    // Emits dataChanged for the rows of `next` that differ from the rows in place.
    void _updateInPlace(const QList<Contact> &next);

    QPointer<AppState> _state;
    QList<Contact> _rows;
};

} // namespace tavo
