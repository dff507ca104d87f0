// Stands in for the audio device: runs the player's transport step as a render callback would, 1024
// frames at a time, about twenty times faster than the song's own time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/player/player.h"
#include "core/player/transport.h"

namespace nv::testing {

class FakeRender {
 public:
  explicit FakeRender(std::shared_ptr<player::Player> p) : player_(std::move(p)), thread_([this] { run(); }) {}
  ~FakeRender() {
    stop_ = true;
    thread_.join();
  }
  FakeRender(const FakeRender&) = delete;
  FakeRender& operator=(const FakeRender&) = delete;

 private:
  void run() {
    uint64_t seen_reset = 0;
    player::PendingNotes pending;
    auto cell = player_->shared();
    while (!stop_) {
      {
        std::lock_guard lock(cell->mutex);
        player::transport_step(cell->state, {1024, 48000, player::Clock::now()}, seen_reset, pending);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::shared_ptr<player::Player> player_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nv::testing
