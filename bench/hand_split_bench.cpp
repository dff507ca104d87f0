// Hand separation and fingering on the source notes of reference pieces (no audio): the share of notes
// given the right hand, per piece and overall, and the speed of the model with the fingering search.
//   hand_split_bench DIR [hands.onnx]   where DIR holds reference pieces piece_*.json and demo_*.json
//   {"notes": [{"onset", "offset", "pitch", "velocity", "hand"}]} as tools/bench-pieces writes them.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "app/score/fingering.h"
#include "app/score/hands.h"
#include "app/score/score_analysis.h"
#include "core/json_reader.h"

// Measures the hand model against the hands written in the reference pieces. Each file becomes a
// note list sorted by nv::sort_notes, and a copy keeps the reference hands. The model's rows then
// drive the scores, the hand split and the fingering, and the resulting hands are compared with
// the copy index by index. Counts add up per style and overall. A low agreement does not change
// the exit status; only bad usage, a failed model load or failed inference does.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PIECES_DIR [hands.onnx]\n", argv[0]);
    return 2;
  }
  // Run as build/bench/hand_split_bench, the default is build/share/norvane/models/hands.onnx;
  // with no slash in argv[0] it is relative to the working directory.
  fs::path model_path = argc > 2 ? fs::path(argv[2]) : fs::path(argv[0]).parent_path().parent_path() / "share/norvane/models/hands.onnx";
  auto model = nv::HandModel::load(model_path);
  if (!model) {
    std::fprintf(stderr, "%s\n", nv::error_text(model.error()).c_str());
    return 1;
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(argv[1]))
    if (e.path().extension() == ".json" && (e.path().filename().string().rfind("piece_", 0) == 0 ||
                                            e.path().filename().string().rfind("demo_", 0) == 0))
      files.push_back(e.path());
  // Directory iteration has no set order, so sorting keeps the output comparable between runs.
  std::sort(files.begin(), files.end());
  size_t total = 0, agree = 0;
  double seconds = 0, music_seconds = 0;
  std::map<std::string, std::pair<size_t, size_t>> by_style;
  for (const auto& f : files) {
    std::ifstream in(f);
    auto doc = nlohmann::json::parse(in);
    std::vector<nv::Note> notes;
    for (const auto& n : doc["notes"]) {
      nv::Note x;
      x.time = std::llround(n["onset"].get<double>() * 1000);
      // Rounds the difference, not the offset: onset 0.0004 and offset 1.0008 give time 0 and
      // duration 1000, though the offset alone rounds to 1001.
      x.duration = std::llround((n["offset"].get<double>() - n["onset"].get<double>()) * 1000);
      x.note = n["pitch"].get<uint8_t>();
      x.left = n["hand"] == "left";
      notes.push_back(x);
    }
    nv::sort_notes(notes);
    // Copied after sorting, so index i is the same note in both lists, and before split_hands
    // writes its own hands.
    auto truth = notes;
    // Parsing, sorting and model loading stay outside the timed span.
    auto t0 = std::chrono::steady_clock::now();
    auto rows = nv::hand_model_infer(**model, notes);
    if (!rows) {
      std::fprintf(stderr, "%s\n", nv::error_text(rows.error()).c_str());
      return 1;
    }
    std::vector<float> scores;
    for (const auto& r : *rows) scores.push_back(nv::hand_score(r));
    nv::split_hands(notes, scores);
    for (auto& n : notes) n.finger = 0;
    nv::assign_fingering(notes, *rows);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!notes.empty()) music_seconds += double(notes.back().time + notes.back().duration) / 1000.0;
    size_t a = 0;
    const bool verbose = std::getenv("HAND_BENCH_VERBOSE") != nullptr;
    for (size_t i = 0; i < notes.size(); ++i) {
      a += notes[i].left == truth[i].left;
      if (verbose && notes[i].left != truth[i].left)
        std::printf("  miss %s %6lld ms pitch %3d score %+.2f\n", truth[i].left ? "left " : "right",
                    static_cast<long long>(notes[i].time), notes[i].note, scores[i]);
    }
    std::string name = f.stem().string();
    // "piece_01_jazz" gives "jazz": the search starts at index 6, past "piece_". Without a second
    // underscore, npos + 1 wraps to 0 and the whole name is the style.
    std::string style = name.rfind("demo_", 0) == 0 ? "demo" : name.substr(name.find('_', 6) + 1);
    // Sums note counts, so long pieces weigh more than short ones.
    by_style[style].first += a;
    by_style[style].second += notes.size();
    std::printf("%-28s notes %5zu  hand agreement %.3f\n", name.c_str(), notes.size(),
                notes.empty() ? 1.0 : double(a) / double(notes.size()));
    agree += a;
    total += notes.size();
  }
  for (const auto& [style, c] : by_style)
    std::printf("style %-12s hand agreement %.3f\n", style.c_str(), double(c.first) / double(std::max<size_t>(c.second, 1)));
  std::printf("pieces %zu notes %zu  hand agreement %.3f  hands+fingers %.0fx realtime\n", files.size(), total,
              double(agree) / double(std::max<size_t>(total, 1)), music_seconds / std::max(seconds, 1e-9));
  return 0;
}
