// The library, editing and import commands: thin layers over the library, the note editor and the
// import jobs. The bodies that reach the state through the application handle take it after their
// JSON arguments. Work on the database or on files runs on the runtime's blocking pool; `import_file`
// and `edit_state` run on the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/context.h"
#include "app/editor/edit_ops.h"
#include "app/state.h"

namespace nv::app {

TaskResult list_songs(CommandContext& c, std::shared_ptr<AppState> state, std::optional<std::string> filter);
TaskResult get_song(CommandContext& c, std::shared_ptr<AppState> state, std::string id);
TaskResult get_song_notes(CommandContext& c, std::shared_ptr<AppState> state, std::string id);
TaskResult delete_song(CommandContext& c, std::string id, std::shared_ptr<AppState> state);
TaskResult export_midi(CommandContext& c, std::shared_ptr<AppState> state, std::string id, std::string path);
TaskResult import_url(CommandContext& c, std::string url, std::shared_ptr<AppState> state);
CommandResult import_file(CommandContext& c, std::string path, std::shared_ptr<AppState> state);
TaskResult edit_notes(CommandContext& c, std::shared_ptr<AppState> state, std::string id, EditOp op);
TaskResult undo_edit(CommandContext& c, std::shared_ptr<AppState> state, std::string id);
TaskResult redo_edit(CommandContext& c, std::shared_ptr<AppState> state, std::string id);
CommandResult edit_state(CommandContext& c, std::shared_ptr<AppState> state, std::string id);

// The answer of get_song_notes: the stored notes, pedals and offset with the player's chord lists.
Result<Json> song_notes_answer(std::string_view stored_text);


}  // namespace nv::app
