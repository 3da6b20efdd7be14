#pragma once

#include "state/appstate.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace tavo {

// The chat screen clears its field as soon as it sends; when the server then refuses
// or cannot be reached, `AppState` hands the text back with `sendFailed`. This brings
// it to the chat screen of that conversation. While no such screen exists (the
// conversation was closed, or a call screen took its place) the text waits, tied to
// the state, until the conversation's next screen takes it; a sign-out drops it.
class SendRecovery : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(tavo::AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(qint64 contactId READ contactId WRITE setContactId NOTIFY contactIdChanged)

public:
    explicit SendRecovery(QObject *parent = nullptr);
    ~SendRecovery() override;

    AppState *appState() const { return _state; }
    void setAppState(AppState *state);
    qint64 contactId() const { return _contactId; }
    void setContactId(qint64 id);

    // Texts that failed while no screen of this conversation was there, oldest first;
    // they are handed out once.
    Q_INVOKABLE QStringList takeWaiting();

    // The field's text once `returned` has come back to a field holding `current`:
    // the returned text alone in an empty field, else on a new line after what was typed.
    Q_INVOKABLE static QString merged(const QString &current, const QString &returned);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void appStateChanged();
    void contactIdChanged();
    // A text of this conversation whose send failed.
    void returned(const QString &text);

private:
    void _register();

    QPointer<AppState> _state;
    qint64 _contactId = 0;
    bool _complete = false;
};

} // namespace tavo
