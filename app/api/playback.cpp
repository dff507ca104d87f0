// The player tools over the one player of the application state.
#include "app/api/playback.h"

#include <algorithm>

#include "app/player/load_song.h"
#include "app/state.h"

namespace nv::api {
namespace {

// Drives the application's single player on behalf of the tools. call_player_tool picks a handler
// by name; the handler checks its arguments, changes the player and ends in answer_state, so a
// successful call reports the state read after the change. Failures return before that point.
ToolResult answer_state(ToolContext& ctx) { return player_state_value(ctx.state->player->state()); }

ToolResult player_load(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "Id", {{"id", FieldType::Text}});
  if (!rec) return tl::unexpected(rec.error());
  const std::string id = rec->text(0);
  auto loaded = load_song_into_player(*ctx.state, id);
  if (!loaded) return tool_failed(loaded.error());
  // Loading has two kinds of failure: an error from the load itself, and a false result, which is
  // given its own message here.
  if (!*loaded) return tool_failed(Error(fmt::format("no song with notes for id {}", id)));
  return answer_state(ctx);
}

// Playing with no song loaded is refused, while calling it on a song that is already playing
// changes nothing and still succeeds.
ToolResult player_play(ToolContext& ctx) {
  player::Player& p = *ctx.state->player;
  const player::PlayerState now = p.state();
  if (!now.song_id) return tool_failed(Error("no song loaded; call player_load first"));
  // toggle() would pause a playing song; play only starts.
  if (!now.playing) p.toggle();
  return answer_state(ctx);
}

ToolResult player_seek(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "Seek", {{"ms", FieldType::Float}});
  if (!rec) return tl::unexpected(rec.error());
  // Negative positions become 0. The order of the arguments matters: with 0.0 first, std::max also
  // returns 0.0 for NaN. No upper limit is applied here.
  ctx.state->player->seek(std::max(0.0, rec->number(0)));
  return answer_state(ctx);
}

ToolResult player_set_speed(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "Speed", {{"speed", FieldType::Float}});
  if (!rec) return tl::unexpected(rec.error());
  const double speed = rec->number(0);
  // Both limits are allowed. The negated form also refuses NaN, which would slip through a test
  // for speed below the minimum or above the maximum.
  if (!(speed >= kMinToolSpeed && speed <= kMaxToolSpeed)) return bad_arguments("speed must be between 0.25 and 1.5");
  ctx.state->player->set_speed(speed);
  return answer_state(ctx);
}

ToolResult player_set_wait(ToolContext& ctx, const Json& args) {
  auto rec = read_record(args, "Wait", {{"hand", FieldType::Hand}, {"on", FieldType::Boolean}});
  if (!rec) return tl::unexpected(rec.error());
  ctx.state->player->set_wait(rec->hand(0), rec->boolean(1));
  return answer_state(ctx);
}

}  // namespace

Value player_state_value(const player::PlayerState& state) {
  // The event's form with its keys put in byte order by the sorted JSON value.
  return Value(player::player_state_json(state));
}

// player_state, player_play and player_pause ignore args, so extra arguments to them are no error.
std::optional<ToolResult> call_player_tool(ToolContext& ctx, std::string_view name, const Json& args) {
  if (name == "player_load") return player_load(ctx, args);
  if (name == "player_state") return answer_state(ctx);
  if (name == "player_play") return player_play(ctx);
  if (name == "player_pause") {
    ctx.state->player->pause();
    return answer_state(ctx);
  }
  if (name == "player_seek") return player_seek(ctx, args);
  if (name == "player_set_speed") return player_set_speed(ctx, args);
  if (name == "player_set_wait") return player_set_wait(ctx, args);
  return std::nullopt;
}

}  // namespace nv::api
