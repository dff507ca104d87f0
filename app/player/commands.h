// The player commands: the controller's operations for the interface, loading a song into the player
// with its "song_loaded" event, and the "play_started" event when playback starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/commands/context.h"
#include "app/state.h"
#include "core/error.h"
#include "core/player/player_state.h"

namespace nv::app {

// The readers of the player commands' arguments: a hand or a playback source given as text.
Result<player::Hand> read_hand(const Json& value);
Result<player::PlaybackSource> read_playback_source(const Json& value);


// "play_started" with the state after the toggle; asks the MIDI hub, which may take up to a second.
void send_play_started(AppHandle& app, const player::PlayerState& state);
// Its properties, once the MIDI and microphone flags are known.
Json play_started_properties(const player::PlayerState& state, bool midi, bool mic);

TaskResult player_load(CommandContext& c, std::string id, std::shared_ptr<AppState> state);
CommandResult player_unload(CommandContext& c, std::shared_ptr<AppState> state);
CommandResult player_state(CommandContext& c, std::shared_ptr<AppState> state);
CommandResult player_toggle(CommandContext& c, std::shared_ptr<AppState> state);
CommandResult player_pause(CommandContext& c, std::shared_ptr<AppState> state);
CommandResult player_restart(CommandContext& c, std::shared_ptr<AppState> state);
CommandResult player_seek(CommandContext& c, std::shared_ptr<AppState> state, double ms);
CommandResult player_set_speed(CommandContext& c, std::shared_ptr<AppState> state, double speed);
CommandResult player_set_source(CommandContext& c, std::shared_ptr<AppState> state, player::PlaybackSource source);
CommandResult player_set_wait(CommandContext& c, std::shared_ptr<AppState> state, player::Hand hand, bool on);
CommandResult player_press(CommandContext& c, std::shared_ptr<AppState> state, uint8_t note);
CommandResult player_release(CommandContext& c, std::shared_ptr<AppState> state, uint8_t note);
CommandResult player_preview(CommandContext& c, std::shared_ptr<AppState> state, uint8_t note);

}  // namespace nv::app
