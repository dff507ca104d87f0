// The local API's tool catalogue and dispatcher: 18 tools over the library, the notes and the player,
// listed by GET /v1/tools and MCP tools/list, run by call_tool for both front ends.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/error.h"
#include "core/json_reader.h"

namespace nv::app {
class AppHandle;
}

namespace nv::api {

// Tool results and schemas: objects write their keys in byte-wise ascending order.
using Value = nlohmann::json;

struct ToolDef {
  std::string name;
  std::string description;
  Value input_schema;  // always an object
};

// How one tool call failed. text() is what both front ends send.
class ToolError {
 public:
  enum class Kind { UnknownTool, BadArguments, Failed };

  static ToolError unknown_tool(std::string name) { return ToolError(Kind::UnknownTool, Error(std::move(name))); }
  static ToolError bad_arguments(std::string reason) { return ToolError(Kind::BadArguments, Error(std::move(reason))); }
  static ToolError failed(Error error) { return ToolError(Kind::Failed, std::move(error)); }

  Kind kind() const { return kind_; }
  // "no tool named {}", "bad arguments: {}", or the failure's message and causes joined by ": ".
  std::string text() const;

 private:
  ToolError(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  Error error_;
};

using ToolResult = tl::expected<Value, ToolError>;

inline tl::unexpected<ToolError> bad_arguments(std::string reason) {
  return tl::unexpected(ToolError::bad_arguments(std::move(reason)));
}
inline tl::unexpected<ToolError> tool_failed(Error error) { return tl::unexpected(ToolError::failed(std::move(error))); }

// Schema helpers: {"type": T, "description": text}.
Value schema_string(std::string_view description);
Value schema_integer(std::string_view description);
Value schema_number(std::string_view description);
Value schema_boolean(std::string_view description);
// {"type":"object","properties":{...},"required":[...],"additionalProperties":false}
Value schema_object(std::vector<std::pair<std::string, Value>> properties, std::vector<std::string> required);

// The 18 tools in their fixed order; built anew on every call.
std::vector<ToolDef> tool_catalogue();
// Entries 8 to 11: get_notes, edit_notes, undo_edit, redo_edit.
std::vector<ToolDef> notes_tool_defs();

// Runs one tool by its exact name. Null arguments count as an empty object. Synchronous: it may block
// on the database, files and the locks of the application state.
ToolResult call_tool(app::AppHandle& app, std::string_view name, Json args);

// call_tool with its result appended to `out` as compact JSON text (what dump_json writes of the value);
// list_songs answers from the listing the application state keeps. `out` is unchanged on a failure.
using ToolAppended = tl::expected<void, ToolError>;
ToolAppended append_tool_result(std::string& out, app::AppHandle& app, std::string_view name, Json args);

}  // namespace nv::api
