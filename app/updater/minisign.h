// Verification of minisign signatures (Ed25519 over the file or over its BLAKE2b-512 digest, and a
// second signature over the trusted comment).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nv::updater {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// A public key from the key line alone ("RWQ...") or from a whole key file (comment line, key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// A public key from the base64 text of a whole key file, as the update key setting holds it.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_key_file);

// Checks `signature_file` (the four lines of a .minisig file) over `message`. Gives the trusted
// comment once both signatures verify.
Result<std::string> verify_minisign(std::string_view message, std::string_view signature_file,
                                    const MinisignPublicKey& key);

// The value of the field "version:" in a trusted comment ("timestamp:1 file:x version:0.2.0"), fields
// separated by white space; empty when there is none.
std::string trusted_comment_version(std::string_view trusted_comment);

// Standard base64 (with padding) to bytes; nothing else is accepted but surrounding white space.
Result<std::string> base64_decode(std::string_view text);

}  // namespace nv::updater
