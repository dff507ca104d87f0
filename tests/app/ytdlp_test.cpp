// The download tool runner with fake tool scripts, and its self-update from a local HTTPS release host
// with a test certificate authority and a test signing key.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/import/child_process.h"
#include "app/import/ytdlp.h"
#include "core/text.h"
#include "core/util.h"
#include "tests/support/fixtures.h"
#include "tests/support/local_http.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using nv::testing::LocalServer;
using nv::testing::TempDir;
using nv::testing::write_script;

// The cases fix the order of sources: the last error line on standard error, then its last line of
// any kind, then standard output, then the exit status.
TEST(YtdlpMessage, TakenFromTheToolsOwnErrorOutput) {
  struct Case {
    const char* out;
    const char* err;
    const char* message;
  } cases[] = {
      {"", "ERROR: [generic] x: Unsupported URL\nsome trailing note\n", "yt-dlp: [generic] x: Unsupported URL"},
      {"", "ERROR: first\nERROR: second\n", "yt-dlp: second"},
      {"", "note one\r\nnote two\r\n", "yt-dlp: note two"},
      {"partial\n", "", "yt-dlp: partial"},
      {"out\n", "err\n", "yt-dlp: err"},
      {"", "ERROR:\n", "yt-dlp: ERROR:"},  // too short to be an error line
      {"", "", "yt-dlp failed (exit status: 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ytdlp_failure_message("exit status: 2", c.out, c.err), c.message) << c.err;
}

TEST(ChildProcess, StatusTextsAndLossyText) {
  // These are raw wait statuses: the exit code sits in the second byte, the signal in the low
  // seven bits, and 0x80 marks a core dump. So 1 << 8 is exit code 1, while a plain 9 is signal 9.
  EXPECT_EQ(wait_status_text(1 << 8), "exit status: 1");
  EXPECT_EQ(wait_status_text(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(wait_status_text(6 | 0x80), "signal: 6 (SIGABRT) (core dumped)");
  // The valid two-byte character is kept. The stray byte 0xFF becomes one replacement character,
  // and so does the cut-off sequence E2 82 as a whole, not one for each of its bytes.
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9 \xFF \xE2\x82"), "ok \xC3\xA9 \xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(ChildProcess, BothPipesAreReadTogetherWithinLimits) {
  TempDir dir;
  // Two megabytes on each stream, standard error first: reading one pipe after the other would stall.
  write_script(dir / "chatty", "head -c 2000000 /dev/zero >&2; head -c 2000000 /dev/zero; echo done >&2");
  auto r = run_child(dir / "chatty", {});
  ASSERT_TRUE(r) << r.error().message();
  // Two million bytes fit the default limit for standard output, so they arrive complete.
  EXPECT_EQ(r->out.size(), 2'000'000u);
  EXPECT_EQ(r->err.size(), ChildLimits{}.max_stderr_bytes) << "only the tail of standard error is kept";
  // "done" is written last, after more bytes than the limit, so finding it shows that the oldest
  // bytes were dropped and not the newest.
  EXPECT_TRUE(r->err.ends_with("done\n"));

  ChildLimits small;
  small.max_stdout_bytes = 1'000'000;
  auto big = run_child(dir / "chatty", {}, small);
  ASSERT_FALSE(big);
  // The two streams treat their limits differently: too much standard error is trimmed, but too
  // much standard output fails the run, since a result with a piece cut away would be useless to
  // the caller.
  EXPECT_EQ(big.error().code(), static_cast<int>(ChildError::OutputTooLarge));

  // The time limit holds even when a grandchild keeps the pipes open.
  write_script(dir / "slow", "sleep 30 & sleep 30");
  ChildLimits quick;
  quick.time_limit = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto slow = run_child(dir / "slow", {}, quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code(), static_cast<int>(ChildError::TimedOut));
  // Stopping only the shell would leave the background sleep holding the pipes, and reading to
  // their end would then take 30 s. The 5 s bound tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto missing = run_child(dir / "nothing-here", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), static_cast<int>(ChildError::SpawnFailed));
}

// No data directory exists at first, so runs use the program in the shipped directory until a test
// writes one at tool().
class YtdlpRun : public ::testing::Test {
 protected:
  YtdlpConfig config() {
    YtdlpConfig c;
    c.shipped_dir = dir_ / "bin";
    c.limits.time_limit = 5s;
    return c;
  }
  std::filesystem::path tool() { return dir_ / "data" / "yt-dlp"; }
  TempDir dir_;
};

TEST_F(YtdlpRun, FixedOptionsThenTheLinkAfterADoubleDash) {
  // The script prints each argument in its own brackets, so an argument split at its space would
  // show as two lines.
  write_script(dir_ / "bin" / "yt-dlp", "for a in \"$@\"; do echo \"[$a]\"; done");
  // The link looks like an option; the tool must still take it as the link.
  auto out = run_ytdlp(tool(), {"-J"}, "--exec=touch /tmp/x", config());
  ASSERT_TRUE(out) << out.error().message();
  // The fixed options come first, then the caller's, then the double dash. The link after it stays
  // one argument in spite of its space.
  EXPECT_EQ(*out, "[--no-playlist]\n[--no-warnings]\n[--ignore-config]\n[-J]\n[--]\n[--exec=touch /tmp/x]\n");
}

TEST_F(YtdlpRun, FailedRunsBecomeShortMessages) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no shipped program at all
    std::string message;
  } cases[] = {
      {"error line", "echo 'ERROR: [youtube] abc: Private video' >&2; echo trailing >&2; exit 1",
       "yt-dlp: [youtube] abc: Private video"},
      {"stdout only", "printf 'partial\\n'; exit 1", "yt-dlp: partial"},
      {"killed", "kill -9 $$", "yt-dlp failed (signal: 9 (SIGKILL))"},
      {"silent exit", "exit 3", "yt-dlp failed (exit status: 3)"},
      {"timed out", "sleep 30", "yt-dlp failed (no answer within 1 s)"},
      {"missing", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so the "missing" case cannot pick up a script from the
    // case before it.
    TempDir dir;
    YtdlpConfig cfg;
    cfg.shipped_dir = dir / "bin";
    // The limit appears in the expected text "no answer within 1 s", so the two must change
    // together.
    cfg.limits.time_limit = 1s;
    if (c.script) write_script(dir / "bin" / "yt-dlp", c.script);
    auto r = run_ytdlp(dir / "data" / "yt-dlp", {"-J"}, "https://example.com/v", cfg);
    ASSERT_FALSE(r);
    if (c.script) {
      EXPECT_EQ(error_text(r.error()), c.message);
    } else {
      // A program that cannot be started is reported apart from one that ran and failed: the
      // message names the path, and the system's reason comes as the first cause.
      EXPECT_EQ(r.error().message(), "spawn " + (dir / "bin" / "yt-dlp").string());
      EXPECT_EQ(r.error().causes().at(0), "No such file or directory");
    }
  }
}

TEST_F(YtdlpRun, TheDataDirectoryCopyIsPreferredAndTheShippedOneStandsIn) {
  write_script(dir_ / "bin" / "yt-dlp", "echo shipped");
  // There is no copy in the data directory yet, so the shipped program answers.
  EXPECT_EQ(run_ytdlp(tool(), {}, "https://x", config()).value(), "shipped\n");
  write_script(tool(), "echo updated");
  EXPECT_EQ(run_ytdlp(tool(), {}, "https://x", config()).value(), "updated\n");
  // An updated copy that cannot start (here: not executable) falls back to the shipped one.
  ::chmod(tool().c_str(), 0644);
  // Without an execute bit even root cannot start the file, so the fallback is reached whoever
  // runs the test.
  EXPECT_EQ(run_ytdlp(tool(), {}, "https://x", config()).value(), "shipped\n");
}

// A release host on 127.0.0.1 over HTTPS, signed with a test key.
class YtdlpUpdate : public ::testing::Test {
 public:
  // Making certificates and keys is slow, so they are shared by the whole suite. Of the two
  // signing keys, config() names only release.gpg, which makes the other one a well-formed but
  // unaccepted signer.
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    ASSERT_TRUE(nv::testing::make_test_ca(keys_->path()));
    ASSERT_TRUE(nv::testing::make_signing_key(*keys_ / "gnupg", *keys_ / "release.gpg"));
    ASSERT_TRUE(nv::testing::make_signing_key(*keys_ / "other-gnupg", *keys_ / "other.gpg"));
  }
  static void TearDownTestSuite() {
    // The agents work in the background with these directories as their homes, so they are stopped
    // before the directories are deleted.
    nv::testing::stop_gpg_agent(*keys_ / "gnupg");
    nv::testing::stop_gpg_agent(*keys_ / "other-gnupg");
    delete keys_;
  }

  void SetUp() override {
    server_ = std::make_unique<LocalServer>((*keys_ / "server.pem").string(), (*keys_ / "server.key").string());
    server_->set_handler([this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while publish() writes from the test's thread.
      // The mutex guards both files_ and asset_downloads_.
      std::lock_guard lock(mutex_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      // Only successful requests for the program count, not those for the checksum list or its
      // signature.
      if (req.path.ends_with(kYtdlpReleaseAsset)) ++asset_downloads_;
      res.set_content(it->second, "application/octet-stream");
    });
    // The shipped program fails on each run, so every call of run_ytdlp_updating in this suite
    // goes on to try an update.
    write_script(dir_ / "bin" / "yt-dlp", "echo 'ERROR: [generic] x: Unsupported URL' >&2; exit 1");
  }

  // Publishes `program` as the release with a checksum list signed by the key in `gnupg`.
  void publish(const std::string& program, const std::string& gnupg = "gnupg", bool wrong_checksum = false) {
    // The list has the layout sha256sum prints: digest, two spaces, file name. An entry for
    // another file comes first, so the right line must be found by name and not by position.
    std::string sums = "0000000000000000000000000000000000000000000000000000000000000000  yt-dlp.exe\n" +
                       sha256_of(wrong_checksum ? program + "x" : program) + "  " + kYtdlpReleaseAsset + "\n";
    TempDir work;
    std::ofstream(work / "sums") << sums;
    // A failed assertion returns from publish() only, before anything is put into files_. The
    // calling test goes on and would then get 404 for the release.
    ASSERT_TRUE(nv::testing::sign_detached(*keys_ / gnupg, work / "sums", work / "sums.sig"));
    std::lock_guard lock(mutex_);
    std::string base = kYtdlpReleasePath;
    files_[base + kYtdlpChecksumsFile] = sums;
    files_[base + kYtdlpSignatureFile] = read_file(work / "sums.sig").value();
    files_[base + kYtdlpReleaseAsset] = program;
  }

  // The digest comes from the system's sha256sum, so the test does not rely on the hashing code of
  // the program under test. If the command cannot be started, the result is empty.
  static std::string sha256_of(const std::string& text) {
    TempDir work;
    std::ofstream(work / "f") << text;
    std::string cmd = "sha256sum '" + (work / "f").string() + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    // The output is the digest followed by the file's path. A SHA-256 digest is 64 hexadecimal
    // characters, so only those are kept.
    return out.substr(0, 64);
  }

  YtdlpConfig config() {
    YtdlpConfig c;
    c.shipped_dir = dir_ / "bin";
    // The server is new for each test, so its address must be read when the configuration is
    // built.
    c.release_host = server_->url("https");
    c.release_keyring = (*keys_ / "release.gpg").string();
    c.ca_file = (*keys_ / "ca.pem").string();
    c.limits.time_limit = 10s;
    c.download_timeout = 5s;
    return c;
  }
  std::filesystem::path tool() { return dir_ / "data" / "yt-dlp"; }
  // A data directory that does not exist gives an empty list too, so an update that fails before
  // creating it passes the same check.
  std::vector<std::filesystem::path> data_files() {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(dir_ / "data"))
      for (const auto& e : std::filesystem::directory_iterator(dir_ / "data")) files.push_back(e.path().filename());
    return files;
  }

  static TempDir* keys_;
  TempDir dir_;
  std::unique_ptr<LocalServer> server_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  int asset_downloads_ = 0;
};
TempDir* YtdlpUpdate::keys_ = nullptr;

// "$*" joins the arguments with spaces, so the output shows both that the new program ran and
// which arguments it got.
constexpr const char* kFreshTool = "#!/bin/sh\necho \"fresh $*\"\n";

TEST_F(YtdlpUpdate, AFailedRunFetchesAVerifiedReleaseAndRetries) {
  publish(kFreshTool);
  auto r = run_ytdlp_updating(tool(), {"-J"}, "https://example.com/v", config());
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(*r, "fresh --no-playlist --no-warnings --ignore-config -J -- https://example.com/v\n");
  struct stat st {};
  ASSERT_EQ(::stat(tool().c_str(), &st), 0);
  // The mode is compared exactly: the downloaded bytes must end up as a program that everyone may
  // run and only the owner may change.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(data_files(), std::vector<std::filesystem::path>{"yt-dlp"}) << "no temporary file is left";
}

TEST_F(YtdlpUpdate, AFailedRetryGivesTheRetrysError) {
  publish("#!/bin/sh\necho 'ERROR: still broken' >&2\nexit 1\n");
  auto r = run_ytdlp_updating(tool(), {"-J"}, "https://example.com/v", config());
  ASSERT_FALSE(r);
  // The error of the first run, "Unsupported URL", is gone: once an update is installed, only the
  // second run counts.
  EXPECT_EQ(error_text(r.error()), "yt-dlp: still broken");
}

TEST_F(YtdlpUpdate, NothingIsInstalledUnlessTheReleaseVerifies) {
  // arrange publishes a release, or none, and configure then changes the settings. Each case after
  // the first breaks one condition and leaves the others met.
  struct Case {
    const char* name;
    std::function<void(YtdlpUpdate&)> arrange;
    std::function<void(YtdlpConfig&)> configure;
  } cases[] = {
      {"404", [](YtdlpUpdate&) {}, nullptr},
      {"checksum mismatch", [](YtdlpUpdate& t) { t.publish(kFreshTool, "gnupg", true); }, nullptr},
      {"signed by another key", [](YtdlpUpdate& t) { t.publish(kFreshTool, "other-gnupg"); }, nullptr},
      {"no signing key configured", [](YtdlpUpdate& t) { t.publish(kFreshTool); },
       [](YtdlpConfig& c) { c.release_keyring.clear(); }},
      {"plain http host", [](YtdlpUpdate& t) { t.publish(kFreshTool); },
       [](YtdlpConfig& c) { c.release_host = "http://127.0.0.1:1"; }},
      {"untrusted certificate", [](YtdlpUpdate& t) { t.publish(kFreshTool); },
       [](YtdlpConfig& c) { c.ca_file.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      // Otherwise the release from the case before would still be served.
      files_.clear();
    }
    c.arrange(*this);
    auto cfg = config();
    // An empty std::function tests as false, so cases with nullptr keep the plain configuration.
    if (c.configure) c.configure(cfg);
    auto r = run_ytdlp_updating(tool(), {"-J"}, "https://example.com/v", cfg);
    ASSERT_FALSE(r);
    // The message keeps the error of the first run, which the user's link caused. Why the update
    // failed is found in the causes.
    EXPECT_EQ(r.error().message(), "yt-dlp failed (yt-dlp: [generic] x: Unsupported URL) and could not update");
    EXPECT_FALSE(r.error().causes().empty());
    // This also matters to the next case: an installed program would run in place of the failing
    // shipped one, and no update would be tried.
    EXPECT_TRUE(data_files().empty());
  }
}

TEST_F(YtdlpUpdate, AStalledReleaseHostFailsWithinTheDownloadLimit) {
  nv::testing::SilentListener silent;
  auto cfg = config();
  cfg.release_host = silent.url("https");
  // This is shorter than the 5 s set by config(), so the bound checked below can tell that this
  // limit was applied.
  cfg.download_timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto r = run_ytdlp_updating(tool(), {"-J"}, "https://example.com/v", cfg);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(data_files().empty());
}

TEST_F(YtdlpUpdate, SeveralFailedRunsAtOnceUpdateOneAtATime) {
  publish(kFreshTool);
  std::vector<std::thread> jobs;
  // The vector has its full size before the threads start and never grows, so each thread writes
  // its own element without a lock. The placeholder error shows up if a job stores nothing.
  std::vector<Result<std::string>> results(4, fail("not run"));
  for (size_t i = 0; i < results.size(); ++i)
    jobs.emplace_back([&, i] { results[i] = run_ytdlp_updating(tool(), {}, "https://example.com/v", config()); });
  for (auto& j : jobs) j.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_EQ(*r, "fresh --no-playlist --no-warnings --ignore-config -- https://example.com/v\n");
  }
  EXPECT_GE(asset_downloads_, 1);
  // The count depends on timing: a job that failed before the first install may download the
  // release again or find the new program in place. At least one download and at most one for each
  // job are both right.
  EXPECT_LE(asset_downloads_, 4);
  // However many updates ran, one program remains and no temporary file.
  EXPECT_EQ(data_files(), std::vector<std::filesystem::path>{"yt-dlp"});
}

}  // namespace
}  // namespace nv
