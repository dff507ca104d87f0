// Reading a notes document back: the time to parse documents of 50,000 to 320,000 notes (the size a
// long transcription reaches), with the time per note, which stays flat when reading is linear.
// Goal: 200,000 notes in under 0.5 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "bench/bench_goals.h"
#include "core/notes.h"

namespace {

// CPU time of this thread: the figure holds on a busy machine too.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

constexpr size_t kGoalNotes = 200'000;
constexpr double kGoalSeconds = 0.5;  // CPU seconds to read kGoalNotes back

}  // namespace

int main() {
  double load[1] = {0};
  getloadavg(load, 1);
  fmt::print("load average {:.1f} on {} cores\n", load[0], std::thread::hardware_concurrency());
  nv::bench::Goals goals;
  for (const size_t count : {50'000u, 100'000u, 200'000u, 320'000u}) {
    nv::SongNotes doc;
    doc.notes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      nv::Note n;
      n.time = static_cast<int64_t>(i) * 37;
      n.duration = 180 + static_cast<int64_t>(i % 400);
      n.note = static_cast<uint8_t>(21 + i % 88);
      n.left = i % 3 == 0;
      n.velocity = static_cast<uint8_t>(30 + i % 90);
      n.finger = static_cast<uint8_t>(i % 6);
      doc.notes.push_back(n);
    }
    doc.pedals.push_back({0, 5000, 64, 127});
    const std::string text = nv::write_song_notes_json(doc);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    auto back = nv::parse_song_notes(text);
    const double cpu = cpu_seconds() - cpu0;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!back || back->notes.size() != count) {
      std::fprintf(stderr, "notes_reader_bench: the document did not read back\n");
      return 1;
    }
    fmt::print("{:>7} notes ({:.1f} MB): {:.3f} s CPU ({:.3f} s wall), {:.2f} us per note\n", count,
               static_cast<double>(text.size()) / 1e6, cpu, secs, cpu * 1e6 / static_cast<double>(count));
    if (count == kGoalNotes)
      goals.check(cpu < kGoalSeconds, fmt::format("{} notes read in under {} s CPU", kGoalNotes, kGoalSeconds));
  }
  return goals.report();
}
