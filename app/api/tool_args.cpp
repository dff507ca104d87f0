// Argument records of the tools.
#include "app/api/tool_args.h"

#include <cmath>

namespace nv::api {
namespace {

// The highest finger an edit may pin (0 unpins) and the range of pitches a note may have.
constexpr int kMaxFinger = 5;

// Checks one present, non-null value against its field's type.
Status check_field(const Json& v, const FieldSpec& field, std::optional<EditOp>& edit) {
  switch (field.type) {
    case FieldType::Text:
      if (auto r = read_string(v); !r) return tl::unexpected(r.error());
      return {};
    case FieldType::Boolean:
      if (auto r = read_bool(v); !r) return tl::unexpected(r.error());
      return {};
    case FieldType::Float: {
      auto r = read_f64(v);
      if (!r) return tl::unexpected(r.error());
      // JSON has no infinities, but a literal too large for a double reads as one.
      if (!std::isfinite(*r)) return failf("invalid value: {}, expected a finite f64", describe_json_value(v));
      return {};
    }
    case FieldType::Integer:
      if (auto r = read_i64(v); !r) return tl::unexpected(r.error());
      return {};
    case FieldType::Hand: {
      auto text = read_string(v);
      if (!text) return tl::unexpected(text.error());
      if (auto hand = player::hand_from_name(*text); !hand) return tl::unexpected(hand.error());
      return {};
    }
    case FieldType::Edit: {
      auto op = read_edit_op(v);
      if (!op) return tl::unexpected(op.error());
      // The editor would clamp these silently; a caller from outside is told instead.
      if (op->kind == EditKind::SetFinger && op->finger > kMaxFinger)
        return failf("invalid value: integer `{}`, expected a finger from 0 to 5", op->finger);
      if (op->kind == EditKind::Add && (op->note < kLowestPitch || op->note > kHighestPitch))
        return failf("invalid value: integer `{}`, expected a MIDI pitch from 21 to 108", op->note);
      edit = *op;
      return {};
    }
  }
  return {};
}

}  // namespace

tl::expected<ArgRecord, ToolError> read_record(const Json& args, std::string_view record,
                                               std::initializer_list<FieldSpec> fields) {
  const std::vector<FieldSpec> specs(fields);
  ArgRecord out;
  out.values_.assign(specs.size(), nullptr);
  auto take = [&](size_t i, const Json& v) -> Status {
    if (v.is_null() && specs[i].optional) return {};
    if (auto s = check_field(v, specs[i], out.edit_); !s) return s;
    out.values_[i] = &v;
    return {};
  };
  auto bad = [](const Error& e) { return bad_arguments(e.message()); };

  if (args.is_object()) {
    // Fields are checked in the order the caller wrote them, then the missing ones in record order.
    for (auto it = args.begin(); it != args.end(); ++it) {
      for (size_t i = 0; i < specs.size(); ++i) {
        if (it.key() != specs[i].name) continue;
        if (auto s = take(i, it.value()); !s) return bad(s.error());
      }
    }
    for (size_t i = 0; i < specs.size(); ++i) {
      if (!specs[i].optional && out.values_[i] == nullptr) return bad_arguments(fmt::format("missing field `{}`", specs[i].name));
    }
    return out;
  }
  if (args.is_array()) {
    const size_t n = args.size();
    for (size_t i = 0; i < specs.size() && i < n; ++i) {
      if (auto s = take(i, args[i]); !s) return bad(s.error());
    }
    if (n < specs.size()) {
      return bad_arguments(fmt::format("invalid length {}, expected struct {} with {} element{}", n, record,
                                       specs.size(), specs.size() == 1 ? "" : "s"));
    }
    if (n > specs.size()) return bad_arguments(fmt::format("invalid length {}, expected fewer elements in array", n));
    return out;
  }
  return bad_arguments(fmt::format("invalid type: {}, expected struct {}", describe_json_value(args), record));
}

}  // namespace nv::api
