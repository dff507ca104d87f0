// What the application reaches of the desktop shell: the registry of managed objects, the windows and
// the shell's own services. The shell implements it; tests implement it with a small fake. Nothing in
// app/ knows which toolkit is behind it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "app/events.h"
#include "core/error.h"

namespace nv::app {

// Objects handed to the shell for the life of the process (AppState, the MIDI and microphone hubs,
// the local API's state), looked up by type. Thread-safe; nothing is removed once managed. The key is
// the type's pointer type, so a lookup compiles where the type is only declared.
class ManagedObjects {
 public:
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    objects_.emplace(std::type_index(typeid(T*)), std::move(object));
  }
  // The managed object of type T, or null while none was handed over.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T*)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

// One window of the shell. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void close() = 0;
  virtual bool is_maximized() const = 0;
};

// The running application as the commands, the setup step and the background tasks see it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  ManagedObjects& managed() { return managed_; }

  // Events to every page and listener ("db:invalidated", "player:state", ...). Callable from any thread.
  virtual EventSink& events() = 0;
  // The window with this label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Opens a folder or a file in the desktop's default handler.
  virtual Status open_path(const std::filesystem::path& path) = 0;
  // Opens a web address in the default browser.
  virtual Status open_url(std::string_view url) = 0;
  // Asks the event loop to exit (the quit sequence runs); callable from any thread.
  virtual void request_exit() = 0;
  // Ends the process at once and starts the program again (after an update install).
  virtual void restart() = 0;
  // Saves every window's size, position and maximized state now.
  virtual Status save_window_states() { return {}; }

 private:
  ManagedObjects managed_;
};

}  // namespace nv::app
