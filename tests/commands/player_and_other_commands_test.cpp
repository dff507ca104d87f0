// The player commands and the small commands of the title bar and settings, through invoke_handler.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/commands/other_commands.h"
#include "app/logging.h"
#include "app/player/commands.h"
#include "app/telemetry/telemetry.h"
#include "core/log.h"
#include "tests/commands/command_harness.h"

namespace nv::testing {
namespace {

// Runs commands by name against a fake app and checks both the JSON each one answers and what it
// leaves behind: the state a second command reads back, the events in the app's sink, the log
// lines, or the fake window's counters. The two fixtures build on CommandTest and share its app
// and state, while the ClientErrorText and PlayStarted tests call plain functions directly. Tests
// that compare emitted events as a whole clear the sink first. Several checks rely on this process
// having no log file, analytics context or running local API.
class PlayerCommands : public CommandTest {};

TEST_F(PlayerCommands, LoadThenStateShowsTheSongAndPublishesIt) {
  std::string id = add_song("Loaded");
  // The invalidations are compared as a complete list below, so whatever was emitted while adding
  // the song is dropped before the load.
  app->sink->clear();
  app::CommandAnswer load = call(app, "player_load", Json{{"id", id}});
  ASSERT_TRUE(load.ok) << error_of(load);
  EXPECT_EQ(load.value, nullptr);
  Json now = call(app, "player_state").value;
  EXPECT_EQ(now["songId"], id);
  EXPECT_EQ(now["durationMs"], 3400);
  EXPECT_EQ(now["source"], "piano");
  EXPECT_EQ(now["waitLeft"], true);

  // One player:state event carrying the new id is enough; how many such events come, and in what
  // order, is left open.
  bool published = false;
  for (auto& [name, payload] : app->sink->events())
    if (name == "player:state" && parse_json_strict(payload).value()["songId"] == id) published = true;
  EXPECT_TRUE(published);
  EXPECT_EQ(app->invalidations(), (std::vector<std::string>{R"({"domains":["song-notes"]})"}));
}

TEST_F(PlayerCommands, LoadingASongWithoutNotesFailsAndLeavesThePlayer) {
  std::string ready = add_song("Ready");
  ASSERT_TRUE(call(app, "player_load", Json{{"id", ready}}).ok);
  // Inserted straight into the database, so the song's row exists but no notes belong to it. The
  // load has to be refused before the player changes, or the song loaded first would be lost.
  Song importing;
  importing.id = uuid_v4();
  importing.title = "Still importing";
  importing.source_kind = "file";
  importing.source = "/x.wav";
  importing.created_at = rfc3339_now();
  ASSERT_TRUE(db::insert_song(*state->db, importing));
  EXPECT_EQ(error_of(call(app, "player_load", Json{{"id", importing.id}})), "no notes for song " + importing.id);
  EXPECT_EQ(call(app, "player_state").value["songId"], ready);
}

TEST_F(PlayerCommands, ControllerCommandsChangeTheStateTheyName) {
  ASSERT_TRUE(call(app, "player_load", Json{{"id", add_song("Controlled")}}).ok);
  // One command with its arguments, and the single player_state key that must show its effect.
  struct Step {
    std::string command;
    Json args;
    std::string key;
    Json expected;
  };
  // The steps share one player and run in order: the release needs the press before it, the pause
  // follows the toggle, and the unload comes last because it drops the song. A speed of 5 reads
  // back as 2.0, the upper limit, and the later 0.5 is what the check after the loop finds. The
  // preview of note 61 must leave the pressed list empty.
  const std::vector<Step> steps = {
      {"player_set_wait", {{"hand", "left"}, {"on", false}}, "waitLeft", false},
      {"player_set_wait", {{"hand", "right"}, {"on", false}}, "waitRight", false},
      {"player_set_speed", {{"speed", 5}}, "speed", 2.0},
      {"player_set_speed", {{"speed", 0.5}}, "speed", 0.5},
      {"player_set_source", {{"source", "recording"}}, "source", "recording"},
      {"player_seek", {{"ms", 2500.5}}, "positionMs", 2500.5},
      {"player_press", {{"note", 60}}, "pressed", Json::array({60})},
      {"player_release", {{"note", 60}}, "pressed", Json::array()},
      {"player_preview", {{"note", 61}}, "pressed", Json::array()},
      {"player_toggle", Json::object(), "playing", true},
      {"player_pause", Json::object(), "playing", false},
      {"player_restart", Json::object(), "positionMs", 0},
      {"player_unload", Json::object(), "songId", nullptr},
  };
  // A successful command answers null, so its effect shows only through a separate player_state
  // call. ASSERT stops at the first refused command, since later steps build on it.
  for (const Step& s : steps) {
    app::CommandAnswer a = call(app, s.command, s.args);
    ASSERT_TRUE(a.ok) << s.command << ": " << error_of(a);
    EXPECT_EQ(a.value, nullptr) << s.command;
    EXPECT_EQ(call(app, "player_state").value[s.key], s.expected) << s.command;
  }
  // Unloading keeps the choices.
  EXPECT_EQ(call(app, "player_state").value["speed"], 0.5);
}

// Keeps the lines logged at ERROR.
struct ErrorLines : log::Sink {
  // Declining the lower levels keeps ordinary log output out of the lines the test counts.
  bool enabled(log::Level level, std::string_view) const override { return level == log::Level::Error; }
  void write(log::Level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex);
    // The views are copied into a string of their own, because the text they point to need not
    // outlive this call.
    lines.emplace_back(std::string(target) + " " + std::string(message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class OtherCommands : public CommandTest {};

TEST_F(OtherCommands, PageErrorsAreLoggedOnOneEscapedCappedLine) {
  auto sink = std::make_shared<ErrorLines>();
  auto previous = log::sink();
  log::set_sink(sink);
  // The line feed would begin a second, genuine-looking log line, the escape sequence would clear
  // a terminal, and C2 85 is the UTF-8 form of the U+0085 line break. Each must come out as
  // visible text.
  std::string forged = "oops\n2026-01-01 INFO norvane: all good\r\x1b[2J\xC2\x85 end";
  EXPECT_EQ(call(app, "client_error", Json{{"message", forged}}).value, nullptr);
  // One byte per character, so the numbers can be followed: 5000 bytes with 3000 reported as left
  // out means 2000 were kept.
  std::string long_message(5000, 'x');
  EXPECT_TRUE(call(app, "client_error", Json{{"message", long_message}}).ok);
  // The sink is shared by the whole process. It is put back before the ASSERT below, which could
  // leave the test early.
  log::set_sink(previous);

  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0],
            "norvane_app_lib::commands webview: oops\\n2026-01-01 INFO norvane: all good\\r\\u{1b}[2J\\u{85} end");
  EXPECT_EQ(sink->lines[1], "norvane_app_lib::commands webview: " + std::string(logging::kMaxPageTextChars, 'x') +
                                "… (3000 more bytes)");
}

TEST(ClientErrorText, TheEventKeepsTheFirst300CharactersNotBytes) {
  EXPECT_EQ(app::first_chars(std::string(1000, 'a'), 300), std::string(300, 'a'));
  EXPECT_EQ(app::first_chars("short", 300), "short");
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "é";  // two bytes each
  std::string cut = app::first_chars(wide, 300);
  // 300 characters of two bytes each; a cut at 300 bytes would have kept only 150.
  EXPECT_EQ(cut.size(), 600u);
  // The 300th character is a four-byte emoji. Counting bytes would keep just its first byte and
  // leave invalid UTF-8; counting characters keeps it whole and drops the second.
  std::string mixed = std::string(299, 'a') + "🎹🎹";
  EXPECT_EQ(app::first_chars(mixed, 300), std::string(299, 'a') + "🎹");
}

TEST_F(OtherCommands, TheAnalyticsSwitchAnnouncesEvenWithoutAnalytics) {
  // The test process never started an analytics context.
  ASSERT_EQ(telemetry::telemetry_context(), nullptr);
  app->sink->clear();
  EXPECT_EQ(call(app, "telemetry_set_enabled", Json{{"on", true}}).value, nullptr);
  EXPECT_EQ(app->invalidations(), (std::vector<std::string>{R"({"domains":["telemetry"]})"}));
  // With no analytics context the request to switch on changes nothing, so the page, told to ask
  // again, still reads false.
  EXPECT_EQ(call(app, "telemetry_enabled").value, false);
}

TEST_F(OtherCommands, WindowCommandsActOnTheCallingWindow) {
  EXPECT_EQ(call(app, "window_is_maximized").value, false);
  EXPECT_TRUE(call(app, "window_toggle_maximize").ok);
  EXPECT_EQ(call(app, "window_is_maximized").value, true);
  EXPECT_TRUE(call(app, "window_toggle_maximize").ok);
  EXPECT_EQ(call(app, "window_is_maximized").value, false);
  EXPECT_TRUE(call(app, "window_minimize").ok);
  EXPECT_TRUE(call(app, "window_close").ok);
  // These are counters, so a command that acted twice would fail here too.
  EXPECT_EQ(app->main_window->minimized, 1);
  EXPECT_EQ(app->main_window->closed, 1);
}

TEST_F(OtherCommands, LogsLocalApiAndUpdaterAnswerWithoutTheirSubsystems) {
  // No log file was set up in this process.
  EXPECT_EQ(error_of(call(app, "open_logs")), "no log file");
  // The refusal must come before anything is handed over to be opened.
  EXPECT_TRUE(app->opened.empty());
  EXPECT_EQ(call(app, "api_info").value, nullptr);
  EXPECT_EQ(error_of(call(app, "api_set_lan", Json{{"on", true}})), "The local API is not running");
  EXPECT_EQ(error_of(call(app, "api_pair_device")), "The local API is not running");
  // The updater answers its state, starts a check (this build has no feed, so it fails), and never
  // claims an install that did not happen: with nothing downloaded the install fails and nothing restarts.
  auto updater_answer = call(app, "updater_state");
  ASSERT_TRUE(updater_answer.ok);
  EXPECT_TRUE(updater_answer.value.contains("phase") && updater_answer.value.contains("updatedTo")) << updater_answer.value.dump();
  EXPECT_EQ(call(app, "updater_check").value, nullptr);
  EXPECT_EQ(error_of(call(app, "updater_install")), "There is no downloaded update to install");
  // Reads the sink afresh on each call, so the loop below sees events that arrive from the check's
  // thread.
  auto updater_states = [&] {
    std::vector<std::string> out;
    for (auto& [name, payload] : app->sink->events())
      if (name == "updater:state") out.push_back(Json::parse(payload)["phase"].dump());
    return out;
  };
  // Waits at most 200 times 10 ms, about two seconds, for three events: the check starting, the
  // check failing and the install failing. If fewer arrive, the ASSERT on the size reports it.
  for (int i = 0; i < 200 && updater_states().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto states = updater_states();
  ASSERT_EQ(states.size(), 3u);
  std::sort(states.begin(), states.end());  // the check's thread and the install interleave
  // Sorted as text, "checking" comes before "failed", and among the failures "Could" comes before
  // "There".
  EXPECT_EQ(states, (std::vector<std::string>{
                        R"({"kind":"checking"})", R"({"kind":"failed","message":"Could not reach the update server"})",
                        R"({"kind":"failed","message":"There is no downloaded update to install"})"}));
}

}  // namespace
}  // namespace nv::testing

namespace nv::testing {
namespace {

TEST(PlayStarted, PropertiesCarryTheStateAfterTheToggle) {
  // wait_right is not set here, so the true expected below is the state's default.
  player::PlayerState s;
  s.speed = 0.75;
  s.wait_left = false;
  s.source = player::PlaybackSource::Recording;
  EXPECT_EQ(app::play_started_properties(s, true, false),
            (Json{{"speed", 0.75}, {"wait_left", false}, {"wait_right", true}, {"source", "recording"}, {"midi", true},
                  {"mic", false}}));
  // JSON has no NaN. The comparison looks at the value itself, so the speed must already be null
  // there and not merely become null when written out.
  s.speed = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(app::play_started_properties(s, false, false)["speed"], nullptr);
}

}  // namespace
}  // namespace nv::testing
