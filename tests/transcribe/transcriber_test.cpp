// The safetensors reader's validation and the transcriber's loading errors, on files written by the test
// beside copies of the generated model.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcribe/crf.h"
#include "transcribe/safetensors.h"
#include "transcribe/transcriber.h"

namespace fs = std::filesystem;

namespace nv {
namespace {

// Writes safetensors files byte by byte and checks how the reader and the model loader react to
// them. The first tests hand bytes straight to the parser. The fixture tests instead load a
// temporary folder holding the core network and the auxiliary tensors, after replacing one of the
// two, so the other stays valid and the error can be traced to the change. Expected messages are
// compared as text, which makes the wording part of what is tested.
struct Tensor {
  std::string name;
  std::string dtype = "F32";
  std::vector<uint64_t> shape;
  std::vector<float> values;
};

// Least significant byte first, whatever the host order: 258 becomes the bytes 2, 1 and six zeros.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A safetensors file; `header_override` replaces the generated JSON header.
std::string safetensors_bytes(const std::vector<Tensor>& tensors, const std::string& header_override = "") {
  // The metadata entry always comes first, so every tensor entry can begin with a comma.
  std::string header = "{\"__metadata__\":{\"by\":\"test\"}", data;
  for (const Tensor& t : tensors) {
    // The byte count follows the values alone, not the declared shape or dtype, which lets a test
    // make them disagree.
    std::string bytes(t.values.size() * 4, '\0');
    std::memcpy(bytes.data(), t.values.data(), bytes.size());
    header += ",\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
    // Offsets count from the start of the data section, not of the file: a tensor of four floats
    // gets [0,16] and a single float after it [16,20].
    header += "],\"data_offsets\":[" + std::to_string(data.size()) + "," + std::to_string(data.size() + bytes.size()) + "]}";
    data += bytes;
  }
  header += "}";
  if (!header_override.empty()) header = header_override;
  return le64(header.size()) + header + data;
}

TEST(SafeTensors, ParsesAndFindsTensors) {
  auto bytes = safetensors_bytes({{"a", "F32", {2, 2}, {1, 2, 3, 4}}, {"b", "F32", {1}, {5}}});
  auto st = SafeTensors::parse(bytes);
  ASSERT_TRUE(st) << error_text(st.error());
  auto a = read_aux_tensor(*st, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->shape, (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ(a->values, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(error_text(read_aux_tensor(*st, "c").error()), "aux tensor c: tensor `c` not found");
}

TEST(SafeTensors, RefusesDamagedFiles) {
  const std::string good_entry = "\"a\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,8]}";
  const std::string data(8, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;
  };
  // The length field always matches the header here, so these cases fail on what the header says.
  auto with_header = [&](const std::string& h, const std::string& d) { return le64(h.size()) + h + d; };
  // Most cases break one rule around a data section of 8 bytes. The overflowing shape multiplies
  // 2^32 by 2^32, which wraps to 0 in 64 bits and could pass as an empty tensor if unchecked. The
  // duplicate entries are identical and valid on their own, so a parser that silently kept one of
  // them would accept the file.
  const std::vector<Case> cases = {
      {"shorter than the length field", std::string("\x05\0\0", 3), "too short"},
      {"header length past the end", le64(1000) + "{}", "exceeds the file"},
      {"header length near 2^64", le64(~uint64_t{0}) + "{}", "exceeds the limit"},
      {"not JSON", with_header("{\"a\":", data), "header"},
      {"not an object", with_header("[1,2]", ""), "not a JSON object"},
      {"offsets past the data", with_header("{\"a\":{\"dtype\":\"F32\",\"shape\":[4],\"data_offsets\":[0,16]}}", data),
       "exceed the data section"},
      {"shape and bytes disagree", with_header("{\"a\":{\"dtype\":\"F32\",\"shape\":[3],\"data_offsets\":[0,8]}}", data),
       "8 bytes of data but shape and dtype need 12"},
      {"reversed offsets", with_header("{\"a\":{\"dtype\":\"F32\",\"shape\":[0],\"data_offsets\":[8,0]}}", data), "reversed"},
      {"unknown dtype", with_header("{\"a\":{\"dtype\":\"Q7\",\"shape\":[2],\"data_offsets\":[0,8]}}", data), "unknown dtype"},
      {"negative dimension", with_header("{\"a\":{\"dtype\":\"F32\",\"shape\":[-2],\"data_offsets\":[0,8]}}", data),
       "not a size"},
      {"overflowing shape",
       with_header("{\"a\":{\"dtype\":\"F32\",\"shape\":[4294967296,4294967296],\"data_offsets\":[0,8]}}", data),
       "overflows"},
      {"overlapping tensors",
       with_header("{" + good_entry + ",\"b\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[4,8]}}", data), "data starts at"},
      {"bytes left over", with_header("{" + good_entry + "}", data + "xxxx"), "tensors cover 8"},
      {"duplicate names", with_header("{" + good_entry + "," + good_entry + "}", data), "duplicate"},
  };
  for (const Case& c : cases) {
    auto st = SafeTensors::parse(c.bytes);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(error_text(st.error()).find(c.error_part), std::string::npos) << c.name << ": " << error_text(st.error());
  }
}

// A temporary models folder with copies of the generated model, whose files a test may replace.
class ModelsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    generated_ = fs::path(NORVANE_BUILD_DIR) / "share" / "norvane" / "models";
    // The process id and the test name keep tests running in parallel out of each other's folders.
    dir_ = fs::temp_directory_path() / ("nv-models-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Tests overwrite these copies; the generated originals must stay intact because other tests
    // read them.
    for (auto f : {"transkun_core.onnx", "transkun_aux.safetensors"}) fs::copy_file(generated_ / f, dir_ / f);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the display text of the failure, or "loaded" on success, so callers can compare either
  // outcome as a string. The kind is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::string load_error() {
    auto t = load_transcriber(dir_);
    if (t) return "loaded";
    EXPECT_EQ(t.error().kind(), TranscribeErrorKind::ModelLoad);
    return t.error().display();
  }
  void write(const std::string& name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the loader opens it.
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The generated auxiliary tensors, with changes.
  std::vector<Tensor> aux_tensors() {
    // Reads the untouched original, not the copy in dir_, so the result does not depend on earlier
    // writes.
    std::ifstream in(generated_ / "transkun_aux.safetensors", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto st = SafeTensors::parse(bytes);
    std::vector<Tensor> out;
    for (const auto& [name, info] : st->tensors()) {
      auto v = read_aux_tensor(*st, name);
      out.push_back({name, "F32", v->shape, v->values});
    }
    return out;
  }

  fs::path generated_, dir_;
};

TEST_F(ModelsDir, LoadsTheGeneratedModel) {
  auto t = load_transcriber(dir_);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ((*t)->windows.size(), kWindowValues);
  EXPECT_EQ((*t)->mel_fbank.size(), kMelFbankValues);
  EXPECT_EQ((*t)->velocity[0].in, kHeadInputWidth);
  EXPECT_EQ((*t)->velocity[1].out, kVelocityClasses);
  EXPECT_EQ((*t)->of[1].out, kOfOutputs);
}

TEST_F(ModelsDir, MissingCoreModelNamesThePath) {
  fs::remove(dir_ / "transkun_core.onnx");
  const std::string path = (dir_ / "transkun_core.onnx").string();
  EXPECT_EQ(load_error(), "model load failed: " + path + ": File at `" + path + "` does not exist");
}

TEST_F(ModelsDir, DamagedAuxiliaryFiles) {
  auto tensors = aux_tensors();
  auto without = [&](const std::string& name) {
    std::vector<Tensor> out;
    for (const Tensor& t : tensors) {
      if (t.name != name) out.push_back(t);
    }
    return out;
  };
  auto changed = [&](const std::string& name, auto change) {
    std::vector<Tensor> out = tensors;
    for (Tensor& t : out) {
      if (t.name == name) change(t);
    }
    return out;
  };
  // Cutting 100 bytes off the end leaves the header whole but makes the last offsets point past
  // the data.
  const std::string full = safetensors_bytes(tensors);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // a part of the display text
  };
  // Each altered file is still well formed as safetensors, apart from the truncated one, so the
  // refusal has to come from the checks on the individual tensors.
  const std::vector<Case> cases = {
      {"truncated", full.substr(0, full.size() - 100), "model load failed: aux safetensors: "},
      {"without of.b2", safetensors_bytes(without("of.b2")),
       "model load failed: aux tensor of.b2: tensor `of.b2` not found"},
      {"windows too short", safetensors_bytes(changed("windows", [](Tensor& t) { t.values.resize(100), t.shape = {100}; })),
       "aux tensor windows: 100 values, needs 24576"},
      {"filterbank as 16-bit floats",
       safetensors_bytes(changed("mel_fbank", [](Tensor& t) {
         // The order matters: the shape is taken from the already halved list. Half as many 4-byte
         // floats hold the same bytes as twice that number of 2-byte values, so size and shape
         // agree and only the dtype is wrong.
         t.dtype = "F16", t.values.resize(t.values.size() / 2), t.shape = {t.values.size() * 2};
       })),
       "aux tensor mel_fbank: dtype F16 is not F32"},
      {"weights of one dimension", safetensors_bytes(changed("velocity.w2", [](Tensor& t) { t.shape = {t.values.size()}; })),
       "aux tensor velocity.w2: shape of 1 dimensions is not a matrix"},
      {"a layer of 0 inputs", safetensors_bytes(changed("of.w1", [](Tensor& t) { t.values.clear(), t.shape = {8, 0}; })),
       "aux tensor of.w1: a layer of 0 inputs"},
  };
  for (const Case& c : cases) {
    write("transkun_aux.safetensors", c.bytes);
    std::string got = load_error();
    EXPECT_NE(got.find(c.error), std::string::npos) << c.name << ": " << got;
  }
  // Extra tensors and metadata do not disturb loading.
  tensors.push_back({"unused.extra", "F32", {3}, {1, 2, 3}});
  write("transkun_aux.safetensors", safetensors_bytes(tensors));
  EXPECT_EQ(load_error(), "loaded");
}

TEST_F(ModelsDir, CoreNetworksWithTheWrongInterface) {
  const fs::path test_models = fs::path(NORVANE_BUILD_DIR) / "tests" / "models";
  const std::map<std::string, std::string> cases = {
      {"renamed_input", "input `feats` missing"},
      {"int_scores", "output `S` is not a tensor of 32-bit floats"},
      {"no_ctx", "output `ctx` missing"},
  };
  for (const auto& [file, error] : cases) {
    // SetUp already placed a core model here, and copy_file reports an error for an existing
    // target unless told to overwrite.
    fs::copy_file(test_models / (file + ".onnx"), dir_ / "transkun_core.onnx", fs::copy_options::overwrite_existing);
    std::string got = load_error();
    EXPECT_EQ(got, "model load failed: " + (dir_ / "transkun_core.onnx").string() + ": " + error) << file;
  }
  write("transkun_core.onnx", "not a model");
  // Only the prefix is compared; the reason after the path is left open.
  EXPECT_NE(load_error().find("model load failed: " + (dir_ / "transkun_core.onnx").string() + ": "), std::string::npos);
}

TEST_F(ModelsDir, OutputsSmallerThanTheDecoderReadsAreRefused) {
  const fs::path test_models = fs::path(NORVANE_BUILD_DIR) / "tests" / "models";
  fs::copy_file(test_models / "short_scores.onnx", dir_ / "transkun_core.onnx", fs::copy_options::overwrite_existing);
  auto t = load_transcriber(dir_);
  // Loading succeeds although the output is too small, because the size is only checked once the
  // network has run.
  ASSERT_TRUE(t) << t.error().display();
  std::vector<float> feats(kFramesPerSegment * kFeaturesPerFrame, 0.0f);
  NetworkOutputs out;
  auto run = run_core_network(**t, feats, out);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(), "prediction failed: output S holds 9000 values, needs 42973290");

  // The needed count is the product of the shape, 691 * 229 * 6 = 949434. The network is still the
  // one with short scores, so getting this error shows that the input is checked before the
  // outputs.
  feats.resize(10);
  run = run_core_network(**t, feats, out);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(), "bad input: feats has 10 floats, shape [1, 691, 229, 6] needs 949434");
  EXPECT_EQ(run.error().debug(), "InvalidInput(\"feats has 10 floats, shape [1, 691, 229, 6] needs 949434\")");
}

}  // namespace
}  // namespace nv
