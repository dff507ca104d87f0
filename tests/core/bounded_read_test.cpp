// Whole-file readers of outside files: only regular files, never a wait on a pipe, never more than the
// limit, and errors that name the file. The same table runs through the tools that read such files.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/util.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Scratch {
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "nv-read-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE();
    dir = tmpl;
  }
  ~Scratch() { fs::remove_all(dir); }
  fs::path dir;
};

constexpr const char* kNoPermission = "Permission denied";
constexpr uid_t kNobody = 65534;

bool running_as_root() { return ::geteuid() == 0; }

// The odd inputs: each a path and the words its error must hold (empty: the read succeeds).
struct OddFile {
  const char* what;
  fs::path path;
  std::string error;
};

std::vector<OddFile> odd_files(const fs::path& dir, uint64_t limit) {
  std::ofstream(dir / "empty");
  std::string noise(4096, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  std::ofstream(dir / "random", std::ios::binary) << noise;
  fs::create_directory(dir / "folder");
  ::mkfifo((dir / "pipe").c_str(), 0644);
  std::ofstream(dir / "large", std::ios::binary) << std::string(limit + 1, 'x');
  std::ofstream(dir / "secret") << "{}";
  ::chmod((dir / "secret").c_str(), 0);
  std::vector<OddFile> out = {
      {"empty file", dir / "empty", ""},
      {"random bytes", dir / "random", ""},
      {"a folder", dir / "folder", "a folder, not a file"},
      {"a named pipe without a writer", dir / "pipe", "not a regular file"},
      {"/dev/zero", "/dev/zero", "not a regular file"},
      {"over the limit", dir / "large", "larger than"},
      {"missing", dir / "missing", "No such file or directory"},
  };
  out.push_back({"no read permission", dir / "secret", kNoPermission});
  // Root reads a file whatever its modes: that case then runs as nobody, who must reach the folder.
  if (running_as_root()) ::chmod(dir.c_str(), 0755);
  return out;
}

// Reads a file in a child running as nobody; answers the read's error text ("" when it succeeds).
std::string read_error_as_nobody(const fs::path& path, uint64_t limit) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string message = "could not become nobody";
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      auto text = read_file(path, limit);
      message = text ? "" : error_text(text.error());
    }
    if (::write(fds[1], message.data(), message.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return message;
}

TEST(BoundedRead, OddFilesAnswerAtOnceWithTheirReason) {
  Scratch scratch;
  constexpr uint64_t kLimit = 1 << 20;
  for (const OddFile& f : odd_files(scratch.dir, kLimit)) {
    const auto t0 = Clock::now();
    auto text = read_file(f.path, kLimit);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << f.what;
    if (f.error.empty()) {
      EXPECT_TRUE(text) << f.what;
      continue;
    }
    if (f.error == kNoPermission && running_as_root()) {
      EXPECT_TRUE(text) << "root reads it";
      text = tl::unexpected(Error(read_error_as_nobody(f.path, kLimit)));
    }
    ASSERT_FALSE(text) << f.what;
    const std::string message = error_text(text.error());
    EXPECT_NE(message.find(f.path.string()), std::string::npos) << f.what << ": " << message;
    EXPECT_NE(message.find(f.error), std::string::npos) << f.what << ": " << message;
  }
  EXPECT_TRUE(read_file(scratch.dir / "large", kLimit + 1)) << "a file of exactly the limit is read";
}

// Runs a tool with its output captured; answers its exit status and standard error.
std::pair<int, std::string> run_tool(const std::string& command, const fs::path& err_file) {
  const int status = std::system((command + " 2>'" + err_file.string() + "' >/dev/null").c_str());
  std::ifstream in(err_file);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(std::istreambuf_iterator<char>(in), {})};
}

TEST(BoundedRead, ToolsRefuseOddInputsNamingTheFile) {
  Scratch scratch;
  const fs::path bin = fs::path(NORVANE_BUILD_DIR) / "bin";
  const std::vector<std::string> tools = {"nv-midi import {} out.json", "nv-midi export {} out.mid",
                                          "nv-stretch {} out.wav 0.5", "nv-transcribe {} out.json"};
  for (const OddFile& f : odd_files(scratch.dir, kMaxDocumentBytes)) {
    if (f.error.empty()) continue;
    for (std::string tool : tools) {
      // Audio files may be larger, and the decoder reads what it is given; it must only answer at once.
      const bool audio = tool.starts_with("nv-stretch") || tool.starts_with("nv-transcribe");
      if (f.what == std::string("over the limit") && audio) continue;
      // nv-transcribe loads its models first, which takes a while: the two inputs that could hang it.
      if (tool.starts_with("nv-transcribe") && f.path != "/dev/zero" && f.path.filename() != "pipe") continue;
      tool.replace(tool.find("{}"), 2, "'" + f.path.string() + "'");
      // The tool stays root (its libraries may sit where only root looks) without the right to read any file.
      const std::string as = f.error == kNoPermission && running_as_root()
                                 ? "setpriv --bounding-set=-dac_override,-dac_read_search "
                                 : "";
      // A tool that waits on its input never ends: `timeout` stops it, and its status (124) fails the check
      // below. The limit is generous, for a sanitized build on a busy machine; refusing takes a moment.
      auto [status, err] = run_tool("cd '" + scratch.dir.string() + "' && " + as + "timeout 120 " + bin.string() +
                                        "/" + tool,
                                    scratch.dir / "err.txt");
      EXPECT_EQ(status, 1) << tool << ": " << err;
      EXPECT_NE(err.find(f.path.string()), std::string::npos) << tool << ": " << err;
      if (!tool.starts_with("nv-transcribe")) {
        EXPECT_NE(err.find(f.error), std::string::npos) << tool << ": " << err;
      }
      EXPECT_FALSE(err.starts_with("\n")) << tool << ": " << err;
    }
  }
}

TEST(StrictJson, ReadsLongArraysAndStillRefusesDuplicatesAndDepth) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += std::string(i ? "," : "") + R"({"a":1,"b":[2]})";
  text += "]";
  auto long_array = parse_json_strict(text);
  ASSERT_TRUE(long_array);
  EXPECT_EQ(long_array->size(), 20000u);
  std::string many_keys = "{";
  for (int i = 0; i < 100; ++i) many_keys += "\"k" + std::to_string(i) + "\":0,";
  EXPECT_EQ(error_text(parse_json_strict(many_keys + R"("k7":1})").error()), "duplicate field `k7`");
  EXPECT_EQ(error_text(parse_json_strict(R"({"a":{"x":1,"x":2}})").error()), "duplicate field `x`");
  EXPECT_TRUE(parse_json_strict(R"([{"x":1},{"x":2}])")) << "the same key in sibling objects";
  EXPECT_EQ(error_text(parse_json_strict(std::string(200, '[') + std::string(200, ']')).error()),
            "recursion limit exceeded");
  EXPECT_FALSE(parse_json_strict(R"({"a":1} x)"));
}

}  // namespace
}  // namespace nv
