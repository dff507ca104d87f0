// Strict JSON reading over nlohmann::json with serde-like error texts.
#include "core/json_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nv {
namespace {

// Works from the kind of number the value is stored as: an unsigned or signed integer is
// range-checked against T before the cast, and everything else, a float such as 3.0 included, is a
// type error.
template <class T>
Result<T> integer_in_range(const Json& v, const char* what) {
  // Must come before the signed test: is_number_integer is also true for unsigned values, and
  // reading one above the int64_t maximum as int64_t would lose its value.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return failf("invalid value: integer `{}`, expected {}", u, what);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return failf("invalid value: integer `{}`, expected {}", i, what);
    } else {
      // The sign is tested before the cast, because -1 cast to uint64_t is the largest uint64_t
      // and would pass the upper bound when T is uint64_t.
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return failf("invalid value: integer `{}`, expected {}", i, what);
    }
    return static_cast<T>(i);
  }
  return failf("invalid type: {}, expected {}", describe_json_value(v), what);
}

// Builds the document like the library's own reader and checks every object's keys as they come.
// (The library's reader with a callback rescans the enclosing value after every closing brace, which
// makes a long array of records quadratic; events of a plain reader are linear.)
class StrictBuilder {
 public:
  // The tree is built directly in `out`, which must outlive the builder and may be left half
  // filled when the parse stops.
  explicit StrictBuilder(Json& out) : dom_(out) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // The check runs first, so a refused container or key never reaches the tree; returning false
  // makes the parser stop.
  bool start_object(std::size_t n) { return strict_.start_object() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return strict_.key(k) && dom_.key(k); }
  bool end_object() {
    strict_.end_object();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return strict_.start_array() && dom_.start_array(n); }
  bool end_array() {
    strict_.end_array();
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    // Syntax errors are kept by strict_ and not passed to dom_, so failure() holds the text
    // whether the grammar or a strictness rule stopped the parse.
    return strict_.syntax_error(ex);
  }

  const std::string& failure() const { return strict_.failure(); }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  JsonStrictness strict_;
};

}  // namespace

bool JsonStrictness::enter() {
  // Objects and arrays count together. The test sees the depth before the increment, so 128 nested
  // containers pass and the 129th fails.
  if (depth_++ >= kMaxJsonDepth) return stop("recursion limit exceeded");
  return true;
}

bool JsonStrictness::stop(std::string failure) {
  failure_ = std::move(failure);
  return false;
}

bool JsonStrictness::start_object() {
  if (!enter()) return false;
  // Sibling objects at one level reuse the same entry, so its keys are cleared below. The
  // reference is taken only after emplace_back, which may move the entries.
  if (open_ == objects_.size()) objects_.emplace_back();
  OpenObject& o = objects_[open_++];
  o.few.clear();
  o.many.clear();
  return true;
}

// Needs an open object, since it looks at entry open_ - 1. Up to 16 keys are searched in the list;
// from the 17th on the set decides alone.
bool JsonStrictness::key(const std::string& key) {
  OpenObject& o = objects_[open_ - 1];
  if (o.many.empty() && o.few.size() < kFewKeys) {
    if (std::find(o.few.begin(), o.few.end(), key) != o.few.end())
      return stop(fmt::format("duplicate field `{}`", key));
    o.few.push_back(key);
  } else {
    // The 17th key copies the 16 listed ones into the set first, so a repeat of an early key is
    // still found.
    if (o.many.empty()) o.many.insert(o.few.begin(), o.few.end());
    if (!o.many.insert(key).second) return stop(fmt::format("duplicate field `{}`", key));
  }
  return true;
}

// Undoes both counters of start_object; arrays change only depth_, as they have no keys to track.
void JsonStrictness::end_object() {
  open_ -= 1;
  depth_ -= 1;
}

bool JsonStrictness::start_array() { return enter(); }

void JsonStrictness::end_array() { depth_ -= 1; }

bool JsonStrictness::syntax_error(const std::exception& ex) { return stop(ex.what()); }

Result<Json> parse_json_strict(std::string_view text) {
  Json out;
  StrictBuilder builder(out);
  try {
    // A false result means that a handler refused an event or the parser reported an error, and in
    // both cases stop() has stored the text.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return fail(builder.failure());
    return out;
  } catch (const Json::exception& e) {
    // A library exception thrown during the parse becomes an ordinary error value as well.
    return fail(e.what());
  }
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      // Dumping the value adds the quotes and escapes, so control characters in the input do not
      // appear raw in the message.
      return fmt::format("string {}", dump_json(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The template argument sets the range and the text names it: 300 read as u8 gives "invalid value:
// integer `300`, expected u8".
Result<int64_t> read_i64(const Json& v) { return integer_in_range<int64_t>(v, "i64"); }
Result<uint64_t> read_u64(const Json& v) { return integer_in_range<uint64_t>(v, "u64"); }
Result<uint8_t> read_u8(const Json& v) { return integer_in_range<uint8_t>(v, "u8"); }
Result<uint32_t> read_u32(const Json& v) { return integer_in_range<uint32_t>(v, "u32"); }
Result<int32_t> read_i32(const Json& v) { return integer_in_range<int32_t>(v, "i32"); }

Result<double> read_f64(const Json& v) {
  // Integers are accepted too, so 3 reads as 3.0; those beyond 2^53 may be rounded.
  if (v.is_number()) return v.get<double>();
  return failf("invalid type: {}, expected f64", describe_json_value(v));
}

Result<bool> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return failf("invalid type: {}, expected a boolean", describe_json_value(v));
}

Result<std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return failf("invalid type: {}, expected a string", describe_json_value(v));
}

Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
  std::string list;
  // The wording depends on how many names there are, and they appear in the order the caller gave
  // them.
  if (expected.size() == 0) {
    list = "there are no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("`{}`", *expected.begin());
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", *expected.begin(), *(expected.begin() + 1));
  } else {
    list = "one of ";
    bool first = true;
    for (auto e : expected) {
      if (!first) list += ", ";
      list += fmt::format("`{}`", e);
      first = false;
    }
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", got, list));
}

Result<JsonFields> JsonFields::of(const Json& v, std::string_view struct_name) {
  if (!v.is_object()) return failf("invalid type: {}, expected struct {}", describe_json_value(v), struct_name);
  // Only the address of `v` is kept, so the value must outlive the JsonFields and the pointers
  // that find and require return.
  return JsonFields(&v);
}

const Json* JsonFields::find(std::string_view key) const {
  auto it = v_->find(key);
  // Null means the key is absent. A key holding JSON null gives a valid pointer, so has is true
  // for it and require succeeds.
  return it == v_->end() ? nullptr : &*it;
}

bool JsonFields::has(std::string_view key) const { return find(key) != nullptr; }

Result<const Json*> JsonFields::require(std::string_view key) const {
  if (const Json* p = find(key)) return p;
  return failf("missing field `{}`", key);
}

// Each typed getter fails in one of two ways: an absent key gives the "missing field" error with
// its name, while a wrong type gives the reader's error, which does not name the key.
#define NV_FIELD(name, type, reader)                      \
  Result<type> JsonFields::name(std::string_view key) const { \
    auto p = require(key);                                \
    if (!p) return tl::unexpected(p.error());             \
    return reader(**p);                                   \
  }
NV_FIELD(i64, int64_t, read_i64)
NV_FIELD(u8, uint8_t, read_u8)
NV_FIELD(u32, uint32_t, read_u32)
NV_FIELD(i32, int32_t, read_i32)
NV_FIELD(f64, double, read_f64)
NV_FIELD(boolean, bool, read_bool)
NV_FIELD(string, std::string, read_string)
#undef NV_FIELD

Result<std::optional<std::string>> JsonFields::opt_string(std::string_view key) const {
  const Json* p = find(key);
  // Null is handled before read_string, which would refuse it; any other non-string value is still
  // an error and not nullopt.
  if (!p || p->is_null()) return std::optional<std::string>{};
  auto s = read_string(*p);
  if (!s) return tl::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<std::optional<int64_t>> JsonFields::opt_i64(std::string_view key) const {
  const Json* p = find(key);
  // As in opt_string, only absence and null count as no value: 2.5 or "2" fails in read_i64.
  if (!p || p->is_null()) return std::optional<int64_t>{};
  auto i = read_i64(*p);
  if (!i) return tl::unexpected(i.error());
  return std::optional<int64_t>(*i);
}

}  // namespace nv
