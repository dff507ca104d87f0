// JSON form of the player state and the playback source texts.
#include "core/json_reader.h"
#include "core/player/player_state.h"

#include <cmath>

namespace nv::player {

// Translates player values to and from the texts used outside the core. Parsing accepts only the
// exact lowercase words and otherwise returns an error built from the rejected text and the
// accepted ones. Going out, player_state_json builds the object and serialize_player_state turns
// it into a string; the state's version is not among the fields written.
Result<PlaybackSource> parse_playback_source(std::string_view text) {
  if (text == "piano") return PlaybackSource::Piano;
  if (text == "recording") return PlaybackSource::Recording;
  return tl::unexpected<Error>(unknown_variant(text, {"piano", "recording"}));
}

Result<Hand> hand_from_name(std::string_view text) {
  if (text == "left") return Hand::Left;
  if (text == "right") return Hand::Right;
  return tl::unexpected<Error>(unknown_variant(text, {"left", "right"}));
}

std::string_view serialize_playback_source(PlaybackSource source) {
  return source == PlaybackSource::Recording ? "recording" : "piano";
}

namespace {

// JSON has no notation for NaN or infinity, so they become null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Tests for presence, not for zero: waiting at chord 0 is written as 0, and null means not
// waiting.
Json index_or_null(const std::optional<uint64_t>& i) { return i ? Json(*i) : Json(nullptr); }

}  // namespace

Json player_state_json(const PlayerState& s) {
  Json j = Json::object();
  j["songId"] = s.song_id ? Json(*s.song_id) : Json(nullptr);
  j["positionMs"] = finite_or_null(s.position_ms);
  j["durationMs"] = finite_or_null(s.duration_ms);
  j["playing"] = s.playing;
  j["speed"] = finite_or_null(s.speed);
  j["source"] = serialize_playback_source(s.source);
  j["waitLeft"] = s.wait_left;
  j["waitRight"] = s.wait_right;
  j["leftIndex"] = s.left_index;
  j["rightIndex"] = s.right_index;
  j["waitingLeft"] = index_or_null(s.waiting_left);
  j["waitingRight"] = index_or_null(s.waiting_right);
  // Created as an array up front, so that with no keys held the field is [] and not null.
  Json pressed = Json::array();
  for (uint8_t k : s.pressed) pressed.push_back(k);
  j["pressed"] = std::move(pressed);
  return j;
}

std::string serialize_player_state(const PlayerState& state) { return dump_json(player_state_json(state)); }

}  // namespace nv::player
