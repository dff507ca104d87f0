// Latency of a MIDI keyboard's key to the player: from a note message leaving a JACK client (the
// keyboard) to the player publishing a state that shows the key held or let go. The figures are the
// median and the 99th percentile over many presses, with a JACK server of the benchmark's own (dummy
// driver, 48 kHz, 256 frames).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/player/midi_hub.h"
#include "bench/bench_goals.h"
#include "tests/support/fake_app.h"
#include "tests/support/jack_keyboard.h"

namespace {

using namespace std::chrono_literals;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::atoi(argv[1]) : 500;
  nv::testing::JackServer server;
  if (!server.ready()) {
    std::fprintf(stderr, "midi_latency_bench: jackd did not start\n");
    return 1;
  }

  // The state callback notes when the awaited key shows as held (or as let go).
  std::atomic<int> want_key{-1};
  std::atomic<bool> want_down{false};
  std::atomic<int64_t> seen_ns{0};
  auto player = std::make_shared<nv::player::Player>([&](nv::player::PlayerState s) {
    const int key = want_key.load();
    if (key < 0) return;
    const bool held = std::find(s.pressed.begin(), s.pressed.end(), key) != s.pressed.end();
    int64_t none = 0;
    if (held == want_down.load()) seen_ns.compare_exchange_strong(none, now_ns());
  });
  auto app = std::make_shared<nv::testing::FakeApp>();
  nv::testing::JackKeyboard keyboard("nv-bench-keys");
  auto hub = nv::app::MidiHub::start(app, player, nv::app::make_system_midi(nv::app::MidiBackend::Jack));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (hub->connected().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (!keyboard.ok() || hub->connected().empty()) {
    std::fprintf(stderr, "midi_latency_bench: the keyboard was not connected\n");
    return 1;
  }

  std::vector<double> on_ms, off_ms;
  int lost = 0;
  for (int i = 0; i < 2 * presses; ++i) {
    const int key = 36 + (i / 2) % 48;
    const bool down = i % 2 == 0;
    seen_ns = 0;
    want_down = down;
    want_key = key;
    keyboard.send({static_cast<uint8_t>(down ? 0x90 : 0x80), static_cast<uint8_t>(key), static_cast<uint8_t>(down ? 100 : 0)});
    const auto limit = std::chrono::steady_clock::now() + 1s;
    while (seen_ns == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(200us);
    if (seen_ns == 0) {
      lost += 1;
      want_key = -1;
      if (!down) player->release(static_cast<uint8_t>(key));
      continue;
    }
    const double ms = static_cast<double>(seen_ns.load() - keyboard.sent_ns()) / 1e6;
    (down ? on_ms : off_ms).push_back(ms);
    want_key = -1;
  }
  hub.reset();

  fmt::print("MIDI key to player state over JACK (48 kHz, 256 frames), {} presses, {} lost\n", presses, lost);
  fmt::print("  note on : median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n", percentile(on_ms, 0.5),
             percentile(on_ms, 0.99), percentile(on_ms, 1.0));
  fmt::print("  note off: median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n", percentile(off_ms, 0.5),
             percentile(off_ms, 0.99), percentile(off_ms, 1.0));
  fmt::print("  goal: p99 under 5 ms: {}\n", percentile(on_ms, 0.99) < 5.0 ? "met" : "NOT met");
  nv::bench::Goals goals;
  goals.check(percentile(on_ms, 0.99) < 5.0, "note on p99 under 5 ms");
  return goals.report();
}
