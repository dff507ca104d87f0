// An application with an empty library in a test folder, reached through a headless handle, and songs
// the tests write into its library directly.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/api/tools.h"
#include "app/database/song_store.h"
#include "app/headless_app.h"
#include "app/state.h"
#include "core/util.h"
#include "tests/support/models.h"
#include "tests/support/note_builder.h"
#include "tests/support/temp_dir.h"

namespace nv::testing {

inline std::string read_test_file(const std::string& relative) {
  std::ifstream in(std::string(NORVANE_SOURCE_DIR) + "/tests/data/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The songs' usual note: 400 ms at velocity 64, right hand, first finger.
inline constexpr NoteBuilder song_note = NoteBuilder{}.lasting(400).velocity(64).finger(1);

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    events = std::make_shared<RecordingEventSink>();
    auto created = AppState::create(events, empty_library_options(dir.path()));
    ASSERT_TRUE(created) << error_text(created.error());
    state = *created;
    app = std::make_shared<app::HeadlessApp>(events);
    app->managed().manage(state);
  }
  void TearDown() override {
    if (state) state->imports.wait_idle(std::chrono::seconds(30));
  }

  // A song row; with notes it is stored ready with them. Each new song is created a second later.
  std::string add_song(const std::string& title, std::optional<SongNotes> notes,
                       std::optional<int64_t> duration_ms = std::nullopt, const std::string& kind = "file",
                       const std::string& source = "/music/piece.mp3") {
    Song s;
    s.id = uuid_v4();
    s.title = title;
    s.source_kind = kind;
    s.source = source;
    s.status = SongStatus::Importing;
    s.created_at = fmt::format("2026-01-01T00:00:{:02}+00:00", songs_made_++);
    EXPECT_TRUE(db::insert_song(*state->db, s));
    if (notes) {
      EXPECT_TRUE(db::store_import_result(*state->db, s.id, std::nullopt, duration_ms, write_song_notes_json(*notes)));
    }
    return s.id;
  }

  api::ToolResult call(const std::string& name, const std::string& args_json = "null") {
    auto args = parse_json_strict(args_json);
    EXPECT_TRUE(args) << args_json;
    return api::call_tool(*app, name, args ? *args : Json());
  }
  // The error text of a call that must fail.
  std::string error_of(const std::string& name, const std::string& args_json) {
    auto r = call(name, args_json);
    EXPECT_FALSE(r) << name << " " << args_json << " answered " << (r ? r->dump() : "");
    return r ? "" : r.error().text();
  }

  TempDir dir;
  std::shared_ptr<RecordingEventSink> events;
  std::shared_ptr<AppState> state;
  std::shared_ptr<app::HeadlessApp> app;

 private:
  int songs_made_ = 0;
};

}  // namespace nv::testing
