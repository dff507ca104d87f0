// The hand-separation model: feature windows, the session run under its own mutex, and averaging of the
// rows of notes that two windows share.
#include "app/score/hands.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "core/util.h"

namespace nv {

namespace {

// Turns a time-sorted note list into ten finger scores per note. Inference cuts the list into
// overlapping windows, builds each window's pitch and feature tensors from that window's notes
// alone, runs the session under its mutex and adds the logits to per-note sums, which are finally
// divided by the number of windows that covered the note. The session, its output names and the
// poison flag live in one object, which loading fills completely before handing it out.
constexpr size_t kFingerScores = 10;
constexpr int kLayoutOptimisation = 3;  // graph optimisation level: everything up to layout changes

// Built on the first load; initialisation of a local static is thread-safe, so concurrent loads
// share one environment.
Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "norvane-hands");
  return env;
}

}  // namespace

struct HandModel::Session {
  Ort::Session session{nullptr};
  // Owns the characters that every run passes as C strings, in the session's own output order.
  std::vector<std::string> output_names;
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
};

HandModel::HandModel(std::unique_ptr<Session> session) : session_(std::move(session)) {}
// Defined here because the unique_ptr can only delete Session where that type is complete.
HandModel::~HandModel() = default;

Result<std::shared_ptr<HandModel>> HandModel::load(const std::filesystem::path& path) {
  auto failed = [&](const std::string& cause) { return failf("hand model {}: {}", path.string(), cause); };
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is also reported as
  // missing.
  if (!std::filesystem::exists(path, ec)) return failed(fmt::format("File at `{}` does not exist", path.string()));
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(kLayoutOptimisation));
    auto s = std::make_unique<Session>();
    s->session = Ort::Session(ort_env(), path.c_str(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0; i < s->session.GetOutputCount(); ++i)
      s->output_names.emplace_back(s->session.GetOutputNameAllocated(i, alloc).get());
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<HandModel>(new HandModel(std::move(s)));
  } catch (const Ort::Exception& e) {
    return failed(e.what());
  }
}

// The spread is measured from the chord's first onset, not from note to note: onsets 0, 20 and 40
// give the chords {0, 20} and {40}.
std::vector<std::pair<size_t, size_t>> group_chords(const std::vector<Note>& notes) {
  std::vector<std::pair<size_t, size_t>> groups;
  size_t i = 0;
  while (i < notes.size()) {
    size_t end = i + 1;
    while (end < notes.size() && sat_sub(notes[end].time, notes[i].time) <= kChordSpreadMs) ++end;
    groups.emplace_back(i, end);
    i = end;
  }
  return groups;
}

HandWindowInput hand_window_input(const std::vector<Note>& notes, size_t first, size_t end) {
  HandWindowInput in;
  // Also keeps the subtraction below from wrapping and front() from being called on an empty
  // window.
  if (end <= first || end > notes.size()) return in;
  const size_t count = end - first;
  in.pitch.reserve(count);
  in.feat.reserve(count * kHandFeatureCount);
  // Grouping sees only this slice, so a chord cut by the window's edge gets the size, span and
  // ranks of the part inside.
  std::vector<Note> window(notes.begin() + static_cast<std::ptrdiff_t>(first),
                           notes.begin() + static_cast<std::ptrdiff_t>(end));
  // Each note's chord among the window's notes: lowest and highest pitch, size and the note's rank.
  struct ChordOf {
    int p_min, p_max, size;
    std::vector<int> sorted;
  };
  std::vector<size_t> chord_of(count);
  std::vector<ChordOf> chords;
  for (const auto& [a, b] : group_chords(window)) {
    ChordOf c;
    c.p_min = c.p_max = window[a].note;
    for (size_t i = a; i < b; ++i) {
      c.sorted.push_back(window[i].note);
      c.p_min = std::min<int>(c.p_min, window[i].note);
      c.p_max = std::max<int>(c.p_max, window[i].note);
      chord_of[i] = chords.size();
    }
    // Notes are ordered by pitch only within one onset, so a slightly spread chord can arrive
    // unsorted, and the rank's binary search needs order.
    std::sort(c.sorted.begin(), c.sorted.end());
    c.size = static_cast<int>(b - a);
    chords.push_back(std::move(c));
  }
  const double t0 = static_cast<double>(window.front().time);
  for (size_t i = 0; i < count; ++i) {
    const Note& n = window[i];
    const double t = static_cast<double>(n.time);
    // The window's first note is its own predecessor, so its gap is 0 and its 30 ms flag is 1; the
    // last note's successor works likewise.
    const double t_prev = i == 0 ? t : static_cast<double>(window[i - 1].time);
    const double t_next = i + 1 == count ? t : static_cast<double>(window[i + 1].time);
    const ChordOf& c = chords[chord_of[i]];
    const int p = n.note;
    // Counts the strictly lower notes, so equal pitches share a rank: in 60, 64, 64, 67 both 64s
    // get 1.
    const double rank = static_cast<double>(std::lower_bound(c.sorted.begin(), c.sorted.end(), p) - c.sorted.begin());
    // The order is part of the model's input layout. For 64 in the chord 60, 64, 67 the last five
    // values are log(3)/3, 7/24, 1/2, 4/24 and 3/24. A single note takes 0.5 as its rank, which
    // avoids dividing by zero.
    const double f[kHandFeatureCount] = {
        (t - t0) / 1000.0,
        std::log(1.0 + std::max(t - t_prev, 0.0)) / 6.0,
        std::log(1.0 + std::max(t_next - t, 0.0)) / 6.0,
        std::log(1.0 + std::max(static_cast<double>(n.duration), 0.0)) * 0.125,
        t - t_prev <= 30.0 ? 1.0 : 0.0,
        t_next - t <= 30.0 ? 1.0 : 0.0,
        std::log(static_cast<double>(c.size)) / 3.0,
        (c.p_max - c.p_min) / 24.0,
        c.size == 1 ? 0.5 : rank / (c.size - 1),
        (p - c.p_min) / 24.0,
        (c.p_max - p) / 24.0,
    };
    // Pitches 21 to 108 map to 0 to 87; anything outside is pinned to the nearer end.
    in.pitch.push_back(std::clamp<int64_t>(int64_t(p) - 21, 0, 87));
    for (double v : f) in.feat.push_back(static_cast<float>(v));
  }
  return in;
}

Result<std::vector<HandRow>> hand_model_infer(HandModel& model, const std::vector<Note>& notes) {
  const size_t n = notes.size();
  std::vector<HandRow> sum(n, HandRow{});
  std::vector<uint32_t> seen(n, 0);
  if (n == 0) return sum;
  HandModel::Session& s = *model.session_;
  Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<const char*> output_names;
  for (const auto& name : s.output_names) output_names.push_back(name.c_str());

  // With 300 notes the windows are [0, 256) and [128, 300), so notes 128 to 255 collect two rows
  // and the others one.
  for (size_t start = 0;; start += kHandWindowHop) {
    const size_t end = std::min(start + kHandWindowNotes, n);
    const size_t len = end - start;
    HandWindowInput in = hand_window_input(notes, start, end);
    std::vector<float> logits;
    try {
      const int64_t pitch_shape[2] = {1, int64_t(len)};
      const int64_t feat_shape[3] = {1, int64_t(len), int64_t(kHandFeatureCount)};
      // The tensors wrap these buffers without copying, so the window's input must stay alive and
      // unchanged until the run is over.
      Ort::Value inputs[2] = {
          Ort::Value::CreateTensor<int64_t>(cpu, in.pitch.data(), in.pitch.size(), pitch_shape, 2),
          Ort::Value::CreateTensor<float>(cpu, in.feat.data(), in.feat.size(), feat_shape, 3),
      };
      const char* input_names[2] = {"pitch", "feat"};
      // Taken anew for each window, so other callers can run in between; the poison flag is
      // therefore checked each time.
      std::unique_lock lock(s.mutex);
      if (s.poisoned) return fail("hand model poisoned");
      // The inner try sits inside the lock's scope, so the flag is set before another thread can
      // enter the session.
      try {
        auto outputs = s.session.Run(Ort::RunOptions{nullptr}, input_names, inputs, 2, output_names.data(),
                                     output_names.size());
        auto it = std::find(s.output_names.begin(), s.output_names.end(), "logits");
        if (it == s.output_names.end()) return fail("hand model: no logits");
        Ort::Value& out = outputs[static_cast<size_t>(it - s.output_names.begin())];
        auto info = out.GetTensorTypeAndShapeInfo();
        // Anything but L x 10 floats would spill over notes outside the window.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
          return failf("hand model: logits of element type {} instead of float", int(info.GetElementType()));
        if (info.GetElementCount() != len * kFingerScores)
          return failf("hand model: {} logits for {} notes instead of {}", info.GetElementCount(), len,
                       len * kFingerScores);
        const float* data = out.GetTensorData<float>();
        // Copied because the output tensors are released at the end of this block.
        logits.assign(data, data + len * kFingerScores);
      } catch (const Ort::Exception&) {
        // An error reported by the runtime becomes an ordinary failure in the outer handler and
        // does not poison the model.
        throw;
      } catch (...) {
        s.poisoned = true;  // a failed check mid-run leaves the session in doubt
        // Leaves the function as an exception, since the outer handler takes only the runtime's
        // own type.
        throw;
      }
    } catch (const Ort::Exception& e) {
      return failf("hand model: {}", e.what());
    }
    for (size_t k = 0; k < len; ++k) {
      for (size_t j = 0; j < kFingerScores; ++j) sum[start + k][j] += logits[k * kFingerScores + j];
      ++seen[start + k];
    }
    // Stopping at the first window that reaches the last note leaves no gaps, so each count below
    // is at least 1.
    if (end == n) break;
  }
  for (size_t i = 0; i < n; ++i)
    for (float& v : sum[i]) v /= static_cast<float>(seen[i]);
  return sum;
}

}  // namespace nv
