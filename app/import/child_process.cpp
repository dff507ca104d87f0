// Child processes through posix_spawn, read with poll so neither pipe can fill up and stall the child.
#include "app/import/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

// Each call creates two pipes, spawns the program and drains both pipes until end of file, then
// polls waitpid until the child has ended. One deadline covers reading and waiting. Passing it, or
// too much standard output, leads to one shared end that kills the process group, reaps the child
// and returns a coded error. A non-zero exit is not an error here: the raw status goes back in the
// result, and wait_status_text puts it into words.
extern char** environ;

namespace nv {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// sigabbrev_np gives null for a number without a name, and then only the number is shown: 9
// becomes "9 (SIGKILL)".
std::string signal_text(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? fmt::format("{} (SIG{})", sig, abbrev) : std::to_string(sig);
}

// A negative pid addresses the group, whose id equals the child's pid, so the child's own children
// die too. Call it before the child is reaped, while the pid still belongs to it.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return fmt::format("signal: {}{}", signal_text(WTERMSIG(status)), WCOREDUMP(status) ? " (core dumped)" : "");
  }
  if (WIFSTOPPED(status)) return fmt::format("stopped (not terminated) by signal: {}", signal_text(WSTOPSIG(status)));
  if (WIFCONTINUED(status)) return "continued (WIFCONTINUED)";
  return fmt::format("unrecognised wait status: {}", status);
}

Result<ChildOutput> run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const ChildLimits& limits) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec, so a child started at the same time by another thread never holds our pipes open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(::strerror(errno));
  // These owners close the descriptors on every return, also when the second pipe cannot be made.
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(::strerror(errno));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lose close-on-exec, so 1 and 2 survive into the program while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored in this process; the child gets the default back
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group numbered like the child's pid, which kill_group relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into argv_text, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    Error e(::strerror(rc));
    e.with_code(static_cast<int>(ChildError::SpawnFailed));
    return tl::unexpected(e);
  }
  // While this process held a write end, reading would never reach end of file.
  out_w.reset();
  err_w.reset();

  ChildOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  std::optional<ChildError> failure;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  char buf[65536];
  // A pipe ends once every holder of its write end is gone, so a grandchild that keeps the output
  // open also keeps this loop running.
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !failure) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = ChildError::TimedOut;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // poll skips negative descriptors; the Fd owner still closes the real one.
        fds[i].fd = -1;
        continue;
      }
      if (i == 0) {
        // Tested before appending: with a cap of 10, 8 bytes held and 3 read fail, while exactly
        // 10 pass.
        if (result.out.size() + static_cast<size_t>(got) > limits.max_stdout_bytes) {
          failure = ChildError::OutputTooLarge;
          break;
        }
        result.out.append(buf, static_cast<size_t>(got));
      } else {
        result.err.append(buf, static_cast<size_t>(got));
        if (result.err.size() > limits.max_stderr_bytes)
          result.err.erase(0, result.err.size() - limits.max_stderr_bytes);
      }
    }
  }
  // The pipes are closed; wait for the child itself, still within the time limit.
  while (!failure) {
    int status = 0;
    // waitpid has no time-out, so it is asked without blocking every 5 ms.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      result.wait_status = status;
      return result;
    }
    if (w < 0 && errno != EINTR) return fail(::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = ChildError::TimedOut;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill_group(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Error e = *failure == ChildError::TimedOut
                ? Error(fmt::format("no answer within {} s", limits.time_limit.count() / 1000.0))
                : Error(fmt::format("output larger than {} bytes", limits.max_stdout_bytes));
  e.with_code(static_cast<int>(*failure));
  return tl::unexpected(e);
}

}  // namespace nv
