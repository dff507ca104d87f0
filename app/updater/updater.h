// The updater: checks the update feed, downloads and verifies a newer release, keeps it staged in
// memory, and installs it at quit or on request. Its state is pushed to the interface as
// "updater:state".
//
// Entry points for the shell and the command table:
//   start_updater_background_task  setup step: the update ticker (first check after 30 s, then every 900 s)
//   spawn_update_check              the menu item "Check for updates…" and the command `updater_check`
//   install_pending_update(false)   the quit sequence's exit thread, before the process ends
//   updater_state / updater_check / install_update_now   the bodies of the three commands
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/updater/feed.h"
#include "core/error.h"
#include "core/json_reader.h"

namespace nv::updater {

using app::AppHandle;

inline constexpr const char* kUpdaterTarget = "norvane_app_lib::updater";
inline constexpr std::string_view kUpdaterStateEvent = "updater:state";
inline constexpr std::string_view kCheckFailedMessage = "Could not reach the update server";

// Where the updater is in its work; tagged by "kind" in JSON.
struct UpdatePhase {
  enum class Kind { Idle, Checking, UpToDate, Downloading, Ready, Failed };
  Kind kind = Kind::Idle;
  std::string version;                // Downloading, Ready
  bool can_install_silently = false;  // Ready: the folder holding the install folder is writable
  std::string message;                // Failed

  static UpdatePhase idle() { return {}; }
  static UpdatePhase checking() { return {Kind::Checking, {}, false, {}}; }
  static UpdatePhase up_to_date() { return {Kind::UpToDate, {}, false, {}}; }
  static UpdatePhase downloading(std::string v) { return {Kind::Downloading, std::move(v), false, {}}; }
  static UpdatePhase ready(std::string v, bool silent) { return {Kind::Ready, std::move(v), silent, {}}; }
  static UpdatePhase failed(std::string m) { return {Kind::Failed, {}, false, std::move(m)}; }
  bool operator==(const UpdatePhase&) const = default;
};

struct UpdateState {
  UpdatePhase phase;
  std::optional<std::string> updated_to;  // the running version on the first start after an update
};

// {"kind":"ready","version":"0.2.0","canInstallSilently":true} and the like.
Json update_phase_json(const UpdatePhase& phase);
// {"phase":{...},"updatedTo":null}
Json update_state_json(const UpdateState& state);

// The result of one install attempt.
struct InstallOutcome {
  enum class Kind { NoUpdate, Installed, Failed };
  Kind kind = Kind::NoUpdate;
  std::string version;
  std::string error;
};
// NoUpdate, Installed { version: "0.2.0" }, Failed { version: "0.2.0", error: "..." }: the quit
// sequence's log line "exit: {}" shows it.
std::string debug_text(const InstallOutcome& outcome);

struct UpdaterConfig {
  std::string running_version;
  // The feed document (https, path "/latest.json"); empty: no checks can succeed.
  std::string feed_url;
  // Base64 text of the minisign public key file every package must be signed with.
  std::string public_key;
  // A certificate authority file used instead of the system's store; empty in production.
  std::string ca_file;
  // The install folder (<install>/bin/norvane); empty when the running program cannot be found.
  std::filesystem::path install_dir;
  // Installs needing administrator rights run `pkexec <install_helper> <package> <signature> <version>`.
  std::filesystem::path install_helper;
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  // Whether the folder holding the install folder is writable; the system's access test by default.
  std::function<bool(const std::filesystem::path&)> folder_writable;

  std::chrono::milliseconds first_check_delay{30'000};
  std::chrono::milliseconds check_interval{900'000};
  // Every request: connecting (with TLS) may take this long, and a transfer slower than
  // low_speed_bytes per second for low_speed_time fails.
  std::chrono::milliseconds connect_timeout{15'000};
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  std::chrono::milliseconds feed_timeout{60'000};
  std::chrono::milliseconds package_timeout{std::chrono::hours(1)};
  uint64_t max_feed_bytes = 1u << 20;
  uint64_t max_package_bytes = 1ull << 30;
  // How long the administrator prompt and the helper may take.
  std::chrono::milliseconds helper_time_limit{std::chrono::minutes(15)};
};

// The build settings' feed and key, the install folder of the running program, its helper beside it.
UpdaterConfig default_updater_config();

// A release downloaded and verified, waiting to be installed.
struct PendingUpdate {
  Release release;
  std::string package;         // the whole package
  std::string signature_file;  // its minisign signature file, for the helper's own check
};

// The process-wide updater state: the update state and the staged update, each under its own lock,
// held only for a copy, a store or a take, never together and never across a wait.
class Updater {
 public:
  explicit Updater(UpdaterConfig config);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const UpdaterConfig& config() const { return config_; }

  // Access to the update state under its lock (setup writes updated_to through it).
  class LockedState {
   public:
    UpdateState* operator->() { return &state_; }
    UpdateState& operator*() { return state_; }

   private:
    friend class Updater;
    LockedState(std::mutex& m, UpdateState& s) : lock_(m), state_(s) {}
    std::unique_lock<std::mutex> lock_;
    UpdateState& state_;
  };
  LockedState lock_updater_state() { return {state_mutex_, state_}; }
  UpdateState state_copy();

  // Replaces the phase (keeping updated_to) and emits "updater:state" with the whole state after the
  // lock is released. An emit failure is ignored.
  void set_update_phase(AppHandle& app, UpdatePhase phase);

  // One check: the feed, then the download and verification of a newer release, which is staged.
  // Every outcome is a phase and a log line; an interactive check shows every phase.
  void update_check_task(AppHandle& app, bool interactive);

  // Takes the staged update (leaving none) and installs it; without `force` only when the folder
  // holding the install folder is writable. A folder that is not writable is installed through the
  // administrator prompt and the install helper.
  InstallOutcome install_pending_update(bool force);

  std::optional<std::string> staged_version();
  bool app_folder_writable() const;

 private:
  Result<std::optional<Release>> check_feed() const;
  Result<PendingUpdate> download(const Release& release) const;
  Status install_with_helper(const PendingUpdate& update) const;

  const UpdaterConfig config_;
  std::mutex state_mutex_;
  UpdateState state_;
  std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
};

// The process's updater, built from default_updater_config() on first use.
std::shared_ptr<Updater> process_updater();

// Starts an interactive check on a thread of its own and returns at once.
void spawn_update_check(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<Updater>& updater);

// The update ticker, for the life of the process: waits first_check_delay, then runs a background
// check, waits for it to end, waits check_interval, and so on.
void start_updater_background_task(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<Updater>& updater);

// Command `updater_state`: the state as JSON.
Json updater_state(Updater& updater);
// Command `updater_check`: starts an interactive check; answers null.
Json updater_check(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<Updater>& updater);
// Command `updater_install`: installs the staged update even when that needs administrator rights,
// saves the window state and restarts. When nothing is staged or the install fails, the phase becomes
// "failed" with the reason, nothing restarts, and the reason is returned as the command's error.
Status install_update_now(AppHandle& app, Updater& updater);

// Saves every window's size, position and maximized state now; a failure is logged at WARN.
void save_window_states(AppHandle& app);

}  // namespace nv::updater
