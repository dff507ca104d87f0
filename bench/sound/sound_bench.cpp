// sound_bench [--seconds N] [--server realtime|desktop|normal] [--latency-ms MS] [--keep-log]: figures of
// the sampled piano, from the build's sound bank.
//   1. the bank: regions, memory as 16-bit stereo, load time (decoding on every core);
//   2. the render callback at 48 kHz, 512 frames, 64 sounding voices and the reverb: cost per
//      callback as a share of the buffer period (median, 99th percentile, worst) and x realtime;
//   3. underruns: a demo piece played over and over for N seconds (60 by default) through the real
//      audio output into a PulseAudio null sink of the benchmark's own, while every core runs a busy
//      loop; the server counts the times the stream ran dry, the output counts the callbacks that came
//      later than the device's whole buffer, and a probe thread on each core at a real-time priority
//      above all of these counts the times the machine itself held a thread back (a virtual machine's
//      host does). The server runs as a desktop's sound server does: PulseAudio through rtkit gives its
//      sink threads real-time scheduling, PipeWire runs the whole path from the client to the device at
//      a real-time priority; `realtime` (the default, root only) models the latter by also giving the
//      server's main thread, which carries the stream's requests and sound, SCHED_FIFO. The count
//      starts once the stream has run for a few seconds: a fresh null sink, idle until then, lets the
//      first callbacks wait about two seconds without a gap in the sound.
// Exits non-zero when a figure misses the goal it is printed with.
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

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/notes.h"
#include "core/player/audio_output.h"
#include "core/player/player.h"
#include "core/player/render.h"
#include "core/player/soundfont.h"
#include "tests/support/pulse_sound.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nv::player::NoteChannel;
using nv::player::RenderState;

namespace {

constexpr uint32_t kRate = 48000;
constexpr std::size_t kFrames = 512;
constexpr double kPeriodUs = kFrames * 1e6 / kRate;
constexpr int kAudioPriority = 50;  // SCHED_FIFO, as the output's stream thread asks for
// Goals.
constexpr double kGoalBankMb = 250;        // the whole bank in memory
constexpr double kGoalLoadSeconds = 2;     // on 4 cores
constexpr double kGoalCallbackP99 = 0.10;  // of the buffer period
constexpr uint64_t kGoalUnderruns = 0;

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

constexpr std::pair<const char*, nv::testing::ServerPriority> kServerNames[] = {
    {"normal", nv::testing::ServerPriority::Normal},
    {"desktop", nv::testing::ServerPriority::Desktop},
    {"realtime", nv::testing::ServerPriority::RealTime},
};

const char* server_model(nv::testing::ServerPriority p) {
  switch (p) {
    case nv::testing::ServerPriority::Normal: return "everything at a normal priority";
    case nv::testing::ServerPriority::Desktop:
      return "as PulseAudio runs on a desktop through rtkit (sink threads real-time, the rest at nice -11)";
    case nv::testing::ServerPriority::RealTime: break;
  }
  return "the whole path real-time, as a PipeWire desktop runs it (sink threads and the main thread)";
}

// "name policy priority" of each thread of a process.
std::string thread_policies(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string comm = nv::testing::read_text(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const auto tid = static_cast<pid_t>(std::stoi(task.path().filename().string()));
    sched_param param{};
    sched_getparam(tid, &param);
    const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    const char* name = policy == SCHED_FIFO ? "FIFO" : policy == SCHED_RR ? "RR" : "normal";
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", comm, name);
    if (policy == SCHED_FIFO || policy == SCHED_RR) out += fmt::format(" {}", param.sched_priority);
  }
  return out;
}

// The machine's stalls, as the probe saw them: when it asked to wake (seconds since boot) and how late it woke.
struct Stall {
  double at;
  double ms;
};
constexpr int kProbePriority = 90;
constexpr double kProbeSleepMs = 1;
constexpr double kStallMs = 20;
constexpr double kNearStallSeconds = 0.1;

double boot_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// When the server found a stream dry, in seconds on its log's clock ("(  33.533|   0.015) ... underrun of").
std::vector<double> underrun_times(const std::string& log) {
  std::vector<double> out;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    if (line.find("underrun of '") != std::string::npos && line.size() > 1 && line[0] == '(') {
      out.push_back(std::atof(line.c_str() + 1));
    }
    at = end + 1;
  }
  return out;
}

const char* verdict(bool met) { return met ? "" : "  MISSED"; }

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
  bool keep_log = false;
  std::string latency_ms;  // PulseAudio's latency for the stream; the program's own unless told
  auto server = nv::testing::ServerPriority::RealTime;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    if (arg == "--keep-log") keep_log = true;
    if (arg == "--latency-ms" && i + 1 < argc) latency_ms = argv[++i];
    if (arg == "--server" && i + 1 < argc) {
      const std::string name = argv[++i];
      const auto* named = std::find_if(std::begin(kServerNames), std::end(kServerNames),
                                       [&](const auto& entry) { return name == entry.first; });
      if (named == std::end(kServerNames)) {
        std::fprintf(stderr, "sound_bench: --server is normal, desktop or realtime\n");
        return 2;
      }
      server = named->second;
    }
  }
  const fs::path share = share_dir(argv[0]);
  double load_before[3] = {0, 0, 0};
  (void)getloadavg(load_before, 3);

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
  const double bank_mb = static_cast<double>(frames) * 4 / 1e6;
  bool met = bank_mb < kGoalBankMb && load_cpu / 4 < kGoalLoadSeconds;
  std::printf("bank: %zu regions, %.0f s of audio, %.1f MB in memory (16-bit stereo; goal under %.0f MB)%s\n",
              bank.regions.size(), static_cast<double>(frames) / bank.rate, bank_mb, kGoalBankMb,
              verdict(bank_mb < kGoalBankMb));
  std::printf("bank load: %.2f s on %u threads, %.2f s of CPU: %.2f s on 4 free cores (goal under %.0f s)%s\n", load_s,
              std::thread::hardware_concurrency(), load_cpu, load_cpu / 4, kGoalLoadSeconds,
              verdict(load_cpu / 4 < kGoalLoadSeconds));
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
    // The goal holds for the callback's own cost; wall time is printed beside it.
    for (auto [name, costs] : {std::pair{"CPU", &cpu}, std::pair{"wall", &wall}}) {
      double total = 0;
      for (double x : *costs) total += x;
      const double p99 = percentile(*costs, 0.99) / kPeriodUs;
      const bool goal = costs == &cpu;
      if (goal) met = met && p99 < kGoalCallbackP99;
      std::printf(
          "callback at 64 voices with reverb, 48 kHz, 512 frames (period %.0f us, %s priority), %s time: "
          "median %.1f%%, p99 %.1f%%%s, worst %.1f%% of the period; %.0fx realtime%s\n",
          kPeriodUs, realtime ? "real-time" : "normal", name, 100 * percentile(*costs, 0.5) / kPeriodUs, 100 * p99,
          goal ? fmt::format(" (goal under {:.0f}%)", 100 * kGoalCallbackP99).c_str() : "",
          100 * percentile(*costs, 1.0) / kPeriodUs, kPeriodUs * static_cast<double>(costs->size()) / total,
          verdict(!goal || p99 < kGoalCallbackP99));
    }
  }
  // The output's threads set their own priority; threads made from here inherit this one's.
  normal_priority();

  // 3. Underruns under load, with a demo piece playing through the real player.
  std::ifstream in(share / "library" / "bach-prelude-c.json", std::ios::binary);
  auto json = nv::parse_json_strict(std::string(std::istreambuf_iterator<char>(in), {}));
  auto notes = json ? nv::read_notes_array((*json)["notes"]) : tl::unexpected(json.error());
  auto pedals = json ? nv::read_pedals_array((*json)["pedals"]) : tl::unexpected(json.error());
  if (!notes || !pedals) {
    std::fprintf(stderr, "sound_bench: no demo piece\n");
    return 1;
  }
  // A PulseAudio server of the benchmark's own, logging the stream's underruns; the program's own
  // device buffer (no PULSE_LATENCY_MSEC from outside).
  std::string scratch_template = (fs::temp_directory_path() / "norvane-sound-bench-XXXXXX").string();
  if (mkdtemp(scratch_template.data()) == nullptr) {
    std::perror("sound_bench: mkdtemp");
    return 1;
  }
  const fs::path scratch = scratch_template;
  nv::testing::PulseServer pulse(scratch);
  const double server_started = boot_seconds();
  if (!pulse.start(true, server)) {
    std::fprintf(stderr, "sound_bench: the PulseAudio server did not start%s\n",
                 server == nv::testing::ServerPriority::RealTime ? " at a real-time priority (root only)" : "");
    return 1;
  }
  std::printf("PulseAudio server: %s; its threads: %s\n", server_model(server),
              thread_policies(pulse.server_pid()).c_str());
  setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + pulse.socket().string()).c_str(), 1);
  if (latency_ms.empty()) {
    unsetenv("PULSE_LATENCY_MSEC");
  } else {
    setenv("PULSE_LATENCY_MSEC", latency_ms.c_str(), 1);
    std::printf("the stream's latency: %s ms, from --latency-ms\n", latency_ms.c_str());
  }

  auto player = std::make_shared<nv::player::Player>(nullptr);
  player->set_wait(nv::player::Hand::Left, false);
  player->set_wait(nv::player::Hand::Right, false);
  player->load("bench", nv::player::build_chord_table(*notes), *pedals, 0, false);
  player->sound_bank()->set(*loaded);
  auto threads = std::make_unique<nv::player::PlayerThreads>(player, std::nullopt);
  for (int i = 0; i < 500 && !threads->status().running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!threads->status().running) {
    std::fprintf(stderr, "sound_bench: no audio output on the null sink\n");
    return 1;
  }
  player->toggle();

  std::atomic<bool> stop{false};
  // Probes above every thread of ours, one on each core: how long the machine itself keeps a real-time
  // thread waiting.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::vector<Stall>> stalls_by_core(cores);
  std::vector<std::thread> probes;
  for (unsigned core = 0; core < cores; ++core) {
    stalls_by_core[core].reserve(10000);
    probes.emplace_back([&, core] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(core, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      sched_param top{};
      top.sched_priority = kProbePriority;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &top);
      auto& stalls = stalls_by_core[core];
      while (!stop.load(std::memory_order_relaxed)) {
        const double asked = boot_seconds() + kProbeSleepMs / 1000;
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(kProbeSleepMs));
        const double late_ms = (boot_seconds() - asked) * 1000;
        if (late_ms > kStallMs && stalls.size() < stalls.capacity()) stalls.push_back({asked, late_ms});
      }
    });
  }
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
  // The stream settles before the count starts: its first callbacks wait while the server starts it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::size_t log_offset = nv::testing::read_text(pulse.log_file()).size();
  const nv::player::OutputStatus before = threads->status();
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (!player->state().playing) {
      player->seek(0);
      player->toggle();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const nv::player::OutputStatus after = threads->status();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's log catches up
  const uint64_t underruns = nv::testing::logged_gaps(pulse.log_file(), log_offset);
  stop = true;
  for (auto& p : probes) p.join();
  std::vector<Stall> stalls;
  for (const auto& on_core : stalls_by_core) stalls.insert(stalls.end(), on_core.begin(), on_core.end());
  controller.join();
  // The underruns the server logged (its clock starts about when it was started) beside the stalls.
  std::size_t near_stall = 0;
  const std::vector<double> dry = underrun_times(nv::testing::read_text(pulse.log_file()).substr(log_offset));
  for (double t : dry) {
    const double at = server_started + t;
    near_stall += std::any_of(stalls.begin(), stalls.end(), [&](const Stall& st) {
      return at > st.at - kNearStallSeconds && at < st.at + st.ms / 1000 + kNearStallSeconds;
    });
  }
  double longest_stall = 0;
  for (const Stall& st : stalls) longest_stall = std::max(longest_stall, st.ms);
  for (auto& t : busy) t.join();
  threads.reset();
  pulse.stop();
  std::error_code ec;
  if (keep_log) {
    std::printf("the server's log: %s\n", pulse.log_file().c_str());
  } else {
    fs::remove_all(scratch, ec);
  }

  const bool underruns_met = underruns <= kGoalUnderruns && after.streams_built == before.streams_built;
  met = met && underruns_met;
  std::printf(
      "underruns over %d s of output to a null sink with every core busy: %llu (goal: none)%s; %llu callbacks "
      "of %.0f due at %u Hz, %llu found the lock busy, %llu streams rebuilt, %llu flagged by the device; "
      "%llu came later than the device's whole buffer after the one before (longest wait %s; %.1f ms while the "
      "server started the stream, before the count)\n",
      seconds, static_cast<unsigned long long>(underruns), verdict(underruns_met),
      static_cast<unsigned long long>(after.callbacks - before.callbacks),
      seconds * after.sample_rate / static_cast<double>(nv::player::kOutputBufferFrames), after.sample_rate,
      static_cast<unsigned long long>(after.lock_misses - before.lock_misses),
      static_cast<unsigned long long>(after.streams_built - before.streams_built),
      static_cast<unsigned long long>(after.underruns - before.underruns),
      static_cast<unsigned long long>(after.late_callbacks - before.late_callbacks),
      after.longest_gap > before.longest_gap ? fmt::format("{:.1f} ms", after.longest_gap.count() / 1000.0).c_str()
                                             : "no longer than at the start",
      static_cast<double>(before.longest_gap.count()) / 1000);
  std::printf(
      "the machine: probe threads at real-time priority %d, one on each core (above every thread of ours and the "
      "server's), woke more than %.0f ms late %zu times (longest %.1f ms); %zu of the %zu times the server found the "
      "stream dry fell within %.0f ms of such a stall\n",
      kProbePriority, kStallMs, stalls.size(), longest_stall, near_stall, dry.size(), kNearStallSeconds * 1000);
  double load_after[3] = {0, 0, 0};
  if (getloadavg(load_after, 3) == 3) {
    std::printf(
        "load average before: %.2f %.2f %.2f; at the end, with the benchmark's own busy loops: %.2f %.2f %.2f "
        "(%u cores)\n",
        load_before[0], load_before[1], load_before[2], load_after[0], load_after[1], load_after[2],
        std::thread::hardware_concurrency());
  }
  return met ? 0 : 1;
}
