// nv-listen [--model FILE] AUDIO OUT.json: streams an audio file through the microphone listener's mix,
// conversion and streaming model in device-sized buffers and writes the onsets it reports:
// {"onsets": [{"time": MS, "note": KEY}, ...]}, MS being the end of the audio fed when the onset came.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/player/mic_hub.h"
#include "core/audio/decode.h"
#include "core/json_reader.h"
#include "transcribe/streaming.h"

namespace {

constexpr size_t kDeviceBufferFrames = 1024;  // what an audio device delivers per callback

// The installed models folder beside the tool: ../share/norvane/models.
std::filesystem::path installed_model() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "share" / "norvane" / "models" / nv::kStreamingModelFile;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::filesystem::path model_path;
  if (args.size() == 4 && args[0] == "--model") {
    model_path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: nv-listen [--model FILE] AUDIO OUT.json\n");
    return 2;
  }
  if (model_path.empty()) model_path = installed_model();
  auto audio = nv::decode_file(args[0]);
  if (!audio) {
    std::fprintf(stderr, "nv-listen: %s\n", nv::error_text(audio.error()).c_str());
    return 1;
  }
  auto model = nv::StreamingModel::load(model_path);
  if (!model) {
    std::fprintf(stderr, "nv-listen: %s\n", model.error().display().c_str());
    return 1;
  }
  const auto channels = static_cast<uint32_t>(audio->channels.size());
  auto converter = nv::app::MicConverter::create(channels, audio->sample_rate);
  if (!converter) {
    std::fprintf(stderr, "nv-listen: %s\n", nv::error_text(converter.error()).c_str());
    return 1;
  }
  const size_t frames = channels ? audio->channels[0].size() : 0;
  nv::Json onsets = nv::Json::array();
  std::vector<float> interleaved;
  for (size_t start = 0; start < frames; start += kDeviceBufferFrames) {
    const size_t n = std::min(kDeviceBufferFrames, frames - start);
    interleaved.resize(n * channels);
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = audio->channels[c][start + i];
    }
    std::vector<float> chunk = converter->push(interleaved);
    if (chunk.empty()) continue;
    auto events = nv::streaming_step(*model, chunk);
    if (!events) {
      std::fprintf(stderr, "nv-listen: %s\n", events.error().display().c_str());
      return 1;
    }
    const double ms = 1000.0 * static_cast<double>(start + n) / audio->sample_rate;
    for (const nv::NoteEvent& e : *events) {
      if (e.kind == nv::NoteEvent::Onset) onsets.push_back(nv::Json{{"time", ms}, {"note", e.note}});
    }
  }
  std::ofstream out(args[1]);
  out << nv::Json{{"onsets", onsets}}.dump() << "\n";
  if (!out) {
    std::fprintf(stderr, "nv-listen: cannot write %s\n", args[1].c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
