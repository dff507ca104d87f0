// The library tools over the song table, the import jobs and the MIDI export.
#include "app/api/library.h"

#include <unistd.h>

#include <filesystem>

#include "app/database/song_store.h"
#include "app/import/import_jobs.h"
#include "app/import/midi_files.h"
#include "app/state.h"
#include "core/text.h"

namespace nv::api {
namespace {

namespace fs = std::filesystem;

// Every tool here first reads its JSON arguments into typed fields with read_record, so malformed
// arguments are answered before the database, the import jobs or the file system is touched. Rules
// checked in this code answer with bad_arguments, failures of the work itself with tool_failed.
// call_library_tool picks the handler by name, while append_library_tool_result is a second way to
// list_songs that writes into the caller's text; both use listing_filter and so take the same
// arguments. Imports answer with an id and "importing", and get_song and list_songs join stored
// rows with the state of the import jobs.
Error no_song(std::string_view id) { return Error(fmt::format("no song with id {}", id)); }

// list_songs's filter, trimmed and lower-cased (empty for none).
tl::expected<std::string, ToolError> listing_filter(const Json& args) {
  // The trailing true makes the field optional. An absent filter and one of blanks both become
  // empty text, and " Blue " becomes "blue".
  auto rec = read_record(args, "Filter", {{"filter", FieldType::Text, true}});
  if (!rec) return tl::unexpected(rec.error());
  return unicode_lower(trim_unicode_whitespace(rec->opt_text(0).value_or("")));
}

ToolResult list_songs(ToolContext& ctx, const Json& args) {
  auto filter = listing_filter(args);
  if (!filter) return tl::unexpected(filter.error());
  auto rows = db::list_song_rows(*ctx.state->db);
  if (!rows) return tool_failed(rows.error());
  const std::vector<SongView> views = song_listing(*rows, *filter, ctx.state->imports.snapshot());
  Value out = Value::array();
  // The JSON value has no reserve of its own, so the array inside it is sized once for all songs.
  out.get_ref<Value::array_t&>().reserve(views.size());
  for (const SongView& view : views) out.push_back(song_json(view));
  return out;
}

ToolResult get_song(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "Id", {{"id", FieldType::Text}});
  if (!rec) return tl::unexpected(rec.error());
  const std::string id = rec->text(0);
  auto row = db::get_song_row(*ctx.state->db, id);
  if (!row) return tool_failed(row.error());
  // Two layers: a failed `row` is a database error, an empty one inside it means that no song has
  // this id.
  if (!*row) return tool_failed(no_song(id));
  return song_view_to_value(SongView(std::move(**row), ctx.state->imports.get(id)));
}

ToolResult rename_song(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "Rename", {{"id", FieldType::Text}, {"title", FieldType::Text}});
  if (!rec) return tl::unexpected(rec.error());
  const std::string id = rec->text(0);
  const std::string title(trim_unicode_whitespace(rec->text(1)));
  if (title.empty()) return bad_arguments("title is empty");
  auto row = db::get_song_row(*ctx.state->db, id);
  if (!row) return tool_failed(row.error());
  // Checked before the update, so an unknown id ends here without a write or a Songs event.
  if (!*row) return tool_failed(no_song(id));
  if (auto s = db::set_song_title(*ctx.state->db, id, title); !s) return tool_failed(s.error());
  // Comes after the write, so a reload caused by it can read the new title.
  invalidate(*ctx.state->events, {Domain::Songs});
  return Value{{"id", id}, {"title", title}};
}

ToolResult delete_song(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "Delete", {{"id", FieldType::Text}, {"confirm", FieldType::Boolean}});
  if (!rec) return tl::unexpected(rec.error());
  // Ends the call before any file or row is touched. An unknown id gets no check here;
  // delete_song_files decides its outcome.
  if (!rec->boolean(1)) return bad_arguments("set confirm to true to delete");
  const std::string id = rec->text(0);
  if (auto s = delete_song_files(*ctx.state, id); !s) return tool_failed(s.error());
  return Value{{"deleted", id}};
}

Value started_import(const std::string& id) { return Value{{"id", id}, {"status", "importing"}}; }

ToolResult import_url(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "Url", {{"url", FieldType::Text}});
  if (!rec) return tl::unexpected(rec.error());
  auto id = start_url_import(ctx.state, rec->text(0));
  if (!id) return tool_failed(id.error());
  return started_import(*id);
}

// Looks at the text alone: "/tmp/a.mid" passes, "a.mid" and "~/a.mid" do not. A relative path
// would depend on this process's working directory.
bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

ToolResult import_file(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "FilePath", {{"path", FieldType::Text}});
  if (!rec) return tl::unexpected(rec.error());
  const std::string path = rec->text(0);
  if (!is_absolute_path(path)) return bad_arguments("path must be absolute");
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing. Missing paths, folders and
  // unreadable files all get the same answer.
  if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), R_OK) != 0)
    return bad_arguments(fmt::format("{} is not a file", path));
  auto id = start_file_import(ctx.state, path);
  if (!id) return tool_failed(id.error());
  return started_import(*id);
}

ToolResult export_midi(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "Export", {{"id", FieldType::Text}, {"path", FieldType::Text}});
  if (!rec) return tl::unexpected(rec.error());
  const std::string id = rec->text(0);
  const std::string path = rec->text(1);
  if (!is_absolute_path(path)) return bad_arguments("path must be absolute");
  // Must stay ahead of the export, which writes to the path: the target is first checked against
  // the data and media folders.
  if (auto s = check_export_target(path, ctx.state->data_dir, ctx.state->media_dir); !s) return tool_failed(s.error());
  if (auto s = export_midi_file(*ctx.state->db, id, path); !s) return tool_failed(s.error());
  return Value{{"path", path}};
}

}  // namespace

std::optional<ToolAppended> append_library_tool_result(std::string& out, ToolContext& ctx, std::string_view name,
                                                       const Json& args) {
  // For another tool's name `out` stays untouched, as it does when the filter is refused.
  if (name != "list_songs") return std::nullopt;
  auto filter = listing_filter(args);
  if (!filter) return tl::unexpected(filter.error());
  if (auto s = ctx.state->song_listing.append_listing(out, *ctx.state->db, ctx.state->imports, *filter); !s)
    return tool_failed(s.error());
  return ToolAppended{};
}

// An empty optional means the name is not a library tool. A tool that ran and failed returns a set
// optional holding its error, so test both layers.
std::optional<ToolResult> call_library_tool(ToolContext& ctx, std::string_view name, const Json& args) {
  if (name == "list_songs") return list_songs(ctx, args);
  if (name == "get_song") return get_song(ctx, args);
  if (name == "rename_song") return rename_song(ctx, args);
  if (name == "delete_song") return delete_song(ctx, args);
  if (name == "import_url") return import_url(ctx, args);
  if (name == "import_file") return import_file(ctx, args);
  if (name == "export_midi") return export_midi(ctx, args);
  return std::nullopt;
}

}  // namespace nv::api
