#include "state/appstate.h"

#include "data/api.h"
#include "data/store.h"

namespace tavo {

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
    _busy = true;
    _error.reset();
    notify();
    try {
        _me = co_await Api::login(email.trimmed(), password);
        _startPolling();
    } catch (const ApiError &e) {
        _error = e.message;
    } catch (const ApiFailure &) {
        _error = QStringLiteral("Connexion impossible. Vérifiez votre réseau.");
    }
    _busy = false;
    notify();
}

QCoro::Task<> AppState::logout()
{
    co_await Api::logout();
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
    // The directory, conversation and call refresh arrives with the live-state endpoints.
    ++*tick;
    co_return;
}

QVariant AppState::errorVariant() const { return _error ? QVariant(*_error) : QVariant(); }
QVariant AppState::chatContactVariant() const { return _chatContact ? QVariant::fromValue(*_chatContact) : QVariant(); }
QVariant AppState::activeCallVariant() const { return _activeCall ? QVariant::fromValue(*_activeCall) : QVariant(); }
QVariant AppState::incomingVariant() const { return _incoming ? QVariant::fromValue(*_incoming) : QVariant(); }

} // namespace tavo
