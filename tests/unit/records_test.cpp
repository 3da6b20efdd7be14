// The record readers: every member's kind is checked, absent and null take the default,
// and anything else fails the whole record with a ShapeError.
#include "data/errors.h"
#include "data/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <list>
#include <optional>
#include <ostream>

using namespace tavo;

namespace tavo {

// Prints an optional text as the quoted string or as none, so a record that streams such a member
// directly gets readable failure output.
std::ostream &operator<<(std::ostream &os, const std::optional<QString> &s)
{
    return s ? os << '"' << s->toStdString() << '"' : os << "none";
}

// GoogleTest calls these PrintTo overloads to show both sides when an EXPECT_EQ on records fails.
// Without them it would print raw bytes. The field order here only affects readability.
void PrintTo(const Me &m, std::ostream *os)
{
    *os << "Me{" << m.id << ", " << m.name.toStdString() << ", " << m.email.toStdString() << ", " << m.isAdmin << ", "
        << m.avatar << ", " << m.initials.toStdString() << "}";
}
void PrintTo(const Contact &c, std::ostream *os)
{
    *os << "Contact{" << c.id << ", " << c.name.toStdString() << ", " << c.email.toStdString() << ", "
        << c.isExternal << ", " << c.initials.toStdString() << ", " << c.avatar << ", " << c.state.toStdString()
        << ", " << c.label.toStdString() << ", " << c.unread << "}";
}
void PrintTo(const Msg &m, std::ostream *os)
{
    *os << "Msg{" << m.id << ", " << m.mine << ", " << m.type.toStdString() << ", " << m.body.toStdString() << ", "
        << m.at.toStdString() << ", " << m.ts << "}";
}
void PrintTo(const CallJoin &c, std::ostream *os)
{
    *os << "CallJoin{" << c.callId << ", " << c.room.toStdString() << ", " << c.mode.toStdString() << ", "
        << c.isCaller << ", " << c.url.toStdString() << ", " << c.token.toStdString() << ", " << c.e2eeKey << ", "
        << c.otherName.toStdString() << ", " << c.otherInitials.toStdString() << "}";
}
void PrintTo(const Incoming &i, std::ostream *os)
{
    *os << "Incoming{" << i.id << ", " << i.mode.toStdString() << ", " << i.from.toStdString() << ", " << i.fromId
        << "}";
}

} // namespace tavo

namespace {

// Default-constructs a T and then applies the setter. Any member the setter leaves alone keeps the
// type's own default, and the expected records in the tables rely on that.
template <typename T>
T with(const std::function<void(T &)> &set)
{
    T value;
    set(value);
    return value;
}

// One input and what its reader gives: a record, or (none) a ShapeError.
template <typename T>
struct Case {
    // Shown in the trace together with json, so a failing row can be found without counting
    // entries.
    const char *label;
    const char *json;
    // Engaged means the reader must return exactly this record. nullopt means the reader must
    // throw ShapeError.
    std::optional<T> expected;
};

// Runs every row even after a failure, because EXPECT_ rather than ASSERT_ is used throughout.
template <typename T, typename Read>
void runTable(const QList<Case<T>> &cases, Read read)
{
    for (const Case<T> &c : cases) {
        SCOPED_TRACE(std::string(c.label) + ": " + c.json);
        const Json json = Json::parse(c.json);
        if (c.expected) {
            // Catching here turns an unexpected ShapeError into a normal failure carrying its
            // message. Without it, the exception would abort the test and skip the remaining rows.
            try {
                EXPECT_EQ(read(json), *c.expected);
            } catch (const ShapeError &e) {
                ADD_FAILURE() << "unexpected ShapeError: " << e.what();
            }
        } else {
            EXPECT_THROW(read(json), ShapeError);
        }
    }
}

TEST(Records, Me)
{
    // Expects every member to be filled from the input, while the unknown extra member is ignored.
    const Me full = with<Me>([](Me &m) {
        m.id = 7;
        m.name = QStringLiteral("Ana Lérida");
        m.email = QStringLiteral("ana@exemple.fr");
        m.isAdmin = true;
        m.avatar = QStringLiteral("https://img/a.png");
        m.initials = QStringLiteral("AL");
    });
    // Builds the record a reader should produce from just an id, with initials set to ? because
    // that is what the rows expect when initials are absent or null.
    const auto id = [](std::int64_t id) {
        return with<Me>([id](Me &m) {
            m.id = id;
            m.initials = QStringLiteral("?");
        });
    };
    // Identical to id(1). The is_admin rows show that only a JSON true sets the flag: 1, the text
    // true, false and an object all leave it false without failing, unlike text members, which
    // throw on a wrong kind.
    const Me notAdmin = with<Me>([](Me &m) {
        m.id = 1;
        m.initials = QStringLiteral("?");
    });
    // The smallest id is written with numeric_limits because -9223372036854775808LL is not valid
    // C++: the literal 9223372036854775808 overflows before the minus is applied. The rows just
    // past each bound, one above the maximum and one below the minimum, must fail. So must 1.0 and
    // 1e2, even though both are whole numbers.
    const QList<Case<Me>> cases = {
        {"all members",
         R"({"id":7,"name":"Ana Lérida","email":"ana@exemple.fr","is_admin":true,"avatar":"https://img/a.png","initials":"AL","extra":[1]})",
         full},
        {"only id", R"({"id":1})", id(1)},
        {"nulls take the defaults",
         R"({"id":1,"name":null,"email":null,"is_admin":null,"avatar":null,"initials":null})", id(1)},
        {"is_admin 1", R"({"id":1,"is_admin":1})", notAdmin},
        {"is_admin text true", R"({"id":1,"is_admin":"true"})", notAdmin},
        {"is_admin false", R"({"id":1,"is_admin":false})", notAdmin},
        {"is_admin object", R"({"id":1,"is_admin":{}})", notAdmin},
        {"largest id", R"({"id":9223372036854775807})", id(9223372036854775807LL)},
        {"smallest id", R"({"id":-9223372036854775808})", id(std::numeric_limits<std::int64_t>::min())},
        {"zero id", R"({"id":0})", id(0)},
        {"id missing", R"({"name":"x"})", std::nullopt},
        {"id null", R"({"id":null})", std::nullopt},
        {"id as text", R"({"id":"7"})", std::nullopt},
        {"id with fraction", R"({"id":1.0})", std::nullopt},
        {"id with exponent", R"({"id":1e2})", std::nullopt},
        {"id above int64", R"({"id":9223372036854775808})", std::nullopt},
        {"id below int64", R"({"id":-9223372036854775809})", std::nullopt},
        {"id true", R"({"id":true})", std::nullopt},
        {"name a number", R"({"id":1,"name":5})", std::nullopt},
        {"email true", R"({"id":1,"email":true})", std::nullopt},
        {"avatar a number", R"({"id":1,"avatar":3})", std::nullopt},
        {"initials a list", R"({"id":1,"initials":[]})", std::nullopt},
        {"not an object", R"([{"id":1}])", std::nullopt},
        {"a text", R"("me")", std::nullopt},
        {"null", "null", std::nullopt},
    };
    runTable(cases, [](const Json &j) { return Me::fromJson(j); });
}

TEST(Records, Contact)
{
    // more is optional; an empty std::function is skipped, so base() is a record with only id 42.
    const auto base = [](std::function<void(Contact &)> more = {}) {
        return with<Contact>([&](Contact &c) {
            c.id = 42;
            if (more) more(c);
        });
    };
    // The defaults row and the offline-and-? row read the same input and both must match. So a
    // default-built Contact must already hold state offline, initials ? and unread 0. An unknown
    // state is kept as given rather than rejected.
    const QList<Case<Contact>> cases = {
        {"all members",
         R"({"id":42,"name":"Léo","email":"leo@x.fr","is_external":true,"initials":"LÉ","avatar":"a.png","state":"busy","label":"Compta","unread":3})",
         base([](Contact &c) {
             c.name = QStringLiteral("Léo");
             c.email = QStringLiteral("leo@x.fr");
             c.isExternal = true;
             c.initials = QStringLiteral("LÉ");
             c.avatar = QStringLiteral("a.png");
             c.state = QStringLiteral("busy");
             c.label = QStringLiteral("Compta");
             c.unread = 3;
         })},
        {"defaults", R"({"id":42})", base()},
        {"nulls",
         R"({"id":42,"name":null,"email":null,"is_external":null,"initials":null,"avatar":null,"state":null,"label":null,"unread":null})",
         base()},
        {"defaults are offline and ?", R"({"id":42})", base([](Contact &c) {
             c.state = QStringLiteral("offline");
             c.initials = QStringLiteral("?");
             c.unread = 0;
         })},
        {"is_external text true", R"({"id":42,"is_external":"true"})", base()},
        {"unknown state kept", R"({"id":42,"state":"en vacances"})",
         base([](Contact &c) { c.state = QStringLiteral("en vacances"); })},
        {"id missing", R"({"name":"x"})", std::nullopt},
        {"id as text", R"({"id":"42"})", std::nullopt},
        {"unread as text", R"({"id":42,"unread":"3"})", std::nullopt},
        {"unread with fraction", R"({"id":42,"unread":3.5})", std::nullopt},
        {"avatar a number", R"({"id":42,"avatar":1})", std::nullopt},
        {"state a number", R"({"id":42,"state":1})", std::nullopt},
        {"label an object", R"({"id":42,"label":{}})", std::nullopt},
        {"email a list", R"({"id":42,"email":[]})", std::nullopt},
        {"not an object", "[]", std::nullopt},
    };
    // Contact::fromJson is wrapped in a lambda so runTable can call it with the parsed Json.
    runTable(cases, [](const Json &j) { return Contact::fromJson(j); });
}

TEST(Records, Msg)
{
    const auto base = [](std::function<void(Msg &)> more = {}) {
        return with<Msg>([&](Msg &m) {
            m.id = 9;
            if (more) more(m);
        });
    };
    // As with Contact, the defaults row implies the default type is text. at is stored as raw text
    // and is never checked as a time. ts follows the same integer rule as id, so 1.5 and a quoted
    // number fail.
    const QList<Case<Msg>> cases = {
        {"all members", R"({"id":9,"mine":true,"type":"text","body":"Salut","at":"12:04","ts":1700000000})",
         base([](Msg &m) {
             m.mine = true;
             m.body = QStringLiteral("Salut");
             m.at = QStringLiteral("12:04");
             m.ts = 1700000000;
         })},
        {"defaults", R"({"id":9})", base([](Msg &m) { m.type = QStringLiteral("text"); })},
        {"nulls", R"({"id":9,"mine":null,"type":null,"body":null,"at":null,"ts":null})", base()},
        {"mine 1", R"({"id":9,"mine":1})", base()},
        {"mine text true", R"({"id":9,"mine":"true"})", base()},
        {"system line", R"({"id":9,"type":"call_missed","body":"Appel manqué"})", base([](Msg &m) {
             m.type = QStringLiteral("call_missed");
             m.body = QStringLiteral("Appel manqué");
         })},
        {"at never parsed", R"({"id":9,"at":"pas une date"})", base([](Msg &m) { m.at = QStringLiteral("pas une date"); })},
        {"id missing", R"({"body":"x"})", std::nullopt},
        {"id as text", R"({"id":"9"})", std::nullopt},
        {"ts as text", R"({"id":9,"ts":"1700000000"})", std::nullopt},
        {"ts with fraction", R"({"id":9,"ts":1.5})", std::nullopt},
        {"body a number", R"({"id":9,"body":1})", std::nullopt},
        {"type a flag", R"({"id":9,"type":true})", std::nullopt},
        {"not an object", R"("message")", std::nullopt},
    };
    runTable(cases, [](const Json &j) { return Msg::fromJson(j); });
}

TEST(Records, CallJoin)
{
    // Holds the four members every valid row needs, so each row only spells out what it adds.
    const char *required = R"("call_id":5,"room":"r5","url":"wss://media","token":"jwt")";
    const auto json = [required](const char *more) {
        // Case stores a bare const char*, so the built string must outlive the table. A std::list
        // is used because push_back never moves existing elements, which keeps every earlier
        // c_str() pointer valid; a vector could reallocate and leave them dangling.
        static std::list<std::string> keep;  // Case holds a plain pointer
        keep.push_back(std::string("{") + required + more + "}");
        return keep.back().c_str();
    };
    const auto base = [](std::function<void(CallJoin &)> more = {}) {
        return with<CallJoin>([&](CallJoin &c) {
            c.callId = 5;
            c.room = QStringLiteral("r5");
            c.url = QStringLiteral("wss://media");
            c.token = QStringLiteral("jwt");
            if (more) more(c);
        });
    };
    // The empty-key row assigns an empty QString rather than leaving the key at its default, so an
    // empty e2ee_key must read back as a present empty value, not as absent. other may be missing,
    // null or an empty object, but a text or a list throws.
    const QList<Case<CallJoin>> cases = {
        {"all members",
         json(R"(,"mode":"audio","is_caller":true,"e2ee_key":"k","other":{"name":"Zoé","initials":"ZO"})"),
         base([](CallJoin &c) {
             c.mode = QStringLiteral("audio");
             c.isCaller = true;
             c.e2eeKey = QStringLiteral("k");
             c.otherName = QStringLiteral("Zoé");
             c.otherInitials = QStringLiteral("ZO");
         })},
        {"defaults: video, no key, no peer", json(""), base([](CallJoin &c) {
             c.mode = QStringLiteral("video");
             // Set explicitly to an empty QString, matching the default, to document that no peer
             // name is invented.
             c.otherName = QString();
             c.otherInitials = QStringLiteral("?");
         })},
        {"nulls", json(R"(,"mode":null,"is_caller":null,"e2ee_key":null,"other":null)"), base()},
        {"empty other", json(R"(,"other":{})"), base()},
        {"other with nulls", json(R"(,"other":{"name":null,"initials":null})"), base()},
        {"empty key kept as empty text", json(R"(,"e2ee_key":"")"),
         base([](CallJoin &c) { c.e2eeKey = QString(); })},
        {"is_caller 1", json(R"(,"is_caller":1)"), base()},
        {"other a text", json(R"(,"other":"Zoé")"), std::nullopt},
        {"other a list", json(R"(,"other":[])"), std::nullopt},
        {"other name a number", json(R"(,"other":{"name":1})"), std::nullopt},
        {"e2ee_key a number", json(R"(,"e2ee_key":1)"), std::nullopt},
        {"mode a number", json(R"(,"mode":2)"), std::nullopt},
        {"call_id missing", R"({"room":"r","url":"u","token":"t"})", std::nullopt},
        {"call_id as text", R"({"call_id":"5","room":"r","url":"u","token":"t"})", std::nullopt},
        {"room missing", R"({"call_id":5,"url":"u","token":"t"})", std::nullopt},
        {"url missing", R"({"call_id":5,"room":"r","token":"t"})", std::nullopt},
        {"token missing", R"({"call_id":5,"room":"r","url":"u"})", std::nullopt},
        {"token null", R"({"call_id":5,"room":"r","url":"u","token":null})", std::nullopt},
        {"not an object", "[]", std::nullopt},
    };
    runTable(cases, [](const Json &j) { return CallJoin::fromJson(j); });
}

TEST(Records, CallJoinReadsOtherFirst)
{
    // Everything is wrong; the failure names the member read first.
    try {
        // Both call_id and other are wrong. The detail must mention other, so the reader has to
        // check other before call_id; reordering those reads would fail this test.
        CallJoin::fromJson(Json::parse(R"({"call_id":"x","other":"y"})"));
        FAIL() << "no ShapeError";
    } catch (const ShapeError &e) {
        EXPECT_TRUE(e.detail().contains(QLatin1String("other"))) << e.what();
    }
}

TEST(Records, Incoming)
{
    // Incoming has three outcomes rather than two: a record, no record (nullopt) or a ShapeError,
    // so it cannot use runTable.
    enum class Expect { Record, None, Fail };
    struct IncomingCase {
        const char *label;
        const char *json;
        Expect expect;
        // Only read for Expect::Record; the other rows pass an empty initializer that is never
        // compared.
        Incoming record;
    };
    const auto call = [](std::function<void(Incoming &)> more = {}) {
        return with<Incoming>([&](Incoming &i) {
            i.id = 11;
            if (more) more(i);
        });
    };
    // An id that is absent or null, or input that is not an object, gives nullopt without looking
    // further, even when other members are the wrong kind. Once an id is present, any wrong kind
    // among the members throws, and 11.0 counts as a non-integer.
    const QList<IncomingCase> cases = {
        {"all members", R"({"id":11,"mode":"audio","from":"Zoé","from_id":4})", Expect::Record, call([](Incoming &i) {
             i.mode = QStringLiteral("audio");
             i.from = QStringLiteral("Zoé");
             i.fromId = 4;
         })},
        {"defaults", R"({"id":11})", Expect::Record, call([](Incoming &i) {
             i.mode = QStringLiteral("video");
             i.from = QString();
             i.fromId = 0;
         })},
        {"nulls", R"({"id":11,"mode":null,"from":null,"from_id":null})", Expect::Record, call()},
        {"empty object", "{}", Expect::None, {}},
        {"id null", R"({"id":null,"from":"x"})", Expect::None, {}},
        {"id absent, other members wrong", R"({"from":1})", Expect::None, {}},
        {"a list", R"([{"id":11}])", Expect::None, {}},
        {"a text", R"("ringing")", Expect::None, {}},
        {"a number", "11", Expect::None, {}},
        {"null", "null", Expect::None, {}},
        {"id as text", R"({"id":"11"})", Expect::Fail, {}},
        {"id with fraction", R"({"id":11.0})", Expect::Fail, {}},
        {"mode a number", R"({"id":11,"mode":1})", Expect::Fail, {}},
        {"from a list", R"({"id":11,"from":[]})", Expect::Fail, {}},
        {"from_id as text", R"({"id":11,"from_id":"4"})", Expect::Fail, {}},
    };
    for (const IncomingCase &c : cases) {
        SCOPED_TRACE(std::string(c.label) + ": " + c.json);
        const Json json = Json::parse(c.json);
        switch (c.expect) {
        case Expect::Record: {
            const std::optional<Incoming> read = Incoming::fromJson(json);
            // ASSERT_ returns from the whole test body, so a missing record skips the remaining
            // rows as well as the dereference below.
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(*read, c.record);
            break;
        }
        case Expect::None:
            // Comparing with std::nullopt checks that no record came back and that the reader did
            // not throw.
            EXPECT_EQ(Incoming::fromJson(json), std::nullopt);
            break;
        case Expect::Fail:
            EXPECT_THROW(Incoming::fromJson(json), ShapeError);
            break;
        }
    }
}

} // namespace
