#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::server {

// Code points of valid UTF-8, or none when the bytes are not valid UTF-8.
std::optional<std::size_t> utf8Length(std::string_view text);

// Without Unicode white space at either end (ASCII blanks and no-break spaces).
std::string trim(std::string_view text);

// Up to two upper-case first letters of the first two words of a name; "?" for none.
std::string initialsOf(std::string_view name);

// The time of day of `atMs` as the client shows it: "14:05" for today, "03/02 14:05"
// for another day (local time of the server).
std::string shortTime(std::int64_t atMs, std::int64_t nowMs);

} // namespace tavo::server
