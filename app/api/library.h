// The library tools: list_songs, get_song, rename_song, delete_song, import_url, import_file, export_midi.
#pragma once

#include <optional>
#include <string_view>

#include "app/api/tool_args.h"

namespace nv::api {

// Runs the library tool of that name; none when the name is not one of them.
std::optional<ToolResult> call_library_tool(ToolContext& ctx, std::string_view name, const Json& args);

}  // namespace nv::api
