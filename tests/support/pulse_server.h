// A PulseAudio server private to one test, started in the test's own runtime folder with null sinks,
// and the small process helpers the sound tests run its tools with.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nv::testing {

// Runs `cmd` through the shell in a child process of its own.
inline pid_t spawn_shell(const std::string& cmd) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How the server is scheduled. The server asks for real-time scheduling of its sink threads and a
// raised nice level for the rest by itself, as a desktop grants it through rtkit; where the system
// refuses (not root, no rtkit), it runs at a normal priority.
enum class ServerPriority {
  Normal,   // everything at a normal priority
  Desktop,  // the server's own request: sink threads real-time, the main thread at nice -11
  // Desktop, and the main thread, which passes the stream's requests and sound between the client
  // and the sink thread, real-time too: a whole real-time path, as a PipeWire desktop has. Root only.
  RealTime,
};
inline constexpr int kServerRealtimePriority = 5;  // the server's own default for its sink threads

// One null sink per name ("out" unless told); the first is the default output.
class PulseServer {
 public:
  explicit PulseServer(std::filesystem::path runtime, std::vector<std::string> sinks = {"out"})
      : runtime_(std::move(runtime)), sinks_(std::move(sinks)) {}
  ~PulseServer() { stop(); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The environment a command needs to reach this server, as an `env` prefix.
  std::string env() const {
    return "env XDG_RUNTIME_DIR=" + runtime_.string() + " PULSE_SERVER=" + address();
  }
  std::string address() const { return "unix:" + socket().string(); }
  std::filesystem::path socket() const { return runtime_ / "pulse" / "native"; }
  // The server's own log, written when started with `debug_log` (underruns show there).
  std::filesystem::path log_file() const { return runtime_ / "pulse.log"; }

  bool start(bool debug_log = false, ServerPriority priority = ServerPriority::Desktop) {
    using namespace std::chrono_literals;
    std::string cmd = env() + " pulseaudio --daemonize=yes --exit-idle-time=-1 -n";
    cmd += priority == ServerPriority::Normal ? " --realtime=no --high-priority=no"
                                              : " --realtime=yes --high-priority=yes";
    if (debug_log) cmd += " --log-level=debug --log-time=1 --log-target=file:" + log_file().string();
    for (const std::string& sink : sinks_) cmd += " --load='module-null-sink sink_name=" + sink + "'";
    cmd += " --load=module-native-protocol-unix >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    for (int i = 0; i < 100 && !std::filesystem::exists(socket()); ++i) std::this_thread::sleep_for(50ms);
    running_ = std::filesystem::exists(socket());
    if (running_ && priority == ServerPriority::RealTime) {
      sched_param rt{};
      rt.sched_priority = kServerRealtimePriority;
      const pid_t main = server_pid();
      if (main <= 0 || sched_setscheduler(main, SCHED_FIFO, &rt) != 0) stop();
    }
    return running_;
  }
  // The server's process id (its main thread), or -1.
  pid_t server_pid() const {
    std::ifstream in(runtime_ / "pulse" / "pid");
    pid_t pid = -1;
    in >> pid;
    return in ? pid : -1;
  }
  // Runs a command against the server; its exit status.
  int run(const std::string& cmd) const { return std::system((env() + " " + cmd + " >/dev/null 2>&1").c_str()); }
  void stop() {
    using namespace std::chrono_literals;
    if (!running_) return;
    (void)run("pulseaudio --kill");
    for (int i = 0; i < 100 && std::filesystem::exists(socket()); ++i) std::this_thread::sleep_for(50ms);
    running_ = false;
  }

 private:
  std::filesystem::path runtime_;
  std::vector<std::string> sinks_;
  bool running_ = false;
};

}  // namespace nv::testing
