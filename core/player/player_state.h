// The player's published state and the small enumerations the player commands read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace nv::player {

enum class PlaybackSource { Piano, Recording };

// "piano" or "recording"; anything else is an unknown-variant error naming both.
Result<PlaybackSource> parse_playback_source(std::string_view text);
std::string_view serialize_playback_source(PlaybackSource source);

enum class Hand { Left, Right };

// "left" or "right", exactly; anything else is an unknown-variant error naming both.
Result<Hand> hand_from_name(std::string_view text);

// A snapshot of the transport as the interface sees it. Keys heard by the microphone are not part of it.
struct PlayerState {
  std::optional<std::string> song_id;
  double position_ms = 0;
  double duration_ms = 0;
  bool playing = false;
  double speed = 1.0;
  PlaybackSource source = PlaybackSource::Piano;
  bool wait_left = true;
  bool wait_right = true;
  uint64_t left_index = 0;
  uint64_t right_index = 0;
  std::optional<uint64_t> waiting_left;
  std::optional<uint64_t> waiting_right;
  std::vector<uint8_t> pressed;
  uint64_t version = 0;  // not published; lets callers order snapshots
  bool operator==(const PlayerState&) const = default;
};

// The state as the event "player:state" and the command player_state carry it; a number that is not
// finite is written as null.
Json player_state_json(const PlayerState& state);
std::string serialize_player_state(const PlayerState& state);

}  // namespace nv::player
