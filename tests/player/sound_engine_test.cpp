// The sampled piano's pieces on small inputs: region choice, voices, reverb, limiter, the sound bank
// loader on WAV files written by the test, and the render callback's mixing into device channels.
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/player/effects.h"
#include "core/player/player.h"
#include "core/player/render.h"
#include "core/player/sampler.h"
#include "core/player/soundfont.h"
#include "core/player/transport.h"
#include "tests/support/temp_dir.h"
#include "tests/player/wav_file.h"

namespace nv::player {
namespace {

// Checks the sampled piano and the recording playback from single functions up to whole render
// callbacks. Region choice, voices, reverb and limiter get inputs small enough to work out by
// hand, while the bank tests write a manifest and WAV files to a temporary directory and load them
// back. The callback tests send notes or set the transport state, run render_callback and look at
// the interleaved output. Samples of one constant value are used so that level changes come from
// gain and envelope, not from the sample.
std::shared_ptr<const Sample> flat_sample(std::size_t frames, int16_t value = 16384) {
  auto s = std::make_shared<Sample>();
  s->left.assign(frames, value);
  s->right.assign(frames, value);
  return s;
}

// The default sample is created anew on each call, so regions made with it own different Sample
// objects and a test can tell them apart by pointer.
SampleRegion region(uint8_t lokey, uint8_t hikey, uint8_t lovel, uint8_t hivel, uint8_t pitch = 60,
                    std::shared_ptr<const Sample> sample = flat_sample(16)) {
  return SampleRegion{std::move(sample), pitch, lokey, hikey, lovel, hivel};
}

// Both regions cover key 60, and their velocity middles lie near 31.5 and 95.5. Velocity 64 is
// about 31.5 from the upper and 32.5 from the lower, so the upper wins; 63 mirrors it.
TEST(FindRegion, NearestVelocityMiddleWinsAndTheEarlierOnATie) {
  const std::vector<SampleRegion> two = {region(60, 60, 0, 63), region(60, 60, 64, 127)};
  struct Case {
    uint8_t velocity;
    std::size_t region;
  } cases[] = {{64, 1}, {63, 0}, {0, 0}, {127, 1}};
  for (const Case& c : cases) {
    auto choice = find_region(two, 60, c.velocity);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->sample, two[c.region].sample.get()) << int{c.velocity};
  }
  const std::vector<SampleRegion> tie = {region(60, 60, 0, 127), region(60, 60, 0, 127)};
  EXPECT_EQ(find_region(tie, 60, 90)->sample, tie[0].sample.get());
  EXPECT_FALSE(find_region(two, 61, 90));
}

TEST(FindRegion, GainFollowsVelocityAndRatioTheDistanceFromThePitch) {
  const std::vector<SampleRegion> r = {region(0, 127, 0, 127, 60)};
  // The expected gains fit 0.27 + 0.73 * (velocity / 127)^2: at 90 the square is 0.5022, which
  // gives 0.6366. Velocity 0 therefore still sounds, at 0.27.
  EXPECT_NEAR(find_region(r, 60, 90)->gain, 0.6366, 1e-4);
  EXPECT_NEAR(find_region(r, 60, 127)->gain, 1.0, 1e-6);
  EXPECT_NEAR(find_region(r, 60, 0)->gain, 0.27, 1e-6);
  EXPECT_NEAR(find_region(r, 61, 90)->ratio, 1.059463, 1e-6);
  EXPECT_NEAR(find_region(r, 48, 90)->ratio, 0.5, 1e-12);
}

TEST(SampleAt, InterpolatesAndIsSilentOutside) {
  Sample s;
  // Full scale is 32767, not 32768. At 0.25 the left channel gives 0.75 * 0 + 0.25 * 1 and the
  // right one the reverse.
  s.left = {0, 32767, -32767};
  s.right = {32767, 0, 0};
  auto [l, r] = sample_at(s, 0.25);
  EXPECT_NEAR(l, 0.25, 1e-6);
  EXPECT_NEAR(r, 0.75, 1e-6);
  EXPECT_EQ(sample_at(s, -0.1), std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(sample_at(s, 2.0), std::make_pair(0.0f, 0.0f));  // no frame after the last
  // NaN compares false with everything, so a bounds check that merely rejects positions too low or
  // too high would let it through to the index.
  EXPECT_EQ(sample_at(s, std::nan("")), std::make_pair(0.0f, 0.0f));
}

TEST(Voices, StepHoldAndDelay) {
  Sampler sampler(48000);
  const auto sample = flat_sample(48000 * 4);
  // The step is the sample rate over the output rate times the ratio: 44100 / 48000 * 1.0 =
  // 0.91875. The 700 is a delay in output frames, the 10 a length in milliseconds.
  start_voice(sampler, RegionChoice{sample.get(), 1.0, 1.0f}, 44100, 700, 10);
  const Voice& v = sampler.voices[0];
  EXPECT_NEAR(v.step, 0.91875, 1e-12);
  EXPECT_DOUBLE_EQ(v.hold, 0.05 * 48000);  // a 10 ms note holds the minimum
  std::vector<float> l(512), r(512);
  render_voices(sampler, l.data(), r.data(), 512);
  EXPECT_EQ(std::count(l.begin(), l.end(), 0.0f), 512);  // still waiting
  render_voices(sampler, l.data(), r.data(), 512);
  // The delay of 700 frames spans the first buffer of 512 and ends 188 frames into the second, so
  // what is left of it has to carry over between calls.
  EXPECT_EQ(l[187], 0.0f);
  EXPECT_EQ(l[188], 0.0f);  // attack starts from 0
  EXPECT_GT(l[189], 0.0f);
  EXPECT_DOUBLE_EQ(sampler.voices[0].age, 512 - 188);
}

TEST(Voices, EndWithTheEnvelopeOrTheSample) {
  Sampler sampler(1000);
  const auto long_sample = flat_sample(100000);
  const auto short_sample = flat_sample(100);
  // Both rates are 1000, so one frame is one millisecond and one sample step. The 100-frame sample
  // is used up in the first render although its note asks for 5000 ms.
  start_voice(sampler, RegionChoice{long_sample.get(), 1.0, 1.0f}, 1000, 0, 100);
  start_voice(sampler, RegionChoice{short_sample.get(), 1.0, 1.0f}, 1000, 0, 5000);
  std::vector<float> l(4096), r(4096);
  render_voices(sampler, l.data(), r.data(), 200);
  ASSERT_EQ(sampler.voices.size(), 1u);  // the short sample ran out
  EXPECT_EQ(sampler.voices[0].sample, long_sample.get());
  // 3 ms attack + 100 ms hold + 600 ms release, at 1000 Hz.
  render_voices(sampler, l.data(), r.data(), 502);
  // After 200 + 502 = 702 of the envelope's 703 frames the voice is still there; one more frame
  // removes it.
  EXPECT_EQ(sampler.voices.size(), 1u);
  render_voices(sampler, l.data(), r.data(), 1);
  EXPECT_TRUE(sampler.voices.empty());
}

TEST(Voices, TheSixtyFifthStealsTheLastOfTheOldest) {
  Sampler sampler(48000);
  const auto sample = flat_sample(48000);
  std::vector<float> l(64), r(64);
  // The gain serves as a tag that shows where a voice has moved. Voices from index 2 on stay in
  // their 1000-frame delay during the short render and do not age.
  for (std::size_t i = 0; i < kMaxVoices; ++i) {
    start_voice(sampler, RegionChoice{sample.get(), 1.0, static_cast<float>(i)}, 48000, i < 2 ? 0 : 1000, 1000);
  }
  render_voices(sampler, l.data(), r.data(), 10);  // voices 0 and 1 are now the oldest, equally
  const auto capacity = sampler.voices.capacity();
  start_voice(sampler, RegionChoice{sample.get(), 1.0, 99.0f}, 48000, 0, 1000);
  ASSERT_EQ(sampler.voices.size(), kMaxVoices);
  // The list must not reallocate when a voice is stolen, because this happens on the audio thread.
  EXPECT_EQ(sampler.voices.capacity(), capacity);
  // Voices 0 and 1 are equally old. Voice 1 is taken, voice 63 fills its place and the new voice
  // goes to the end, so a steal does not keep the order of the voices.
  EXPECT_EQ(sampler.voices[0].gain, 0.0f);   // the first of the two oldest stays
  EXPECT_EQ(sampler.voices[1].gain, 63.0f);  // the last voice moved into the stolen place
  EXPECT_EQ(sampler.voices.back().gain, 99.0f);
}

TEST(Reverb, DelayLengthsAndTheFirstEcho) {
  const Reverb left = reverb_new(44100, 0), right = reverb_new(44100, kRightSpread);
  EXPECT_EQ(left.combs[0].buffer.size(), 1116u);
  EXPECT_EQ(left.combs[7].buffer.size(), 1617u);
  EXPECT_EQ(right.combs[0].buffer.size(), 1139u);
  EXPECT_EQ(right.allpasses[3].buffer.size(), 248u);
  // The base length scales with the rate and the spread is added afterwards: 1116 * 48000 / 44100
  // = 1214.7, rounded to 1215, plus 1139 - 1116 = 23 gives 1238. Scaling the sum instead would
  // give 1240.
  EXPECT_EQ(reverb_new(48000, 0).combs[0].buffer.size(), 1215u);
  EXPECT_EQ(reverb_new(48000, kRightSpread).combs[0].buffer.size(), 1238u);

  Reverb r = reverb_new(44100, 0);
  // An impulse followed by zeros. Its own output must be 0, or the loop would not run and `at`
  // would stay 0.
  float first = reverb_process(r, 1.0f);
  int at = 0;
  for (int i = 1; i <= 1116 && first == 0.0f; ++i) {
    first = reverb_process(r, 0.0f);
    at = i;
  }
  EXPECT_EQ(at, 1116);
  EXPECT_NEAR(first, 0.015f, 1e-7);  // the shortest comb's echo, its sign inverted four times
}

TEST(Limiter, PassesClipsAndSettles) {
  Limiter lim = limiter_new(48000);
  float l = 0.5f, r = -0.4f;
  limit(lim, &l, &r, 1);
  EXPECT_EQ(l, 0.5f);
  EXPECT_EQ(r, -0.4f);

  Limiter fresh = limiter_new(48000);
  float big = 3.0f, zero = 0.0f;
  // One frame is too short for the gain to come down far enough, so here the hard clip at 1.0 sets
  // the result.
  limit(fresh, &big, &zero, 1);
  EXPECT_EQ(big, 1.0f);

  Limiter settle = limiter_new(48000);
  std::vector<float> a(48000, 1.26f), b(48000, 1.26f);
  limit(settle, a.data(), b.data(), 480);  // 10 ms
  // The gain heads for 0.63 / 1.26 = 0.5, where 0.63 is the settled level checked below.
  EXPECT_NEAR(settle.gain, 0.5f, 0.01f);
  // limit works in place, so the first 480 samples of this pass have been reduced before; the last
  // sample is checked, long after the gain has settled again.
  limit(settle, a.data(), b.data(), 48000);
  EXPECT_NEAR(a[47999], 0.63f, 1e-3);
  std::vector<float> quiet(48000, 0.1f), quiet2(48000, 0.1f);
  limit(settle, quiet.data(), quiet2.data(), 48000);
  EXPECT_GT(settle.gain, 0.99f);

  Limiter nan_lim = limiter_new(48000);
  float n = std::nanf(""), ok = 0.2f;
  // Had the NaN entered the gain, it would stay there and spoil the frames that follow.
  limit(nan_lim, &n, &ok, 1);
  EXPECT_EQ(nan_lim.gain, 1.0f);  // a NaN does not pull the gain
  EXPECT_EQ(ok, 0.2f);
}

TEST(ToI16, ClampsTruncatesAndTurnsNaNIntoSilence) {
  EXPECT_EQ(to_i16(0.9f), 29490);
  EXPECT_EQ(to_i16(2.0f), 32767);
  EXPECT_EQ(to_i16(-2.0f), -32767);
  // Converting a NaN or an out-of-range float to an integer is undefined in C++, so both have to
  // be dealt with before the cast.
  EXPECT_EQ(to_i16(std::nanf("")), 0);
  EXPECT_EQ(to_i16(std::numeric_limits<float>::infinity()), 32767);
}

using testing::write_wav;

// Builds a manifest whose entries differ in the file name alone. The tail follows the samples
// array and brings its own leading comma; doubled braces are fmt's escape for literal ones.
std::string manifest(const std::vector<std::string>& files, const std::string& tail = R"(,"rate":48000)") {
  std::string s = R"({"samples":[)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    s += fmt::format(R"({}{{"file":"{}","pitch":60,"lokey":0,"hikey":127,"lovel":0,"hivel":127}})",
                     i ? "," : "", files[i]);
  }
  return s + "]" + tail + "}";
}

class SoundBankFiles : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // loader runs. A second call replaces the first manifest.
  void write_manifest(const std::string& text) { std::ofstream(dir_ / "manifest.json") << text; }
  testing::TempDir dir_;
};

TEST_F(SoundBankFiles, NormalisesToOnePeakAndDoublesMonoFiles) {
  // One factor serves the whole bank: 0.9 / 0.5 = 1.8, from the loudest file. It takes the mono
  // file's 4096 to 7372; scaled to its own peak that file would reach 29490 and the balance
  // between files would be lost.
  write_wav(dir_ / "stereo.wav", 2, {16384, -8192, 0, 0, 0, 0});  // loudest: 0.5
  write_wav(dir_ / "mono.wav", 1, {4096, -4096, 0});
  write_manifest(manifest({"stereo.wav", "mono.wav"}));
  auto bank = load_sound_bank(dir_.path());
  ASSERT_TRUE(bank) << error_text(bank.error());
  ASSERT_EQ((*bank)->regions.size(), 2u);
  EXPECT_EQ((*bank)->rate, 48000u);
  const Sample& stereo = *(*bank)->regions[0].sample;
  EXPECT_NEAR(stereo.left[0], 29490, 2);
  EXPECT_NEAR(stereo.right[0], -14745, 2);
  const Sample& mono = *(*bank)->regions[1].sample;
  EXPECT_EQ(mono.left, mono.right);
  EXPECT_NEAR(mono.left[0], 7372, 2);
}

TEST_F(SoundBankFiles, FailuresNameTheirCause) {
  // With two files missing, the message names the earlier one in manifest order, so the error must
  // not depend on how loading is split up.
  struct Case {
    std::string manifest;
    std::string message;
  } cases[] = {
      {manifest({}), "soundfont has no samples"},
      {R"({"samples":[]})", "missing field `rate`"},
      {R"({"samples":[],"rate":48000,"rate":44100})", "duplicate field `rate`"},
      {manifest({"a.wav", "missing2.wav", "missing7.wav"}), "read missing2.wav"},
      {manifest({"a.wav", "garbage.wav"}), "decode garbage.wav"},
  };
  write_wav(dir_ / "a.wav", 1, {1, 2, 3});
  std::ofstream(dir_ / "garbage.wav") << "not audio at all";
  for (const Case& c : cases) {
    write_manifest(c.manifest);
    auto bank = load_sound_bank(dir_.path());
    ASSERT_FALSE(bank) << c.manifest;
    EXPECT_EQ(bank.error().message(), c.message) << c.manifest;
  }
  std::filesystem::remove(dir_ / "manifest.json");
  auto none = load_sound_bank(dir_.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "read " + (dir_ / "manifest.json").string());
}

TEST(SoundBankManifest, PositionalFormAndChunks) {
  // The same data as nested arrays, where position alone gives the meaning: samples, then rate,
  // and within a sample file, pitch, lokey, hikey, lovel, hivel.
  auto m = parse_soundfont_manifest(R"([[["a.ogg",60,59,61,1,127]],44100])");
  ASSERT_TRUE(m) << error_text(m.error());
  ASSERT_EQ(m->samples.size(), 1u);
  EXPECT_EQ(m->samples[0].file, "a.ogg");
  EXPECT_EQ(m->samples[0].hikey, 61);
  EXPECT_EQ(m->rate, 44100u);
  // Pitch 300 does not fit a uint8_t and has to fail instead of wrapping to 44.
  EXPECT_FALSE(parse_soundfont_manifest(R"({"samples":[{"file":"a","pitch":300,"lokey":0,"hikey":1,"lovel":0,"hivel":1}],"rate":1})"));

  auto sizes = [](std::size_t n, unsigned workers) {
    std::vector<std::size_t> out;
    for (const auto& c : chunk_regions(std::vector<ManifestRegion>(n), workers)) out.push_back(c.size());
    return out;
  };
  // The chunk size is the region count over the workers, rounded up: 10 / 4 gives 3, which leaves
  // 1 for the last chunk. With fewer regions than workers there are fewer chunks, not empty ones.
  EXPECT_EQ(sizes(10, 4), (std::vector<std::size_t>{3, 3, 3, 1}));
  EXPECT_EQ(sizes(3, 8), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_TRUE(sizes(0, 4).empty());
}

// A render state over a bank of one loud flat sample, for the mixing checks.
struct RenderFixture {
  // cell and slot have initialisers below, so they exist before this body hands them to the
  // RenderState. Without a bank the slot stays empty until the test fills it.
  explicit RenderFixture(uint16_t channels, bool with_bank = true) {
    auto bank = std::make_shared<SoundBank>();
    bank->rate = 48000;
    bank->regions.push_back(region(0, 127, 0, 127, 60, flat_sample(48000 * 2)));
    if (with_bank) slot->set(bank);
    NoteChannel ch = NoteChannel::make();
    sender = std::move(ch.sender);
    state = std::make_unique<RenderState>(cell, slot, std::move(ch.receiver), 48000, channels);
  }
  std::shared_ptr<PlayerSharedCell> cell = std::make_shared<PlayerSharedCell>();
  std::shared_ptr<SoundBankSlot> slot = std::make_shared<SoundBankSlot>();
  NoteSender sender;
  std::unique_ptr<RenderState> state;
};

TEST(RenderCallback, ChannelLayouts) {
  for (uint16_t channels : {1, 2, 4}) {
    RenderFixture f(channels);
    ASSERT_TRUE(f.sender.send(NoteCommand{1000, 60, 127}));
    // The fill of 7 would show where the callback leaves a sample unwritten; channels beyond the
    // second must be set to 0.
    std::vector<float> out(512 * channels, 7.0f);
    render_callback(*f.state, out.data(), out.size());
    const std::size_t at = 400 * channels;  // well after the attack
    if (channels == 1) {
      EXPECT_GT(out[at], 0.1f);
    } else {
      EXPECT_GT(out[at], 0.1f);
      EXPECT_NEAR(out[at], out[at + 1], 1e-6);
      for (std::size_t c = 2; c < channels; ++c) EXPECT_EQ(out[at + c], 0.0f);
    }
  }
}

TEST(RenderCallback, PreviewsWithoutABankAreDroppedNotHoarded) {
  RenderFixture f(2, false);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.sender.send(NoteCommand{300, 60, 90}));
  std::vector<float> out(1024);
  // With the slot empty, this callback still has to take the ten commands off the queue. Left
  // there, they would start together in the next callback, once the bank has arrived.
  render_callback(*f.state, out.data(), out.size());
  auto bank = std::make_shared<SoundBank>();
  bank->rate = 48000;
  bank->regions.push_back(region(0, 127, 0, 127, 60, flat_sample(48000)));
  f.slot->set(bank);
  render_callback(*f.state, out.data(), out.size());
  EXPECT_TRUE(f.state->sampler.voices.empty());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::fabs(x) < 1e-6f; }));
}

TEST(RenderCallback, ANaNInTheMixLeavesAsSilence) {
  RenderFixture f(2);
  // A voice whose gain is NaN poisons the mix.
  start_voice(f.state->sampler, RegionChoice{f.slot->get()->regions[0].sample.get(), 1.0, std::nanf("")}, 48000, 0,
              1000);
  std::vector<float> out(256);
  render_callback(*f.state, out.data(), out.size());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return !std::isnan(x); }));
}

TEST(RenderCallback, ABusyLockHoldsTheTransportBackAndTheNextCallbackCatchesUp) {
  RenderFixture f(2);
  {
    std::lock_guard lock(f.cell->mutex);
    f.cell->state.duration_ms = 10000;
    f.cell->state.wait_left = f.cell->state.wait_right = false;
    f.cell->state.playing = true;
  }
  std::vector<float> out(480 * 2);
  {
    // A controller operation holds the lock on another thread.
    std::promise<void> locked, done;
    // The holder must be another thread, since trying a std::mutex the same thread owns is
    // undefined. `locked` makes sure the lock is taken before the callback runs, and `done` keeps
    // it taken until the callback has returned.
    std::thread holder([&] {
      std::lock_guard lock(f.cell->mutex);
      locked.set_value();
      done.get_future().wait();
    });
    locked.get_future().wait();
    render_callback(*f.state, out.data(), out.size());
    done.set_value();
    holder.join();
  }
  EXPECT_EQ(f.state->lock_misses.load(), 1u);
  EXPECT_EQ(f.cell->state.position_ms, 0.0);
  render_callback(*f.state, out.data(), out.size());
  std::lock_guard lock(f.cell->mutex);
  EXPECT_DOUBLE_EQ(f.cell->state.position_ms, 20.0);  // both buffers of 10 ms
}

TEST(RenderCallback, BigDeviceBuffersRenderInPasses) {
  RenderFixture f(2);
  ASSERT_TRUE(f.sender.send(NoteCommand{1000, 60, 127}));
  // Three full blocks of stereo frames plus 10 frames, so the last pass is a short one. A large
  // request must be split rather than grow the mix buffers.
  std::vector<float> out(kMaxRenderBlock * 2 * 3 + 20);
  const auto capacity = f.state->mix_left.capacity();
  render_callback(*f.state, out.data(), out.size());
  EXPECT_EQ(f.state->mix_left.capacity(), capacity);
  EXPECT_GT(out[out.size() - 2], 0.01f);  // the voice sounds up to the end
}


TEST(RecordingPlayback, AWaitedChordSilencesTheRecordingAndPlayResumesWhereItStopped) {
  Player player(nullptr);
  std::vector<Note> notes;
  for (int64_t t : {1000, 3000}) notes.push_back(Note{t, 400, 64, false, 80, 0, false});
  player.load("song", build_chord_table(notes), {}, 0, true);
  auto rec = std::make_shared<Recording>();
  rec->rate = 48000;
  for (int i = 0; i < 48000 * 5; ++i) rec->left.push_back(static_cast<int16_t>(10000 * std::sin(i * 0.05)));
  rec->right = rec->left;
  player.attach_recording("song", rec);
  player.set_source(PlaybackSource::Recording);
  player.set_wait(Hand::Left, false);
  NoteChannel ch = NoteChannel::make();
  // The sound bank slot is empty, so what is heard comes from the recording.
  RenderState render(player.shared(), std::make_shared<SoundBankSlot>(), std::move(ch.receiver), 48000, 2);
  player.toggle();
  std::vector<float> out(512 * 2);
  auto loud = [&] { return std::any_of(out.begin(), out.end(), [](float x) { return std::fabs(x) > 0.05f; }); };
  int heard = 0;
  while (!player.state().waiting_right) {
    render_callback(render, out.data(), out.size());
    heard += loud();
    ASSERT_LT(heard, 1000);
  }
  EXPECT_GT(heard, 50);  // the recording sounded up to the chord
  EXPECT_DOUBLE_EQ(player.state().position_ms, 1000.0);
  const double stopped_at = render.stretch.read_pos;
  const uint64_t primed_gen = render.seen_seek_gen;
  for (int i = 0; i < 20; ++i) {
    render_callback(render, out.data(), out.size());
    EXPECT_FALSE(loud()) << i;  // held at the chord: the recording is silent
  }
  player.press(64, false);
  ASSERT_TRUE(player.state().playing);
  render_callback(render, out.data(), out.size());
  render_callback(render, out.data(), out.size());
  EXPECT_TRUE(loud());
  EXPECT_EQ(render.seen_seek_gen, primed_gen);  // no re-priming: no jump
  // Two callbacks of 512 frames at speed 1, with both rates 48000, move the read position by 1024.
  EXPECT_NEAR(render.stretch.read_pos - stopped_at, 1024, 2);
  EXPECT_GT(player.state().position_ms, 1000.0);
}


TEST(RecordingPlayback, InputFramesFollowTheSongTimeWithACarry) {
  Recording rec;
  rec.rate = 44100;
  rec.left.assign(44100 * 10, 1000);
  rec.right = rec.left;
  std::vector<float> l(512), r(512);
  RecordingStretch st(48000);
  uint64_t seen = 0;
  std::vector<std::size_t> counts;
  double at = 0;
  // A step covers 512 * 0.3 = 153.6 input frames. The fraction is carried: 153.6 gives 154 with
  // -0.4 left, then 153.2 gives 153, so five steps read exactly 768. Rounding each step alone
  // would read 770 and drift from the song.
  for (int i = 0; i < 5; ++i) {
    const double advance = 512 * 1000.0 / 48000 * 0.3;
    recording_step(st, rec, RecordingStepInput{at, advance, 0.3, 0, 1}, seen, l.data(), r.data(), 512);
    counts.push_back(st.input_left.size());
    at += advance;
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{154, 153, 154, 153, 154}));
  EXPECT_EQ(seen, 1u);

  // A callback from 1995 to 2005.7 ms with the recording starting at 2000 ms reads only 5.7 ms.
  RecordingStretch late(48000);
  recording_step(late, rec, RecordingStepInput{1995, 10.7, 1.0, 2000, 1}, seen, l.data(), r.data(), 512);
  // 5.7 ms are 273.6 frames at 48000 Hz, rounded to 274; input is counted at the output rate, not
  // at the recording's 44100.
  EXPECT_EQ(late.input_left.size(), 274u);
  // Wholly before the start: nothing is read and the engine is not primed.
  RecordingStretch early(48000);
  recording_step(early, rec, RecordingStepInput{0, 10.7, 1.0, 2000, 2}, seen, l.data(), r.data(), 512);
  EXPECT_FALSE(early.primed);

  // Reading resamples 44.1 kHz to the output rate: frames 0.91875 apart.
  Recording ramp;
  ramp.rate = 44100;
  for (int i = 0; i < 100; ++i) ramp.left.push_back(static_cast<int16_t>(i * 100));
  ramp.right = ramp.left;
  read_recording(st, ramp, 10, 2);
  EXPECT_NEAR(st.input_left[1] - st.input_left[0], 0.91875 * 100 / 32767, 1e-6);
}

TEST(RecordingPlayback, ChannelCountsAndMonoFiles) {
  DecodedAudio mono{{{0.5f, -0.5f}}, 44100};
  auto rec = make_recording(mono);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)->left, (*rec)->right);
  // 0.5 * 32767 = 16383.5, cut to 16383.
  EXPECT_EQ((*rec)->left[0], 16383);
  auto three = make_recording(DecodedAudio{{{0.1f}, {0.1f}, {0.1f}}, 44100});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "unsupported channel count 3");
  EXPECT_FALSE(make_recording(DecodedAudio{{}, 44100}));
}


TEST(RecordingPlayback, ASeekInTheMiddleMakesNoClick) {
  constexpr double kAmplitude = 0.5;
  Player player(nullptr);
  ChordTable table;
  table.end_ms = 20000;
  player.load("tone", std::move(table), {}, 0, true);
  auto rec = std::make_shared<Recording>();
  rec->rate = 48000;
  for (int i = 0; i < 48000 * 20; ++i) {
    rec->left.push_back(static_cast<int16_t>(32767 * kAmplitude * std::sin(2 * M_PI * 440 * i / 48000.0)));
  }
  rec->right = rec->left;
  player.attach_recording("tone", rec);
  player.set_source(PlaybackSource::Recording);
  NoteChannel ch = NoteChannel::make();
  RenderState render(player.shared(), std::make_shared<SoundBankSlot>(), std::move(ch.receiver), 48000, 2);
  player.toggle();
  std::vector<float> out(512 * 2);
  float before = 0, around = 0;
  for (int i = 0; i < 900; ++i) {  // about 9.6 s, the seek at 5 s
    if (i == 470) player.seek(12000);
    render_callback(render, out.data(), out.size());
    // Despite its name, `before` gathers the callbacks outside 460 to 489, those long after the
    // seek included. `around` covers ten callbacks before the seek and twenty from it on, where
    // overlapping stretches that add up would raise the peak.
    float& peak = i >= 460 && i < 490 ? around : before;
    for (float x : out) peak = std::max(peak, std::fabs(x));
  }
  EXPECT_NEAR(before, kAmplitude, 0.05);
  EXPECT_LE(around, before * 1.06f);  // within half a decibel of the tone: no click
  // Without the seek, 900 callbacks would end near 9600 ms.
  EXPECT_GT(player.state().position_ms, 12000.0);
}

}  // namespace
}  // namespace nv::player
