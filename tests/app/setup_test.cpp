// The setup sequence with a fake shell, the maximized watcher and the quit sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/lifecycle.h"
#include "app/setup.h"
#include "app/telemetry/telemetry.h"
#include "app/updater/updater.h"
#include "config/build_settings.h"
#include "tests/support/models.h"
#include "tests/support/temp_dir.h"

namespace nv::app {
namespace {

// Runs the setup sequence, the maximized watcher, the quit sequence and the menu handler against
// in-memory fakes of the desktop. Started ties a scratch folder, a fake app and a fake shell
// together, and its run() passes them to setup, which calls back into the shell to set the menu
// and create the window. The shell leaves the new window in the app, where window("main") then
// finds it, and keeps the resize callback so that a test can fire it by hand. Both are empty until
// run() has created the window, so a test must call run() before using them.
class FakeWindow final : public Window {
 public:
  std::string label() const override { return "main"; }
  void minimize() override {}
  void toggle_maximize() override { maximized = !maximized; }
  void close() override {}
  bool is_maximized() const override { return maximized; }
  bool maximized = false;
};

class FakeApp final : public AppHandle {
 public:
  EventSink& events() override { return events_; }
  // Null for other labels, and for "main" too until the shell has created the window.
  std::shared_ptr<Window> window(std::string_view label) override { return label == "main" ? main : nullptr; }
  Status open_path(const std::filesystem::path&) override { return {}; }
  Status open_url(std::string_view url) override {
    urls.emplace_back(url);
    return {};
  }
  void request_exit() override { ++exit_requests; }
  void restart() override {}

  RecordingEventSink events_;
  std::shared_ptr<FakeWindow> main;
  std::vector<std::string> urls;
  int exit_requests = 0;
};

// Keeps what setup passes in, so that the tests can read the menu and the look afterwards.
class FakeShell final : public ShellSetup {
 public:
  explicit FakeShell(std::shared_ptr<FakeApp> app) : app_(std::move(app)) {}
  Status set_application_menu(const std::vector<Submenu>& m) override {
    menu = m;
    return {};
  }
  Result<std::shared_ptr<Window>> create_window(const WindowLook& s, std::function<void()> resized) override {
    look = s;
    on_resize = std::move(resized);
    // The app and the caller share one window object, so a test that sets maximized on app->main
    // changes what code holding the returned window reads.
    app_->main = std::make_shared<FakeWindow>();
    return std::shared_ptr<Window>(app_->main);
  }
  std::vector<Submenu> menu;
  WindowLook look;
  std::function<void()> on_resize;

 private:
  std::shared_ptr<FakeApp> app_;
};

// Answers the content byte for byte, so a trailing newline would show in a comparison. A file that
// cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The member order matters: shell is initialised from app and the constructor body uses dir, so
// both must be declared before what needs them.
struct Started {
  testing::TempDir dir;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  FakeShell shell{app};
  SetupOptions options;
  // No value leaves the last-seen file out, which makes it a first start; any text is written
  // exactly as given.
  explicit Started(const std::optional<std::string>& last_seen) {
    options.state = nv::testing::empty_library_options(dir.path());
    if (last_seen) {
      // An output stream does not create missing folders. The stream below is a temporary that
      // closes at the end of its statement, so the text is on disk before run() can read it.
      std::filesystem::create_directories(*options.state.data_dir);
      std::ofstream(*options.state.data_dir / kLastSeenVersionFile) << *last_seen;
    }
  }
  Status run() { return setup(app, shell, options); }
};

TEST(Setup, FirstStartBuildsMenuAndWindowHandsOverStateAndInvalidatesEverythingOnce) {
  Started s(std::nullopt);
  ASSERT_TRUE(s.run());

  ASSERT_EQ(s.shell.menu.size(), 3u);
  EXPECT_EQ(s.shell.menu[0].title, "norvane");
  EXPECT_EQ(s.shell.menu[1].title, "Edit");
  EXPECT_EQ(s.shell.menu[2].title, "Window");
  std::vector<std::tuple<std::string, std::string, std::string>> custom;
  for (const MenuItem& item : s.shell.menu[0].items)
    if (item.kind == MenuItem::Kind::Custom) custom.emplace_back(item.id, item.text, item.accelerator);
  EXPECT_EQ(custom, (std::vector<std::tuple<std::string, std::string, std::string>>{
                        {"check_updates", "Check for updates\u2026", ""}, {"quit", "Quit norvane", "<Control>q"}}));
  EXPECT_EQ(s.shell.look.label, "main");
  EXPECT_EQ(s.shell.look.title, "norvane");
  EXPECT_EQ(std::make_pair(s.shell.look.width, s.shell.look.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(s.shell.look.min_width, s.shell.look.min_height), std::make_pair(900, 600));

  EXPECT_TRUE(s.app->managed().get<AppState>());
  EXPECT_EQ(slurp(*s.options.state.data_dir / kLastSeenVersionFile), "0.1.5");
  auto events = s.app->events_.events();
  ASSERT_FALSE(events.empty());
  // Checking the last event pins the order: nothing may be emitted after the invalidation. The
  // count below rules out an earlier second one.
  EXPECT_EQ(events.back(), std::make_pair(std::string("db:invalidated"),
                                          std::string(R"({"domains":["songs","song-notes","midi-inputs","mic","api","api-devices","telemetry"]})")));
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.first == "db:invalidated"; }), 1);

  // The welcome page opens on a first start, with the install id while analytics are on.
  ASSERT_EQ(s.app->urls.size(), 1u);
  std::string welcome = std::string(settings::kWebsite) + "/welcome";
  // The expected address follows the telemetry state of the running process, so the test holds
  // with analytics on or off.
  if (auto id = telemetry::telemetry_install_id(); id && telemetry::telemetry_is_enabled()) welcome += "?i=" + *id;
  EXPECT_EQ(s.app->urls[0], welcome);
}

TEST(Setup, LaterStartsOpenNoWelcomePageAndNoteTheVersion) {
  // An older version, the current one with a trailing newline and the current one exactly. The
  // file must end as "0.1.5" in each case, so the newline of the second case has to be gone after
  // the start.
  for (std::string last : {"0.1.4", "0.1.5\n", "0.1.5"}) {
    Started s(last);
    ASSERT_TRUE(s.run()) << last;
    EXPECT_TRUE(s.app->urls.empty()) << last;
    EXPECT_EQ(slurp(*s.options.state.data_dir / kLastSeenVersionFile), "0.1.5");
    // The start after an update from 0.1.4 tells the interface what it updated to.
    if (last == "0.1.4") {
      EXPECT_EQ(updater::updater_state(*updater::process_updater())["updatedTo"], "0.1.5");
    }
  }
}

TEST(Setup, AStateThatCannotBeBuiltFailsTheSetupBeforeAnythingIsHandedOver) {
  Started s(std::nullopt);
  // This folder is never created, so building the state has to fail.
  s.options.state.resource_dir = s.dir.path() / "no-resources";
  auto result = s.run();
  ASSERT_FALSE(result);
  EXPECT_FALSE(s.app->managed().get<AppState>());
  // Other events may have been sent before the failure; only the invalidation must be absent.
  for (auto& [event, payload] : s.app->events_.events()) EXPECT_NE(event, "db:invalidated");
}

TEST(WindowWatcher, EmitsOnlyWhenTheMaximizedStateFlips) {
  Started s("0.1.5");
  ASSERT_TRUE(s.run());
  // Drops the events of the setup itself, so that only those caused by the resizes below are
  // counted.
  s.app->events_.clear();
  auto maximized_events = [&] {
    std::vector<std::string> out;
    for (auto& [event, payload] : s.app->events_.events())
      if (event == "window:maximized") out.push_back(payload);
    return out;
  };
  s.shell.on_resize();  // a resize that changes nothing
  // The flag goes false to true, and the first of the next two callbacks reports "true" while the
  // second finds no change. Back at false, the last callback reports "false": four resizes give
  // two events.
  s.app->main->maximized = true;
  s.shell.on_resize();
  s.shell.on_resize();
  s.app->main->maximized = false;
  s.shell.on_resize();
  EXPECT_EQ(maximized_events(), (std::vector<std::string>{"true", "false"}));
}

class CountingHost final : public QuitHost {
 public:
  void save_window_states() override { ++saves; }
  void hide_windows() override { ++hides; }
  int saves = 0, hides = 0;
};

TEST(QuitSequence, RunsOnceForAnyNumberOfRequestsAndLetsARestartThrough) {
  // Atomic because the callback may run on another thread while the loop below polls the counter.
  std::atomic<int> exits{0};
  QuitSequence quit([&] { ++exits; });
  CountingHost host;
  EXPECT_FALSE(quit.on_exit_requested(kRestartExitCode, host));  // a restart proceeds untouched
  EXPECT_FALSE(quit.started());
  EXPECT_EQ(host.saves, 0);

  // True means that the exit is held back. All three requests get that answer, but only the first
  // saves the window states and hides the windows, hence one of each below.
  EXPECT_TRUE(quit.on_exit_requested(0, host));             // Ctrl+Q
  EXPECT_TRUE(quit.on_exit_requested(std::nullopt, host));  // the last window closed
  EXPECT_TRUE(quit.on_exit_requested(0, host));
  EXPECT_TRUE(quit.started());
  EXPECT_EQ(host.saves, 1);
  EXPECT_EQ(host.hides, 1);
  // The exit callback need not have run when on_exit_requested returns, so this waits for it, at
  // most 200 times 10 ms, or 2 s.
  for (int i = 0; i < 200 && exits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(exits.load(), 1);
}

TEST(MenuEvents, QuitAsksForAnExitCheckForUpdatesChecksAndOtherIdsDoNothing) {
  auto app = std::make_shared<FakeApp>();
  on_menu_event(app, "quit");
  on_menu_event(app, "no_such_item");
  // One request from "quit" and none from the unknown id.
  EXPECT_EQ(app->exit_requests, 1);
  EXPECT_TRUE(app->events_.events().empty());

  // The interactive check shows every phase; this build has no feed, so it fails at once.
  on_menu_event(app, "check_updates");
  auto updater_states = [&] {
    std::vector<std::string> out;
    for (auto& [name, payload] : app->events_.events())
      if (name == "updater:state") out.push_back(payload);
    return out;
  };
  // The result of the check may arrive later, so this polls for the second state for up to 2 s.
  // The size assertion below then reports a timeout before states[1] is read.
  for (int i = 0; i < 200 && updater_states().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto states = updater_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(Json::parse(states[0])["phase"].dump(), R"({"kind":"checking"})");
  EXPECT_EQ(Json::parse(states[1])["phase"].dump(), R"({"kind":"failed","message":"Could not reach the update server"})");
  EXPECT_EQ(app->exit_requests, 1);
}

}  // namespace
}  // namespace nv::app
