// The saved size, position and maximized state of each window, kept in ".window-state.json" in the
// data directory.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nv::shell {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;   // inner size, logical pixels
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// {"main": {"x":..,"y":..,"width":..,"height":..,"maximized":..}}. Entries that do not read as a
// window with a positive size are skipped; text that is not JSON gives no entries.
WindowStates parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

WindowStates load_window_states(const std::filesystem::path& file);
// Written atomically (a temporary file renamed over the old one); false when it could not be written.
bool save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace nv::shell
