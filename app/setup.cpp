// The setup sequence, in its fixed order: later steps use what earlier steps made.
#include "app/setup.h"

#include <fstream>
#include <sstream>

#include "app/api/local_api.h"
#include "app/database/song_store.h"
#include "app/events.h"
#include "app/player/mic_hub.h"
#include "app/player/midi_hub.h"
#include "app/telemetry/capture.h"
#include "app/telemetry/telemetry.h"
#include "app/updater/updater.h"
#include "config/app_config.h"
#include "config/build_settings.h"
#include "core/json_reader.h"
#include "core/log.h"

namespace nv::app {
namespace {

constexpr const char* kBootTarget = "norvane_app_lib::boot";
constexpr const char* kUpdaterTarget = "norvane_app_lib::updater";
constexpr double kBootFlushSeconds = 3.0;

MenuItem custom(std::string id, std::string text, std::string accelerator = {}) {
  return {MenuItem::Kind::Custom, std::move(id), std::move(text), std::move(accelerator), StandardItem::About};
}
MenuItem standard(StandardItem item) { return {MenuItem::Kind::Standard, {}, {}, {}, item}; }
MenuItem separator() { return {}; }

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Notes the running version in last_seen_version; true on a first launch (nothing readable there).
bool note_version(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kLastSeenVersionFile;
  auto previous = read_text(file);
  bool first_launch = !previous || !valid_utf8(*previous);
  if (!first_launch && trim(*previous) != config::kVersion) {
    log::info(kUpdaterTarget, "updated {} -> {}", trim(*previous), config::kVersion);
    updater::process_updater()->lock_updater_state()->updated_to = std::string(config::kVersion);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << config::kVersion;
  out.flush();
  if (!out) log::warn(kUpdaterTarget, "last_seen_version: could not write {}", file.string());
  return first_launch;
}

void open_welcome_page(AppHandle& app) {
  std::string url = fmt::format("{}/welcome", settings::kWebsite);
  if (telemetry::telemetry_is_enabled()) {
    if (auto id = telemetry::telemetry_install_id()) url += "?i=" + *id;
  }
  if (auto opened = app.open_url(url); !opened) log::warn(kBootTarget, "welcome page: {}", error_text(opened.error()));
}

}  // namespace

std::vector<Submenu> application_menu() {
  // The toolkit has no services or hide items; "cmd+q" is Ctrl+Q here.
  return {
      {"norvane",
       {standard(StandardItem::About), custom("check_updates", "Check for updates\u2026"), separator(),
        custom("quit", "Quit norvane", "<Control>q")}},
      {"Edit",
       {standard(StandardItem::Undo), standard(StandardItem::Redo), separator(), standard(StandardItem::Cut),
        standard(StandardItem::Copy), standard(StandardItem::Paste), standard(StandardItem::SelectAll)}},
      {"Window",
       {standard(StandardItem::Minimize), standard(StandardItem::Maximize), standard(StandardItem::CloseWindow)}},
  };
}

void MaximizedWatcher::on_resize(bool maximized, EventSink& events) {
  if (last_.exchange(maximized) == maximized) return;
  (void)events.emit("window:maximized", maximized ? "true" : "false");  // a failed emit is ignored
}

Status setup(const std::shared_ptr<AppHandle>& app, ShellSetup& shell, const SetupOptions& options) {
  // 1. Menu.
  if (auto menu = shell.set_application_menu(application_menu()); !menu) return menu;

  // 2, 3. Main window and its watcher, which needs the window it watches.
  auto watcher = std::make_shared<std::shared_ptr<MaximizedWatcher>>();
  std::weak_ptr<AppHandle> weak_app = app;
  auto window = shell.create_window(WindowLook{}, [watcher, weak_app] {
    auto a = weak_app.lock();
    if (!a || !*watcher) return;
    auto w = a->window("main");
    (*watcher)->on_resize(w && w->is_maximized(), a->events());
  });
  if (!window) return tl::unexpected(window.error());
  *watcher = std::make_shared<MaximizedWatcher>((*window)->is_maximized());

  // 4. Analytics context; without a data directory analytics stay off for the whole process.
  std::optional<std::filesystem::path> dir = options.state.data_dir ? options.state.data_dir : data_dir();
  if (dir) telemetry::init_telemetry(*dir / "telemetry.json");

  // 5. AppState. Events go to the shell, which outlives it.
  std::shared_ptr<EventSink> events(&app->events(), [](EventSink*) {});
  auto state = AppState::create(events, options.state);
  if (!state) {
    telemetry::capture_event("app_error", Json{{"kind", "boot"}, {"message", error_text(state.error())}});
    telemetry::flush_telemetry_blocking(kBootFlushSeconds);
    return tl::unexpected(state.error());
  }
  std::shared_ptr<AppState> app_state = *state;

  // 6, 7. Version note and, on a first launch, the welcome page.
  bool first_launch = note_version(app_state->data_dir);
  if (first_launch) open_welcome_page(*app);

  // 8. "app_opened".
  auto songs = list_song_rows(*app_state->db);
  telemetry::capture_event("app_opened", Json{{"first_launch", first_launch},
                                              {"songs", songs ? songs->size() : 0},
                                              {"$set", Json{{"version", config::kVersion}, {"os", "linux"}}}});

  // 9. Analytics ticker, then AppState is handed to the shell: commands work from here.
  std::weak_ptr<player::Player> player = app_state->player;
  telemetry::start_telemetry_background_task([player] {
    auto p = player.lock();
    return p && p->state().playing;
  });
  app->managed().manage(app_state);

  // 10. MIDI: the hub's thread "midi" starts and the MidiHub is handed to the shell. Without any MIDI
  // system the hub lists no inputs and keeps looking; the start goes on.
  if (auto midi = start_midi_hub(app); !midi) return tl::unexpected(midi.error());
  // 11. Microphone: the hub's thread "mic" starts here and the MicHub is handed to the shell.
  app->managed().manage(MicHub::start(*app, app_state->player, app_state->models_dir));
  // 12. The update ticker: the first check after 30 seconds, then every 15 minutes.
  updater::start_updater_background_task(app, updater::process_updater());
  // 13. The local API: token, TLS identity, loopback listener, router, ApiState, LAN when saved on.
  //     It never makes the setup fail.
  api::start_local_api(app, app_state->data_dir, options.api);

  // 14. The interface loads everything once.
  invalidate(app->events(), std::span<const Domain>(kAllDomains));
  return {};
}

}  // namespace nv::app
