#pragma once

#include "data/json.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <optional>

namespace tavo {

// Readers for the members of a JSON object, one per value kind of the server API.
// Each throws ShapeError naming the member when the value has another kind; absent
// and null members take the given default, or fail when the member is required.
namespace jsonread {

const Json &object(const Json &value, const char *what);
const Json &objectMember(const Json &obj, const char *key);
const Json &listMember(const Json &obj, const char *key);
std::int64_t integer(const Json &obj, const char *key);
std::int64_t integer(const Json &obj, const char *key, std::int64_t fallback);
QString text(const Json &obj, const char *key);
QString text(const Json &obj, const char *key, const QString &fallback);
std::optional<QString> textOrNone(const Json &obj, const char *key);
bool flag(const Json &obj, const char *key);

} // namespace jsonread

// The signed-in user. Nothing reads its fields; reading it in full decides whether a
// sign-in succeeds.
struct Me {
    std::int64_t id = 0;
    QString name;
    QString email;
    bool isAdmin = false;
    std::optional<QString> avatar;
    QString initials;

    static Me fromJson(const Json &json);
    bool operator==(const Me &) const = default;
};

// One entry of the directory.
struct Contact {
    Q_GADGET
    Q_PROPERTY(qint64 id MEMBER id CONSTANT)
    Q_PROPERTY(QString name MEMBER name CONSTANT)
    Q_PROPERTY(QString initials MEMBER initials CONSTANT)
    Q_PROPERTY(QString state MEMBER state CONSTANT)
    Q_PROPERTY(QString label MEMBER label CONSTANT)
    Q_PROPERTY(qint64 unread MEMBER unread CONSTANT)
public:
    qint64 id = 0;
    QString name;
    QString email;
    bool isExternal = false;
    QString initials = QStringLiteral("?");
    std::optional<QString> avatar;
    QString state = QStringLiteral("offline");
    QString label;
    qint64 unread = 0;

    static Contact fromJson(const Json &json);
    bool operator==(const Contact &) const = default;
};

// One message of a conversation; any type but "text" is a system line.
struct Msg {
    Q_GADGET
    Q_PROPERTY(qint64 id MEMBER id CONSTANT)
    Q_PROPERTY(bool mine MEMBER mine CONSTANT)
    Q_PROPERTY(QString type MEMBER type CONSTANT)
    Q_PROPERTY(QString body MEMBER body CONSTANT)
    Q_PROPERTY(QString at MEMBER at CONSTANT)
public:
    qint64 id = 0;
    bool mine = false;
    QString type = QStringLiteral("text");
    QString body;
    QString at;
    qint64 ts = 0;

    static Msg fromJson(const Json &json);
    bool operator==(const Msg &) const = default;
};

// What the client needs to join a call's media room.
struct CallJoin {
    Q_GADGET
    Q_PROPERTY(qint64 callId MEMBER callId CONSTANT)
    Q_PROPERTY(QString mode MEMBER mode CONSTANT)
    Q_PROPERTY(bool isCaller MEMBER isCaller CONSTANT)
    Q_PROPERTY(QString otherName MEMBER otherName CONSTANT)
    Q_PROPERTY(QString otherInitials MEMBER otherInitials CONSTANT)
public:
    qint64 callId = 0;
    QString room;
    QString mode = QStringLiteral("video");
    bool isCaller = false;
    QString url;
    QString token;
    std::optional<QString> e2eeKey;
    QString otherName;
    QString otherInitials = QStringLiteral("?");

    static CallJoin fromJson(const Json &json);
    bool operator==(const CallJoin &) const = default;
};

// A call ringing for the signed-in user.
struct Incoming {
    Q_GADGET
    Q_PROPERTY(qint64 id MEMBER id CONSTANT)
    Q_PROPERTY(QString mode MEMBER mode CONSTANT)
    Q_PROPERTY(QString from MEMBER from CONSTANT)
public:
    qint64 id = 0;
    QString mode = QStringLiteral("video");
    QString from;
    qint64 fromId = 0;

    // None when the reply carries no call ("id" absent or null).
    static std::optional<Incoming> fromJson(const Json &json);
    bool operator==(const Incoming &) const = default;
};

} // namespace tavo

Q_DECLARE_METATYPE(tavo::Contact)
Q_DECLARE_METATYPE(tavo::Msg)
Q_DECLARE_METATYPE(tavo::CallJoin)
Q_DECLARE_METATYPE(tavo::Incoming)
