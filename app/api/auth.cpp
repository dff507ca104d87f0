// Tokens, digests and the bearer check.
#include "app/api/auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "app/state.h"
#include "core/log.h"

namespace nv::api {
namespace {

// Generates tokens, digests them and works out who sent a request. authenticate first compares the
// presented token with the local one in memory; if that fails and the shape fits, it looks the
// token's digest up in the database, which is never handed the token itself. The result is a
// Caller, or a failure that tells a refusal from a broken lookup.
constexpr std::string_view kTokenPrefix = "qnv_";
constexpr size_t kTokenDigits = 64;
constexpr std::string_view kBearer = "Bearer ";
constexpr const char* kHex = "0123456789abcdef";

std::string hex(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string new_api_token() {
  std::string token(kTokenPrefix);
  // Each pass turns 16 bytes into 32 digits, so two passes give the 64 that has_token_form
  // demands.
  for (int half = 0; half < 2; ++half) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random bytes");
    // Keeps the low four bits and forces the high ones: 0xab becomes 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    token += hex(b, sizeof b);
  }
  return token;
}

std::string hash_token(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return hex(digest, n);
}

bool has_token_form(std::string_view token) {
  if (token.size() != kTokenPrefix.size() + kTokenDigits || !token.starts_with(kTokenPrefix)) return false;
  for (char c : token.substr(kTokenPrefix.size())) {
    // Upper-case digits are refused too, since hex writes only lower case.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

tl::expected<Caller, AuthFailure> authenticate(const std::string* authorization, std::string_view local_token,
                                               AppState* state) {
  auto refuse = tl::unexpected(AuthFailure::Unauthorized);
  if (authorization == nullptr || authorization->empty()) return refuse;
  const std::string& value = *authorization;
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return refuse;
  }
  if (value.size() < kBearer.size() || !value.starts_with(kBearer)) return refuse;
  std::string_view token = std::string_view(value).substr(kBearer.size());
  while (!token.empty() && is_space(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
  if (token.empty()) return refuse;

  // The token is not empty here, so an empty local token matches nothing. The loop gathers every
  // difference instead of stopping at the first, so its duration does not show where a mismatch
  // lies.
  if (token.size() == local_token.size()) {
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(token[i] ^ local_token[i]);
    if (diff == 0) return Caller{};
  }
  // Only tokens the pairing could have made reach the database, so bogus tokens cannot hold its lock.
  if (!has_token_form(token) || state == nullptr) return refuse;
  auto device = db::find_device_by_token(*state->db, hash_token(token));
  // Two layers: the outer one fails when the query failed, the inner one is empty when no device
  // has this digest.
  if (!device) {
    log::warn("norvane_app_lib::api", "device lookup: {}", error_text(device.error()));
    return tl::unexpected(AuthFailure::LookupFailed);
  }
  if (!*device) return refuse;
  return Caller{std::move(*device)};
}

}  // namespace nv::api
