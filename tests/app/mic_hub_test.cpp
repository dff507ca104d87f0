// The microphone listener with a fake input device: its status through switch-on and off, the start
// failures, a stream error reported in a loop, audio chunks reaching the model only while listening,
// the channel dropping the oldest audio when the thread falls behind, and how soon the converter passes
// a sound on.
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "app/player/mic_hub.h"
#include "tests/support/temp_dir.h"

namespace nv::app {
namespace {

class FakeApp final : public AppHandle {
 public:
  EventSink& events() override { return events_; }
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  Status open_path(const std::filesystem::path&) override { return {}; }
  Status open_url(std::string_view) override { return {}; }
  void request_exit() override {}
  void restart() override {}
  size_t mic_invalidations() const {
    size_t n = 0;
    for (const auto& [name, payload] : events_.events()) n += payload.find("mic") != std::string::npos;
    return n;
  }
  RecordingEventSink events_;
};

class FakeStream final : public MicStream {
 public:
  explicit FakeStream(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) { *open_ += 1; }
  ~FakeStream() override { *open_ -= 1; }
  std::shared_ptr<std::atomic<int>> open_;
};

class FakeDevices final : public MicDevices {
 public:
  Result<MicInputConfig> default_input() override {
    if (!present) return fail("No microphone found");
    return MicInputConfig{"Fake Mic", 2, 48000};
  }
  Result<std::unique_ptr<MicStream>> open(const MicInputConfig&, MicSamplesFn s, MicErrorFn e) override {
    std::lock_guard lock(mutex);
    samples = std::move(s);
    error = std::move(e);
    opens += 1;
    return std::unique_ptr<MicStream>(std::make_unique<FakeStream>(open_streams));
  }
  std::atomic<bool> present{true};
  std::mutex mutex;
  MicSamplesFn samples;
  MicErrorFn error;
  int opens = 0;
  std::shared_ptr<std::atomic<int>> open_streams = std::make_shared<std::atomic<int>>(0);
};

template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::filesystem::path probe_net() {
  return std::filesystem::path(NORVANE_BUILD_DIR) / "tests" / "models" / "streaming_probe.onnx";
}

struct Fixture {
  testing::TempDir models;
  FakeApp app;
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  std::shared_ptr<MicHub> hub;
  explicit Fixture(bool with_model = true) {
    if (with_model) std::filesystem::copy_file(probe_net(), models / "online_amt_streaming.onnx");
    hub = MicHub::start(app, std::make_shared<player::Player>([](player::PlayerState) {}), models.path(), devices);
  }
  // Switches and waits until the thread has answered with a "mic" invalidation.
  void set(bool on) {
    const size_t before = app.mic_invalidations();
    hub->set(on);
    ASSERT_TRUE(eventually([&] { return app.mic_invalidations() > before; }));
  }
};

TEST(MicHub, SwitchOnAndOff) {
  Fixture f;
  EXPECT_EQ(f.hub->status(), MicStatus{});
  EXPECT_EQ(to_json(MicStatus{}).dump(), R"({"on":false,"device":null,"error":null})");
  f.set(true);
  EXPECT_EQ(f.hub->status(), (MicStatus{true, "Fake Mic", std::nullopt}));
  EXPECT_EQ(*f.devices->open_streams, 1);

  // On while on: nothing happens, no stream, no invalidation.
  const size_t before = f.app.mic_invalidations();
  f.hub->set(true);
  f.set(false);  // the off after it is answered, so the on was handled
  EXPECT_EQ(f.app.mic_invalidations(), before + 1);
  EXPECT_EQ(f.devices->opens, 1);
  EXPECT_EQ(*f.devices->open_streams, 0);
  EXPECT_EQ(f.hub->status(), MicStatus{});

  f.set(false);  // off while off still announces
  EXPECT_EQ(f.hub->status(), MicStatus{});
}

TEST(MicHub, StartFailuresLeaveTheTextAndTheNextStartRetries) {
  Fixture f(false);
  f.set(true);
  const auto path = (f.models / "online_amt_streaming.onnx").string();
  EXPECT_EQ(f.hub->status(),
            (MicStatus{false, std::nullopt,
                       "model load failed: " + path + ": File at `" + path + "` does not exist"}));

  std::filesystem::copy_file(probe_net(), path);
  f.devices->present = false;
  f.set(true);
  EXPECT_EQ(f.hub->status(), (MicStatus{false, std::nullopt, "No microphone found"}));

  f.devices->present = true;
  f.set(true);
  EXPECT_TRUE(f.hub->status().on);
}

TEST(MicHub, AStreamErrorInALoopStopsOnceUntilSwitchedOnAgain) {
  Fixture f;
  f.set(true);
  MicErrorFn error;
  {
    std::lock_guard lock(f.devices->mutex);
    error = f.devices->error;
  }
  const size_t before = f.app.mic_invalidations();
  for (int i = 0; i < 50; ++i) error("Connection terminated");
  ASSERT_TRUE(eventually([&] { return !f.hub->status().on; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.app.mic_invalidations(), before + 1);
  EXPECT_EQ(f.hub->status(), (MicStatus{false, std::nullopt, "Connection terminated"}));
  EXPECT_EQ(*f.devices->open_streams, 0);

  f.set(true);
  EXPECT_TRUE(f.hub->status().on);
  EXPECT_EQ(f.devices->opens, 2);
}

TEST(MicHub, AudioReachesTheModelWhileListening) {
  // A model step that fails turns the listener off with the step's text: the 87-key network shows
  // that audio delivered by the stream (stereo 48 kHz, 1024-frame blocks) reached the model.
  Fixture f(false);
  std::filesystem::copy_file(std::filesystem::path(NORVANE_BUILD_DIR) / "tests" / "models" / "streaming_87_keys.onnx",
                             f.models / "online_amt_streaming.onnx");
  f.set(true);
  MicSamplesFn samples;
  {
    std::lock_guard lock(f.devices->mutex);
    samples = f.devices->samples;
  }
  std::vector<float> stereo(2 * 1000, 0.25f);
  samples(stereo);  // under one block: nothing sent
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(f.hub->status().on);
  for (int i = 0; i < 4; ++i) samples(stereo);  // 5000 frames: four blocks, over 512 samples at 16 kHz
  ASSERT_TRUE(eventually([&] { return !f.hub->status().on; }));
  EXPECT_EQ(f.hub->status().error, "prediction failed: previous_output has 87 keys");
}

TEST(MicChannel, DropsTheOldestAudioWhenFullButKeepsControlMessages) {
  mic::Channel ch;
  ch.send(mic::SetOn{true});
  for (size_t i = 0; i < kMicMaxQueuedChunks + 3; ++i) ch.send(mic::Chunk{{static_cast<float>(i)}});
  ch.send(mic::StreamError{"gone"});
  EXPECT_EQ(ch.dropped_chunks(), 3u);
  EXPECT_TRUE(std::holds_alternative<mic::SetOn>(ch.receive()));
  auto first = ch.receive();
  ASSERT_TRUE(std::holds_alternative<mic::Chunk>(first));
  EXPECT_EQ(std::get<mic::Chunk>(first).samples[0], 3.0f);
  for (size_t i = 1; i < kMicMaxQueuedChunks; ++i) ch.receive();
  EXPECT_TRUE(std::holds_alternative<mic::StreamError>(ch.receive()));
}

TEST(MicConverter, AClickComesOutAFewMillisecondsLate) {
  // A click in the middle of a device's 1024-frame buffer comes out of the 16 kHz stream only the filter's
  // few milliseconds later, and the stream keeps the input's average rate. Every millisecond here is one
  // more before a learner's note counts in wait mode.
  struct Case {
    uint32_t rate, channels;
  };
  for (Case c : {Case{44100, 1}, Case{44100, 2}, Case{48000, 2}}) {
    SCOPED_TRACE(c.rate);
    auto converter = MicConverter::create(c.channels, c.rate);
    ASSERT_TRUE(converter);
    constexpr size_t kBuffers = 40, kClickBuffer = 20, kClickFrame = 500;
    std::vector<float> out;
    for (size_t b = 0; b < kBuffers; ++b) {
      std::vector<float> buffer(1024 * c.channels, 0.0f);
      if (b == kClickBuffer)
        for (size_t ch = 0; ch < c.channels; ++ch) buffer[kClickFrame * c.channels + ch] = 1.0f;
      auto chunk = converter->push(buffer);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    EXPECT_NEAR(static_cast<double>(out.size()), kBuffers * 1024.0 * 16000 / c.rate, 320.0);
    size_t peak = 0;
    for (size_t i = 1; i < out.size(); ++i)
      if (std::abs(out[i]) > std::abs(out[peak])) peak = i;
    const double click_at = (kClickBuffer * 1024.0 + kClickFrame) * 16000 / c.rate;
    const double late_ms = (static_cast<double>(peak) - click_at) / 16.0;
    EXPECT_GE(late_ms, 0.0);
    EXPECT_LE(late_ms, 6.0);
  }
}

}  // namespace
}  // namespace nv::app
