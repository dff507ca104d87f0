// Strict reading of JSON records from outside: duplicate keys, wrong types, fractions in integer
// fields and unknown variants are errors with the reader's texts ("missing field `time`").
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_fwd.h"

namespace nv {

inline constexpr int kMaxJsonDepth = 128;

// Parses text; a key given twice in one object is "duplicate field `{}`", nesting deeper than
// kMaxJsonDepth is an error, and a syntax error carries the parser's description.
Result<Json> parse_json_strict(std::string_view text);

// The checks of parse_json_strict for a reader that takes the parser's events itself (a SAX handler
// for Json::sax_parse) instead of the whole document: the handler passes its container and key events
// here and stops the parse (returns false) when one fails; syntax_error takes the parser's report.
// failure() then holds the same text parse_json_strict gives.
class JsonStrictness {
 public:
  bool start_object();
  bool key(const std::string& key);
  void end_object();
  bool start_array();
  void end_array();
  bool syntax_error(const std::exception& ex);
  const std::string& failure() const { return failure_; }

 private:
  bool enter();
  bool stop(std::string failure);

  // The keys seen so far in one open object: a short list, or a set once the object has many.
  static constexpr std::size_t kFewKeys = 16;
  struct OpenObject {
    std::vector<std::string> few;
    std::unordered_set<std::string> many;
  };
  std::vector<OpenObject> objects_;  // entries up to open_ are the open objects; the rest are kept for reuse
  std::size_t open_ = 0;
  int depth_ = 0;  // the containers open around the next value
  std::string failure_;
};

// Compact text with invalid UTF-8 replaced rather than thrown.
std::string dump_json(const Json& value);

// A short description of a value's type and content as the reader's errors show it:
// "floating point `12.5`", "string \"x\"", "integer `300`", "boolean `true`", "null", "map", "sequence".
std::string describe_json_value(const Json& value);

// Typed reads of one value; `what` names the expected type in the error.
Result<int64_t> read_i64(const Json& v);
Result<uint64_t> read_u64(const Json& v);
Result<uint8_t> read_u8(const Json& v);
Result<uint32_t> read_u32(const Json& v);
Result<int32_t> read_i32(const Json& v);
Result<double> read_f64(const Json& v);
Result<bool> read_bool(const Json& v);
Result<std::string> read_string(const Json& v);

// "unknown variant `{}`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);

// Field access on an object that must be a map.
class JsonFields {
 public:
  // Fails with "invalid type: ..., expected struct {name}" when v is not an object.
  static Result<JsonFields> of(const Json& v, std::string_view struct_name);

  bool has(std::string_view key) const;
  // The value under key, or "missing field `{key}`".
  Result<const Json*> require(std::string_view key) const;
  const Json* find(std::string_view key) const;

  Result<int64_t> i64(std::string_view key) const;
  Result<uint8_t> u8(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<int32_t> i32(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  // Absent or null gives nullopt.
  Result<std::optional<std::string>> opt_string(std::string_view key) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view key) const;

 private:
  explicit JsonFields(const Json* v) : v_(v) {}
  const Json* v_;
};

}  // namespace nv
