#include "screens/chat/sendrecovery.h"

#include <QHash>
#include <QList>

namespace tavo {
namespace {

// One per AppState, as its child: the screens come and go, the state stays.
class FailedSends : public QObject {
    static QString kName() { return QStringLiteral("tavo-failed-sends"); }

public:
    explicit FailedSends(AppState *state) : QObject(state)
    {
        setObjectName(kName());
        connect(state, &AppState::sendFailed, this, [this](qint64 contactId, const QString &text) {
            // The newest screen of the conversation is the one on show.
            for (auto it = _screens.crbegin(); it != _screens.crend(); ++it) {
                if (*it && (*it)->contactId() == contactId) {
                    emit (*it)->returned(text);
                    return;
                }
            }
            _waiting[contactId].append(text);
        });
        connect(state, &AppState::changed, this, [this, state] {
            // Texts of a signed-out user are not shown to whoever signs in next.
            if (!state->signedIn()) _waiting.clear();
        });
    }

    static FailedSends *of(AppState *state)
    {
        auto *found = dynamic_cast<FailedSends *>(state->findChild<QObject *>(kName(), Qt::FindDirectChildrenOnly));
        return found ? found : new FailedSends(state);
    }

    void add(SendRecovery *screen)
    {
        _screens.removeAll(nullptr);
        _screens.removeAll(screen);
        _screens.append(screen);
    }
    void remove(SendRecovery *screen) { _screens.removeAll(screen); }
    QStringList take(qint64 contactId) { return _waiting.take(contactId); }

private:
    QList<QPointer<SendRecovery>> _screens;
    QHash<qint64, QStringList> _waiting;
};

} // namespace

SendRecovery::SendRecovery(QObject *parent) : QObject(parent) {}

SendRecovery::~SendRecovery()
{
    if (_state) FailedSends::of(_state)->remove(this);
}

void SendRecovery::setAppState(AppState *state)
{
    if (_state == state) return;
    if (_state) FailedSends::of(_state)->remove(this);
    _state = state;
    _register();
    emit appStateChanged();
}

void SendRecovery::setContactId(qint64 id)
{
    if (_contactId == id) return;
    _contactId = id;
    _register();
    emit contactIdChanged();
}

void SendRecovery::componentComplete()
{
    _complete = true;
    _register();
}

void SendRecovery::_register()
{
    // Registered once its properties are all set, so a half-built screen takes nothing.
    if (_complete && _state) FailedSends::of(_state)->add(this);
}

QStringList SendRecovery::takeWaiting() { return _state ? FailedSends::of(_state)->take(_contactId) : QStringList(); }

QString SendRecovery::merged(const QString &current, const QString &returned)
{
    if (current.isEmpty()) return returned;
    return current + QLatin1Char('\n') + returned;
}

} // namespace tavo
