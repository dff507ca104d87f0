// The notes tools over the stored notes document and the note editor.
#include "app/api/notes.h"

#include <algorithm>

#include "app/database/song_store.h"
#include "app/state.h"
#include "core/util.h"

namespace nv::api {
namespace {

// Milliseconds of context shown on each side of an edited window.
constexpr int64_t kEditMarginMs = 2000;

// There is no default case: Importing breaks out to the final return, which also covers a value
// outside the enumerators.
std::string_view status_title(SongStatus status) {
  switch (status) {
    case SongStatus::Ready:
      return "Ready";
    case SongStatus::Failed:
      return "Failed";
    case SongStatus::Importing:
      break;
  }
  return "Importing";
}

// A stored duration wins even when notes run past it. Otherwise all notes are scanned, because the
// last to start need not be the last to end: notes of 0+5000 and 1000+500 ms give 5000.
int64_t notes_duration(const std::optional<int64_t>& stored, const std::vector<Note>& notes) {
  if (stored) return *stored;
  int64_t end = 0;
  for (const Note& n : notes) end = std::max(end, sat_add(n.time, n.duration));
  return end;
}

// The numbers passed to rec are positions in the field list, so reordering that list means
// changing them too. Any format other than "json" gives the text form.
ToolResult get_notes(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "GetNotes",
                         {{"id", FieldType::Text},
                          {"from_ms", FieldType::Integer, true},
                          {"to_ms", FieldType::Integer, true},
                          {"format", FieldType::Text, true}});
  if (!rec) return tl::unexpected(rec.error());
  const std::string id = rec->text(0);
  const int64_t from = std::max<int64_t>(0, rec->opt_integer(1).value_or(0));
  // Without to_ms the window follows the clamped start: from_ms 5000 gives 5000 to 25000. The
  // check below also sees clamped values, so from_ms -500 with to_ms 0 is refused as empty.
  const int64_t to = rec->opt_integer(2).value_or(sat_add(from, kDefaultWindowMs));
  if (to <= from) return bad_arguments("to_ms must be after from_ms");
  auto song = song_with_notes(ctx, id);
  if (!song) return tool_failed(song.error());
  if (rec->opt_text(3) == "json") {
    return Value{{"durationMs", song->duration_ms},
                 {"fromMs", from},
                 {"id", id},
                 {"notes", notes_json_rows(song->notes.notes, from, to)},
                 {"title", song->title},
                 {"toMs", to},
                 {"total", song->notes.notes.size()}};
  }
  return Value(render_notes_text(song->title, song->notes.notes, song->duration_ms, from, to));
}

// The span of song time an edit touches, from the notes before it; none when it names no note.
std::optional<std::pair<int64_t, int64_t>> edit_window(const EditOp& op, const std::vector<Note>& notes) {
  if (op.kind == EditKind::Add) return std::pair{op.time, sat_add(op.time, op.duration)};
  std::optional<int64_t> earliest, latest;
  for (uint64_t id : op.ids) {
    // Ids are positions in the notes array, so one past the end is skipped here and has no effect
    // on the window.
    if (id >= notes.size()) continue;
    const int64_t t = notes[id].time;
    earliest = std::min(earliest.value_or(t), t);
    latest = std::max(latest.value_or(t), t);
  }
  if (!earliest) return std::nullopt;
  if (op.kind != EditKind::Move) return std::pair{*earliest, *latest};
  // A move covers both the old and the new place. Notes at 4000 and 5000 moved by -1500 give 2500
  // to 5000, which edit_notes widens to 500 to 7000.
  return std::pair{std::min(*earliest, sat_add(*earliest, op.delta_ms)),
                   std::max(*latest, sat_add(*latest, op.delta_ms))};
}

// Reads the song, applies the edit, then reads it again to show the result around the edited span.
ToolResult edit_notes(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "Edit", {{"id", FieldType::Text}, {"op", FieldType::Edit}});
  if (!rec) return tl::unexpected(rec.error());
  const std::string id = rec->text(0);
  const EditOp& op = rec->edit();
  auto before = song_with_notes(ctx, id);
  if (!before) return tool_failed(before.error());
  // This has to use the notes from before the edit, since the ids in op refer to positions in that
  // array and an edit may shift or remove them.
  const auto window = edit_window(op, before->notes.notes);
  // The editor announces "song-notes" itself after the edit is saved.
  auto state = apply_edit(*ctx.state->editor, id, op);
  if (!state) return tool_failed(state.error());
  auto after = song_with_notes(ctx, id);
  if (!after) return tool_failed(after.error());
  const int64_t from = window ? std::max<int64_t>(0, sat_sub(window->first, kEditMarginMs)) : 0;
  // With no window, the start of the song is shown, from 0 to 22000 ms.
  const int64_t to = window ? sat_add(window->second, kEditMarginMs) : kDefaultWindowMs + kEditMarginMs;
  return Value(fmt::format("Applied. Undo available: {}.\n\n{}", state->can_undo,
                           render_notes_text(after->title, after->notes.notes, after->duration_ms, from, to)));
}

ToolResult undo_redo_tool(ToolContext& ctx, const Json& args, bool undo) {
  auto rec = read_record(args, "Id", {{"id", FieldType::Text}});
  if (!rec) return tl::unexpected(rec.error());
  // The editor announces "song-notes" also when there was nothing to step.
  auto state = undo_redo(*ctx.state->editor, rec->text(0), undo);
  if (!state) return tool_failed(state.error());
  return Value{{"canRedo", state->can_redo}, {"canUndo", state->can_undo}};
}

}  // namespace

Error no_notes_yet_error(std::string_view title, std::string_view status) {
  return Error(fmt::format("{} has no notes yet (status {})", title, status));
}

// The failures come in a fixed order: database error, unknown id, failed fingering, then missing
// or unreadable notes. Reading can therefore write: a ready song may get fingers here, even for
// get_notes.
Result<SongWithNotes> song_with_notes(ToolContext& ctx, std::string_view id) {
  AppState& app = *ctx.state;
  auto row = db::get_song_row(*app.db, id);
  if (!row) return tl::unexpected(row.error());
  if (!*row) return failf("no song with id {}", id);
  const Song& song = **row;
  if (song.status == SongStatus::Ready) {
    // This must come before the notes are read below, or the caller would get them without the new
    // fingers.
    auto filled = ensure_fingering(*app.editor, id);
    if (!filled) return tl::unexpected(filled.error());
    // The event is sent only when fingers were really added, so plain reads do not make listeners
    // reload.
    if (*filled) invalidate(*app.events, {Domain::SongNotes});
  }
  auto text = db::read_song_notes_row(*app.db, id);
  if (!text) return tl::unexpected(text.error());
  // The status only words this message; a song that is not ready but has stored notes is still
  // returned.
  if (!*text) return tl::unexpected(no_notes_yet_error(song.title, status_title(song.status)));
  auto notes = parse_song_notes(**text);
  if (!notes) return tl::unexpected(notes.error());
  SongWithNotes out;
  out.title = song.title;
  out.duration_ms = notes_duration(song.duration_ms, notes->notes);
  out.notes = std::move(*notes);
  return out;
}

std::optional<ToolResult> call_notes_tool(ToolContext& ctx, std::string_view name, const Json& args) {
  if (name == "get_notes") return get_notes(ctx, args);
  if (name == "edit_notes") return edit_notes(ctx, args);
  if (name == "undo_edit") return undo_redo_tool(ctx, args, true);
  if (name == "redo_edit") return undo_redo_tool(ctx, args, false);
  return std::nullopt;
}

}  // namespace nv::api
