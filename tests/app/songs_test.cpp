// Song records: status text, source labels and the JSON forms answered to the interface and tools.
#include <gtest/gtest.h>

#include "app/songs.h"
#include "core/json_reader.h"

namespace nv {
namespace {

// Checks how a song record is turned into text: the status words, the source label and two JSON
// forms. Status words are read strictly, with every unknown one falling back to Importing, and the
// label is worked out from the kind and, for links, the host. The JSON tests compare whole
// strings, so a change in key order or in how nulls are written fails them.
TEST(SongStatus, ReadyAndFailedReadAsSuchEverythingElseIsImporting) {
  EXPECT_EQ(parse_song_status("ready"), SongStatus::Ready);
  EXPECT_EQ(parse_song_status("failed"), SongStatus::Failed);
  // Matching is case sensitive: "Ready" is not "ready" and falls back.
  for (const char* t : {"importing", "done", "", "Ready"}) EXPECT_EQ(parse_song_status(t), SongStatus::Importing) << t;
  for (auto s : {SongStatus::Importing, SongStatus::Ready, SongStatus::Failed})
    EXPECT_EQ(parse_song_status(song_status_text(s)), s);
}

TEST(SourceLabel, ByKindAndHost) {
  struct Case {
    const char* kind;
    const char* source;
    const char* label;
  } cases[] = {
      {"url", "https://www.example.com/watch?v=1", "example.com"},
      {"url", "https://www.www.Example.com/x", "example.com"},
      {"url", "http://music.example.org:8080/a", "music.example.org"},
      {"url", "https://wwwx.example.com/", "wwwx.example.com"},
      {"url", "not a link", "Link"},
      {"url", "mailto:someone@example.com", "Link"},
      {"url", "", "Link"},
      {"midi", "/home/u/a.mid", "MIDI"},
      {"bundled", "Public domain", "Bundled"},
      {"file", "/home/u/a.mp3", "Upload"},
      {"other", "x", "Upload"},
  };
  // Asked again, and again after many other links, the labels stay the same.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) EXPECT_EQ(source_label(c.kind, c.source), c.label) << c.source << " round " << round;
    // Asks for 0, 600 and then 1200 hosts after the three rounds, the first 600 of the last batch
    // being repeats, so labels must not depend on what was asked before.
    for (int i = 0; i < 600 * round; ++i) {
      const std::string host = "h" + std::to_string(i) + ".example";
      ASSERT_EQ(source_label("url", "https://" + host + "/p"), host);
    }
  }
}

// The optional fields and the status keep their defaults, which the list form shows as nulls and
// "importing".
Song bare_song() {
  Song s;
  s.id = "0b7e";
  s.title = "Étude";
  s.source_kind = "url";
  s.source = "https://www.example.com/v";
  s.created_at = "2026-03-01T09:15:02.250+00:00";
  return s;
}

TEST(SongJson, ListFormKeepsFieldOrderAndNulls) {
  SongView v(bare_song(), std::nullopt);
  EXPECT_EQ(dump_json(song_view_to_json(v)),
            R"({"id":"0b7e","title":"Étude","sourceKind":"url","source":"https://www.example.com/v","audioPath":null,)"
            R"("thumbnailPath":null,"durationMs":null,"status":"importing","error":null,)"
            R"("createdAt":"2026-03-01T09:15:02.250+00:00","progress":null,"sourceLabel":"example.com"})");

  // The plain record form ends at createdAt; progress and sourceLabel come only with the view.
  Song full = bare_song();
  full.audio_path = "/m/0b7e.wav";
  full.thumbnail_path = "/m/0b7e.jpg";
  full.duration_ms = 61000;
  full.status = SongStatus::Failed;
  full.error = "decode a: bad";
  EXPECT_EQ(dump_json(song_to_json(full)),
            R"({"id":"0b7e","title":"Étude","sourceKind":"url","source":"https://www.example.com/v",)"
            R"("audioPath":"/m/0b7e.wav","thumbnailPath":"/m/0b7e.jpg","durationMs":61000,"status":"failed",)"
            R"("error":"decode a: bad","createdAt":"2026-03-01T09:15:02.250+00:00"})");
}

TEST(SongJson, ToolsFormListsKeysInNameOrder) {
  SongView v(bare_song(), ImportProgress{"transcribing", 3, 10});
  EXPECT_EQ(song_view_to_value(v).dump(),
            R"({"audioPath":null,"createdAt":"2026-03-01T09:15:02.250+00:00","durationMs":null,"error":null,)"
            R"("id":"0b7e","progress":{"done":3,"stage":"transcribing","total":10},"source":"https://www.example.com/v",)"
            R"("sourceKind":"url","sourceLabel":"example.com","status":"importing","thumbnailPath":null,"title":"Étude"})");
  // The same progress in the list form keeps stage, done, total, where the tools form sorts done
  // first.
  EXPECT_EQ(dump_json(song_view_to_json(v)["progress"]), R"({"stage":"transcribing","done":3,"total":10})");
}

}  // namespace
}  // namespace nv
