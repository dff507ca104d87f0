// sound_bench [--seconds N]: figures of the sampled piano, from the build's sound bank.
//   1. the bank: regions, memory as 16-bit stereo, load time (decoding on every core);
//   2. the render callback at 48 kHz, 512 frames, 64 sounding voices and the reverb: cost per
//      callback as a share of the buffer period (median, 99th percentile, worst) and x realtime;
//   3. underruns: the callback paced in real time for N seconds (60 by default) while every core
//      runs a busy loop and a demo piece plays through the real player: callbacks that finished after
//      the device would have needed their buffer.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/json_reader.h"
#include "core/notes.h"
#include "core/player/player.h"
#include "core/player/render.h"
#include "core/player/soundfont.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nv::player::NoteChannel;
using nv::player::RenderState;

namespace {

constexpr uint32_t kRate = 48000;
constexpr std::size_t kFrames = 512;
constexpr double kPeriodUs = kFrames * 1e6 / kRate;
constexpr int kAudioPriority = 50;  // SCHED_FIFO, as the output's stream thread asks for

fs::path share_dir(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) exe = fs::absolute(argv0);
  return exe.parent_path().parent_path() / "share" / "norvane";
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Threads made by the real-time thread inherit its policy; the load and the interface run at the
// normal one.
void normal_priority() {
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1)))];
}

// Keeps 64 long notes sounding across the keyboard.
void fill_voices(RenderState& render, const nv::player::SoundBank& bank, int& next) {
  while (render.sampler.voices.size() < nv::player::kMaxVoices) {
    const auto key = static_cast<uint8_t>(21 + (next * 7) % 88);
    const auto velocity = static_cast<uint8_t>(30 + (next * 13) % 97);
    ++next;
    if (auto choice = nv::player::find_region(bank.regions, key, velocity)) {
      nv::player::start_voice(render.sampler, *choice, bank.rate, 0, 4000);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  const fs::path share = share_dir(argv[0]);

  // 1. The bank.
  const auto t0 = Clock::now();
  const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  auto loaded = nv::player::load_sound_bank(share / "soundfonts" / "salamander");
  const double load_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double load_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  if (!loaded) {
    std::fprintf(stderr, "sound_bench: %s\n", nv::error_text(loaded.error()).c_str());
    return 1;
  }
  const auto& bank = **loaded;
  std::size_t frames = 0;
  for (const auto& r : bank.regions) frames += r.sample->left.size();
  std::printf("bank: %zu regions, %.0f s of audio, %.1f MB in memory (16-bit stereo), loaded in %.2f s on %u threads "
              "(%.2f s of CPU: %.2f s on 4 free cores)\n",
              bank.regions.size(), static_cast<double>(frames) / bank.rate, frames * 4 / 1e6, load_s,
              std::thread::hardware_concurrency(), load_cpu, load_cpu / 4);
  auto slot = std::make_shared<nv::player::SoundBankSlot>();
  slot->set(*loaded);

  // Audio devices run their callback threads at a real-time priority, as the output asks RtAudio to.
  sched_param param{};
  param.sched_priority = kAudioPriority;
  const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;

  // 2. Callback cost at 64 voices.
  {
    auto cell = std::make_shared<nv::player::PlayerSharedCell>();
    NoteChannel ch = NoteChannel::make();
    RenderState render(cell, slot, std::move(ch.receiver), kRate, 2);
    std::vector<float> out(kFrames * 2);
    // Thread CPU time is the callback's own cost; wall time adds whatever else the machine runs.
    std::vector<double> cpu, wall;
    int next = 0;
    for (int i = 0; i < 5000; ++i) {
      fill_voices(render, bank, next);
      const auto a = Clock::now();
      const double c = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      nv::player::render_callback(render, out.data(), out.size());
      cpu.push_back((cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - c) * 1e6);
      wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    for (auto [name, costs] : {std::pair{"CPU", &cpu}, std::pair{"wall", &wall}}) {
      double total = 0;
      for (double x : *costs) total += x;
      std::printf("callback at 64 voices with reverb, 48 kHz, 512 frames (period %.0f us), %s time: median %.1f%%, "
                  "p99 %.1f%%, worst %.1f%% of the period; %.0fx realtime\n",
                  kPeriodUs, name, 100 * percentile(*costs, 0.5) / kPeriodUs, 100 * percentile(*costs, 0.99) / kPeriodUs,
                  100 * percentile(*costs, 1.0) / kPeriodUs, kPeriodUs * costs->size() / total);
    }
  }

  // 3. Underruns under load, with a demo piece playing through the real player.
  std::ifstream in(share / "library" / "bach-prelude-c.json", std::ios::binary);
  auto json = nv::parse_json_strict(std::string(std::istreambuf_iterator<char>(in), {}));
  auto notes = json ? nv::read_notes_array((*json)["notes"]) : tl::unexpected(json.error());
  auto pedals = json ? nv::read_pedals_array((*json)["pedals"]) : tl::unexpected(json.error());
  if (!notes || !pedals) {
    std::fprintf(stderr, "sound_bench: no demo piece\n");
    return 1;
  }
  auto player = std::make_shared<nv::player::Player>(nullptr);
  player->set_wait(nv::player::Hand::Left, false);
  player->set_wait(nv::player::Hand::Right, false);
  player->load("bench", nv::player::build_chord_table(*notes), *pedals, 0, false);
  NoteChannel ch = NoteChannel::make();
  RenderState render(player->shared(), slot, std::move(ch.receiver), kRate, 2);
  player->set_note_sender(std::move(ch.sender));
  player->toggle();

  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    busy.emplace_back([&] {
      normal_priority();
      volatile double x = 1;
      while (!stop.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
    });
  }
  // A controller thread as the interface would drive it: state reads and previews.
  std::thread controller([&] {
    normal_priority();
    while (!stop.load()) {
      (void)player->state();
      player->play_note(60, 300);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  uint64_t late = 0, callbacks = 0;
  std::vector<float> out(kFrames * 2);
  const auto period = std::chrono::nanoseconds(static_cast<int64_t>(kPeriodUs * 1000));
  auto deadline = Clock::now() + period;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (!player->state().playing) {
      player->seek(0);
      player->toggle();
    }
    nv::player::render_callback(render, out.data(), out.size());
    ++callbacks;
    if (Clock::now() > deadline) {
      ++late;
      deadline = Clock::now();  // the device starts over after a gap
    }
    std::this_thread::sleep_until(deadline);
    deadline += period;
  }
  stop = true;
  controller.join();
  for (auto& t : busy) t.join();
  std::printf("underruns over %d s with every core busy (%s priority): %llu of %llu callbacks (%llu found the lock "
              "busy)\n",
              seconds, realtime ? "real-time" : "normal", static_cast<unsigned long long>(late),
              static_cast<unsigned long long>(callbacks), static_cast<unsigned long long>(render.lock_misses));
  return 0;
}
