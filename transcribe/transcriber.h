// The offline transcription model: the core network's session and the auxiliary tables and head
// layers read from the models folder once at start-up, then shared by every import.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "transcribe/safetensors.h"
#include "transcribe/transcribe_types.h"

namespace nv {

inline constexpr std::string_view kCoreModelFile = "transkun_core.onnx";
inline constexpr std::string_view kAuxWeightsFile = "transkun_aux.safetensors";
inline constexpr size_t kWindowValues = kAnalysisWindows * kFrameLengthSamples;  // 6 x 4096
inline constexpr size_t kMelFbankValues = kFftBins * kMelBands;                  // 2049 x 229

// One fully connected layer: y = W x + b.
struct DenseLayer {
  std::vector<float> weights;  // out rows of in values, row-major
  std::vector<float> bias;     // one per row
  uint64_t out = 0;
  uint64_t in = 0;
};

class Transcriber {
 public:
  std::vector<float> windows;    // six analysis windows of 4096 values, one after the other
  std::vector<float> mel_fbank;  // 2049 rows (FFT bins) x 229 columns (bands), row-major
  std::array<DenseLayer, 2> velocity;
  std::array<DenseLayer, 2> of;

  // The core network's onnxruntime session behind its mutex (defined in core_session.h).
  struct Session;
  std::unique_ptr<Session> session;

  Transcriber();
  ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;
  Transcriber(Transcriber&&) noexcept;
  Transcriber& operator=(Transcriber&&) noexcept;
};

// Loads transkun_core.onnx and transkun_aux.safetensors from the models folder. Every failure is a
// ModelLoad error: "{path}: {cause}" for the files, "aux safetensors: {}" for a damaged weights file,
// "aux tensor {}: {}" for a missing or unusable tensor.
TranscribeResult<std::shared_ptr<Transcriber>> load_transcriber(const std::filesystem::path& models_dir);

struct AuxTensor {
  std::vector<uint64_t> shape;
  std::vector<float> values;
};

// A tensor of 32-bit little-endian floats by name, or the text "aux tensor {}: {}".
Result<AuxTensor> read_aux_tensor(const SafeTensors& index, std::string_view name);

// The layer of a head ("velocity" or "of") and number (1 or 2) from the tensors "{}.w{}" and "{}.b{}".
Result<DenseLayer> load_dense(const SafeTensors& index, std::string_view prefix, int layer);

}  // namespace nv
