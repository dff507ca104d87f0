// nv-stretch end to end: a WAV file written here goes through the built tool and comes back stretched.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/audio_fixtures.h"

namespace {

namespace fs = std::filesystem;

// A canonical 16-bit PCM WAV with interleaved frames.
void write_pcm16(const fs::path& path, const std::vector<int16_t>& interleaved, uint16_t channels, uint32_t rate) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool starts.
  std::ofstream(path, std::ios::binary) << nv::testing::pcm16_wav_bytes(interleaved, channels, rate);
}

struct Pcm16 {
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::vector<int16_t> samples;
};

// Accepts only the plain layout with a 44-byte header and the data chunk at byte 36. For anything
// else the result keeps 0 channels, which the test's first check catches.
Pcm16 read_canonical_pcm16(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Pcm16 p;
  if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0 || s.compare(36, 4, "data") != 0) return p;
  const auto u = [&](std::size_t at, int bytes) {
    uint32_t v = 0;
    // Little-endian: the bytes 80 BB 00 00 give 0xBB80 = 48000. Without the unsigned char step, a
    // byte such as 0x80 would be sign-extended and spoil the higher bits.
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
  };
  if (u(20, 2) != 1 || u(34, 2) != 16) return p;
  p.channels = static_cast<uint16_t>(u(22, 2));
  p.rate = u(24, 4);
  const uint32_t bytes = u(40, 4);
  // Stops at the announced size or at the end of the file, whichever comes first, and leaves out
  // half a sample.
  for (std::size_t i = 0; i + 1 < bytes && 44 + i + 1 < s.size(); i += 2) {
    p.samples.push_back(static_cast<int16_t>(u(44 + i, 2)));
  }
  return p;
}

const std::string kTool = std::string(NORVANE_BUILD_DIR) + "/bin/nv-stretch";

int run(const std::string& args) {
  const std::string& tool = kTool;
  // The line goes through a shell without quoting, so the paths in args must not contain spaces.
  // Any end other than a normal exit gives -1.
  const int status = std::system((tool + " " + args + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NvStretchTool, StretchesAStereoFileAndRejectsBadArguments) {
  if (!fs::exists(kTool)) GTEST_SKIP() << "nv-stretch is not built in this tree";
  const fs::path dir = fs::temp_directory_path() / ("nv_stretch_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in.wav", out = dir / "out.wav";
  const uint32_t rate = 48000;
  const std::size_t frames = rate;  // one second
  std::vector<int16_t> samples;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(
        std::lround(16384.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate)));
    samples.push_back(v);
    samples.push_back(v);
  }
  write_pcm16(in, samples, 2, rate);

  ASSERT_EQ(run(in.string() + " " + out.string() + " 0.5"), 0);
  const Pcm16 got = read_canonical_pcm16(out);
  ASSERT_EQ(got.channels, 2);
  EXPECT_EQ(got.rate, rate);
  ASSERT_EQ(got.samples.size(), 2 * 2 * frames);  // twice as long
  double sum = 0.0;
  std::size_t differing = 0;
  // Takes the middle second of the two, frames 24000 to 71999, to keep the start and end of the
  // result out of the measurement.
  for (std::size_t i = frames / 2; i < frames * 3 / 2; ++i) {
    const int16_t l = got.samples[2 * i], r = got.samples[2 * i + 1];
    differing += l != r ? 1 : 0;
    sum += static_cast<double>(l) * l;
  }
  EXPECT_EQ(differing, 0u);
  // A sine's RMS is its peak over the square root of 2, so the level must stay within 1 dB of the
  // input's.
  EXPECT_NEAR(20.0 * std::log10(std::sqrt(sum / frames) / (16384.0 / std::sqrt(2.0))), 0.0, 1.0);

  // Status 2 stands for wrong arguments, 1 for a file that cannot be processed.
  EXPECT_EQ(run(in.string() + " " + out.string() + " fast"), 2);
  EXPECT_EQ(run(in.string() + " " + out.string()), 2);
  EXPECT_EQ(run((dir / "missing.wav").string() + " " + out.string() + " 1"), 1);
  fs::remove_all(dir);
}

// Runs the tool in a child of its own; answers its exit status, its standard error and its peak memory.
struct Outcome {
    int status = -1;
    std::string err;
    long peak_kib = 0;
};
Outcome run_measured(const std::vector<std::string>& args, const fs::path& err_file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Done in the child before execv, so the tool inherits the redirected stream and the
        // test's own stays as it is.
        std::freopen(err_file.c_str(), "w", stderr);
        std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv needs a null pointer at the end of the list. It returns only on failure, and the
        // child then leaves with 127 without running the parent's exit handlers.
        argv.push_back(nullptr);
        ::execv(kTool.c_str(), argv.data());
        ::_exit(127);
    }
    Outcome o;
    int status = 0;
    // wait4 reports the usage of this one child, so an earlier, larger run cannot affect the peak.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.peak_kib = usage.ru_maxrss;
    std::ifstream in(err_file);
    o.err.assign(std::istreambuf_iterator<char>(in), {});
    return o;
}

// A header with any channel count and rate: 8-bit PCM, so 65535 channels still give a valid alignment.
void write_header_only(const fs::path& path, uint16_t channels, uint32_t rate, std::size_t data_bytes) {
    // The data bytes are really written; 0x80 is silence in unsigned 8-bit samples.
    const std::string s = nv::testing::wav_bytes(1, channels, rate, 8, std::string(data_bytes, '\x80'));
    std::ofstream(path, std::ios::binary) << s;
}

TEST(NvStretchTool, HostileHeadersAreRefusedFromTheHeaderWithLittleMemory) {
    if (!fs::exists(kTool)) GTEST_SKIP() << "nv-stretch is not built in this tree";
    const fs::path dir = fs::temp_directory_path() / ("nv_stretch_hostile_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        const char* name;
        uint16_t channels;
        uint32_t rate;
        std::size_t bytes;
        const char* says;
    } cases[] = {
        {"channels.wav", 65535, 48000, 262000, "65535 channels; 1 to 32 can be stretched"},
        {"wide.wav", 1024, 48000, 4096, "1024 channels"},
        {"rate.wav", 1, 800000000, 4000, "a sample rate of 800000000 Hz"},
    };
    // Each refusal must name both the reason and the file, leave no output behind and stay below
    // 200 MiB, so memory must not grow with the numbers claimed in the header.
    for (const Case& c : cases) {
        write_header_only(dir / c.name, c.channels, c.rate, c.bytes);
        const Outcome o = run_measured({(dir / c.name).string(), (dir / "out.wav").string(), "0.5"}, dir / "err.txt");
        EXPECT_EQ(o.status, 1) << c.name;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_NE(o.err.find((dir / c.name).string()), std::string::npos) << o.err;
        EXPECT_LT(o.peak_kib, 200 * 1024) << c.name;
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
    // A result past the WAV size limit is refused before any work: 2 s of 32 channels at 1/100 speed.
    write_header_only(dir / "long.wav", 32, 384000, 32 * 384000 * 2);
    const Outcome o = run_measured({(dir / "long.wav").string(), (dir / "out.wav").string(), "0.01"}, dir / "err.txt");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("larger than a WAV file can be"), std::string::npos) << o.err;
    fs::remove_all(dir);
}

}  // namespace
