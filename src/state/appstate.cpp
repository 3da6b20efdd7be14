#include "state/appstate.h"

#include "data/api.h"
#include "data/store.h"

#include <QPointer>
#include <QThreadPool>

#include <memory>
#include <type_traits>
#include <utility>

namespace tavo {
namespace {

// Freeing a directory of tens of thousands of contacts takes milliseconds: a list that
// large is let go on a worker. (Observers holding a share keep it alive as long as they
// need it; the last one frees it wherever that is.)
template <typename List>
void releaseElsewhere(List &&list)
{
    if (list.size() < 1000) return;
    // The worker empties the one shared holder, so the elements die there, whichever
    // copy of the task the pool happens to destroy last.
    auto holder = std::make_shared<std::decay_t<List>>(std::move(list));
    QThreadPool::globalInstance()->start([holder] { holder->clear(); });
}

} // namespace

AppState::AppState(QObject *parent) : QObject(parent) {}

AppState::~AppState() = default;

QCoro::Task<> AppState::boot()
{
    if (Store::loggedIn()) {
        try {
            _me = co_await Api::me();
        } catch (const ApiError &e) {
            // A refused token is gone for good; any other failure may pass, so the
            // token stays for the next start.
            if (e.status == 401) Store::clear();
        } catch (const ApiFailure &) {
        }
    }
    _booting = false;
    notify();
    if (_me) _startPolling();
}

QCoro::Task<> AppState::login(QString email, QString password)
{
    QPointer<AppState> self(this);
    _busy = true;
    _error.reset();
    notify();
    try {
        Me me = co_await Api::login(email.trimmed(), password);
        if (!self) co_return;
        // A new sign-in: whatever was asked before it belongs to someone else's state.
        ++_session;
        _me = std::move(me);
        _startPolling();
    } catch (const ApiError &e) {
        if (!self) co_return;
        _error = e.message;
    } catch (const ApiFailure &) {
        if (!self) co_return;
        _error = QStringLiteral("Connexion impossible. Vérifiez votre réseau.");
    }
    _busy = false;
    notify();
}

QCoro::Task<> AppState::logout()
{
    QPointer<AppState> self(this);
    co_await Api::logout();
    if (!self) co_return;
    ++_session;
    ++_conversation;
    ++_messagesVersion;
    ++_callsVersion;
    _me.reset();
    _contacts = {};
    _chatContact.reset();
    _messages = {};
    _activeCall.reset();
    _incoming.reset();
    notify();
}

void AppState::submitLogin(const QString &email, const QString &password) { login(email, password); }

void AppState::signOut() { logout(); }

void AppState::sendMessage(const QString &text) { send(text); }

void AppState::callContact(const Contact &contact, const QString &mode) { startCall(contact, mode); }

void AppState::acceptCall() { acceptIncoming(); }

void AppState::declineCall() { declineIncoming(); }

void AppState::_startPolling()
{
    // Ticks still in flight finish with the counter of their own timer.
    auto tick = std::make_shared<int>(0);
    _poller = std::make_unique<QTimer>();
    _poller->setInterval(_pollPeriod);
    connect(_poller.get(), &QTimer::timeout, this, [this, tick] { _tick(tick); });
    _poller->start();
}

QCoro::Task<> AppState::_tick(std::shared_ptr<int> tick)
{
    // The counter advances when the tick ends, whatever happened in it.
    struct Advance {
        std::shared_ptr<int> tick;
        ~Advance() { ++*tick; }
    } advance{tick};

    QPointer<AppState> self(this);
    const int n = *tick;
    const quint64 session = _session;
    try {
        if (n % 8 == 0) co_await Api::ping();
        if (!self || session != _session) co_return;

        const quint64 asked = ++_contactsAsked;
        QList<Contact> contacts = co_await Api::contacts();
        if (!self || session != _session) co_return;
        if (asked > _contactsStored) {
            _contactsStored = asked;
            _storeContacts(std::move(contacts));
        }

        if (_chatContact) {
            const quint64 conversation = _conversation;
            const quint64 version = _messagesVersion;
            QList<Msg> messages = co_await Api::messages(_chatContact->id);
            if (!self || session != _session) co_return;
            // Not for a conversation closed or switched since, nor over a newer list.
            if (conversation == _conversation && version == _messagesVersion) {
                ++_messagesVersion;
                _storeMessages(std::move(messages));
            }
        }

        if (!_activeCall && !_incoming) {
            const quint64 calls = _callsVersion;
            std::optional<Incoming> ringing = co_await Api::incoming();
            if (!self || session != _session) co_return;
            // A call answered or declined meanwhile must not ring again from an old reply.
            if (ringing && calls == _callsVersion) {
                ++_callsVersion;
                _incoming = std::move(ringing);
            }
        }
        notify();
    } catch (const std::exception &) {
        // A failed tick ends quietly; the next one tries again.
    }
}

void AppState::_storeContacts(QList<Contact> contacts) { releaseElsewhere(std::exchange(_contacts, std::move(contacts))); }

void AppState::_storeMessages(QList<Msg> messages) { releaseElsewhere(std::exchange(_messages, std::move(messages))); }

void AppState::openChat(const Contact &contact)
{
    ++_conversation;
    ++_messagesVersion;
    _chatContact = contact;
    _messages = {};
    notify();
    _refreshMessages();
}

void AppState::closeChat()
{
    ++_conversation;
    ++_messagesVersion;
    _chatContact.reset();
    _messages = {};
    notify();
}

QCoro::Task<> AppState::_refreshMessages()
{
    if (!_chatContact) co_return;
    QPointer<AppState> self(this);
    const quint64 session = _session;
    const quint64 conversation = _conversation;
    const quint64 version = _messagesVersion;
    try {
        QList<Msg> messages = co_await Api::messages(_chatContact->id);
        if (!self || session != _session || conversation != _conversation || version != _messagesVersion) co_return;
        ++_messagesVersion;
        _messages = std::move(messages);
        notify();
    } catch (const std::exception &) {
        // The next poll tick fetches the conversation again.
    }
}

QCoro::Task<> AppState::send(QString text)
{
    if (!_chatContact) co_return;
    const QString body = text.trimmed();
    if (body.isEmpty()) co_return;
    QPointer<AppState> self(this);
    const quint64 session = _session;
    const quint64 conversation = _conversation;
    const qint64 contactId = _chatContact->id;
    try {
        Msg sent = co_await Api::send(contactId, body);
        // Appended to the list held now, which a tick may have refreshed meanwhile, but
        // never to another conversation's.
        if (!self || session != _session || conversation != _conversation) co_return;
        QList<Msg> messages = _messages;
        messages.append(std::move(sent));
        ++_messagesVersion;
        _messages = std::move(messages);
        notify();
    } catch (const std::exception &) {
        // The screen cleared its input when it sent: give the text back.
        if (self && session == _session) emit sendFailed(contactId, text);
    }
}

QCoro::Task<> AppState::startCall(Contact contact, QString mode)
{
    // One call at a time, and one attempt at a time.
    if (_activeCall || _placingCall == _session) co_return;
    QPointer<AppState> self(this);
    const quint64 session = _session;
    _placingCall = session;
    try {
        CallJoin call = co_await Api::startCall(contact.id, mode);
        if (!self) co_return;
        if (_placingCall == session) _placingCall.reset();
        if (session != _session) co_return;
        ++_callsVersion;
        _activeCall = std::move(call);
        notify();
    } catch (const ApiError &e) {
        if (!self) co_return;
        if (_placingCall == session) _placingCall.reset();
        if (session != _session) co_return;
        _error = e.message;
        notify();
    } catch (const std::exception &) {
        if (!self) co_return;
        if (_placingCall == session) _placingCall.reset();
        if (session != _session) co_return;
        _error = QStringLiteral("Appel impossible pour le moment.");
        notify();
    }
}

QCoro::Task<> AppState::acceptIncoming()
{
    if (!_incoming) co_return;
    const Incoming ringing = *std::exchange(_incoming, std::nullopt);
    ++_callsVersion;
    notify();
    QPointer<AppState> self(this);
    const quint64 session = _session;
    try {
        CallJoin call = co_await Api::accept(ringing.id);
        if (!self || session != _session) co_return;
        ++_callsVersion;
        _activeCall = std::move(call);
        notify();
    } catch (const std::exception &) {
        // The ringing call is gone already; nothing more to show.
    }
}

QCoro::Task<> AppState::declineIncoming()
{
    if (!_incoming) co_return;
    const Incoming ringing = *std::exchange(_incoming, std::nullopt);
    ++_callsVersion;
    notify();
    co_await Api::decline(ringing.id);
}

void AppState::endCall(bool cancelRinging)
{
    const std::optional<CallJoin> call = std::exchange(_activeCall, std::nullopt);
    ++_callsVersion;
    notify();
    if (cancelRinging && call && call->isCaller) Api::cancel(call->callId);
}

QVariant AppState::errorVariant() const { return _error ? QVariant(*_error) : QVariant(); }
QVariant AppState::chatContactVariant() const { return _chatContact ? QVariant::fromValue(*_chatContact) : QVariant(); }
QVariant AppState::activeCallVariant() const { return _activeCall ? QVariant::fromValue(*_activeCall) : QVariant(); }
QVariant AppState::incomingVariant() const { return _incoming ? QVariant::fromValue(*_incoming) : QVariant(); }

} // namespace tavo
