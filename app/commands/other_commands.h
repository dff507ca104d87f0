// The small commands of the interface's title bar and settings: the analytics switch, the window
// controls, the log folder, errors raised inside the page and the local API's information.
#pragma once

#include <string>
#include <string_view>

#include "app/commands/context.h"

namespace nv::app {

inline constexpr const char* kCommandsTarget = "norvane_app_lib::commands";
// A page error's message in the analytics event: its first characters (Unicode scalar values).
inline constexpr size_t kClientErrorEventChars = 300;

CommandResult telemetry_enabled(CommandContext& c);
CommandResult telemetry_set_enabled(CommandContext& c, bool on);
CommandResult window_minimize(CommandContext& c);
CommandResult window_toggle_maximize(CommandContext& c);
CommandResult window_close(CommandContext& c);
CommandResult window_is_maximized(CommandContext& c);
CommandResult open_logs(CommandContext& c);
CommandResult client_error(CommandContext& c, std::string message);

// The first `max_chars` Unicode scalar values of UTF-8 text (the cut never splits a character).
std::string first_chars(std::string_view text, size_t max_chars);

}  // namespace nv::app
