/*
 * Wraps libsodium and OpenSSL as string-in, string-out helpers for the server: random bytes, two
 * Base64 variants, SHA-256 hex, HMAC-SHA256, Argon2id password hashes, bearer tokens and
 * HS256-signed JWTs. Binary data travels as std::string, so a raw MAC can feed base64url directly.
 * libsodium needs sodium_init, run by initCrypto, before its random and hashing calls.
 */
#include "crypto.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <stdexcept>

namespace tavo::server {

void initCrypto()
{
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

std::string randomBytes(std::size_t count)
{
    std::string out(count, '\0');
    randombytes_buf(out.data(), count);
    return out;
}

namespace {

std::string encode(std::string_view bytes, int variant)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                      variant);
    // The length from sodium_base64_encoded_len includes the terminating NUL, so the string is cut
    // back at that NUL to leave only the encoded text.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

} // namespace

std::string base64(std::string_view bytes)
{
    return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url(std::string_view bytes)
{
    return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string sha256Hex(std::string_view bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    // Two hex digits per byte plus the NUL that sodium_bin2hex writes: 32 digest bytes give 65
    // chars, and pop_back leaves 64.
    std::string hex(2 * sizeof digest + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
    hex.pop_back();
    return hex;
}

std::string hmacSha256(std::string_view key, std::string_view data)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac, &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    // HMAC sets length (32 for SHA-256); the result is raw bytes, not text.
    return std::string(reinterpret_cast<const char *>(mac), length);
}

std::string hashPassword(std::string_view password, const HashCost &cost)
{
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.ops, cost.mem,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    // The string holds algorithm, cost parameters and salt, so verifyPassword needs only it and
    // the password.
    return out;
}

bool verifyPassword(const std::string &hash, std::string_view password)
{
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string newBearerToken()
{
    // 32 random bytes become 43 URL-safe characters with no padding.
    return base64url(randomBytes(32));
}

std::string signJwtHs256(const nlohmann::json &claims, std::string_view secret)
{
    // The signature covers the ASCII text "header.payload", with the payload taken from
    // claims.dump().
    const std::string input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
    return input + "." + base64url(hmacSha256(secret, input));
}

} // namespace tavo::server
