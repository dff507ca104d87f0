// Reading a tool's argument record from the JSON a caller sent: an object by field names or an array
// by position, each field checked for its type, with the reader's error texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/tools.h"
#include "app/editor/edit_ops.h"
#include "core/player/player_state.h"

namespace nv {
class AppState;
}

namespace nv::api {

// What every tool reaches: the application handle (for its events) and the application state.
struct ToolContext {
  app::AppHandle& app;
  std::shared_ptr<AppState> state;
};

enum class FieldType { Text, Boolean, Float, Integer, Hand, Edit };

struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool optional = false;  // may be absent or null
};

// The fields of one record in record order, every one already checked, so reading them cannot fail.
class ArgRecord {
 public:
  std::string text(size_t i) const { return values_[i]->get<std::string>(); }
  std::optional<std::string> opt_text(size_t i) const {
    return values_[i] ? std::optional<std::string>(text(i)) : std::nullopt;
  }
  bool boolean(size_t i) const { return values_[i]->get<bool>(); }
  double number(size_t i) const { return values_[i]->get<double>(); }
  std::optional<int64_t> opt_integer(size_t i) const {
    return values_[i] ? std::optional<int64_t>(values_[i]->get<int64_t>()) : std::nullopt;
  }
  player::Hand hand(size_t i) const { return text(i) == "left" ? player::Hand::Left : player::Hand::Right; }
  const EditOp& edit() const { return *edit_; }

 private:
  friend tl::expected<ArgRecord, ToolError> read_record(const Json&, std::string_view,
                                                        std::initializer_list<FieldSpec>);
  std::vector<const Json*> values_;  // null for an optional field that is absent or null
  std::optional<EditOp> edit_;
};

// Reads `args` as the record named `record` ("Id", "Rename", ...). Failures are bad arguments with
// the reader's message: "missing field `id`", "invalid length 0, expected struct Id with 1 element",
// "invalid type: integer `5`, expected struct Id", "unknown variant `Left`, expected `left` or `right`".
tl::expected<ArgRecord, ToolError> read_record(const Json& args, std::string_view record,
                                               std::initializer_list<FieldSpec> fields);

}  // namespace nv::api
