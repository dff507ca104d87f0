// The application configuration compiled into the program: identity, the page's content security
// policy, the asset scope and the built-in shell functions the page of the window "main" may call.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "config/build_settings.h"

namespace nv::config {

inline constexpr std::string_view kProductName = "norvane";
inline constexpr std::string_view kVersion = "0.1.5";
inline constexpr std::string_view kIdentifier = "app.norvane.desktop";
inline constexpr std::string_view kDescription = "norvane \u2014 turn any piano recording into a piano roll you can learn from";
inline constexpr std::string_view kMainWindowLabel = "main";

// Sent with every page the shell serves; the shell adds the script's hash source to script-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: asset: http://asset.localhost; font-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost; media-src 'self' asset: http://asset.localhost";

// The asset protocol serves only files inside the data directory's "media" folder.
inline constexpr std::string_view kAssetScopeFolder = "media";

// The update signing public key (base64 of a minisign public key file); a build setting.
inline constexpr std::string_view kUpdatePubkey = settings::kUpdatePubkey;

// The built-in shell functions granted to the page of the window "main", as "plugin:<component>|<name>".
// Application commands are not gated by this list.
inline constexpr std::array<std::string_view, 98> kMainCapability = {
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|shell_version",
    // dialog
    "plugin:dialog|open", "plugin:dialog|save",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // webview
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|start_dragging",
    "plugin:window|theme", "plugin:window|title",
    // window-state
    "plugin:window-state|filename", "plugin:window-state|restore_state", "plugin:window-state|save_window_state",
};

// Whether the page of the window `label` may call the built-in function `key`.
inline bool capability_allows(std::string_view label, std::string_view key) {
  if (label != kMainWindowLabel) return false;
  return std::find(kMainCapability.begin(), kMainCapability.end(), key) != kMainCapability.end();
}

}  // namespace nv::config
