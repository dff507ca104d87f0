// The updater end to end against a release server over HTTPS on 127.0.0.1: checks, phases and
// events, downloads that fail in every way, staging, the install at quit, the install on request with
// its restart, the administrator path through the install helper, and an unprivileged user.
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/updater/updater.h"
#include "tests/updater/update_fixture.h"

namespace nv::updater {
namespace {

using namespace nv::testing;
using namespace std::chrono_literals;

// Both arguments are pasted in as raw JSON, so a string for `updated_to` has to bring its own
// quotes, while the default gives a bare null. The tests compare whole strings, so the order of
// the keys and the absence of spaces are part of what they expect.
std::string state_text(const std::string& phase, const char* updated_to = "null") {
  return R"({"phase":)" + phase + R"(,"updatedTo":)" + updated_to + "}";
}
const std::string kChecking = state_text(R"({"kind":"checking"})");
const std::string kUpToDate = state_text(R"({"kind":"upToDate"})");
const std::string kIdle = state_text(R"({"kind":"idle"})");
const std::string kDownloading = state_text(R"({"kind":"downloading","version":"0.2.0"})");
// `silent` is what the updater found out about the install folder: true when the quit can replace
// it with the user's own rights, false when an install needs the administrator path.
std::string ready(bool silent) {
  return state_text(std::string(R"({"kind":"ready","version":"0.2.0","canInstallSilently":)") +
                    (silent ? "true" : "false") + "}");
}
// `message` goes in without JSON escaping, so pass only text free of quotes and backslashes.
std::string failed(const std::string& message) { return state_text(R"({"kind":"failed","message":")" + message + "\"}"); }
const std::string kUnreachable = failed("Could not reach the update server");
const std::string kNoDownload = failed("Could not download v0.2.0");

// One release server, one signing key and one install folder of 0.1.5 per test.
class UpdaterTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list: the scratch folder must
  // exist before the certificates and keys are written into it, and the server needs the finished
  // certificate files. Destruction runs backwards, so the folder goes last.
  UpdaterTest()
      : ca_(TestCa::make(scratch_.path())),
        keys_(MinisignKeys::make(scratch_.path(), "release")),
        server_(ca_),
        install_(scratch_ / "norvane") {
    make_install(install_, "0.1.5");
    // Taken after the install is laid out, and before any updater can touch it. A fixture that
    // adds files to the install must take it again.
    pristine_ = snapshot(install_);
  }

  // The time limits are short so that a peer that accepts and then says nothing fails a test
  // within seconds. `folder_writable` and `pkexec` keep their defaults here, so the real rights on
  // the folder decide whether an install can be silent.
  UpdaterConfig config() const {
    UpdaterConfig c;
    c.running_version = "0.1.5";
    c.feed_url = server_.url("/latest.json");
    c.public_key = keys_.public_base64;
    c.ca_file = ca_.ca_cert.string();
    c.install_dir = install_;
    // `make_install` does not create this program; only AdministratorInstall copies it into place.
    c.install_helper = install_ / "bin/nv-install-update";
    c.connect_timeout = 2s;
    c.low_speed_time = 1s;
    c.feed_timeout = 10s;
    c.package_timeout = 10s;
    return c;
  }

  // Serves a package of 0.2.0 signed for `signed_version` and the feed offering it as 0.2.0.
  void offer(const std::vector<TarEntry>& entries, const std::string& signed_version = "0.2.0",
             const MinisignKeys* signer = nullptr) {
    std::string package = make_tar_gz(entries);
    // The version goes into the trusted comment, which the signature covers, while the feed below
    // names 0.2.0 whatever was signed. With "0.1.4" as `signed_version`, the feed says 0.2.0 and
    // the signature says 0.1.4, which is how an old package is replayed as a new one.
    std::string sig = (signer ? *signer : keys_).sign(scratch_.path(), package, "version:" + signed_version);
    server_.put("/norvane-0.2.0.tar.gz", package);
    server_.put_feed("0.2.0", server_.url("/norvane-0.2.0.tar.gz"), sig);
  }
  void offer_release() { offer(install_entries("0.2.0")); }
  // The signature file of the well-formed 0.2.0 package.
  std::string signed_release() {
    // For cases in which no package arrives: the signature itself is good, so the failure can only
    // come from the transfer.
    return keys_.sign(scratch_.path(), make_tar_gz(install_entries("0.2.0")), "version:0.2.0");
  }

  // Compares paths, kinds, contents and link targets, but not modes or times. The second half
  // looks beside the install, because a staging folder there would not show up in the snapshot.
  bool install_untouched() { return snapshot(install_) == pristine_ && staging_leftovers(scratch_.path()).empty(); }

  OpenScratch scratch_;
  TestCa ca_;
  MinisignKeys keys_;
  ReleaseServer server_;
  fs::path install_;
  std::map<std::string, std::string> pristine_;
};

// The whole path with nothing going wrong: the check stages the release, the quit installs it. The
// state that can be asked for and the last event sent must agree, since a window opened late has
// only the former.
TEST_F(UpdaterTest, ANewerReleaseIsDownloadedVerifiedStagedAndInstalledAtQuit) {
  offer_release();
  auto updater = std::make_shared<Updater>(config());
  FakeApp app;
  EXPECT_EQ(dump_json(updater_state(*updater)), kIdle);

  updater->update_check_task(app, true);
  EXPECT_EQ(app.states(), (std::vector<std::string>{kChecking, kDownloading, ready(true)}));
  EXPECT_EQ(dump_json(updater_state(*updater)), ready(true));
  EXPECT_EQ(updater->staged_version(), "0.2.0");
  EXPECT_EQ(run_installed_program(install_), "0.1.5");  // nothing installs before the quit

  InstallOutcome outcome = updater->install_pending_update(false);
  EXPECT_EQ(debug_text(outcome), R"(Installed { version: "0.2.0" })");
  EXPECT_EQ(run_installed_program(install_), "0.2.0");
  EXPECT_TRUE(staging_leftovers(scratch_.path()).empty());
  // The install used up the staged release, so a second call has nothing to do and does not
  // install it again.
  EXPECT_EQ(updater->install_pending_update(false).kind, InstallOutcome::Kind::NoUpdate);
}

// The cases share one server and one install folder, and each `serve` replaces the feed of the
// case before. A case that damaged the install would therefore also fail the ones after it.
TEST_F(UpdaterTest, EveryBadDownloadEndsInFailedAndTheInstallStaysAsItWas) {
  MinisignKeys stranger = MinisignKeys::make(scratch_.path(), "stranger");
  // Outlives the loop, so its port stays open and unanswering while the case that uses it runs.
  SilentListener silent;
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::string last_phase;
  } cases[] = {
      {"signed by another key", [&] { offer(install_entries("0.2.0"), "0.2.0", &stranger); }, kNoDownload},
      {"an old signed package offered again", [&] { offer(install_entries("0.1.4"), "0.1.4"); }, kNoDownload},
      {"truncated download",
       [&] {
         // The signature fits the full package, so only the transfer can fail: the server
         // announces twice the size of the body, for example 800 bytes for a body of 400, and
         // stops after the real bytes.
         std::string package = make_tar_gz(install_entries("0.2.0"));
         server_.put("/truncated", package);
         server_.put_feed("0.2.0", server_.url("/truncated"), keys_.sign(scratch_.path(), package, "version:0.2.0"));
       },
       kNoDownload},
      {"package server never answers",
       [&] { server_.put_feed("0.2.0", silent.url("https") + "/p.tar.gz", signed_release()); }, kNoDownload},
      {"package over plain http", [&] { server_.put_feed("0.2.0", "http://127.0.0.1:9/p.tar.gz", signed_release()); },
       kNoDownload},
      {"feed missing", [&] { server_.put("/latest.json", "{}"); }, kUnreachable},
  };
  for (const auto& c : cases) {
    c.serve();
    // A new updater and a new application handle for each case, so that no phase, event or staged
    // release carries over.
    auto updater = std::make_shared<Updater>(config());
    FakeApp app;
    // The check is interactive because a background check does not report its failures as a failed
    // phase.
    updater->update_check_task(app, true);
    auto states = app.states();
    // Stops here if no event came, since `back()` on an empty vector is undefined.
    ASSERT_FALSE(states.empty()) << c.what;
    EXPECT_EQ(states.back(), c.last_phase) << c.what;
    EXPECT_EQ(updater->staged_version(), std::nullopt) << c.what;
    // A rejected download must leave nothing that the quit could install.
    EXPECT_EQ(updater->install_pending_update(false).kind, InstallOutcome::Kind::NoUpdate) << c.what;
    EXPECT_TRUE(install_untouched()) << c.what;
  }
}

TEST_F(UpdaterTest, ASilentFeedFailsTheCheckAndNeverHoldsUpTheQuit) {
  SilentListener silent;
  UpdaterConfig c = config();
  c.feed_url = silent.url("https") + "/latest.json";
  auto updater = std::make_shared<Updater>(c);
  // Held by shared pointers, unlike in most tests here, because the check goes on in the
  // background after `spawn_update_check` has returned.
  auto app = std::make_shared<FakeApp>();
  const auto start = std::chrono::steady_clock::now();
  spawn_update_check(app, updater);
  // The quit sequence's install does not wait for a check in flight.
  EXPECT_EQ(updater->install_pending_update(false).kind, InstallOutcome::Kind::NoUpdate);
  // The limit has to stay below the stall of the check; otherwise a quit that waited for the check
  // would pass too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // the check stalls for 2 s
  // Waits for the second event for up to 10 s (100 rounds of 100 ms) and stops as soon as it is
  // there.
  for (int i = 0; i < 100 && app->states().size() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app->states(), (std::vector<std::string>{kChecking, kUnreachable}));
  EXPECT_TRUE(install_untouched());
}

// One updater goes through all the steps, so each step starts from the phase the last one left.
// The events are cleared in between, so each comparison sees only its own check.
TEST_F(UpdaterTest, BackgroundChecksShowOnlyDownloadsAndNeverFetchAStagedReleaseTwice) {
  auto updater = std::make_shared<Updater>(config());
  FakeApp app;
  // Nothing newer, and an unreachable feed: a background check shows nothing.
  server_.put_feed("0.1.5", server_.url("/x"), "");
  // The feed offers 0.1.5, which is the running version. The same feed is then checked
  // interactively and does send events, which shows that the silence comes from the kind of check
  // and not from the feed.
  updater->update_check_task(app, false);
  EXPECT_TRUE(app.states().empty());
  updater->update_check_task(app, true);
  EXPECT_EQ(app.states(), (std::vector<std::string>{kChecking, kUpToDate}));
  app.sink.clear();

  // A package that does not verify: downloading, then back to idle.
  offer(install_entries("0.2.0"), "0.1.9");
  updater->update_check_task(app, false);
  // Once the download has been shown, the phase has to be taken back, or the app would go on
  // showing a download that has ended.
  EXPECT_EQ(app.states(), (std::vector<std::string>{kDownloading, kIdle}));
  app.sink.clear();

  offer_release();
  updater->update_check_task(app, false);
  EXPECT_EQ(app.states(), (std::vector<std::string>{kDownloading, ready(true)}));
  app.sink.clear();
  // One request for the package that failed verification and one for the good one: a rejected
  // download is not kept, so the same address is fetched again.
  EXPECT_EQ(server_.requests_for("/norvane-0.2.0.tar.gz"), 2u);

  // Staged already: an interactive check shows it ready again without downloading it.
  updater->update_check_task(app, true);
  EXPECT_EQ(app.states(), (std::vector<std::string>{kChecking, ready(true)}));
  EXPECT_EQ(server_.requests_for("/norvane-0.2.0.tar.gz"), 2u);
  app.sink.clear();

  // A failing background check leaves the phase and the staged release as they were.
  server_.put("/latest.json", "not json");
  updater->update_check_task(app, false);
  EXPECT_TRUE(app.states().empty());
  // The failed check must not cost the user the release that is already waiting for the quit.
  EXPECT_EQ(dump_json(updater_state(*updater)), ready(true));
  EXPECT_EQ(updater->staged_version(), "0.2.0");
}

// Drives the background task with a delay of 50 ms and an interval of 100 ms, and waits up to 5 s
// for the second request for the feed, so a slow machine does not fail the test.
TEST_F(UpdaterTest, TheTickerChecksAfterItsDelayAndAgainAfterItsInterval) {
  offer_release();
  UpdaterConfig c = config();
  c.first_check_delay = 50ms;
  c.check_interval = 100ms;
  auto updater = std::make_shared<Updater>(c);
  auto app = std::make_shared<FakeApp>();
  start_updater_background_task(app, updater);
  for (int i = 0; i < 100 && server_.requests_for("/latest.json") < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(server_.requests_for("/latest.json"), 2u);
  EXPECT_EQ(server_.requests_for("/norvane-0.2.0.tar.gz"), 1u);  // staged once, then only checked
  // The first event is the download, not "checking", because the ticker runs background checks.
  EXPECT_EQ(app->states().front(), kDownloading);
}

// Three requests on one updater: nothing staged, a package refused while unpacking, and a good
// one. The counters of the application handle run through all three.
TEST_F(UpdaterTest, InstallOnRequestRestartsOnlyWhenTheNewVersionIsInPlace) {
  auto updater = std::make_shared<Updater>(config());
  FakeApp app;
  // Nothing staged: no restart, the phase says why.
  auto none = install_update_now(app, *updater);
  ASSERT_FALSE(none);
  EXPECT_EQ(app.restarts, 0);
  EXPECT_EQ(app.states().back(), failed("There is no downloaded update to install"));

  // A signed package that turns out hostile when unpacked: failed with the reason, no restart.
  auto hostile = install_entries("0.2.0");
  // Added after the well-formed entries, so the unpacking has good entries to handle before it
  // meets the bad one.
  hostile.push_back({"../evil", 'f', "x"});
  offer(hostile);
  updater->update_check_task(app, true);
  // Ready all the same: verification covers the signature and the version, and the entries are
  // looked at only when the package is unpacked for the install.
  EXPECT_EQ(app.states().back(), ready(true));
  auto refused = install_update_now(app, *updater);
  ASSERT_FALSE(refused);
  EXPECT_EQ(app.restarts, 0);
  // Only the start of the message is compared, as the text goes on after "outside".
  EXPECT_NE(app.states().back().find(R"("message":"Could not install v0.2.0: the package holds an entry outside)"),
            std::string::npos)
      << app.states().back();
  EXPECT_TRUE(install_untouched());
  EXPECT_FALSE(fs::exists(scratch_.path().parent_path() / "evil"));

  offer_release();
  // This check can only fetch the good package if the refused one is no longer staged; a staged
  // 0.2.0 would be shown as ready without a download.
  updater->update_check_task(app, true);
  ASSERT_TRUE(install_update_now(app, *updater));
  // Exactly one over the whole test, so the two refused requests did not save the windows either.
  EXPECT_EQ(app.window_saves, 1);
  EXPECT_EQ(app.restarts, 1);
  EXPECT_EQ(run_installed_program(install_), "0.2.0");
}

TEST_F(UpdaterTest, UpdatedToIsPartOfEveryStateSent) {
  auto updater = std::make_shared<Updater>(config());
  // Set directly in the updater's state, as if this run had followed an update. The object
  // returned by the call lasts only to the end of this statement, so the check below does not run
  // while it is held.
  updater->lock_updater_state()->updated_to = "0.1.5";
  FakeApp app;
  server_.put_feed("0.1.5", server_.url("/x"), "");
  updater->update_check_task(app, true);
  // The inner quotes belong to the value: `updatedTo` is now the JSON string "0.1.5" instead of
  // null.
  EXPECT_EQ(app.states().back(), state_text(R"({"kind":"upToDate"})", R"("0.1.5")"));
  EXPECT_EQ(dump_json(updater_state(*updater)), app.states().back());
}

// The administrator path: a stand-in for pkexec that runs the helper with the caller's rights.
class AdministratorInstall : public UpdaterTest {
 protected:
  AdministratorInstall() {
    fs::copy_file(fs::path(NORVANE_BUILD_DIR) / "bin/nv-install-update", install_ / "bin/nv-install-update");
    // The helper just copied is part of the install now, so the snapshot of the base class would
    // no longer match.
    pristine_ = snapshot(install_);
    pkexec_ = scratch_ / "fake-pkexec";
    write_text(pkexec_, "#!/bin/sh\necho \"$@\" > " + (scratch_ / "pkexec-args").string() + "\nexec \"$@\"\n", 0755);
    ::setenv("NORVANE_UPDATE_PUBKEY", keys_.public_base64.c_str(), 1);
  }
  // The environment belongs to the process, not to the fixture, so the key would otherwise still
  // be set in later tests.
  ~AdministratorInstall() override { ::unsetenv("NORVANE_UPDATE_PUBKEY"); }

  UpdaterConfig locked_config() const {
    UpdaterConfig c = config();
    c.pkexec = pkexec_;
    c.folder_writable = [](const fs::path&) { return false; };
    return c;
  }

  fs::path pkexec_;
};

TEST_F(AdministratorInstall, AQuitSkipsTheInstallAndARequestGoesThroughTheHelper) {
  offer_release();
  auto updater = std::make_shared<Updater>(locked_config());
  FakeApp app;
  updater->update_check_task(app, true);
  EXPECT_EQ(app.states().back(), ready(false));

  // The quit never asks for rights: the install is skipped and the staged release dropped.
  EXPECT_EQ(debug_text(updater->install_pending_update(false)),
            R"(Failed { version: "0.2.0", error: "app folder not writable" })");
  EXPECT_TRUE(install_untouched());
  EXPECT_FALSE(fs::exists(scratch_ / "pkexec-args"));
  // Even with leave to ask for rights there is nothing to install, because the skipped install
  // gave up the staged release.
  EXPECT_EQ(updater->install_pending_update(true).kind, InstallOutcome::Kind::NoUpdate);

  // A second check is needed to download and stage the release again before it can be installed on
  // request.
  updater->update_check_task(app, true);
  ASSERT_TRUE(install_update_now(app, *updater));
  EXPECT_EQ(app.restarts, 1);
  EXPECT_EQ(run_installed_program(install_), "0.2.0");
  // The helper's path must come first, as pkexec runs its first argument as the program.
  EXPECT_TRUE(slurp(scratch_ / "pkexec-args").starts_with((install_ / "bin/nv-install-update").string() + " "));
  EXPECT_TRUE(staging_leftovers(scratch_.path()).empty());
}

// Runs the helper directly, without an updater or pkexec in front of it: it must do its own checks
// and not rely on its caller having verified the package.
TEST_F(AdministratorInstall, TheHelperChecksThePackageItselfBeforeTouchingAnything) {
  const fs::path helper = install_ / "bin/nv-install-update";
  const std::string good = make_tar_gz(install_entries("0.2.0"));
  const std::string old = make_tar_gz(install_entries("0.1.4"));
  MinisignKeys stranger = MinisignKeys::make(scratch_.path(), "stranger");
  // Each case breaks one condition. In the third one, signature, package and given version all
  // agree on 0.1.4, so only being older than the installed 0.1.5 can stop it. In the last, a
  // single byte after the signed ones is enough.
  struct Case {
    const char* what;
    std::string package, signature, version;
  } cases[] = {
      {"signed by another key", good, stranger.sign(scratch_.path(), good, "version:0.2.0"), "0.2.0"},
      {"an old package named as new", old, keys_.sign(scratch_.path(), old, "version:0.1.4"), "0.2.0"},
      {"an old package for what it is", old, keys_.sign(scratch_.path(), old, "version:0.1.4"), "0.1.4"},
      {"the package changed after signing", good + "x", keys_.sign(scratch_.path(), good, "version:0.2.0"), "0.2.0"},
  };
  for (const auto& c : cases) {
    write_text(scratch_ / "p.tar.gz", c.package);
    write_text(scratch_ / "p.minisig", c.signature);
    const std::string cmd = helper.string() + " " + (scratch_ / "p.tar.gz").string() + " " +
                            (scratch_ / "p.minisig").string() + " " + c.version + " 2>/dev/null";
    EXPECT_NE(std::system(cmd.c_str()), 0) << c.what;
    EXPECT_TRUE(install_untouched()) << c.what;
  }
}

// Run by the next test as an unprivileged user; skipped in a normal run.
TEST(UnprivilegedChild, SeesReadyWithoutSilentInstallAndTheQuitLeavesTheInstall) {
  // The variable is set only by the parent test while its child runs, so its absence marks a
  // normal run.
  const char* feed = std::getenv("NV_CHILD_FEED");
  if (!feed) GTEST_SKIP() << "run by UpdaterTest.AnUnprivilegedUser";
  // As root the install folder would be writable, and the expected phase below would be wrong.
  ASSERT_NE(::getuid(), 0u);
  UpdaterConfig c;
  c.running_version = "0.1.5";
  c.feed_url = feed;
  // All four variables must be set together: `getenv` gives null for a missing one, and a
  // `std::string` cannot be made from null.
  c.public_key = std::getenv("NV_CHILD_KEY");
  c.ca_file = std::getenv("NV_CHILD_CA");
  c.install_dir = std::getenv("NV_CHILD_INSTALL");
  c.connect_timeout = 2s;
  c.low_speed_time = 1s;
  auto updater = std::make_shared<Updater>(c);
  FakeApp app;
  updater->update_check_task(app, true);
  // `folder_writable` is left alone here, so `ready(false)` comes from the real rights of this
  // user on the folder.
  EXPECT_EQ(app.states(), (std::vector<std::string>{kChecking, kDownloading, ready(false)}));
  EXPECT_EQ(debug_text(updater->install_pending_update(false)),
            R"(Failed { version: "0.2.0", error: "app folder not writable" })");
}

TEST_F(UpdaterTest, AnUnprivilegedUserGetsReadyButTheQuitLeavesTheInstallUntouched) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to change to an unprivileged user";
  offer_release();
  ::setenv("NV_CHILD_FEED", server_.url("/latest.json").c_str(), 1);
  ::setenv("NV_CHILD_KEY", keys_.public_base64.c_str(), 1);
  ::setenv("NV_CHILD_CA", ca_.ca_cert.c_str(), 1);
  ::setenv("NV_CHILD_INSTALL", install_.c_str(), 1);
  // The test program and the shared libraries it needs from folders the unprivileged user may not
  // enter (a checkout under /root, a cache in the home folder) are handed over in the scratch folder.
  const fs::path handed = scratch_ / "child";
  fs::create_directories(handed);
  ::chmod(handed.c_str(), 0755);
  // The link in /proc is resolved first, so the copy is made from the program file itself.
  fs::copy_file(fs::canonical("/proc/self/exe"), handed / "updater_tests");
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // A line of the map ends in the path of the mapped file, so the path starts at the first
    // slash. Lines without one, such as the heap, belong to no file.
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const fs::path lib = line.substr(slash);
    // A library is mapped in several pieces and so appears on several lines; copying it a second
    // time would throw, because the target exists.
    if (lib.filename().string().starts_with("libonnxruntime") && !fs::exists(handed / lib.filename())) {
      fs::copy_file(lib, handed / lib.filename());
    }
  }
  // Set for the child even when it stays empty, so that the child does not inherit options naming
  // a file it may not be able to read.
  std::string lsan = "LSAN_OPTIONS=";
  if (const char* options = std::getenv("LSAN_OPTIONS"); options) {
    const std::string text = options;
    const size_t at = text.find("suppressions=");
    if (at != std::string::npos) {
      // 13 is the length of "suppressions=". In "suppressions=/a/b.supp:x=1" the colon is at 22,
      // and 22 - 0 - 13 gives the 9 characters of the path. Without a colon the count becomes huge
      // and `substr` stops at the end of the text.
      const fs::path file = text.substr(at + 13, text.find(':', at) - at - 13);
      fs::copy_file(file, handed / "lsan.supp");
      lsan += "suppressions=" + (handed / "lsan.supp").string();
    }
  }
  // Clearing the supplementary groups matters as much as changing the user, since a group kept
  // from root could still open the folder. The filter keeps the child from running this test
  // again.
  const std::string cmd = "LD_LIBRARY_PATH=" + handed.string() + " " + lsan +
                          " setpriv --reuid=65534 --regid=65534 --clear-groups -- " +
                          (handed / "updater_tests").string() + " --gtest_filter=UnprivilegedChild.* 2>&1";
  std::string output;
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  char buf[4096];
  // Reads to the end of the output before `pclose`, so the child cannot block on a full pipe or be
  // cut off by a closed one.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) output.append(buf, n);
  const int status = ::pclose(child);
  for (const char* name : {"NV_CHILD_FEED", "NV_CHILD_KEY", "NV_CHILD_CA", "NV_CHILD_INSTALL"}) ::unsetenv(name);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The exit status alone is not enough: a skipped test, or a filter that matches nothing, also
  // ends with 0.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_TRUE(install_untouched());
  EXPECT_EQ(run_installed_program(install_), "0.1.5");
}

}  // namespace
}  // namespace nv::updater
