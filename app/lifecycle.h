// The menu handler and the quit sequence: every request to end the application becomes one orderly
// sequence (save the window state, hide the window, last analytics, staged update, end the process).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app_handle.h"
#include "core/json_reader.h"

namespace nv::app {

// The exit code the shell uses for a restart after an update install.
inline constexpr int kRestartExitCode = 2147483647;

// The custom items of the application menu: "quit" asks for an exit, "check_updates" starts the
// interactive update check.
void on_menu_event(const std::shared_ptr<AppHandle>& app, std::string_view id);

// What the quit sequence asks of the shell. Main thread.
class QuitHost {
 public:
  virtual ~QuitHost() = default;
  virtual void save_window_states() = 0;
  virtual void hide_windows() = 0;
};

class QuitSequence {
 public:
  // `exit_body` runs on a detached thread once the quit has begun; by default exit_thread().
  explicit QuitSequence(std::function<void()> exit_body = {});

  // An exit request: `code` is the requested exit code, none when the last window closed. Returns
  // true when the shell must hold the exit back (every request but a restart); the first such request
  // starts the sequence, later ones are ignored.
  bool on_exit_requested(std::optional<int> code, QuitHost& host);
  bool started() const { return started_.load(); }

 private:
  std::atomic<bool> started_{false};
  std::function<void()> exit_body_;
};

// The "app_closed" properties: {"session_min", "played_min"}, both 0 when analytics never started.
Json app_closed_properties();

// Flushes analytics (at most 3 seconds), installs a staged update, logs "exit: {}", writes out the
// log and ends the process with status 0 without running static destructors under live threads.
[[noreturn]] void exit_thread();

}  // namespace nv::app
