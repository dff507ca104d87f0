// The setup step: run once on the main thread before the event loop sees any event. It builds the
// menu and the main window through the shell, starts analytics, builds AppState and hands it to the
// shell, starts the background work and finally tells the interface to load everything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/state.h"
#include "core/error.h"

namespace nv::app {

// Items of the application menu. Standard items act through the toolkit, not through on_menu_event.
enum class StandardItem { About, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, CloseWindow };

struct MenuItem {
  enum class Kind { Custom, Standard, Separator };
  Kind kind = Kind::Separator;
  std::string id;           // custom items: the id on_menu_event receives
  std::string text;         // custom items
  std::string accelerator;  // custom items, GTK form ("<Control>q"); empty: none
  StandardItem standard = StandardItem::About;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// "norvane" (About, "Check for updates…", "Quit norvane" Ctrl+Q), "Edit", "Window".
std::vector<Submenu> application_menu();

struct WindowLook {
  std::string label = "main";
  std::string title = "norvane";
  int width = 1280;  // inner size, logical pixels; a saved window state wins
  int height = 800;
  int min_width = 900;
  int min_height = 600;
  uint8_t background[4] = {9, 9, 13, 255};  // RGBA, window and web view
};

// What the setup step asks of the shell.
class ShellSetup {
 public:
  virtual ~ShellSetup() = default;
  virtual Status set_application_menu(const std::vector<Submenu>& menu) = 0;
  // Creates the window hidden, opening the embedded start page; it shows and takes the focus once the
  // page has loaded. `on_resize` runs on the main thread after every change of the window's size.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowLook& look, std::function<void()> on_resize) = 0;
};

// Remembers whether the main window is maximized and emits "window:maximized" when that flips.
class MaximizedWatcher {
 public:
  explicit MaximizedWatcher(bool maximized) : last_(maximized) {}
  void on_resize(bool maximized, EventSink& events);

 private:
  std::atomic<bool> last_;
};

struct SetupOptions {
  AppStateOptions state;  // where AppState looks (tests point it at their folders)
};

inline constexpr const char* kLastSeenVersionFile = "last_seen_version";

// The setup sequence. An error stops the application ("Failed to setup app: {}").
Status setup(const std::shared_ptr<AppHandle>& app, ShellSetup& shell, const SetupOptions& options = {});

}  // namespace nv::app
