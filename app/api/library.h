// The library tools: list_songs, get_song, rename_song, delete_song, import_url, import_file, export_midi.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/api/tool_args.h"

namespace nv::api {

// Runs the library tool of that name; none when the name is not one of them.
std::optional<ToolResult> call_library_tool(ToolContext& ctx, std::string_view name, const Json& args);
// Appends the compact text of list_songs's result, from the listing the application state keeps; none
// for every other tool.
std::optional<ToolAppended> append_library_tool_result(std::string& out, ToolContext& ctx, std::string_view name,
                                                       const Json& args);

}  // namespace nv::api
