// Compact JSON text, byte for byte what nlohmann's dump(-1, ' ', false, replace) writes, without its
// per-byte decoding for the common case: strings that need no escape and hold valid UTF-8 are copied
// whole, integers are written directly; every other leaf goes through the library's own serializer.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace nv {

// Appends the compact text of `value` to `out`.
void append_json(std::string& out, const nlohmann::json& value);
void append_json(std::string& out, const nlohmann::ordered_json& value);
// The compact text of a value alone.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

}  // namespace nv
