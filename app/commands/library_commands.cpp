// Bodies of the library, editing and import commands.
#include "app/commands/library_commands.h"

#include "app/database/library.h"
#include "app/database/song_store.h"
#include "app/editor/editor.h"
#include "app/import/import_jobs.h"
#include "app/import/midi_files.h"
#include "app/score/midi_export.h"
#include "core/notes.h"
#include "core/player/chords.h"
#include "core/text.h"

namespace nv::app {
namespace {

namespace fs = std::filesystem;

// Carries the error of a Result<T> over to a body whose own Result has another value type. Call it
// only after r has tested false, since error() has no meaning on a success.
template <class T>
tl::unexpected<Error> failed(const Result<T>& r) {
  return tl::unexpected<Error>(r.error());
}

// Appends to out rather than returning a string. The comma goes before every chord but the first,
// so no chords give `[]` and two give `[{...},{...}]`.
void write_chords(std::string& out, const std::vector<player::Chord>& chords) {
  out += '[';
  for (size_t i = 0; i < chords.size(); ++i) {
    if (i) out += ',';
    out += R"({"time":)";
    out += std::to_string(chords[i].time);
    out += R"(,"notes":)";
    write_notes_array(out, chords[i].notes);
    out += '}';
  }
  out += ']';
}

}  // namespace

// The answer is assembled as text and parsed once at the end, so the pieces must add up to one
// valid object; a stray comma or brace in any of them would fail the whole answer.
Result<Json> song_notes_answer(std::string_view stored_text) {
  auto doc = parse_song_notes(stored_text);
  // A stored document that does not parse answers the reader's message alone.
  if (!doc) return fail(doc.error().message());
  // The pair is left hand first. Swapping the names would still compile and would show each hand
  // the other's chords.
  auto [left, right] = player::chords_by_hand(doc->notes);
  std::string out = "{";
  write_notes_field(out, doc->notes);
  out += ',';
  write_pedals_field(out, doc->pedals);
  out += R"(,"offsetMs":)";
  out += std::to_string(doc->offset_ms);
  out += R"(,"chords":{"left":)";
  write_chords(out, left);
  out += R"(,"right":)";
  write_chords(out, right);
  // The first brace closes "chords", the second the whole object.
  out += "}}";
  return parse_json_strict(out);
}

// Only the row query runs on the blocking pool. Filtering and the import snapshot follow once the
// rows are back, so the list joins rows from one moment with imports from a slightly later one.
TaskResult list_songs(CommandContext& c, std::shared_ptr<AppState> state, std::optional<std::string> filter) {
  // The closure holds its own copy of the state pointer, which keeps the database alive until the
  // query ends.
  auto rows_work = c.runtime.run_blocking([state] { return db::list_song_rows(*state->db); });
  auto rows = co_await std::move(rows_work);
  if (!rows) co_return failed(rows);
  // A missing, null or blank filter ends as empty text, and "  Bach " becomes "bach".
  std::string lowered = unicode_lower(trim_unicode_whitespace(filter.value_or("")));
  std::vector<SongView> views = song_listing(*rows, lowered, state->imports.snapshot());
  Json out = Json::array();
  for (const SongView& v : views) out.push_back(song_view_to_json(v));
  co_return out;
}

TaskResult get_song(CommandContext& c, std::shared_ptr<AppState> state, std::string id) {
  auto row_work = c.runtime.run_blocking([state, id] { return db::get_song_row(*state->db, id); });
  auto row = co_await std::move(row_work);
  if (!row) co_return failed(row);
  // Two levels are unwrapped: a failed read has already returned its error, while a read that
  // found no row answers null, which is a success.
  if (!*row) co_return Json(nullptr);
  co_return song_to_json(**row);
}

TaskResult get_song_notes(CommandContext& c, std::shared_ptr<AppState> state, std::string id) {
  auto text_work = c.runtime.run_blocking([state, id] { return db::read_song_notes_row(*state->db, id); });
  auto text = co_await std::move(text_work);
  if (!text) co_return failed(text);
  if (!*text) co_return Json(nullptr);
  // The parsing and chord building happen here, after the await, and not in the pool closure. A
  // stored text that does not parse therefore fails the command, unlike a missing row, which
  // answers null.
  co_return song_notes_answer(**text);
}

TaskResult delete_song(CommandContext& c, std::string id, std::shared_ptr<AppState> state) {
  // The true only marks success, since the page is answered null.
  auto done_work = c.runtime.run_blocking([state, id]() -> Result<bool> {
    if (auto ok = delete_song_files(*state, id); !ok) return failed(ok);
    return true;
  });
  auto done = co_await std::move(done_work);
  if (!done) co_return failed(done);
  co_return Json(nullptr);
}

TaskResult export_midi(CommandContext& c, std::shared_ptr<AppState> state, std::string id, std::string path) {
  auto done_work = c.runtime.run_blocking([state, id, path]() -> Result<bool> {
    // The check must stay ahead of the export and in the same closure: a refused target returns
    // here, before export_midi_file is called.
    if (auto ok = check_export_target(path, state->data_dir, state->media_dir); !ok) return failed(ok);
    if (auto ok = export_midi_file(*state->db, id, path); !ok) return failed(ok);
    return true;
  });
  auto done = co_await std::move(done_work);
  if (!done) co_return failed(done);
  co_return Json(nullptr);
}

TaskResult import_url(CommandContext& c, std::string url, std::shared_ptr<AppState> state) {
  auto id_work = c.runtime.run_blocking([state, url] { return start_url_import(state, url); });
  auto id = co_await std::move(id_work);
  if (!id) co_return failed(id);
  co_return Json(*id);
}

// Not a task: whatever start_file_import does before it returns its id holds up the main thread,
// and the answer is given inside the call.
CommandResult import_file(CommandContext&, std::string path, std::shared_ptr<AppState> state) {
  auto id = start_file_import(state, path);
  if (!id) return failed(id);
  return Json(*id);
}

// The editor announces "song-notes" after each successful step itself.
TaskResult edit_notes(CommandContext& c, std::shared_ptr<AppState> state, std::string id, EditOp op) {
  auto edit_work = c.runtime.run_blocking([state, id, op] { return apply_edit(*state->editor, id, op); });
  auto edit = co_await std::move(edit_work);
  if (!edit) co_return failed(edit);
  co_return edit_state_json(*edit);
}

namespace {
// Undo and redo share this body and differ only in the flag; both answer the same JSON form as
// edit_notes.
TaskResult step_history(CommandContext& c, std::shared_ptr<AppState> state, std::string id, bool undo) {
  auto step_work = c.runtime.run_blocking([state, id, undo] { return undo_redo(*state->editor, id, undo); });
  auto step = co_await std::move(step_work);
  if (!step) co_return failed(step);
  co_return edit_state_json(*step);
}
}  // namespace

// A plain function that hands back step_history's task. Moving state and id into that coroutine's
// by-value parameters matters, because this function has returned by the time the task runs.
TaskResult undo_edit(CommandContext& c, std::shared_ptr<AppState> state, std::string id) {
  return step_history(c, std::move(state), std::move(id), true);
}

TaskResult redo_edit(CommandContext& c, std::shared_ptr<AppState> state, std::string id) {
  return step_history(c, std::move(state), std::move(id), false);
}

// Has no failure path of its own, and reads the history on the main thread without a pool closure.
CommandResult edit_state(CommandContext&, std::shared_ptr<AppState> state, std::string id) {
  return edit_state_json(edit_history_state(*state->editor, id));
}

}  // namespace nv::app
