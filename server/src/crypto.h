#pragma once

#include "settings.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace tavo::server {

// Call once before any other function here (libsodium start-up).
void initCrypto();

std::string randomBytes(std::size_t count);
std::string base64(std::string_view bytes);    // standard alphabet, padded
std::string base64url(std::string_view bytes); // URL alphabet, no padding
std::string sha256Hex(std::string_view bytes);
std::string hmacSha256(std::string_view key, std::string_view data);

// Argon2id in libsodium's self-describing text form ("$argon2id$...").
std::string hashPassword(std::string_view password, const HashCost &cost);
bool verifyPassword(const std::string &hash, std::string_view password);

// A bearer token: 32 random bytes, base64url. Only its SHA-256 is ever stored.
std::string newBearerToken();

// A compact JWT signed with HMAC-SHA256.
std::string signJwtHs256(const nlohmann::json &claims, std::string_view secret);

} // namespace tavo::server
