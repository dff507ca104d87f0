// A fake application handle with a recording event sink and window, a library of a few small songs
// built by the test, and a way to call a command through invoke_handler and wait for its one answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/commands/invoke.h"
#include "app/database/song_store.h"
#include "app/runtime.h"
#include "app/state.h"
#include "core/notes.h"
#include "core/util.h"
#include "tests/support/fixtures.h"
#include "tests/support/models.h"
#include "tests/support/note_builder.h"
#include "tests/support/temp_dir.h"

namespace nv::testing {

class FakeWindow final : public app::Window {
 public:
  std::string label() const override { return "main"; }
  void minimize() override { ++minimized; }
  void toggle_maximize() override { maximized = !maximized; }
  void close() override { ++closed; }
  bool is_maximized() const override { return maximized; }
  int minimized = 0;
  int closed = 0;
  bool maximized = false;
};

class FakeApp final : public app::AppHandle {
 public:
  FakeApp() : sink(std::make_shared<RecordingEventSink>()), main_window(std::make_shared<FakeWindow>()) {}
  EventSink& events() override { return *sink; }
  std::shared_ptr<app::Window> window(std::string_view label) override {
    return label == "main" ? main_window : nullptr;
  }
  Status open_path(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex);
    opened.push_back(path);
    return {};
  }
  Status open_url(std::string_view) override { return {}; }
  void request_exit() override {}
  void restart() override {}

  // The "db:invalidated" payloads seen so far, in order.
  std::vector<std::string> invalidations() const {
    std::vector<std::string> out;
    for (auto& [name, payload] : sink->events())
      if (name == "db:invalidated") out.push_back(payload);
    return out;
  }

  std::shared_ptr<RecordingEventSink> sink;
  std::shared_ptr<FakeWindow> main_window;
  std::mutex mutex;
  std::vector<std::filesystem::path> opened;
};

// The answers a call received; a command answers exactly once.
class ReplyRecorder {
 public:
  void record(app::CommandAnswer a) {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
    }
    cv_.notify_all();
  }
  // The first answer, waiting up to `limit`; none when it did not come.
  std::optional<app::CommandAnswer> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<app::CommandAnswer> answers_;
};

// One call in flight; the recorder outlives it.
struct PendingCall {
  bool handled = false;
  std::shared_ptr<ReplyRecorder> replies = std::make_shared<ReplyRecorder>();
};

inline PendingCall start_call(const std::shared_ptr<FakeApp>& app, const std::string& name,
                              std::optional<Json> args = Json::object()) {
  PendingCall p;
  // The channel keeps the recorder alive, so a late answer never reaches a finished test's memory.
  auto channel = [replies = p.replies](app::CommandAnswer a) { replies->record(std::move(a)); };
  app::CommandCall call{name, std::move(args), app->main_window, channel};
  p.handled = app::invoke_handler(app, std::move(call));
  return p;
}

// Calls and waits for the answer; a missing answer fails the test and answers an error.
inline app::CommandAnswer call(const std::shared_ptr<FakeApp>& app, const std::string& name,
                               std::optional<Json> args = Json::object()) {
  PendingCall p = start_call(app, name, std::move(args));
  EXPECT_TRUE(p.handled) << name;
  auto answer = p.replies->wait();
  EXPECT_TRUE(answer.has_value()) << name << " never answered";
  return answer.value_or(app::CommandAnswer{false, Json("no answer")});
}

inline std::string error_of(const app::CommandAnswer& a) {
  if (a.ok || !a.value.is_string()) return "(no error: " + a.value.dump() + ")";
  return a.value.get<std::string>();
}

// A short piece: two chords for each hand, the right hand's second chord spread by 20 ms.
inline SongNotes small_piece() {
  constexpr NoteBuilder right = NoteBuilder{}.lasting(400).velocity(80).finger(1);
  constexpr NoteBuilder left = right.left().finger(5);
  SongNotes doc;
  doc.notes = {left(2000, 48), left(2000, 55),  right(2000, 72), right(2000, 76),
               left(2500, 50), right(2500, 74), right(2520, 77), right(3000, 79)};
  doc.offset_ms = 0;
  return doc;
}

// Waits until no task holds the application any more (a task lets go of its call just after answering),
// so the runtime it manages is stopped from the test's thread, never from one of its own workers.
inline void drain_tasks(const std::shared_ptr<FakeApp>& app) {
  for (int i = 0; i < 1000 && app.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(app.use_count(), 1) << "a task still holds the application";
}

// An application over a fresh data folder with the build's models, an empty demo library and a
// runtime of its own, handed to the fake shell.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<FakeApp>();
    runtime = std::make_shared<app::Runtime>(app::Runtime::Options{2, 4});
    app->managed().manage(runtime);
    auto created = AppState::create(app->sink, empty_library_options(dir.path()));
    ASSERT_TRUE(created) << error_text(created.error());
    state = *created;
    // Link imports run a stand-in tool that fails at once, and its update asks a closed loopback port:
    // nothing leaves this machine.
    write_script(dir / "tool" / "yt-dlp", "echo 'ERROR: no network in tests' >&2; exit 1");
    state->ytdlp_config.shipped_dir = dir / "tool";
    state->ytdlp_config.release_host = "https://127.0.0.1:9";
    app->managed().manage(state);
  }
  void TearDown() override {
    if (state) state->imports.wait_idle(std::chrono::seconds(30));
    drain_tasks(app);
  }

  // A ready song with these notes; returns its id.
  std::string add_song(const std::string& title, const SongNotes& doc = small_piece(),
                       const std::string& created_at = rfc3339_now()) {
    Song s;
    s.id = uuid_v4();
    s.title = title;
    s.source_kind = "midi";
    s.source = title + ".mid";
    s.status = SongStatus::Importing;
    s.created_at = created_at;
    EXPECT_TRUE(db::insert_song(*state->db, s));
    EXPECT_TRUE(db::store_import_result(*state->db, s.id, std::nullopt, 3400, write_song_notes_json(doc)));
    return s.id;
  }

  TempDir dir;
  std::shared_ptr<FakeApp> app;
  std::shared_ptr<app::Runtime> runtime;
  std::shared_ptr<AppState> state;
};

}  // namespace nv::testing
