// Bodies of the player commands.
#include "app/player/commands.h"

#include "app/player/load_song.h"

#include <cmath>

#include "app/commands/hub_commands.h"
#include "app/database/song_store.h"
#include "app/editor/editor.h"
#include "app/events.h"
#include "app/telemetry/capture.h"
#include "core/notes.h"
#include "core/player/chords.h"
#include "core/player/player.h"

namespace nv::app {

// Turns the interface's player commands into calls on the player held by AppState and answers in
// JSON. Most commands forward one call and answer null; player_state answers with the player's
// state, and player_load hands its work to run_blocking and waits for it. Hands and playback
// sources arrive as text, so their readers pass on a string error before they parse the name. A
// toggle that leaves the player playing also sends an analytics event from a background task.
Result<player::Hand> read_hand(const Json& value) {
  auto text = read_string(value);
  if (!text) return tl::unexpected(text.error());
  return player::hand_from_name(*text);
}

Result<player::PlaybackSource> read_playback_source(const Json& value) {
  auto text = read_string(value);
  if (!text) return tl::unexpected(text.error());
  return player::parse_playback_source(*text);
}

Json play_started_properties(const player::PlayerState& state, bool midi, bool mic) {
  Json p = Json::object();
  // JSON has no form for NaN or infinity, so a speed that is not finite is written as null.
  p["speed"] = std::isfinite(state.speed) ? Json(state.speed) : Json(nullptr);
  p["wait_left"] = state.wait_left;
  p["wait_right"] = state.wait_right;
  p["source"] = std::string(player::serialize_playback_source(state.source));
  p["midi"] = midi;
  p["mic"] = mic;
  return p;
}

void send_play_started(AppHandle& app, const player::PlayerState& state) {
  bool midi = midi_inputs_connected(app);
  bool mic = mic_is_on(app);
  telemetry::capture_event("play_started", play_started_properties(state, midi, mic));
}

TaskResult player_load(CommandContext& c, std::string id, std::shared_ptr<AppState> state) {
  auto app = c.app;
  // The lambda copies its captures, so the state and the id stay valid on the other thread
  // whatever happens to the coroutine.
  auto loaded_work = c.runtime.run_blocking([app, state, id]() -> Result<bool> {
    if (auto ok = load_song_into_player(*state, id); !ok) return tl::unexpected(ok.error());
    return true;
  });
  auto loaded = co_await std::move(loaded_work);
  if (!loaded) co_return tl::unexpected(loaded.error());
  // The loaded value is not looked at: a song that vanished while loading (false) answers null
  // just like a loaded one. Only an error reaches the caller as a failure.
  co_return Json(nullptr);
}

CommandResult player_unload(CommandContext&, std::shared_ptr<AppState> state) {
  state->player->unload();
  return Json(nullptr);
}

CommandResult player_state(CommandContext&, std::shared_ptr<AppState> state) {
  return player::player_state_json(state->player->state());
}

CommandResult player_toggle(CommandContext& c, std::shared_ptr<AppState> state) {
  state->player->toggle();
  player::PlayerState now = state->player->state();
  // The toggle may have paused the player, so the state read after it decides whether to report a
  // start. The task gets its own copy of that state: the event describes this moment even if the
  // player changes while the MIDI hub is being asked.
  if (now.playing) c.runtime.spawn_blocking([app = c.app, now] { send_play_started(*app, now); });
  return Json(nullptr);
}

CommandResult player_pause(CommandContext&, std::shared_ptr<AppState> state) {
  state->player->pause();
  return Json(nullptr);
}

CommandResult player_restart(CommandContext&, std::shared_ptr<AppState> state) {
  state->player->restart();
  return Json(nullptr);
}

CommandResult player_seek(CommandContext&, std::shared_ptr<AppState> state, double ms) {
  state->player->seek(ms);
  return Json(nullptr);
}

CommandResult player_set_speed(CommandContext&, std::shared_ptr<AppState> state, double speed) {
  state->player->set_speed(speed);
  return Json(nullptr);
}

CommandResult player_set_source(CommandContext&, std::shared_ptr<AppState> state, player::PlaybackSource source) {
  state->player->set_source(source);
  return Json(nullptr);
}

CommandResult player_set_wait(CommandContext&, std::shared_ptr<AppState> state, player::Hand hand, bool on) {
  state->player->set_wait(hand, on);
  return Json(nullptr);
}

CommandResult player_press(CommandContext&, std::shared_ptr<AppState> state, uint8_t note) {
  state->player->press(note, true);
  return Json(nullptr);
}

CommandResult player_release(CommandContext&, std::shared_ptr<AppState> state, uint8_t note) {
  state->player->release(note);
  return Json(nullptr);
}

// Sounds the note for the fixed length kPreviewSoundMs through play_note instead of press, so the
// caller sends no player_release for it.
CommandResult player_preview(CommandContext&, std::shared_ptr<AppState> state, uint8_t note) {
  state->player->play_note(note, player::kPreviewSoundMs);
  return Json(nullptr);
}

}  // namespace nv::app
