// The player tools: player_load, player_state, player_play, player_pause, player_seek,
// player_set_speed and player_set_wait, each answering with the player's state.
#pragma once

#include <optional>
#include <string_view>

#include "app/api/tool_args.h"
#include "core/player/player_state.h"

namespace nv::api {

inline constexpr double kMinToolSpeed = 0.25;
inline constexpr double kMaxToolSpeed = 1.5;

// The player's state with its keys in byte-wise order, as the tools answer it.
Value player_state_value(const player::PlayerState& state);

// Runs the player tool of that name; none when the name is not one of them.
std::optional<ToolResult> call_player_tool(ToolContext& ctx, std::string_view name, const Json& args);

}  // namespace nv::api
