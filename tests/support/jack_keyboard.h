// A JACK server of the test's own (the dummy driver, no audio device, no real-time rights) and a small
// JACK client with one MIDI output that plays the part of a keyboard.
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nv::testing {

// jackd under a name no other test or program uses; JACK_DEFAULT_SERVER points this process's
// clients at it.
class JackServer {
 public:
  JackServer() {
    static std::atomic<int> counter{0};
    name_ = "nv-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // A long client time-out, so a loaded machine does not turn slow client starts into failures.
      ::execlp("jackd", "jackd", "--no-realtime", "-t", "5000", "-n", name_.c_str(), "-d", "dummy", "-r", "48000", "-p", "256",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (jack_client_t* probe = jack_client_open("nv-probe", JackNoStartServer, nullptr)) {
        jack_client_close(probe);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~JackServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A JACK client NAME with the MIDI output "out" (the source "NAME:out"). Each message given to send()
// leaves as one event at the start of the next cycle; sent() is the time the last one left.
class JackKeyboard {
 public:
  explicit JackKeyboard(const std::string& name) {
    client_ = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                               nullptr);
    if (client_ == nullptr) return;
    port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &JackKeyboard::process, this);
    if (port_ == nullptr || jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~JackKeyboard() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  JackKeyboard(const JackKeyboard&) = delete;
  JackKeyboard& operator=(const JackKeyboard&) = delete;

  bool ok() const { return client_ != nullptr; }

  void send(std::vector<uint8_t> message) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
  }
  // Nanoseconds of the steady clock when the last message was written into the port.
  int64_t sent_ns() const { return sent_ns_.load(); }
  // True once every queued message has left.
  bool idle() {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }

 private:
  static int process(jack_nframes_t frames, void* self_ptr) {
    auto* self = static_cast<JackKeyboard*>(self_ptr);
    void* buffer = jack_port_get_buffer(self->port_, frames);
    jack_midi_clear_buffer(buffer);
    std::unique_lock lock(self->mutex_, std::try_to_lock);
    if (!lock) return 0;
    jack_nframes_t at = 0;
    while (!self->queue_.empty() && at < frames) {
      const auto& m = self->queue_.front();
      if (jack_midi_event_write(buffer, at++, m.data(), m.size()) != 0) break;
      self->queue_.pop_front();
    }
    if (at > 0)
      self->sent_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::mutex mutex_;
  std::deque<std::vector<uint8_t>> queue_;
  std::atomic<int64_t> sent_ns_{0};
};

}  // namespace nv::testing
