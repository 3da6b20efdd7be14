/*
 * Reads server JSON into the client's value types with strict kind checks. The jsonread readers
 * look a member up through member(), which treats absent and null alike, then check its kind in
 * asInteger or asText and throw ShapeError naming the key. Required readers throw when the member
 * is missing, while fallback readers substitute the given default. Each fromJson first checks for
 * an object, then fills fields in order, so the first bad member aborts the whole record.
 * Incoming::fromJson instead returns none when there is no object or no "id".
 */
#include "data/models.h"

#include "data/errors.h"

#include <limits>

namespace tavo::jsonread {
namespace {

// Marked noreturn so asInteger and asText can end on this call without a return statement.
[[noreturn]] void wrongKind(const char *key, const char *expected)
{
    throw ShapeError(QStringLiteral("member \"%1\" is not %2").arg(QLatin1String(key), QLatin1String(expected)));
}

// nullptr when the member is absent or null.
const Json *member(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json &required(const Json &obj, const char *key)
{
    const Json *value = member(obj, key);
    if (!value) throw ShapeError(QStringLiteral("member \"%1\" is missing").arg(QLatin1String(key)));
    return *value;
}

// A JSON number without fraction or exponent that fits a signed 64-bit value.
std::int64_t asInteger(const Json &value, const char *key)
{
    // Non-negative integers arrive as unsigned, so they are range-checked before narrowing:
    // 9223372036854775808 throws instead of wrapping negative. A float such as 3.0 passes neither
    // check and throws "an integer".
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) wrongKind(key, "a 64-bit integer");
        return std::int64_t(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    wrongKind(key, "an integer");
}

QString asText(const Json &value, const char *key)
{
    if (!value.is_string()) wrongKind(key, "a text");
    // get_ref reads the stored string in place instead of copying it before the QString
    // conversion.
    return fromStd(value.get_ref<const std::string &>());
}

} // namespace

const Json &object(const Json &value, const char *what)
{
    if (!value.is_object()) throw ShapeError(QStringLiteral("%1 is not an object").arg(QLatin1String(what)));
    return value;
}

const Json &objectMember(const Json &obj, const char *key)
{
    const Json &value = required(obj, key);
    if (!value.is_object()) wrongKind(key, "an object");
    return value;
}

const Json &listMember(const Json &obj, const char *key)
{
    const Json &value = required(obj, key);
    if (!value.is_array()) wrongKind(key, "a list");
    return value;
}

// Required form: an absent or null member throws "is missing" before any kind check.
std::int64_t integer(const Json &obj, const char *key) { return asInteger(required(obj, key), key); }

std::int64_t integer(const Json &obj, const char *key, std::int64_t fallback)
{
    // Only absence or null takes the fallback; a present value of the wrong kind still throws, so
    // {"unread":null} gives 0 but {"unread":"3"} fails.
    const Json *value = member(obj, key);
    return value ? asInteger(*value, key) : fallback;
}

QString text(const Json &obj, const char *key) { return asText(required(obj, key), key); }

QString text(const Json &obj, const char *key, const QString &fallback)
{
    const Json *value = member(obj, key);
    return value ? asText(*value, key) : fallback;
}

std::optional<QString> textOrNone(const Json &obj, const char *key)
{
    // Keeps absence apart from empty text: null or missing gives none, "" gives an empty string.
    const Json *value = member(obj, key);
    if (!value) return std::nullopt;
    return asText(*value, key);
}

bool flag(const Json &obj, const char *key)
{
    const Json *value = member(obj, key);
    // Never throws: a missing member, the string "true" and the number 1 all read as false.
    return value && value->is_boolean() && value->get<bool>();
}

} // namespace tavo::jsonread

namespace tavo {

Me Me::fromJson(const Json &json)
{
    using namespace jsonread;
    // The returned reference is discarded; the call only guards the lookups below against a
    // non-object.
    object(json, "user");
    Me me;
    me.id = integer(json, "id");
    me.name = text(json, "name", QString());
    me.email = text(json, "email", QString());
    me.isAdmin = flag(json, "is_admin");
    me.avatar = textOrNone(json, "avatar");
    me.initials = text(json, "initials", QStringLiteral("?"));
    return me;
}

} // namespace tavo

namespace tavo {

Contact Contact::fromJson(const Json &json)
{
    using namespace jsonread;
    object(json, "contact");
    Contact c;
    c.id = integer(json, "id");
    c.name = text(json, "name", QString());
    c.email = text(json, "email", QString());
    c.isExternal = flag(json, "is_external");
    c.initials = text(json, "initials", QStringLiteral("?"));
    c.avatar = textOrNone(json, "avatar");
    c.state = text(json, "state", QStringLiteral("offline"));
    c.label = text(json, "label", QString());
    c.unread = integer(json, "unread", 0);
    return c;
}

Msg Msg::fromJson(const Json &json)
{
    using namespace jsonread;
    object(json, "message");
    Msg m;
    m.id = integer(json, "id");
    m.mine = flag(json, "mine");
    m.type = text(json, "type", QStringLiteral("text"));
    m.body = text(json, "body", QString());
    m.at = text(json, "at", QString());
    m.ts = integer(json, "ts", 0);
    return m;
}

CallJoin CallJoin::fromJson(const Json &json)
{
    using namespace jsonread;
    object(json, "call");
    // A static empty object stands in for a missing or null "other", so both peer fields fall back
    // to their defaults; being static, the pointer to it stays valid.
    static const Json kNoPeer = Json::object();
    const auto otherIt = json.find("other");
    const Json *other = &kNoPeer;
    if (otherIt != json.end() && !otherIt->is_null()) {
        // A present "other" of another kind is rejected rather than silently treated as no peer.
        if (!otherIt->is_object()) throw ShapeError(QStringLiteral("member \"other\" is not an object"));
        other = &*otherIt;
    }
    CallJoin c;
    // call_id, room, url and token are required, so a reply lacking any of them throws.
    c.callId = integer(json, "call_id");
    c.room = text(json, "room");
    c.mode = text(json, "mode", QStringLiteral("video"));
    c.isCaller = flag(json, "is_caller");
    c.url = text(json, "url");
    c.token = text(json, "token");
    // e2ee_key may be absent or null, giving none.
    c.e2eeKey = textOrNone(json, "e2ee_key");
    c.otherName = text(*other, "name", QString());
    c.otherInitials = text(*other, "initials", QStringLiteral("?"));
    return c;
}

std::optional<Incoming> Incoming::fromJson(const Json &json)
{
    using namespace jsonread;
    // An absent call is not an error here; only a present, non-null "id" yields a record.
    if (!json.is_object()) return std::nullopt;
    const auto id = json.find("id");
    if (id == json.end() || id->is_null()) return std::nullopt;
    Incoming i;
    // Other members keep strict kinds: "id":"7" or "from_id":1.5 still throws ShapeError.
    i.id = integer(json, "id");
    i.mode = text(json, "mode", QStringLiteral("video"));
    i.from = text(json, "from", QString());
    i.fromId = integer(json, "from_id", 0);
    return i;
}

} // namespace tavo
