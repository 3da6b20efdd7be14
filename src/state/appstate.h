#pragma once

#include "data/models.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tavo {

// The one state object that every screen reads. Each change is followed by one
// `changed()` notification; lists are replaced, never edited in place.
class AppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AppState is created once by the program")
    Q_PROPERTY(bool booting READ booting NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QVariant error READ errorVariant NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QVariant chatContact READ chatContactVariant NOTIFY changed)
    Q_PROPERTY(QVariant activeCall READ activeCallVariant NOTIFY changed)
    Q_PROPERTY(QVariant incoming READ incomingVariant NOTIFY changed)

public:
    static constexpr std::chrono::milliseconds kPollPeriod{3000};

    explicit AppState(QObject *parent = nullptr);
    ~AppState() override;

    const std::optional<Me> &me() const { return _me; }
    const QList<Contact> &contacts() const { return _contacts; }
    bool booting() const { return _booting; }
    bool busy() const { return _busy; }
    const std::optional<QString> &error() const { return _error; }
    const std::optional<Contact> &chatContact() const { return _chatContact; }
    const QList<Msg> &messages() const { return _messages; }
    const std::optional<CallJoin> &activeCall() const { return _activeCall; }
    const std::optional<Incoming> &incoming() const { return _incoming; }
    const QTimer *poller() const { return _poller.get(); }
    bool signedIn() const { return _me.has_value(); }

    // Sign-in lifecycle.
    QCoro::Task<> boot();
    QCoro::Task<> login(QString email, QString password);
    QCoro::Task<> logout();

    // Conversations and calls.
    Q_INVOKABLE void openChat(const tavo::Contact &contact);
    Q_INVOKABLE void closeChat();
    QCoro::Task<> _refreshMessages();
    QCoro::Task<> send(QString text);
    QCoro::Task<> startCall(Contact contact, QString mode);
    QCoro::Task<> acceptIncoming();
    QCoro::Task<> declineIncoming();
    Q_INVOKABLE void endCall(bool cancelRinging = false);

    // Entry points for the screens: they start an operation and do not wait for it.
    Q_INVOKABLE void submitLogin(const QString &email, const QString &password);
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void sendMessage(const QString &text);
    Q_INVOKABLE void callContact(const tavo::Contact &contact, const QString &mode);
    Q_INVOKABLE void acceptCall();
    Q_INVOKABLE void declineCall();

    // Tests shorten the poll period; the program always uses kPollPeriod.
    void setPollPeriod(std::chrono::milliseconds period) { _pollPeriod = period; }

signals:
    void changed();
    // A message could not be sent: its text is handed back so that it is not lost.
    void sendFailed(qint64 contactId, const QString &text);

private:
    friend class AppStateTestAccess;
    void notify() { emit changed(); }
    void _startPolling();
    // A tick's fresh lists replace the held ones; a large old list is freed off the UI thread.
    void _storeContacts(QList<Contact> contacts);
    void _storeMessages(QList<Msg> messages);
    QCoro::Task<> _tick(std::shared_ptr<int> tick);

    QVariant errorVariant() const;
    QVariant chatContactVariant() const;
    QVariant activeCallVariant() const;
    QVariant incomingVariant() const;

    std::optional<Me> _me;
    QList<Contact> _contacts;
    bool _booting = true;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<Contact> _chatContact;
    QList<Msg> _messages;
    std::optional<CallJoin> _activeCall;
    std::optional<Incoming> _incoming;
    std::unique_ptr<QTimer> _poller;

    std::chrono::milliseconds _pollPeriod = kPollPeriod;

    // Replies are only applied to the state they were asked for. Each counter moves
    // when that state is left: a sign-in or sign-out (_session), opening or closing a
    // conversation (_conversation), any write of the message list (_messagesVersion),
    // a ringing or active call being taken or stored (_callsVersion).
    quint64 _session = 0;
    quint64 _conversation = 0;
    quint64 _messagesVersion = 0;
    quint64 _callsVersion = 0;
    // Overlapping ticks: a contact list older than the one stored is not stored.
    quint64 _contactsAsked = 0;
    quint64 _contactsStored = 0;
    // The session whose call attempt still waits for the server; another session's
    // attempt does not hold up a new user's call.
    std::optional<quint64> _placingCall;
};

} // namespace tavo
