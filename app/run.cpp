// Process entry: process preparation and logging.
#include "app/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/logging.h"
#include "core/log.h"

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

void prepare_process() {
  ensure_standard_streams();
  signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");
  logging::init_from_env();
  logging::install_panic_handler();
  log::info(logging::kLogTarget, "{}", logging::startup_line());
}

}  // namespace nv::app
