// The menu handler and the quit sequence.
#include "app/lifecycle.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "app/logging.h"
#include "app/telemetry/capture.h"
#include "app/telemetry/telemetry.h"
#include "app/updater/updater.h"
#include "core/log.h"
#include "core/panic.h"

namespace nv::app {
namespace {

constexpr double kExitFlushSeconds = 3.0;

// JSON has no form for NaN or infinity, so such a value is sent as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

void on_menu_event(const std::shared_ptr<AppHandle>& app, std::string_view id) {
  if (id == "quit") {
    app->request_exit();
  } else if (id == "check_updates") {
    updater::spawn_update_check(app, updater::process_updater());
  }
}

// Calling an empty std::function throws, so the default is put in place here, before the exit
// thread can run it.
QuitSequence::QuitSequence(std::function<void()> exit_body) : exit_body_(std::move(exit_body)) {
  if (!exit_body_) exit_body_ = [] { exit_thread(); };
}

Json app_closed_properties() {
  auto context = telemetry::telemetry_context();
  if (!context) return Json{{"session_min", 0}, {"played_min", 0}};
  // The steady clock keeps the session length right when the system time is changed.
  double session_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - context->started()).count();
  return Json{{"session_min", finite_or_null(session_s / 60.0)},
              {"played_min", finite_or_null(static_cast<double>(context->played_ms()) / 60000.0)}};
}

bool QuitSequence::on_exit_requested(std::optional<int> code, QuitHost& host) {
  // Tested before started_ is touched, so a restart neither begins the sequence nor is held back
  // by one under way.
  if (code && *code == kRestartExitCode) return false;  // a restart proceeds
  // Setting and reading in one step lets a single request through, even if two arrive together.
  if (started_.exchange(true)) return true;             // already quitting
  host.save_window_states();
  host.hide_windows();
  // Captured before the thread starts, because the default exit body flushes the analytics.
  telemetry::capture_event("app_closed", app_closed_properties());
  try {
    // The slow part runs elsewhere so that this call returns at once. The thread is detached
    // because the default body ends the process itself.
    logging::spawn_thread("exit", exit_body_).detach();
  } catch (const std::system_error& e) {
    panic(std::string("could not start the exit thread: ") + e.what());
  }
  return true;
}

void exit_thread() {
  telemetry::flush_telemetry_blocking(kExitFlushSeconds);
  // Only when the install folder's folder is writable: a quit never asks for administrator rights.
  const updater::InstallOutcome outcome = updater::process_updater()->install_pending_update(false);
  log::info("norvane_app_lib", "exit: {}", updater::debug_text(outcome));
  // Must come last before the exit: _Exit runs no cleanup that would write out lines still queued
  // or buffered.
  if (auto sink = std::dynamic_pointer_cast<logging::LogSink>(log::sink())) sink->flush_and_wait();
  std::_Exit(0);
}

}  // namespace nv::app
