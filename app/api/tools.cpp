// The tool catalogue, its schemas and the dispatcher.
#include "app/api/tools.h"

#include "app/api/library.h"
#include "app/api/notes.h"
#include "app/api/playback.h"
#include "app/app_handle.h"
#include "app/state.h"
#include "core/json_writer.h"

namespace nv::api {
namespace {

// Describes the tools to callers as JSON schemas and runs them by name. The catalogue is assembled
// from small schema helpers, with the notes tools spliced in between the library and player tools.
// A call first fetches the application state, then offers the name to the library, notes and
// player groups in turn until one claims it. Catalogue and dispatch are linked only by the name
// strings, so a new or renamed tool has to be changed on both sides. The appending variant first
// tries a route that writes library results straight into the caller's text.
Value typed_schema(std::string_view type, std::string_view description) {
  return Value{{"type", type}, {"description", description}};
}

Value id_schema() { return schema_string("Song id"); }

// Each name in `required` has to match a property key; nothing here checks that.
ToolDef tool(std::string name, std::string description, std::vector<std::pair<std::string, Value>> properties,
             std::vector<std::string> required) {
  return ToolDef{std::move(name), std::move(description), schema_object(std::move(properties), std::move(required))};
}

// The "op" property of edit_notes: built directly, without additionalProperties or descriptions.
Value edit_op_schema() {
  auto integer = Value{{"type", "integer"}};
  Value properties = Value::object();
  // nlohmann makes a braced list an object only when each element is itself a pair starting with a
  // string. The seven kinds are plain strings, so they become an array.
  properties["kind"] = Value{{"type", "string"},
                             {"enum", {"move", "resize", "delete", "setHand", "setFinger", "align", "add"}}};
  properties["ids"] = Value{{"type", "array"}, {"items", integer}};
  properties["deltaMs"] = integer;
  properties["deltaPitch"] = integer;
  properties["left"] = Value{{"type", "boolean"}};
  // Repeats the limit that read_record enforces on a setFinger edit through kMaxFinger, so the two
  // must change together.
  properties["finger"] = Value{{"type", "integer"}, {"minimum", 0}, {"maximum", 5}};
  properties["time"] = integer;
  properties["duration"] = integer;
  // The same pitch range is enforced when an add edit is read, against kLowestPitch and
  // kHighestPitch, and is also spelled out in that error text.
  properties["note"] = Value{{"type", "integer"}, {"minimum", 21}, {"maximum", 108}};
  // Only `kind` is required because the other members depend on it: delete needs `ids`, while add
  // takes `time`, `duration`, `note` and `left` instead.
  return Value{{"type", "object"},
               {"description", "The edit, see the tool description"},
               {"properties", properties},
               {"required", {"kind"}}};
}

}  // namespace

// For an unknown tool the stored error message is just the name, so "foo" becomes "no tool named
// foo". The Failed case leaves the switch to reach error_text, which takes the whole error, not
// only its message.
std::string ToolError::text() const {
  switch (kind_) {
    case Kind::UnknownTool:
      return "no tool named " + error_.message();
    case Kind::BadArguments:
      return "bad arguments: " + error_.message();
    case Kind::Failed:
      break;
  }
  return error_text(error_);
}

Value schema_string(std::string_view description) { return typed_schema("string", description); }
Value schema_integer(std::string_view description) { return typed_schema("integer", description); }
Value schema_number(std::string_view description) { return typed_schema("number", description); }
Value schema_boolean(std::string_view description) { return typed_schema("boolean", description); }

// Properties come out sorted by key whatever order they are given in, while `required` keeps the
// caller's order. Starting from an explicit object and array makes a tool without arguments write
// {} and [] where a default value would write null.
Value schema_object(std::vector<std::pair<std::string, Value>> properties, std::vector<std::string> required) {
  Value props = Value::object();
  for (auto& [name, schema] : properties) props[name] = std::move(schema);
  Value req = Value::array();
  for (auto& name : required) req.push_back(std::move(name));
  return Value{{"type", "object"}, {"properties", props}, {"required", req}, {"additionalProperties", false}};
}

std::vector<ToolDef> notes_tool_defs() {
  std::vector<ToolDef> defs;
  // The defaults stand only in the descriptions, not as schema keywords, so the wording has to
  // follow what the tool does.
  defs.push_back(tool(
      "get_notes",
      "A song's notes in a time window, as text by default: one row per hand per chord with each note's #index, "
      "pitch, finger, duration and velocity. Defaults to the first 20 seconds; pass from_ms and to_ms to move. "
      "`format` json returns the raw notes (time, duration, note, left, velocity, finger) with their indices "
      "instead.",
      {{"id", id_schema()},
       {"from_ms", schema_integer("Window start in song milliseconds (default 0)")},
       {"to_ms", schema_integer("Window end in song milliseconds (default from_ms + 20000)")},
       {"format", Value{{"type", "string"}, {"enum", {"text", "json"}}, {"description", "text (default) or json"}}}},
      {"id"}));
  // The members of `op` have no descriptions of their own, so this text is where a caller learns
  // which ones belong to which kind and that the indices go stale after each edit.
  defs.push_back(tool(
      "edit_notes",
      "Applies one edit to a song's notes and returns the affected window as text. `ids` are the #index values "
      "from get_notes as of the last read; indices change after every edit, so read again before the next one. "
      "Kinds: {kind: move, ids, deltaMs, deltaPitch} shifts notes in time and pitch; {kind: resize, ids, deltaMs} "
      "changes duration; {kind: delete, ids}; {kind: setHand, ids, left: bool}; {kind: setFinger, ids, finger: "
      "0-5} (0 clears); {kind: align, ids} starts them all together; {kind: add, time, duration, note, left} adds "
      "a note (MIDI pitch 21-108). Fingers that nobody pinned are re-suggested after each edit. Undoable in the "
      "app.",
      {{"id", id_schema()}, {"op", edit_op_schema()}}, {"id", "op"}));
  defs.push_back(tool("undo_edit", "Undoes the last edit to a song's notes.", {{"id", id_schema()}}, {"id"}));
  defs.push_back(tool("redo_edit", "Redoes the last undone edit to a song's notes.", {{"id", id_schema()}}, {"id"}));
  return defs;
}

// The order is seven library tools, the four from notes_tool_defs, then seven player tools.
// Inserting one earlier shifts the positions that the header gives for the notes tools.
std::vector<ToolDef> tool_catalogue() {
  std::vector<ToolDef> defs;
  defs.push_back(tool("list_songs",
                      "Every song in the library, newest first, with import status and progress. `filter` matches "
                      "titles case-insensitively.",
                      {{"filter", schema_string("Substring of the title")}}, {}));
  defs.push_back(tool("get_song",
                      "One song: title, source, duration, status (importing, ready or failed) and live import "
                      "progress. Poll this after an import until status is ready.",
                      {{"id", id_schema()}}, {"id"}));
  defs.push_back(tool("rename_song", "Sets a song's title.",
                      {{"id", id_schema()}, {"title", schema_string("New title")}}, {"id", "title"}));
  // Listing `confirm` as required only makes it present; that it must be true is told by its
  // description, not by the schema.
  defs.push_back(tool("delete_song", "Deletes a song and its files. Cannot be undone.",
                      {{"id", id_schema()}, {"confirm", schema_boolean("Must be true")}}, {"id", "confirm"}));
  defs.push_back(tool("import_url",
                      "Downloads the audio behind a link (YouTube and most video sites) and transcribes it into a "
                      "new song. Returns the song id at once; the import runs in the background for a minute or "
                      "more.",
                      {{"url", schema_string("Page URL")}}, {"url"}));
  defs.push_back(tool("import_file",
                      "Imports an audio file (mp3, m4a, wav, flac, ogg) or a MIDI file from a path on this machine "
                      "into a new song. Returns the song id at once.",
                      {{"path", schema_string("Absolute path")}}, {"path"}));
  defs.push_back(tool("export_midi", "Writes a song's notes as a MIDI file at the given absolute path.",
                      {{"id", id_schema()}, {"path", schema_string("Absolute path ending in .mid")}}, {"id", "path"}));
  for (auto& def : notes_tool_defs()) defs.push_back(std::move(def));
  defs.push_back(tool("player_load", "Opens a song in the player, paused at the start. The window follows.",
                      {{"id", id_schema()}}, {"id"}));
  defs.push_back(tool("player_state",
                      "What the player is doing: song, position, playing, speed, wait mode per hand and which keys "
                      "are held.",
                      {}, {}));
  defs.push_back(tool("player_play", "Starts playback of the loaded song.", {}, {}));
  defs.push_back(tool("player_pause", "Pauses playback.", {}, {}));
  // A number, not an integer, so a fractional position fits the schema.
  defs.push_back(tool("player_seek", "Moves the playhead to a song position in milliseconds.",
                      {{"ms", schema_number("Song milliseconds")}}, {"ms"}));
  // The range is only prose here, with no minimum or maximum in the schema. It matches
  // kMinToolSpeed and kMaxToolSpeed and must be kept in step with them.
  defs.push_back(tool("player_set_speed", "Playback speed, 0.25 to 1.5; 1 is the recording's tempo.",
                      {{"speed", schema_number("Multiplier")}}, {"speed"}));
  defs.push_back(tool("player_set_wait",
                      "Wait mode for one hand: the song holds at that hand's every chord until the learner plays "
                      "it, while the other hand plays itself.",
                      {{"hand", Value{{"type", "string"}, {"enum", {"left", "right"}}}},
                       {"on", schema_boolean("Wait for this hand")}},
                      {"hand", "on"}));
  return defs;
}

namespace {

// What every tool runs on; none before the application state is ready.
tl::expected<ToolContext, ToolError> tool_context(app::AppHandle& app) {
  // The lookup gives null until the state has been handed to the registry, so an early call gets
  // an error, not a crash. The context then holds a shared pointer, which keeps the state alive
  // while the tool runs.
  std::shared_ptr<AppState> state = app.managed().get<AppState>();
  if (!state) return tool_failed(Error("the application state is not ready"));
  return ToolContext{app, std::move(state)};
}

}  // namespace

ToolAppended append_tool_result(std::string& out, app::AppHandle& app, std::string_view name, Json args) {
  // read_record accepts an object or an array and rejects null, so a call without arguments has to
  // become an empty object first.
  if (args.is_null()) args = Json::object();
  auto ctx = tool_context(app);
  if (!ctx) return tl::unexpected(ctx.error());
  // Marks where the caller's own text ends, since `out` may already hold some.
  const size_t start = out.size();
  // The outer result says whether this route handled the name, the inner one whether the tool
  // succeeded. On failure a half-written answer is cut off: if `out` held 10 bytes and grew to 50,
  // it goes back to 10.
  if (auto r = append_library_tool_result(out, *ctx, name, args)) {
    if (!*r) out.resize(start);
    return *r;
  }
  // Reached only when the direct route did not take the name. The value is complete before
  // anything is appended, so an error here leaves `out` as it was.
  auto value = call_tool(app, name, std::move(args));
  if (!value) return tl::unexpected(value.error());
  append_json(out, *value);
  return {};
}

ToolResult call_tool(app::AppHandle& app, std::string_view name, Json args) {
  if (args.is_null()) args = Json::object();
  auto found = tool_context(app);
  if (!found) return tl::unexpected(found.error());
  ToolContext& ctx = *found;
  // An empty optional means the name is not in this group and the search goes on. A filled one
  // ends it even when it holds an error, so a failed tool is not reported as unknown.
  if (auto r = call_library_tool(ctx, name, args)) return std::move(*r);
  if (auto r = call_notes_tool(ctx, name, args)) return std::move(*r);
  if (auto r = call_player_tool(ctx, name, args)) return std::move(*r);
  // Only a name that all three groups declined gets here. Names are not normalised on the way, so
  // the error repeats the caller's spelling.
  return tl::unexpected(ToolError::unknown_tool(std::string(name)));
}

}  // namespace nv::api
