#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <string>

namespace tavo {

// Member order matters to the server API, so every JSON value keeps document order.
using Json = nlohmann::ordered_json;

inline std::string toStd(const QString &s) { return s.toStdString(); }
inline QString fromStd(const std::string &s) { return QString::fromStdString(s); }

} // namespace tavo
