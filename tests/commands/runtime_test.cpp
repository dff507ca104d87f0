// Where commands run: main-thread commands answer inside the call even while the library database is
// locked, because every command that touches the database or a file waits on the blocking pool; and a
// blocking closure that fails by an exception fails only its own task.
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>

#include "app/logging.h"
#include "tests/commands/command_harness.h"

namespace nv::testing {
namespace {

class WhereCommandsRun : public CommandTest {};

TEST_F(WhereCommandsRun, MainThreadCommandsAnswerWhileTheDatabaseIsLocked) {
  std::string id = add_song("Locked");
  std::string other = add_song("Other");
  std::promise<void> held, release;
  std::thread holder([&] {
    auto lock = state->db->lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  Json op = {{"kind", "delete"}, {"ids", {0}}};
  const std::vector<std::pair<std::string, Json>> pooled = {
      {"list_songs", Json::object()},
      {"get_song", {{"id", id}}},
      {"get_song_notes", {{"id", id}}},
      {"export_midi", {{"id", id}, {"path", (dir / "out.mid").string()}}},
      {"edit_notes", {{"id", id}, {"op", op}}},
      {"undo_edit", {{"id", other}}},
      {"redo_edit", {{"id", other}}},
      {"player_load", {{"id", other}}},
      {"delete_song", {{"id", "not-there"}}},
      {"import_url", {{"url", "http://127.0.0.1:9/never-fetched"}}},
  };
  std::vector<PendingCall> waiting;
  // Each call returns at once: none of them touches the database on this thread.
  for (auto& [name, args] : pooled) waiting.push_back(start_call(app, name, args));

  const std::vector<std::string> main_thread = {"player_state", "edit_state", "window_is_maximized",
                                                "telemetry_enabled", "api_info", "player_toggle"};
  for (const std::string& name : main_thread) {
    Json args = name == "edit_state" ? Json{{"id", id}} : Json::object();
    PendingCall p = start_call(app, name, args);
    ASSERT_TRUE(p.handled);
    // Answered before invoke_handler returned.
    EXPECT_EQ(p.replies->count(), 1u) << name;
  }
  for (size_t i = 0; i < waiting.size(); ++i)
    EXPECT_EQ(waiting[i].replies->count(), 0u) << pooled[i].first << " answered while the database was locked";

  release.set_value();
  holder.join();
  for (size_t i = 0; i < waiting.size(); ++i) {
    auto a = waiting[i].replies->wait();
    ASSERT_TRUE(a.has_value()) << pooled[i].first;
    if (pooled[i].first != "import_url") {
      EXPECT_TRUE(a->ok) << pooled[i].first << ": " << error_of(*a);
    }
  }
  // The link import was started; its job ends on its own (the address refuses the connection).
  EXPECT_TRUE(state->imports.wait_idle(std::chrono::seconds(60)));
}

asio::awaitable<void> await_throwing_job(app::Runtime* runtime, std::promise<std::string>* outcome) {
  try {
    auto work = runtime->run_blocking([]() -> int { throw std::runtime_error("closure failed"); });
    co_await std::move(work);
    outcome->set_value("no exception");
  } catch (const std::exception& e) {
    outcome->set_value(e.what());
  }
}

asio::awaitable<void> await_job(app::Runtime* runtime, std::promise<std::pair<int, bool>>* outcome) {
  auto work = runtime->run_blocking([runtime] { return std::make_pair(41 + 1, runtime->on_blocking_thread()); });
  outcome->set_value(co_await std::move(work));
}

TEST(Runtime, BlockingClosuresRunOnThePoolAndTheirFailuresReachTheirTaskOnly) {
  app::Runtime runtime(app::Runtime::Options{1, 1});
  std::promise<std::string> failed;
  runtime.spawn(await_throwing_job(&runtime, &failed));
  EXPECT_EQ(failed.get_future().get(), "closure failed");
  std::promise<std::pair<int, bool>> done;
  runtime.spawn(await_job(&runtime, &done));
  EXPECT_EQ(done.get_future().get(), std::make_pair(42, true));
  EXPECT_FALSE(runtime.on_blocking_thread());
}

}  // namespace
}  // namespace nv::testing
