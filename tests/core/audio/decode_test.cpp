// Audio decoding: every format an import or the sample bank brings, and the broken files users have.
#include "core/audio/decode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/audio_fixtures.h"

namespace nv {
namespace {

using namespace nv::testing;

constexpr uint32_t kRate = 44100;
constexpr size_t kFrames = 44100;  // one second

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every encoding the tests read is made by one ffmpeg run over a stereo master written in code, once per
// build tree: CTest runs each case in a process of its own, and they share the finished folder.
class DecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = {tone(440, kRate, kFrames), tone(660, kRate, kFrames, 0.3)};
    fs::path root = fs::path(NORVANE_BUILD_DIR) / "test-fixtures";
    fs::create_directories(root);
    dir_ = root / "audio-decode-1";
    master_ = dir_ / "float.wav";
    if (fs::exists(dir_ / "ready")) return;
    int lock = ::open((root / "audio-decode.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ::flock(lock, LOCK_EX);
    if (!fs::exists(dir_ / "ready")) make_fixtures(root);
    ::close(lock);  // releases the lock
  }
  // Writes into a fresh folder, then moves it into place whole.
  static void make_fixtures(const fs::path& root) {
    std::string pattern = (root / "audio-decode-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path work = pattern;
    fs::path master = work / "float.wav";
    write_bytes(master, float_wav_bytes(source_, kRate));
    fs::path cover = work / "cover.png";
    std::string outputs;
    for (const auto& [name, options] : kEncodings)
      outputs += fmt::format(" -map 0:a {} '{}'", options, (work / name).string());
    ffmpeg(fmt::format("-i '{}' -f lavfi -i color=c=red:s=16x16:d=0.1 {} -map 1:v -frames:v 1 '{}' "
                       "-map 1:v -c:v ffv1 -t 0.1 '{}'",
                       master.string(), outputs, cover.string(), (work / "video.mkv").string()));
    // An M4A whose first track is its cover picture.
    ffmpeg(fmt::format("-i '{}' -i '{}' -map 1 -map 0 -c:v png -disposition:v:0 attached_pic -c:a aac '{}'",
                       master.string(), cover.string(), (work / "with_cover.m4a").string()));
    write_bytes(work / "ready", "");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::rename(work, dir_);
  }
  static fs::path file(const std::string& name) { return dir_ / name; }
  fs::path copy(const std::string& name, const std::string& as) {
    fs::copy_file(file(name), scratch_ / as);
    return scratch_ / as;
  }

  static constexpr std::pair<const char*, const char*> kEncodings[] = {
      {"s16.wav", "-c:a pcm_s16le"},
      {"s24.wav", "-c:a pcm_s24le"},
      {"s32.wav", "-c:a pcm_s32le"},
      {"u8.wav", "-c:a pcm_u8"},
      {"f64.wav", "-c:a pcm_f64le"},
      {"s16.flac", "-c:a flac -sample_fmt s16"},
      {"s24.flac", "-c:a flac -sample_fmt s32"},
      {"s16.aiff", "-c:a pcm_s16be"},
      {"mono.ogg", "-ac 1 -c:a libvorbis"},
      {"tone.mp3", "-c:a libmp3lame -b:a 128k"},
      {"tone.ogg", "-c:a libvorbis -q:a 4"},
      {"tone.aac", "-c:a aac -b:a 128k -f adts"},
      {"tone.m4a", "-c:a aac -b:a 128k"},
      {"tone.opus", "-c:a libopus -b:a 96k"},
  };
  static inline fs::path dir_;
  static inline fs::path master_;
  static inline std::vector<std::vector<float>> source_;
  TempDir scratch_;
};

TEST_F(DecodeTest, LosslessFormatsGiveTheSourceBack) {
  for (const char* name : {"float.wav", "s16.wav", "s24.wav", "s32.wav", "u8.wav", "f64.wav", "s16.flac",
                           "s24.flac", "s16.aiff"}) {
    SCOPED_TRACE(name);
    auto audio = decode_file(file(name));
    ASSERT_TRUE(audio) << error_text(audio.error());
    EXPECT_EQ(audio->sample_rate, kRate);
    ASSERT_EQ(audio->channels.size(), 2u);
    // 8-bit samples cannot hold the source within 1e-4; they show the centring and scale instead.
    double tolerance = std::string(name) == "u8.wav" ? 3e-3 : 1e-4;
    for (size_t ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(audio->channels[ch].size(), kFrames);
      EXPECT_LT(rms_difference(audio->channels[ch], source_[ch]), tolerance);
    }
  }
}

TEST_F(DecodeTest, LossyFormatsKeepTheToneAndTheLength) {
  for (const char* name : {"tone.mp3", "tone.ogg", "tone.aac", "tone.m4a", "tone.opus"}) {
    SCOPED_TRACE(name);
    auto audio = decode_file(file(name));
    ASSERT_TRUE(audio) << error_text(audio.error());
    ASSERT_EQ(audio->channels.size(), 2u);
    EXPECT_EQ(audio->channels[0].size(), audio->channels[1].size());
    // Encoders add priming and padding; the decoded length stays within a few frames of audio.
    size_t frames = audio->channels[0].size() * kRate / audio->sample_rate;
    EXPECT_GE(frames, kFrames - 2048);
    EXPECT_LE(frames, kFrames + 4096);
    double hz = tone_frequency(audio->channels[0], audio->sample_rate, audio->sample_rate / 10,
                               audio->sample_rate * 9 / 10);
    EXPECT_NEAR(hz, 440.0, 0.5);
    EXPECT_NEAR(tone_frequency(audio->channels[1], audio->sample_rate, audio->sample_rate / 10,
                               audio->sample_rate * 9 / 10),
                660.0, 0.5);
  }
}

TEST_F(DecodeTest, MemoryDecodingMatchesFileDecodingWhateverTheHint) {
  fs::path ogg = file("mono.ogg");
  auto from_file = decode_file(ogg);
  ASSERT_TRUE(from_file) << error_text(from_file.error());
  EXPECT_EQ(from_file->channels.size(), 1u);
  std::string bytes = read_bytes(ogg);
  for (std::string_view hint : {"ogg", "mp3", ""}) {
    auto from_memory = decode_memory(as_bytes(bytes), hint);
    ASSERT_TRUE(from_memory) << hint << ": " << error_text(from_memory.error());
    EXPECT_EQ(from_memory->channels, from_file->channels) << hint;
  }
  // A different container behind the sample bank's usual hint is still found by its data.
  auto flac = decode_memory(as_bytes(read_bytes(file("s16.flac"))));
  ASSERT_TRUE(flac) << error_text(flac.error());
  EXPECT_LT(rms_difference(flac->channels[0], source_[0]), 1e-4);
}

TEST_F(DecodeTest, TheExtensionIsOnlyAHint) {
  for (const char* name : {"misnamed.mp3", "no_extension", "odd.\xff\xfe"}) {
    SCOPED_TRACE(name);
    auto audio = decode_file(copy("s16.flac", name));
    ASSERT_TRUE(audio) << error_text(audio.error());
    EXPECT_LT(rms_difference(audio->channels[1], source_[1]), 1e-4);
  }
}

TEST_F(DecodeTest, TheFirstAudioTrackIsDecodedWhenAPictureComesFirst) {
  auto audio = decode_file(file("with_cover.m4a"));
  ASSERT_TRUE(audio) << error_text(audio.error());
  EXPECT_EQ(audio->channels.size(), 2u);
  EXPECT_NEAR(tone_frequency(audio->channels[0], kRate, kRate / 10, kRate * 9 / 10), 440.0, 0.5);
}

TEST_F(DecodeTest, ALaterStreamWithOtherChannelsNeverWritesOutsideTheFirstOnes) {
  // Chained Ogg: a second stream begins where the first ends, with a different channel count.
  std::string mono = read_bytes(file("mono.ogg")), stereo = read_bytes(file("tone.ogg"));
  auto one = decode_memory(as_bytes(mono));
  auto two = decode_memory(as_bytes(stereo));
  ASSERT_TRUE(one && two);
  size_t n1 = one->channels[0].size(), n2 = two->channels[0].size();

  // The first stream fixes one channel; the stereo stream's second channel has no place and is left out.
  auto widening = decode_memory(as_bytes(mono + stereo));
  ASSERT_TRUE(widening) << error_text(widening.error());
  ASSERT_EQ(widening->channels.size(), 1u);
  // (The second stream's encoder priming is not trimmed at a chain boundary: a few frames more.)
  EXPECT_NEAR(double(widening->channels[0].size()), double(n1 + n2), 1024);

  // Two channels fixed first; the mono stream feeds the first only (callers check equal lengths).
  auto narrowing = decode_memory(as_bytes(stereo + mono));
  ASSERT_TRUE(narrowing) << error_text(narrowing.error());
  ASSERT_EQ(narrowing->channels.size(), 2u);
  EXPECT_NEAR(double(narrowing->channels[0].size()), double(n2 + n1), 1024);
  EXPECT_EQ(narrowing->channels[1].size(), n2);
}

TEST_F(DecodeTest, ACorruptPacketInTheMiddleIsSkipped) {
  auto clean = decode_file(file("s16.flac"));
  ASSERT_TRUE(clean) << error_text(clean.error());
  // Spoil the subframe header right after the 6-byte header of the FLAC frame nearest the middle:
  // its padding bit set, the decoder reports the frame as malformed.
  std::string bytes = read_bytes(file("s16.flac"));
  size_t middle = 0;
  for (size_t i = 64; i + 1 < bytes.size(); ++i)
    if (uint8_t(bytes[i]) == 0xFF && uint8_t(bytes[i + 1]) == 0xF8 &&
        (middle == 0 || std::abs(double(i) - bytes.size() / 2.0) < std::abs(double(middle) - bytes.size() / 2.0)))
      middle = i;
  ASSERT_GT(middle, 0u);
  bytes[middle + 6] = char(0xFF);
  fs::path hit = scratch_ / "hit.flac";
  write_bytes(hit, bytes);
  auto hurt = decode_file(hit);
  ASSERT_TRUE(hurt) << error_text(hurt.error());
  ASSERT_EQ(hurt->channels.size(), 2u);
  EXPECT_EQ(hurt->channels[0].size() + 4608, clean->channels[0].size());
  EXPECT_EQ(hurt->channels[1].size(), hurt->channels[0].size());

  // Garbage inside an MP3 frame is concealed by its decoder; decoding goes on to the end either way.
  bytes = read_bytes(file("tone.mp3"));
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(i * 37);
  write_bytes(scratch_ / "hit.mp3", bytes);
  auto mp3 = decode_file(scratch_ / "hit.mp3");
  ASSERT_TRUE(mp3) << error_text(mp3.error());
  EXPECT_GE(mp3->channels[0].size(), kFrames - 2 * 1152);
}

TEST_F(DecodeTest, TruncatedFilesGiveTheirBeginningOrAClearError) {
  struct Case {
    const char* name;
    bool decodes;  // false: the container needs what was cut off (the M4A index, the Ogg end pages)
    bool by_size;  // the frames decoded follow the bytes kept (constant bit rate)
  } cases[] = {{"s16.wav", true, true},  {"s16.flac", true, false}, {"tone.mp3", true, true},
               {"tone.aac", true, false}, {"tone.ogg", false, false}, {"tone.m4a", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = read_bytes(file(c.name));
    for (size_t keep : {bytes.size() / 2, size_t{100}, size_t{5}}) {
      auto audio = decode_memory(as_bytes(bytes.substr(0, keep)), fs::path(c.name).extension().string().substr(1));
      if (c.decodes && keep == bytes.size() / 2) {
        ASSERT_TRUE(audio) << error_text(audio.error());
        EXPECT_GT(audio->channels[0].size(), 0u);
        EXPECT_LT(audio->channels[0].size(), kFrames);
        if (c.by_size) {
          EXPECT_NEAR(double(audio->channels[0].size()), kFrames / 2.0, kFrames / 20.0);
        }
      } else if (!audio) {
        EXPECT_FALSE(audio.error().message().empty());
      } else {
        EXPECT_LT(audio->channels[0].size(), kFrames);
      }
    }
  }
}

TEST_F(DecodeTest, BadFilesFailWithAClearMessage) {
  std::string pcm(400, '\0');
  struct Case {
    const char* name;
    std::string bytes;  // empty name of a fixture: `bytes` is written to the file
    const char* message;
  } cases[] = {
      {"empty.wav", "", "unrecognised or damaged audio file"},
      {"header_only.wav", wav_bytes(1, 2, 44100, 16, ""), "file contains no audio"},
      {"garbage.mp3", std::string(5000, 'x'), "unrecognised or damaged audio file"},
      {"rate_4g.wav", wav_bytes(1, 1, 4000000000u, 16, pcm), "unrecognised or damaged audio file"},
      {"rate_1m.wav", wav_bytes(1, 1, 1000000, 16, pcm), "unsupported sample rate 1000000 Hz"},
      {"channels_100.wav", wav_bytes(1, 100, 44100, 16, pcm), "unsupported channel count 100"},
      {"channels_1024.wav", wav_bytes(1, 1024, 44100, 16, std::string(4096, '\0')), "unsupported channel count 1024"},
      {"channels_0.wav", wav_bytes(1, 0, 44100, 16, pcm), ""},
      {"rate_0.wav", wav_bytes(1, 1, 0, 16, pcm), ""},
      {"video.mkv", "", "no decodable audio track"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = std::string(c.name) == "video.mkv" ? file(c.name) : scratch_ / c.name;
    if (!fs::exists(path)) write_bytes(path, c.bytes);
    auto audio = decode_file(path);
    ASSERT_FALSE(audio);
    EXPECT_FALSE(audio.error().message().empty());
    EXPECT_NE(audio.error().message().find(c.message), std::string::npos) << audio.error().message();
  }
}

TEST_F(DecodeTest, AMissingFileOrAFolderFailsWithTheSystemError) {
  fs::path missing = scratch_ / "missing.flac";
  auto audio = decode_file(missing);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "open " + missing.string());
  EXPECT_EQ(audio.error().causes(), std::vector<std::string>{"No such file or directory"});
  // A folder opens but cannot be read as a file.
  auto folder = decode_file(scratch_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "unrecognised or damaged audio file (Is a directory)");
}

TEST_F(DecodeTest, AWavReadThroughAPipeGivesEverySample) {
  // Three seconds of 16-bit stereo, a click in the first frame: a lost start shows at once, and the
  // length shows anything lost.
  constexpr size_t kPipeFrames = 3 * 44100;
  std::string pcm(kPipeFrames * 4, '\0');
  std::vector<float> left(kPipeFrames, 0.0f);
  for (size_t i = 0; i < kPipeFrames; ++i) {
    const auto v = static_cast<int16_t>(i == 0 ? 32767 : (i * 37) % 20000 - 10000);
    left[i] = static_cast<float>(v) / 32768.0f;
    std::memcpy(pcm.data() + 4 * i, &v, 2);
  }
  const std::string bytes = wav_bytes(1, 2, 44100, 16, pcm);
  const std::vector<float>& samples = left;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (size_t off = 0; off < bytes.size();) {
      const ssize_t n = ::write(fds[1], bytes.data() + off, std::min<size_t>(4096, bytes.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto audio = decode_file("/proc/self/fd/" + std::to_string(fds[0]));
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(audio) << error_text(audio.error());
  ASSERT_EQ(audio->channels.size(), 2u);
  ASSERT_EQ(audio->channels[0].size(), samples.size());
  EXPECT_EQ(audio->channels[0][0], 32767.0f / 32768.0f);
  EXPECT_EQ(audio->channels[0], samples);
}

TEST_F(DecodeTest, DataNeverOpensOtherFiles) {
  // A playlist naming a real audio file on this machine must not be followed.
  std::string playlist = "#EXTM3U\n#EXTINF:1,\n" + master_.string() + "\n";
  for (std::string_view hint : {"m3u8", "m3u", "ffconcat"}) {
    auto audio = decode_memory(as_bytes(playlist), hint);
    EXPECT_FALSE(audio) << hint;
  }
  std::string concat = "ffconcat version 1.0\nfile '" + master_.string() + "'\n";
  EXPECT_FALSE(decode_memory(as_bytes(concat), "ffconcat"));
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

TEST(MemorySource, SeeksLikeAFileIncludingPastTheEnd) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  MemorySource source(bytes);
  uint8_t buf[8] = {};
  EXPECT_EQ(source.size(), 5);
  EXPECT_EQ(source.seek(8, SEEK_SET), 8);
  EXPECT_EQ(source.read(buf, 8), 0);
  EXPECT_EQ(source.seek(-5, SEEK_CUR), 3);  // relative to the position past the end, as lseek
  EXPECT_EQ(source.read(buf, 8), 2);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(source.seek(-1, SEEK_END), 4);
  EXPECT_EQ(source.read(buf, 1), 1);
  EXPECT_EQ(buf[0], 5);
  EXPECT_LT(source.seek(-6, SEEK_END), 0);
  EXPECT_LT(source.seek(0, 42), 0);
}

}  // namespace
}  // namespace nv
