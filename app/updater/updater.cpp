// The update check, the staged update and its install.
#include "app/updater/updater.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/http/http_client.h"
#include "app/import/child_process.h"
#include "app/updater/minisign.h"
#include "app/updater/package.h"
#include "app/updater/semver.h"
#include "config/build_settings.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"

namespace nv::updater {
namespace fs = std::filesystem;
namespace {

// Checks the feed for a newer release, stages its verified package in memory and later installs
// it. update_check_task runs check_feed, then download, and stores the result in pending_;
// install_pending_update takes it out again and either swaps the folder in this process or goes
// through the administrator helper. Phases shown to the interface live apart from the staged
// package, each behind its own mutex, so a phase alone does not prove that something is staged.
// The checks run on detached threads, while installs run on the caller's thread.
constexpr const char* kTarget = kUpdaterTarget;
// pkexec's answers when the user dismissed the prompt or was not allowed.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

std::string_view kind_name(UpdatePhase::Kind k) {
  switch (k) {
    case UpdatePhase::Kind::Idle: return "idle";
    case UpdatePhase::Kind::Checking: return "checking";
    case UpdatePhase::Kind::UpToDate: return "upToDate";
    case UpdatePhase::Kind::Downloading: return "downloading";
    case UpdatePhase::Kind::Ready: return "ready";
    case UpdatePhase::Kind::Failed: return "failed";
  }
  return "idle";
}

bool access_writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

// The feed and package requests differ only in their total time and body cap; the connect and
// low-speed limits and the https rule are shared by both.
http::Options request_options(const UpdaterConfig& c, std::chrono::milliseconds total, uint64_t cap) {
  http::Options o;
  o.timeout = total;
  o.connect_timeout = c.connect_timeout;
  o.low_speed_bytes = c.low_speed_bytes;
  o.low_speed_time = c.low_speed_time;
  o.max_body_bytes = cap;
  o.https_only = true;
  o.ca_file = c.ca_file;
  return o;
}

Result<std::string> fetch(const UpdaterConfig& c, const std::string& url, std::chrono::milliseconds total,
                          uint64_t cap) {
  auto r = http::get(url, request_options(c, total, cap));
  if (!r) return tl::unexpected(r.error());
  // A body is handed on only with a 2xx status, so the page sent with a 404 never reaches
  // parse_feed or verify_package.
  if (r->status < 200 || r->status > 299) return failf("the server answered {}", r->status);
  return std::move(r->body);
}

// A private folder for handing the package to the install helper; removed with its contents.
class HandOverDir {
 public:
  // mkdtemp writes the chosen name over the X's in place, hence the mutable string, and makes the
  // folder with mode 0700. On failure path_ stays empty, which install_with_helper tests before
  // writing anything.
  HandOverDir() {
    std::string tmpl = (fs::temp_directory_path() / "norvane-update-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~HandOverDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Trailing line ends are dropped first, so "a\nb\n" gives "b" and not an empty text. Output of
// nothing but line ends gives an empty string, which install_with_helper takes as no detail.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t nl = text.rfind('\n');
  return utf8_lossy(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

}  // namespace

Json update_phase_json(const UpdatePhase& p) {
  Json j = Json::object();
  j["kind"] = kind_name(p.kind);
  switch (p.kind) {
    case UpdatePhase::Kind::Downloading:
      j["version"] = p.version;
      break;
    case UpdatePhase::Kind::Ready:
      j["version"] = p.version;
      j["canInstallSilently"] = p.can_install_silently;
      break;
    case UpdatePhase::Kind::Failed:
      j["message"] = p.message;
      break;
    default:
      break;
  }
  return j;
}

Json update_state_json(const UpdateState& s) {
  Json j = Json::object();
  j["phase"] = update_phase_json(s.phase);
  // The key is present even without a value, as null, so readers always find both fields.
  j["updatedTo"] = s.updated_to ? Json(*s.updated_to) : Json(nullptr);
  return j;
}

std::string debug_text(const InstallOutcome& o) {
  switch (o.kind) {
    case InstallOutcome::Kind::NoUpdate: return "NoUpdate";
    // Doubled braces print as single ones, and dump_json supplies the quotes and escapes around
    // the version.
    case InstallOutcome::Kind::Installed: return fmt::format("Installed {{ version: {} }}", dump_json(Json(o.version)));
    case InstallOutcome::Kind::Failed:
      return fmt::format("Failed {{ version: {}, error: {} }}", dump_json(Json(o.version)), dump_json(Json(o.error)));
  }
  return "NoUpdate";
}

UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  c.running_version = settings::kVersion;
  c.feed_url = settings::kUpdateFeed;
  c.public_key = settings::kUpdatePubkey;
  std::error_code ec;
  // Resolves the link to the program's real path, so a start through a symlink still finds the
  // true install folder. On failure both paths stay empty, and installs then fail with a message
  // instead of touching a guessed folder.
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (!ec) {
    c.install_dir = install_dir_of(exe);
    c.install_helper = exe.parent_path() / "nv-install-update";
  }
  return c;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

UpdateState Updater::state_copy() {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void Updater::set_update_phase(AppHandle& app, UpdatePhase phase) {
  UpdateState copy;
  {
    std::lock_guard lock(state_mutex_);
    state_.phase = std::move(phase);
    copy = state_;
  }
  (void)app.events().emit(kUpdaterStateEvent, dump_json(update_state_json(copy)));
}

std::optional<std::string> Updater::staged_version() {
  std::lock_guard lock(pending_mutex_);
  if (!pending_) return std::nullopt;
  return pending_->release.version;
}

// Asks about the parent and not the install folder itself, because install_package makes the new
// folder beside the old one and swaps the two there. An empty install_dir counts as not writable.
bool Updater::app_folder_writable() const {
  if (config_.install_dir.empty() || !config_.install_dir.has_parent_path()) return false;
  const fs::path holder = config_.install_dir.parent_path();
  return config_.folder_writable ? config_.folder_writable(holder) : access_writable(holder);
}

Result<std::optional<Release>> Updater::check_feed() const {
  if (config_.feed_url.empty()) return fail("no update feed is configured");
  // Decoded here only to fail early: with an unusable key no download could be verified, so no
  // request is made. download decodes it again for its own use.
  if (auto key = decode_minisign_public_key(config_.public_key); !key) return tl::unexpected(key.error());
  auto body = fetch(config_, config_.feed_url, config_.feed_timeout, config_.max_feed_bytes);
  if (!body) return tl::unexpected(body.error());
  auto release = parse_feed(*body);
  if (!release) return tl::unexpected(release.error());
  // An empty optional is a success that means nothing to install. A feed version that is equal,
  // older or not a valid version ends here.
  if (!is_newer_version(release->version, config_.running_version)) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

// Decodes the key and signature before fetching, so a malformed one costs no package transfer.
// Nothing is returned for staging unless verify_package accepts the bytes. The decoded signature
// travels along because the helper needs it as a file.
Result<PendingUpdate> Updater::download(const Release& release) const {
  auto key = decode_minisign_public_key(config_.public_key);
  if (!key) return tl::unexpected(key.error());
  auto signature = base64_decode(release.signature);
  if (!signature) return tl::unexpected(signature.error().context("the feed's signature"));
  auto package = fetch(config_, release.url, config_.package_timeout, config_.max_package_bytes);
  if (!package) return tl::unexpected(package.error());
  if (auto ok = verify_package(*package, *signature, *key, release.version, config_.running_version); !ok) {
    return tl::unexpected(ok.error());
  }
  return PendingUpdate{release, std::move(*package), std::move(*signature)};
}

// A background check stays silent while it looks, fails to reach the feed or finds nothing new.
// Once a newer release must be downloaded, the phases are shown in both modes.
void Updater::update_check_task(AppHandle& app, bool interactive) {
  log::debug(kTarget, "checking for updates (running v{})", config_.running_version);
  if (interactive) set_update_phase(app, UpdatePhase::checking());

  auto found = check_feed();
  if (!found) {
    log::debug(kTarget, "update check failed: {}", error_text(found.error()));
    if (interactive) set_update_phase(app, UpdatePhase::failed(std::string(kCheckFailedMessage)));
    return;
  }
  if (!*found) {
    log::debug(kTarget, "no update available");
    if (interactive) set_update_phase(app, UpdatePhase::up_to_date());
    return;
  }
  const Release& release = **found;
  // With nothing staged the optional is empty and equals no version, so the download goes ahead. A
  // match avoids fetching the same package on every tick; a different version is downloaded and
  // replaces the staged one.
  if (staged_version() == release.version) {
    log::debug(kTarget, "v{} already staged", release.version);
    if (interactive) set_update_phase(app, UpdatePhase::ready(release.version, app_folder_writable()));
    return;
  }

  log::info(kTarget, "update available: v{} -> v{}", config_.running_version, release.version);
  set_update_phase(app, UpdatePhase::downloading(release.version));
  auto update = download(release);
  if (!update) {
    log::error(kTarget, "download of v{} failed: {}", release.version, error_text(update.error()));
    // The downloading phase was already shown, so a background check must clear it too; it returns
    // to idle without a message.
    set_update_phase(app, interactive ? UpdatePhase::failed(fmt::format("Could not download v{}", release.version))
                                      : UpdatePhase::idle());
    return;
  }
  log::info(kTarget, "v{} downloaded ({} bytes), installs on restart", release.version, update->package.size());
  {
    std::lock_guard lock(pending_mutex_);
    // Stored before the ready phase is emitted, so an install requested in answer to that event
    // finds the package.
    pending_ = std::move(*update);
  }
  set_update_phase(app, UpdatePhase::ready(release.version, app_folder_writable()));
}

Status Updater::install_with_helper(const PendingUpdate& update) const {
  if (config_.install_helper.empty()) return fail("the install helper cannot be found");
  // Lives until this function returns, which keeps both files in place while the helper runs and
  // removes them on every way out.
  HandOverDir dir;
  if (dir.path().empty()) return fail("cannot make a temporary folder for the package");
  const fs::path package = dir.path() / "package.tar.gz";
  const fs::path signature = dir.path() / "package.tar.gz.minisig";
  // Mode 0600 keeps the files to this user; the helper can still read them, since pkexec runs it
  // as root by default.
  if (auto s = write_file_atomic(package, update.package, 0600); !s) return s;
  if (auto s = write_file_atomic(signature, update.signature_file, 0600); !s) return s;
  ChildLimits limits;
  limits.time_limit = config_.helper_time_limit;
  auto run = run_child(config_.pkexec,
                       {config_.install_helper.string(), package.string(), signature.string(), update.release.version},
                       limits);
  if (!run) return tl::unexpected(run.error().context("run the install helper"));
  const int status = run->wait_status;
  // The exit code has meaning only after a normal exit, so a helper ended by a signal falls
  // through to the failure text.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string detail = last_line(run->err);
  if (detail.empty()) detail = last_line(run->out);
  const bool refused =
      WIFEXITED(status) && (WEXITSTATUS(status) == kPkexecDismissed || WEXITSTATUS(status) == kPkexecNotAuthorized);
  // The fixed message is used only when there is no output. Exit 126 with a line of output is
  // reported with that line, as other failures are.
  if (refused && detail.empty()) return fail("administrator rights were not granted");
  return failf("the install helper failed ({}){}{}", wait_status_text(status), detail.empty() ? "" : ": ", detail);
}

InstallOutcome Updater::install_pending_update(bool force) {
  std::optional<PendingUpdate> update;
  {
    std::lock_guard lock(pending_mutex_);
    // Taking the package under the lock means two callers, such as the quit sequence and the
    // install command, cannot both install it. It is not put back after a failure or a skip, so a
    // later check has to download it again.
    update.swap(pending_);
  }
  if (!update) return {InstallOutcome::Kind::NoUpdate, {}, {}};
  const std::string version = update->release.version;
  const bool writable = app_folder_writable();
  // Without force the administrator prompt is never reached, so a quit does not wait on it.
  if (!force && !writable) {
    log::warn(kTarget, "skipping install of v{}: the app's folder is not writable", version);
    return {InstallOutcome::Kind::Failed, version, "app folder not writable"};
  }
  log::info(kTarget, "installing v{}", version);
  // The empty case comes first because it also counts as not writable and would otherwise go to
  // the helper. It is reached only with force, as the test above returns otherwise.
  Status installed = config_.install_dir.empty() ? fail("the install folder cannot be found")
                     : writable                  ? install_package(update->package, config_.install_dir)
                                                 : install_with_helper(*update);
  if (!installed) {
    std::string text = error_text(installed.error());
    log::error(kTarget, "install of v{} failed: {}", version, text);
    return {InstallOutcome::Kind::Failed, version, text};
  }
  return {InstallOutcome::Kind::Installed, version, {}};
}

std::shared_ptr<Updater> process_updater() {
  // Initialization of a function-level static runs once even when several threads call at the same
  // time, so they all share one staged package and one phase.
  static const std::shared_ptr<Updater> updater = std::make_shared<Updater>(default_updater_config());
  return updater;
}

void spawn_update_check(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<Updater>& updater) {
  // The lambda holds its own shared pointers, so both objects outlive the caller for as long as
  // the detached check runs.
  std::thread([app, updater] { updater->update_check_task(*app, true); }).detach();
}

void start_updater_background_task(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<Updater>& updater) {
  // The loop has no exit, so its captured pointers keep the app and the updater alive until the
  // process ends. Failed checks are simply tried again at the next interval.
  std::thread([app, updater] {
    std::this_thread::sleep_for(updater->config().first_check_delay);
    for (;;) {
      updater->update_check_task(*app, false);
      std::this_thread::sleep_for(updater->config().check_interval);
    }
  }).detach();
}

Json updater_state(Updater& updater) { return update_state_json(updater.state_copy()); }

Json updater_check(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<Updater>& updater) {
  spawn_update_check(app, updater);
  // Null says only that the check was started; its outcome arrives through the emitted phases.
  return nullptr;
}

void save_window_states(AppHandle& app) {
  if (auto saved = app.save_window_states(); !saved) {
    log::warn(kTarget, "save_window_state: {}", error_text(saved.error()));
  }
}

Status install_update_now(AppHandle& app, Updater& updater) {
  // Force is set because the user asked for this install, so the administrator prompt may appear.
  InstallOutcome outcome = updater.install_pending_update(true);
  if (outcome.kind != InstallOutcome::Kind::Installed) {
    // The running version stays and keeps running: a restart would look like an update.
    std::string reason = outcome.kind == InstallOutcome::Kind::NoUpdate
                             ? std::string("There is no downloaded update to install")
                             : fmt::format("Could not install v{}: {}", outcome.version, outcome.error);
    updater.set_update_phase(app, UpdatePhase::failed(reason));
    return fail(reason);
  }
  // Reached only after a successful install. A failed save is logged and does not hold back the
  // restart.
  save_window_states(app);
  app.restart();
  return {};
}

}  // namespace nv::updater
