// Loading of the offline transcription model and reading of its auxiliary tensors.
#include "transcribe/transcriber.h"

#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/util.h"
#include "transcribe/core_session.h"

namespace nv {

// The environment is built on the first call and lives until the process ends, so it outlasts
// sessions destroyed before then. Initialisation of a local static is thread-safe, so concurrent
// first calls still share one.
Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "norvane");
  return env;
}

// These members are defaulted here, not in the header, because unique_ptr needs the full
// definition of Session to destroy it, and the header only declares that type.
Transcriber::Transcriber() = default;
Transcriber::~Transcriber() = default;
Transcriber::Transcriber(Transcriber&&) noexcept = default;
Transcriber& Transcriber::operator=(Transcriber&&) noexcept = default;

namespace {

// Level 3 of onnxruntime's graph optimisation (basic, extended and layout optimisations); the headers
// we build against predate its name.
constexpr auto kGraphOptimizationLayout = static_cast<GraphOptimizationLevel>(3);

// Every failure to load is a ModelLoad error: the cause chain beneath "model load failed".
tl::unexpected<TranscribeError> model_load(const Error& cause) { return transcribe_fail(TranscribeErrorKind::ModelLoad, cause); }

std::string shape_text(const std::vector<int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// A dimension the file fixes must equal the one we feed or read; a free one (negative) fits anything.
bool dims_fit(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
  // Equal rank is required first, which also keeps want[i] in bounds below. With equal ranks, [-1,
  // 691, 229, 6] fits a wanted [1, 691, 229, 6], while [2, 691, 229, 6] does not.
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] >= 0 && got[i] != want[i]) return false;
  }
  return true;
}

// The network must take "feats" and give "S" and "ctx" as 32-bit floats of the shapes the engine uses.
Result<void> check_core_io(Ort::Session& session) {
  constexpr int64_t T = kFramesPerSegment;
  Ort::AllocatorWithDefaultOptions alloc;
  // Finds the tensor by name, so the order in which the model lists its inputs or outputs does not
  // matter. The first match decides the result; running out of entries means the tensor is
  // missing.
  auto check = [&](bool input, const std::string& name, std::vector<int64_t> want) -> Result<void> {
    size_t count = input ? session.GetInputCount() : session.GetOutputCount();
    for (size_t i = 0; i < count; ++i) {
      auto got_name = input ? session.GetInputNameAllocated(i, alloc) : session.GetOutputNameAllocated(i, alloc);
      if (name != got_name.get()) continue;
      Ort::TypeInfo type = input ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
      // This test comes before the shape query because element type and dimensions exist only for
      // tensor types, not for sequences or maps.
      if (type.GetONNXType() != ONNX_TYPE_TENSOR) return failf("{} `{}` is not a tensor", input ? "input" : "output", name);
      auto info = type.GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return failf("{} `{}` is not a tensor of 32-bit floats", input ? "input" : "output", name);
      }
      auto shape = info.GetShape();
      if (!dims_fit(shape, want)) {
        return failf("{} `{}` has shape {}, expected {}", input ? "input" : "output", name, shape_text(shape), shape_text(want));
      }
      return {};
    }
    return failf("{} `{}` missing", input ? "input" : "output", name);
  };
  if (auto r = check(true, "feats", {1, T, static_cast<int64_t>(kMelBands), static_cast<int64_t>(kAnalysisWindows)}); !r) return r;
  // "feats" has already been found, so a count of one proves it is the sole input. Additional
  // outputs are tolerated: only "S" and "ctx" are looked up.
  if (session.GetInputCount() != 1) return failf("the network takes {} inputs, expected only `feats`", session.GetInputCount());
  if (auto r = check(false, "S", {T, T, static_cast<int64_t>(kEventClasses)}); !r) return r;
  return check(false, "ctx", {static_cast<int64_t>(kEventClasses), T, static_cast<int64_t>(kContextWidth)});
}

}  // namespace

// Copies the tensor's bytes out of the index into owned floats, so the result does not depend on
// the file buffer.
Result<AuxTensor> read_aux_tensor(const SafeTensors& index, std::string_view name) {
  auto info = index.info(name);
  if (!info) return with_context(info, "aux tensor {}", name);
  const SafeTensorInfo& t = **info;
  // Reading another element type as floats would give nonsense values.
  if (t.dtype != "F32") return failf("aux tensor {}: dtype {} is not F32", name, t.dtype);
  std::string_view bytes = index.data(t);
  AuxTensor out;
  out.shape = t.shape;
  out.values.resize(bytes.size() / 4);
  for (size_t i = 0; i < out.values.size(); ++i) {
    uint32_t bits = 0;
    // Starting from the highest byte makes the result independent of the host's byte order: bytes
    // 00 00 80 3F give 0x3F800000, which is 1.0.
    for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 4 + static_cast<size_t>(k)]);
    // Copies the bit pattern; an assignment would convert the integer's numeric value instead.
    std::memcpy(&out.values[i], &bits, 4);
  }
  return out;
}

Result<DenseLayer> load_dense(const SafeTensors& index, std::string_view prefix, int layer) {
  std::string wname = fmt::format("{}.w{}", prefix, layer);
  std::string bname = fmt::format("{}.b{}", prefix, layer);
  auto w = read_aux_tensor(index, wname);
  if (!w) return tl::unexpected(w.error());
  auto b = read_aux_tensor(index, bname);
  if (!b) return tl::unexpected(b.error());
  // Must precede the reads of shape[1] below, which would be out of bounds for a vector or scalar.
  if (w->shape.size() < 2) return failf("aux tensor {}: shape of {} dimensions is not a matrix", wname, w->shape.size());
  if (w->shape[1] == 0) return failf("aux tensor {}: a layer of 0 inputs", wname);
  DenseLayer d;
  // Rows are outputs and columns are inputs, so a weight shape of [128, 512] means 512 inputs and
  // 128 outputs.
  d.out = w->shape[0];
  d.in = w->shape[1];
  d.weights = std::move(w->values);
  d.bias = std::move(b->values);
  return d;
}

// Fills one object step by step and returns it only when everything has loaded; on an error the
// partial object is dropped with its pointer.
TranscribeResult<std::shared_ptr<Transcriber>> load_transcriber(const std::filesystem::path& models_dir) {
  auto t = std::make_shared<Transcriber>();
  t->session = std::make_unique<Transcriber::Session>();

  const std::filesystem::path core_path = models_dir / kCoreModelFile;
  const std::string core_text = core_path.string();
  std::error_code ec;
  // The error_code overload does not throw, so a path whose status cannot be read is reported as
  // nonexistent too.
  if (!std::filesystem::exists(core_path, ec)) {
    return model_load(Error(fmt::format("File at `{}` does not exist", core_text)).context(core_text));
  }
  // onnxruntime's C++ interface reports failures by throwing. Catching here covers both session
  // creation and the queries inside check_core_io, turning them into a returned error.
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(kGraphOptimizationLayout);
    t->session->session = Ort::Session(ort_env(), core_path.c_str(), options);
    if (auto io = check_core_io(t->session->session); !io) {
      return model_load(io.error().context(core_text));
    }
  } catch (const Ort::Exception& e) {
    return model_load(Error(e.what()).context(core_text));
  }

  const std::filesystem::path aux_path = models_dir / kAuxWeightsFile;
  constexpr uint64_t kMaxAuxWeightsBytes = uint64_t{1} << 30;  // far above the shipped weights
  auto bytes = read_regular_file(aux_path, kMaxAuxWeightsBytes);
  if (!bytes) return model_load(bytes.error().context(aux_path.string()));
  // The byte buffer stays in scope until the function returns, by which time each tensor has been
  // copied into its own vector.
  auto index = SafeTensors::parse(*bytes);
  if (!index) return model_load(index.error().context("aux safetensors"));

  // Called on the spot so that each failed table or layer can return early, with the ModelLoad
  // wrapping done once after it.
  auto tables = [&]() -> Result<void> {
    auto windows = read_aux_tensor(*index, "windows");
    if (!windows) return tl::unexpected(windows.error());
    // At least 6 x 4096 = 24576 floats are needed; this tests the number of values, not the shape.
    if (windows->values.size() < kWindowValues) {
      return failf("aux tensor windows: {} values, needs {}", windows->values.size(), kWindowValues);
    }
    t->windows = std::move(windows->values);
    auto fbank = read_aux_tensor(*index, "mel_fbank");
    if (!fbank) return tl::unexpected(fbank.error());
    // The same lower bound for the filter bank: 2049 x 229 = 469221 floats.
    if (fbank->values.size() < kMelFbankValues) {
      return failf("aux tensor mel_fbank: {} values, needs {}", fbank->values.size(), kMelFbankValues);
    }
    t->mel_fbank = std::move(fbank->values);
    for (int i = 0; i < 2; ++i) {
      // Tensor names count from 1 and the array from 0: velocity.w1 and velocity.b1 fill
      // velocity[0].
      auto layer = load_dense(*index, "velocity", i + 1);
      if (!layer) return tl::unexpected(layer.error());
      t->velocity[static_cast<size_t>(i)] = std::move(*layer);
    }
    for (int i = 0; i < 2; ++i) {
      auto layer = load_dense(*index, "of", i + 1);
      if (!layer) return tl::unexpected(layer.error());
      t->of[static_cast<size_t>(i)] = std::move(*layer);
    }
    return {};
  }();
  if (!tables) return model_load(tables.error());
  return t;
}

}  // namespace nv
