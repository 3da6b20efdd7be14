// Directory, message and call endpoints: thin readers over Api::_req.
#include "data/api.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <variant>

namespace tavo {
namespace {

// An absent reply throws ShapeError "empty reply", and a reply that is not an object throws one
// naming it "reply".
const Json &replyObject(const std::optional<Json> &reply)
{
    if (!reply) throw ShapeError(QStringLiteral("empty reply"));
    return jsonread::object(*reply, "reply");
}

template <typename Record>
QList<Record> readList(const std::optional<Json> &reply, const char *member)
{
    // A missing or non-list member throws; for {"contacts":[{...},{...}]} this yields two records.
    const Json &list = jsonread::listMember(replyObject(reply), member);
    QList<Record> records;
    records.reserve(qsizetype(list.size()));
    // The first element that fails Record::fromJson throws, so no partial list is ever returned.
    for (const Json &element : list) records.append(Record::fromJson(element));
    return records;
}

// Decoding, parsing and reading a whole list takes long for a large directory: it runs
// on a worker, and only the finished records come back to the UI thread. The failure,
// if any, is rethrown here exactly as if the reading had run in place.
template <typename Record>
QCoro::Task<QList<Record>> readOffThread(RawReply reply, QList<Record> (*read)(const RawReply &))
{
    using Outcome = std::variant<QList<Record>, std::exception_ptr>;
    // The reply is moved into the lambda so it lives as long as the worker needs it; catching
    // everything into the variant carries the failure back instead of letting it escape the worker
    // thread.
    auto work = [reply = std::move(reply), read]() -> Outcome {
        try {
            return read(reply);
        } catch (...) {
            return std::current_exception();
        }
    };
    QFuture<Outcome> future = QtConcurrent::run(std::move(work));
    Outcome outcome = co_await future;
    // Rethrowing the stored exception keeps its original type, such as ShapeError or
    // MalformedReplyError, for the caller.
    if (auto *failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
    co_return std::get<QList<Record>>(std::move(outcome));
}

QString idPath(const char *prefix, std::int64_t id, const char *suffix = "")
{
    // ("/calls/", 42, "/accept") gives "/calls/42/accept"; the suffix defaults to empty.
    return QLatin1String(prefix) + QString::number(id) + QLatin1String(suffix);
}

// Presence, decline and cancel must never fail their callers.
QCoro::Task<> fireAndForget(QString path)
{
    try {
        // Only failures derived from std::exception are swallowed, which covers every ApiFailure
        // type; anything else still propagates.
        co_await Api::_req(QStringLiteral("POST"), std::move(path));
    } catch (const std::exception &) {
    }
}

} // namespace

QCoro::Task<> Api::ping() { return fireAndForget(QStringLiteral("/presence/ping")); }

QList<Contact> Api::_readContacts(const std::optional<Json> &reply) { return readList<Contact>(reply, "contacts"); }

QList<Msg> Api::_readMessages(const std::optional<Json> &reply) { return readList<Msg>(reply, "messages"); }

QList<Contact> Api::_readContacts(const RawReply &reply)
{
    // This overload is the one handed to readOffThread, so both status checking and decoding in
    // _readReply run on the worker.
    return _readContacts(_readReply(reply.status, reply.body, reply.contentType));
}

QList<Msg> Api::_readMessages(const RawReply &reply)
{
    return _readMessages(_readReply(reply.status, reply.body, reply.contentType));
}

QCoro::Task<QList<Contact>> Api::contacts()
{
    // The network exchange is awaited here first; only reading its raw reply moves to the worker.
    co_return co_await readOffThread<Contact>(co_await _exchange(QStringLiteral("GET"), QStringLiteral("/contacts")),
                                              &Api::_readContacts);
}

QCoro::Task<QList<Msg>> Api::messages(std::int64_t contactId)
{
    co_return co_await readOffThread<Msg>(co_await _exchange(QStringLiteral("GET"), idPath("/messages/", contactId)),
                                          &Api::_readMessages);
}

QCoro::Task<Msg> Api::send(std::int64_t contactId, QString text)
{
    Json body = {{"body", toStd(text)}};
    const std::optional<Json> reply = co_await _req(QStringLiteral("POST"), idPath("/messages/", contactId), std::move(body));
    // The created message comes back wrapped under "message"; a missing or non-object member
    // throws.
    co_return Msg::fromJson(jsonread::objectMember(replyObject(reply), "message"));
}

QCoro::Task<CallJoin> Api::startCall(std::int64_t calleeId, QString mode)
{
    Json body = {{"callee_id", calleeId}, {"mode", toStd(mode)}};
    const std::optional<Json> reply = co_await _req(QStringLiteral("POST"), QStringLiteral("/calls"), std::move(body));
    co_return CallJoin::fromJson(replyObject(reply));
}

QCoro::Task<QString> Api::callStatus(std::int64_t callId)
{
    const std::optional<Json> reply = co_await _req(QStringLiteral("GET"), idPath("/calls/", callId));
    // An absent or null "status" reads as "ringing"; a non-text status throws.
    co_return jsonread::text(replyObject(reply), "status", QStringLiteral("ringing"));
}

QCoro::Task<CallJoin> Api::accept(std::int64_t callId)
{
    const std::optional<Json> reply = co_await _req(QStringLiteral("POST"), idPath("/calls/", callId, "/accept"));
    co_return CallJoin::fromJson(replyObject(reply));
}

QCoro::Task<> Api::decline(std::int64_t callId) { return fireAndForget(idPath("/calls/", callId, "/decline")); }

QCoro::Task<> Api::cancel(std::int64_t callId) { return fireAndForget(idPath("/calls/", callId, "/cancel")); }

QCoro::Task<std::optional<Incoming>> Api::incoming()
{
    const std::optional<Json> reply = co_await _req(QStringLiteral("GET"), QStringLiteral("/calls/incoming"));
    // An absent reply means no call is ringing; a reply without an "id" also gives none, through
    // Incoming::fromJson.
    if (!reply) co_return std::nullopt;
    co_return Incoming::fromJson(*reply);
}

} // namespace tavo
