// The streaming network's run: ten inputs in a fixed order, eight carried states, the per-key rule.
#include "transcribe/streaming.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include "transcribe/core_session.h"

namespace nv {

namespace {

// Runs a recurrent ONNX network over live audio in fixed-size steps and turns its per-key states
// into note events. StreamingModel::load opens the session and fixes the order of input and output
// names; streaming_step buffers samples, runs the network once per full step, and feeds its state
// outputs back as the next step's inputs. apply_key_states compares each key's new value with the
// remembered one to find onsets and releases. The order of kStates ties names, inputs and outputs
// together, so they must change as one.
constexpr auto kGraphOptimization = static_cast<GraphOptimizationLevel>(3);

enum class Elem { F32, I64 };
// Pairs a state's input name with the output that replaces it. Only the first rank entries of
// shape count: mel_buffer uses 1, 229, 7 and leaves the fourth at 0.
struct StateSpec {
  const char* name;
  const char* out_name;
  Elem elem;
  std::array<int64_t, 4> shape;
  size_t rank;
};
// The carried states in the order they are passed, after audio_chunk and reset.
constexpr std::array<StateSpec, 8> kStates = {{
    {"audio_buffer", "audio_buffer_out", Elem::F32, {1, 5120}, 2},
    {"mel_buffer", "mel_buffer_out", Elem::F32, {1, 229, 7}, 3},
    {"cnn_cache_1", "cnn_cache_1_out", Elem::F32, {1, 64, 5, 229}, 4},
    {"cnn_cache_2", "cnn_cache_2_out", Elem::F32, {1, 64, 3, 114}, 4},
    {"lstm_h", "lstm_h_out", Elem::F32, {2, 1, 512}, 3},
    {"lstm_c", "lstm_c_out", Elem::F32, {2, 1, 512}, 3},
    {"previous_output", "previous_output_out", Elem::I64, {1, 1, 88}, 3},
    {"silence_count", "silence_count_out", Elem::I64, {1}, 1},
}};
// Index of previous_output in kStates, and so also in the outputs, which are requested in the same
// order.
constexpr size_t kPreviousOutput = 6;

// Allocates a tensor that owns its memory and fills it by hand, since a new tensor's contents are
// not initialised.
Ort::Value zeros(const StateSpec& s) {
  Ort::AllocatorWithDefaultOptions alloc;
  std::span<const int64_t> shape(s.shape.data(), s.rank);
  if (s.elem == Elem::F32) {
    Ort::Value v = Ort::Value::CreateTensor<float>(alloc, shape.data(), shape.size());
    size_t n = v.GetTensorTypeAndShapeInfo().GetElementCount();
    std::fill_n(v.GetTensorMutableData<float>(), n, 0.0f);
    return v;
  }
  Ort::Value v = Ort::Value::CreateTensor<int64_t>(alloc, shape.data(), shape.size());
  size_t n = v.GetTensorTypeAndShapeInfo().GetElementCount();
  std::fill_n(v.GetTensorMutableData<int64_t>(), n, int64_t{0});
  return v;
}

tl::unexpected<TranscribeError> prediction(std::string text) {
  return transcribe_fail(TranscribeErrorKind::Prediction, std::move(text));
}

}  // namespace

struct StreamingModel::Session {
  Ort::Session session{nullptr};
  std::vector<Ort::Value> carried;  // empty: none carried, the next step resets
  std::vector<const char*> input_names;
  std::vector<const char*> output_names;
};

StreamingModel::StreamingModel(std::unique_ptr<Session> session) : session_(std::move(session)) {
  pending_.reserve(1024);
}
// Defaulted here and not earlier, because destroying the unique_ptr needs the complete Session
// type.
StreamingModel::StreamingModel(StreamingModel&&) noexcept = default;
StreamingModel& StreamingModel::operator=(StreamingModel&&) noexcept = default;
StreamingModel::~StreamingModel() = default;

TranscribeResult<StreamingModel> StreamingModel::load(const std::filesystem::path& path) {
  const std::string text = path.string();
  auto fail = [&](const std::string& why) {
    return transcribe_fail(TranscribeErrorKind::ModelLoad, fmt::format("{}: {}", text, why));
  };
  std::error_code ec;
  // With an error code, exists() returns false instead of throwing, so a path that cannot be
  // examined ends in this message too.
  if (!std::filesystem::exists(path, ec)) return fail(fmt::format("File at `{}` does not exist", text));
  auto s = std::make_unique<Session>();
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(kGraphOptimization);
    options.SetIntraOpNumThreads(1);
    s->session = Ort::Session(ort_env(), path.c_str(), options);
  } catch (const Ort::Exception& e) {
    return fail(e.what());
  }
  // streaming_step pushes its input values in exactly this order. signal_active is appended after
  // the eight states, which puts it at index kStates.size() = 8.
  s->input_names = {"audio_chunk", "reset"};
  for (const auto& st : kStates) s->input_names.push_back(st.name);
  for (const auto& st : kStates) s->output_names.push_back(st.out_name);
  s->output_names.push_back("signal_active");
  return StreamingModel(std::move(s));
}

// Clearing the carried states makes the next step start from zeros with the reset input true.
// Buffered samples are dropped, and keys still held produce no Release.
void StreamingModel::reset() {
  pending_.clear();
  session_->carried.clear();
  key_states_.fill(0);
}

// Keys at 2 or more that fall to 1 or below give a Release. An Onset comes on reaching 4 from any
// other value, or 3 from below: 2 to 3 and 3 to 4 each give one, 4 to 3 none. next must hold
// kStreamingKeys values while the signal is active; otherwise it is not read.
void apply_key_states(std::array<int64_t, kStreamingKeys>& keys, std::span<const int64_t> next, bool signal_active,
                      std::vector<NoteEvent>& events) {
  for (size_t k = 0; k < kStreamingKeys; ++k) {
    const int64_t old = keys[k];
    const auto note = static_cast<uint8_t>(k + kStreamingFirstNote);
    if (!signal_active) {
      if (old >= 2) events.push_back({NoteEvent::Release, note});
      keys[k] = 0;
      continue;
    }
    const int64_t now = next[k];
    if (now <= 1 && old >= 2) {
      events.push_back({NoteEvent::Release, note});
    } else if ((now >= 4 && old != 4) || (now == 3 && old != 3 && old != 4)) {
      events.push_back({NoteEvent::Onset, note});
    }
    // Keeps the stored value comparable with the tests above: a 7 is remembered as 4, so a 4 in
    // the next step is not a new onset.
    keys[k] = std::clamp<int64_t>(now, 0, 4);
  }
}

TranscribeResult<std::vector<NoteEvent>> streaming_step(StreamingModel& model, std::span<const float> samples) {
  model.pending_.insert(model.pending_.end(), samples.begin(), samples.end());
  std::vector<NoteEvent> events;
  StreamingModel::Session& s = *model.session_;
  // A call may run no step or several; samples short of a full step stay in pending_ for the next
  // call.
  while (model.pending_.size() >= kStreamingStepSamples) {
    std::array<float, kStreamingStepSamples> chunk;
    std::copy_n(model.pending_.begin(), kStreamingStepSamples, chunk.begin());
    model.pending_.erase(model.pending_.begin(), model.pending_.begin() + kStreamingStepSamples);

    // Taken out of the session up front, so that any failure below leaves it without states and
    // the next step begins with a reset. An error return also drops the events this call has
    // gathered.
    std::vector<Ort::Value> carried = std::move(s.carried);
    s.carried.clear();
    try {
      bool reset = carried.empty();
      if (reset) {
        for (const auto& st : kStates) carried.push_back(zeros(st));
      }
      Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      const std::array<int64_t, 2> chunk_shape = {1, static_cast<int64_t>(kStreamingStepSamples)};
      const std::array<int64_t, 1> reset_shape = {1};
      std::vector<Ort::Value> inputs;
      inputs.reserve(2 + kStates.size());
      // This tensor and the next wrap chunk and reset without copying, so both variables must live
      // until Run returns.
      inputs.push_back(Ort::Value::CreateTensor<float>(mem, chunk.data(), chunk.size(), chunk_shape.data(), 2));
      inputs.push_back(Ort::Value::CreateTensor<bool>(mem, &reset, 1, reset_shape.data(), 1));
      for (auto& v : carried) inputs.push_back(std::move(v));

      // Outputs are fetched one name at a time so that a missing one is named.
      Ort::AllocatorWithDefaultOptions alloc;
      std::vector<std::string> present;
      for (size_t i = 0; i < s.session.GetOutputCount(); ++i) {
        present.push_back(s.session.GetOutputNameAllocated(i, alloc).get());
      }
      for (const char* name : s.output_names) {
        if (std::find(present.begin(), present.end(), name) == present.end()) {
          return prediction(fmt::format("output {} missing", name));
        }
      }
      std::vector<Ort::Value> outputs = s.session.Run(Ort::RunOptions{nullptr}, s.input_names.data(), inputs.data(),
                                                      inputs.size(), s.output_names.data(), s.output_names.size());
      Ort::Value& active = outputs[kStates.size()];
      auto active_info = active.GetTensorTypeAndShapeInfo();
      if (active_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL) {
        return prediction("output signal_active is not boolean");
      }
      // An empty output counts as inactive, which releases the held keys.
      const bool signal_active = active_info.GetElementCount() > 0 && active.GetTensorData<bool>()[0];
      Ort::Value& prev = outputs[kPreviousOutput];
      auto prev_info = prev.GetTensorTypeAndShapeInfo();
      if (prev_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
        return prediction("output previous_output_out is not 64-bit integers");
      }
      const size_t count = prev_info.GetElementCount();
      // Guards apply_key_states, which indexes all kStreamingKeys entries without a check of its
      // own.
      if (count != kStreamingKeys) return prediction(fmt::format("previous_output has {} keys", count));
      apply_key_states(model.key_states_, std::span<const int64_t>(prev.GetTensorData<int64_t>(), count),
                       signal_active, events);
      // signal_active is last and is not a state. Without it the outputs are the eight states in
      // input order, stored only now that the whole step has succeeded.
      outputs.pop_back();
      s.carried = std::move(outputs);
    } catch (const Ort::Exception& e) {
      return prediction(e.what());
    }
  }
  return events;
}

}  // namespace nv
