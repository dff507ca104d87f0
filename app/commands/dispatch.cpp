// The command table and its dispatcher: every command the interface calls, found by its exact name,
// its parameters taken in declared order, and its body run on the main thread inside the call or as a
// task of the async runtime that answers later.
#include <algorithm>
#include <array>
#include <exception>
#include <functional>

#include "app/commands/api_commands.h"
#include "app/commands/args.h"
#include "app/commands/context.h"
#include "app/commands/hub_commands.h"
#include "app/commands/invoke.h"
#include "app/commands/library_commands.h"
#include "app/commands/other_commands.h"
#include "app/commands/updater_commands.h"
#include "app/logging.h"
#include "app/player/commands.h"

namespace nv::app {
namespace {

// Where a body runs: on the main thread inside the call, or as a task (which may hand its library or
// file work to the blocking pool as one closure and await it).
enum class Runs { Main, Task };

struct Command {
  std::string_view name;
  Runs runs;
  std::function<CommandResult(CommandContext&)> main;
  std::function<TaskResult(CommandContext&)> task;
};

template <class Body, class... P>
Command on_main(std::string_view name, Body body, P... params) {
  return {name, Runs::Main,
          [body, params...](CommandContext& c) -> CommandResult {
            CommandArgs args(c.call.name, c.call.args, *c.app);
            auto taken = take_params(args, params...);
            if (!taken) return tl::unexpected(taken.error());
            return std::apply([&](auto&&... v) { return body(c, std::move(v)...); }, std::move(*taken));
          },
          {}};
}

// The arguments are taken and the body is called when the command is dispatched; a body that is a
// coroutine does its work when the task runs, one that must take its place in an order first (the LAN
// switch) does that before it returns its task. The task keeps the context alive while it runs.
template <class Body, class... P>
Command as_task(std::string_view name, Body body, P... params) {
  return {name, Runs::Task, {}, [body, params...](CommandContext& c) -> TaskResult {
            CommandArgs args(c.call.name, c.call.args, *c.app);
            auto taken = take_params(args, params...);
            if (!taken) return answered(tl::unexpected(taken.error()));
            return std::apply([&](auto&&... v) { return body(c, std::move(v)...); }, std::move(*taken));
          }};
}

const Managed<AppState> kState{"state"};
const Managed<MidiHub> kMidiHub{"hub"};
const Managed<MicHub> kMicHub{"hub"};
const Arg<EditOp> kOp{"op", read_edit_op};
const Arg<player::Hand> kHand{"hand", read_hand};
const Arg<player::PlaybackSource> kSource{"source", read_playback_source};

// The bodies that reach AppState through the application handle take their JSON arguments first.
const std::vector<Command>& command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> t = {
        // Library, editing and import.
        as_task("list_songs", list_songs, kState, OptionalText{"filter"}),
        as_task("get_song", get_song, kState, text_arg("id")),
        as_task("get_song_notes", get_song_notes, kState, text_arg("id")),
        as_task("delete_song", delete_song, text_arg("id"), kState),
        as_task("export_midi", export_midi, kState, text_arg("id"), text_arg("path")),
        as_task("import_url", import_url, text_arg("url"), kState),
        on_main("import_file", import_file, text_arg("path"), kState),
        as_task("edit_notes", edit_notes, kState, text_arg("id"), kOp),
        as_task("undo_edit", undo_edit, kState, text_arg("id")),
        as_task("redo_edit", redo_edit, kState, text_arg("id")),
        on_main("edit_state", edit_state, kState, text_arg("id")),
        // Player.
        as_task("player_load", player_load, text_arg("id"), kState),
        on_main("player_unload", player_unload, kState),
        on_main("player_state", player_state, kState),
        on_main("player_toggle", player_toggle, kState),
        on_main("player_pause", player_pause, kState),
        on_main("player_restart", player_restart, kState),
        on_main("player_seek", player_seek, kState, number_arg("ms")),
        on_main("player_set_speed", player_set_speed, kState, number_arg("speed")),
        on_main("player_set_source", player_set_source, kState, kSource),
        on_main("player_set_wait", player_set_wait, kState, kHand, bool_arg("on")),
        on_main("player_press", player_press, kState, key_arg("note")),
        on_main("player_release", player_release, kState, key_arg("note")),
        on_main("player_preview", player_preview, kState, key_arg("note")),
        // Inputs, analytics, window, logs, page errors, local API information.
        on_main("list_midi_inputs", list_midi_inputs, kMidiHub),
        on_main("mic_state", mic_state, kMicHub),
        on_main("set_mic", set_mic, kMicHub, bool_arg("on")),
        on_main("telemetry_enabled", telemetry_enabled),
        on_main("telemetry_set_enabled", telemetry_set_enabled, bool_arg("on")),
        on_main("window_minimize", window_minimize),
        on_main("window_toggle_maximize", window_toggle_maximize),
        on_main("window_close", window_close),
        on_main("window_is_maximized", window_is_maximized),
        on_main("open_logs", open_logs),
        on_main("client_error", client_error, text_arg("message")),
        on_main("api_info", api_info),
        // Updates.
        on_main("updater_state", updater_state),
        on_main("updater_check", updater_check),
        on_main("updater_install", updater_install),
        // Local API settings and pairing.
        as_task("api_set_lan", api_set_lan, bool_arg("on")),
        as_task("api_pair_device", api_pair_device),
        as_task("api_list_devices", api_list_devices, kState),
        as_task("api_revoke_device", api_revoke_device, text_arg("id"), kState),
    };
    return t;
  }();
  return table;
}

const Command* find_command(std::string_view name) {
  for (const Command& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

void answer(CommandContext& c, CommandResult result) {
  if (!c.call.reply) return;
  if (result)
    c.call.reply(CommandAnswer{true, std::move(*result)});
  else
    c.call.reply(CommandAnswer{false, Json(error_text(result.error()))});
}

// The text a call receives when its body ended by a failed internal check instead of returning.
std::string failed_task_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

// Holds the call's context while its body's task runs.
asio::awaitable<void> run_task(TaskResult work, std::shared_ptr<CommandContext> c) {
  std::exception_ptr error;
  try {
    CommandResult result = co_await std::move(work);
    answer(*c, std::move(result));
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  // The failure is reported off the workers: the report may wait for the analytics flush.
  c->runtime.spawn_blocking([error] { logging::report_exception(error); });
  answer(*c, fail(failed_task_text(error)));
}

}  // namespace

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const Command& c : command_table()) names.push_back(c.name);
  return names;
}

bool invoke_handler(const std::shared_ptr<AppHandle>& app, CommandCall call) {
  const Command* command = find_command(call.name);
  if (!command) return false;
  auto c = std::make_shared<CommandContext>(CommandContext{app, std::move(call), runtime_of(*app)});
  CommandResult result;
  try {
    if (command->runs == Runs::Task) {
      c->runtime.spawn(run_task(command->task(*c), c));
      return true;
    }
    result = command->main(*c);
  } catch (...) {
    // Nothing may unwind into the shell's event loop.
    auto error = std::current_exception();
    logging::report_exception(error);
    result = fail(failed_task_text(error));
  }
  answer(*c, std::move(result));
  return true;
}

}  // namespace nv::app
