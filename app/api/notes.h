// The notes tools (get_notes, edit_notes, undo_edit, redo_edit) and the compact text they answer with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/tool_args.h"
#include "core/notes.h"

namespace nv::api {

// Rows a notes window shows at most, in either form.
inline constexpr size_t kMaxWindowRows = 600;
// Onsets at most this far after a chord's first row join that chord in the text.
inline constexpr int64_t kTextChordMs = 30;
// The window get_notes shows when no end is given.
inline constexpr int64_t kDefaultWindowMs = 20000;

// What the notes tools read of a song.
struct SongWithNotes {
  std::string title;
  SongNotes notes;
  int64_t duration_ms = 0;  // stored, else the latest note end, else 0
};

// "1:23.456"; negative times show as 0:00.000.
std::string format_song_time(int64_t ms);
// "C4" for 60, "A0" for 21.
std::string pitch_name(uint8_t pitch);

// The song and its notes for the tools: fingers suggested first for a ready song that has none,
// "no song with id {}" and "{title} has no notes yet (status {})" as failures.
Result<SongWithNotes> song_with_notes(ToolContext& ctx, std::string_view id);
Error no_notes_yet_error(std::string_view title, std::string_view status);

// The text of the notes with from <= time < to. At most 600 rows, except that the first instant of the
// window is always shown whole, so a caller that follows the "Stopped at" line always moves on.
std::string render_notes_text(std::string_view title, const std::vector<Note>& notes, int64_t duration_ms,
                              int64_t from, int64_t to);

// {"duration","finger","fingerFixed","index","left","note","pitch","time","velocity"} for the first 600
// notes in array order with from <= time < to.
Value notes_json_rows(const std::vector<Note>& notes, int64_t from, int64_t to);

// Runs the notes tool of that name; none when the name is not one of them.
std::optional<ToolResult> call_notes_tool(ToolContext& ctx, std::string_view name, const Json& args);

}  // namespace nv::api
