// minisign verification on libsodium.
#include "app/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace nv::updater {
namespace {

// Decodes minisign keys and signature files and checks both of a file's signatures. lines_of cuts
// the text into lines, base64_decode turns a line into bytes, and the fields are then read at
// fixed offsets, which the size checks against these constants make valid. verify_minisign hands
// out the comment only after the message's signature and then the comment's own have verified, so
// trusted_comment_version belongs after it, as in verify_package.
constexpr size_t kKeyBytes = 2 + 8 + 32;        // algorithm, key id, Ed25519 key
constexpr size_t kSignatureBytes = 2 + 8 + 64;  // algorithm, key id, Ed25519 signature
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads; it returns 1 when the library was
  // already started, hence >= 0.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The views point into `text`, which must outlive them. Blank lines at the end are dropped, but
// one in the middle stays and counts, so it makes the callers' line counts fail.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return fail("cannot start libsodium");
  text = trim(text);
  // An upper bound, cut to the real length below: a key line of 56 characters gets 56 / 4 * 3 + 3
  // = 45 bytes and decodes to 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character without failing, so `end`
  // must also be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid base64 text");
  }
  out.resize(len);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("a public key is one key line, after an optional comment line");
  auto bytes = base64_decode(lines[0]);
  if (!bytes || bytes->size() != kKeyBytes) return fail("the public key line is not a minisign key");
  if (bytes->compare(0, 2, "Ed") != 0) return fail("the public key is not an Ed25519 key");
  MinisignPublicKey key;
  // Bytes 0-1 hold the algorithm, 2-9 the key id and 10-41 the key.
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_key_file) {
  auto file = base64_decode(base64_key_file);
  if (!file) return with_context(file, "update key");
  auto key = parse_minisign_public_key(*file);
  if (!key) return with_context(key, "update key");
  return key;
}

Result<std::string> verify_minisign(std::string_view message, std::string_view signature_file,
                                    const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail("cannot start libsodium");
  auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("the signature is not a minisign signature file");
  }
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != kSignatureBytes) return fail("the signature line is not a minisign signature");
  // "ED" signs the BLAKE2b-512 digest of the message, "Ed" the message itself.
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return fail("unknown signature algorithm");
  // Comparing key ids first gives a wrong key its own message instead of a plain verification
  // failure.
  if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0) {
    return fail("the package was signed with another key");
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  // 64 bytes, the full BLAKE2b-512 length; another length would give a different digest and no
  // signature would match.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* signed_data = reinterpret_cast<const unsigned char*>(message.data());
  unsigned long long signed_len = message.size();
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), signed_data, signed_len, nullptr, 0);
    signed_data = digest.data();
    signed_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig_bytes, signed_data, signed_len, key.key.data()) != 0) {
    return fail("signature verification failed");
  }

  std::string_view comment = lines[2].substr(kTrusted.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("the trusted comment's signature is malformed");
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, which ties the comment to this one signature.
  std::string covered(sig->data() + 10, 64);
  covered.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0) {
    return fail("the trusted comment's signature does not verify");
  }
  return std::string(comment);
}

// Gives the first field that starts with "version:". In "file:x version:0.2.0" the fields start at
// 0 and 7, and the second gives "0.2.0".
std::string trusted_comment_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  size_t pos = 0;
  while (pos < comment.size()) {
    size_t start = comment.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    size_t end = comment.find_first_of(" \t", start);
    std::string_view field = comment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    pos = end == std::string_view::npos ? comment.size() : end;
  }
  return {};
}

}  // namespace nv::updater
