// Process entry: process preparation, logging, then the application until it is asked to quit.
#include "app/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/events.h"
#include "app/logging.h"
#include "app/state.h"
#include "app/telemetry/capture.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "core/panic.h"

namespace nv::app {
namespace {

// Standard input, output and error are opened on /dev/null when the process started without them.
void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      int nfd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (nfd >= 0 && nfd != fd) {
        dup2(nfd, fd);
        close(nfd);
      }
    }
  }
}

}  // namespace

int process_main(int /*argc*/, char** /*argv*/) {
  ensure_standard_streams();
  signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");

  // The quit signals are taken by sigwait below; block them before any thread starts so that every
  // thread inherits the mask.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  logging::init_from_env();
  logging::install_panic_handler();
  log::info(logging::kLogTarget, "{}", logging::startup_line());

  // The shared application state. Without it the application does not start: the failure is
  // reported as a boot error, then as the unrecoverable "Failed to setup app: {}".
  auto state = AppState::create(std::make_shared<NullEventSink>());
  if (!state) {
    std::string text = error_text(state.error());
    telemetry::capture_event("app_error", Json{{"kind", "boot"}, {"message", text}});
    telemetry::flush_telemetry_blocking(3.0);
    logging::report_exception(std::make_exception_ptr(PanicError("Failed to setup app: " + text,
                                                                 std::source_location::current())));
    if (auto sink = std::dynamic_pointer_cast<logging::LogSink>(log::sink())) sink->flush_and_wait();
    return 1;
  }
  std::shared_ptr<AppState> app_state = std::move(*state);

  // Until the window shell runs the event loop, the process waits for a quit signal.
  int received = 0;
  sigwait(&quit_signals, &received);
  log::info("norvane_app_lib", "exit: signal {}", received);
  if (auto sink = std::dynamic_pointer_cast<logging::LogSink>(log::sink())) sink->flush_and_wait();
  return 0;
}

}  // namespace nv::app
