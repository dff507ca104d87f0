// The listing the tools keep as text: after every kind of change to the library the next listing shows
// it, byte for byte what a listing built afresh writes; and listings read while another thread changes
// the library are whole.
#include <atomic>
#include <functional>
#include <thread>

#include "api_fixture.h"
#include "app/editor/editor.h"
#include "core/json_writer.h"

namespace nv::testing {
namespace {

using api::Value;

// A key of a listing entry; null also when the entry is missing.
Value at(const Value& entry, const char* key) { return entry.is_object() && entry.contains(key) ? entry[key] : Value(); }

// Guards the kept list_songs text against going stale or being read half-made. The fixture fetches
// the listing by two routes, kept() and fresh(), and the tests demand equal bytes after changes
// made through tools, database functions, raw SQL and import progress. A table of changes drives
// the first test, a real background import the second, and reader threads running against a writer
// the third. A listing has to be read before a change, or there would be no old text to go stale.
struct Change {
  const char* what;
  std::function<void(const std::string& id)> change;
  // The listing's entry for the song after the change (null when it is gone).
  std::function<void(const Value& entry)> check;
};

class KeptListing : public ApiFixture {
 protected:
  // list_songs's text as the HTTP route writes it, from the kept listing.
  std::string kept(const std::string& args_json = "{}") {
    std::string out;
    // Appends text directly, whereas fresh() goes through call_tool() and writes out the value it
    // returns.
    auto appended = api::append_tool_result(out, *app, "list_songs", *parse_json_strict(args_json));
    EXPECT_TRUE(appended) << appended.error().text();
    return out;
  }
  // The same listing built afresh from the rows and the imports.
  std::string fresh(const std::string& args_json = "{}") {
    auto value = call("list_songs", args_json);
    EXPECT_TRUE(value) << value.error().text();
    return value ? dump_json(*value) : "";
  }
  // The entry of `id` in the kept listing, null when it has none.
  Value entry(const std::string& id) {
    // Searches the kept text itself, so a stale listing shows up as a wrong or absent entry.
    for (const auto& song : Value::parse(kept())) {
      if (song["id"] == id) return song;
    }
    return nullptr;
  }
};

TEST_F(KeptListing, EveryChangeShowsInTheNextListing) {
  // An ASSERT inside one of these lambdas leaves just that lambda; the checks after it still run.
  const Change changes[] = {
      {"renamed by the tool",
       [this](const std::string& id) { ASSERT_TRUE(call("rename_song", R"({"id":")" + id + R"(","title":"Renamed"})")); },
       [](const Value& e) { EXPECT_EQ(at(e, "title"), "Renamed"); }},
      {"renamed in the database",
       [this](const std::string& id) { ASSERT_TRUE(db::set_song_title(*state->db, id, "Retitled")); },
       [](const Value& e) { EXPECT_EQ(at(e, "title"), "Retitled"); }},
      {"deleted by the tool",
       [this](const std::string& id) { ASSERT_TRUE(call("delete_song", R"({"id":")" + id + R"(","confirm":true})")); },
       [](const Value& e) { EXPECT_TRUE(e.is_null()); }},
      {"deleted with its files",
       [this](const std::string& id) { ASSERT_TRUE(delete_song_files(*state, id)); },
       [](const Value& e) { EXPECT_TRUE(e.is_null()); }},
      {"cover set",
       [this](const std::string& id) { ASSERT_TRUE(db::set_song_thumbnail(*state->db, id, "/media/cover.jpg")); },
       [](const Value& e) { EXPECT_EQ(at(e, "thumbnailPath"), "/media/cover.jpg"); }},
      {"import failed",
       [this](const std::string& id) { ASSERT_TRUE(db::mark_song_failed(*state->db, id, "decode: bad file")); },
       [](const Value& e) {
         EXPECT_EQ(at(e, "status"), "failed");
         EXPECT_EQ(at(e, "error"), "decode: bad file");
       }},
      {"import stored",
       [this](const std::string& id) { ASSERT_TRUE(db::store_import_result(*state->db, id, "/media/a.m4a", 61000, write_song_notes_json(SongNotes{}))); },
       [](const Value& e) {
         EXPECT_EQ(at(e, "status"), "ready");
         EXPECT_EQ(at(e, "audioPath"), "/media/a.m4a");
         EXPECT_EQ(at(e, "durationMs"), 61000);
       }},
      {"import progress started",
       [this](const std::string& id) { state->imports.set(id, ImportProgress{"downloading", 1, 10}); },
       [](const Value& e) { EXPECT_EQ(at(e, "progress").dump(), R"({"done":1,"stage":"downloading","total":10})"); }},
      {"import progress advanced",
       [this](const std::string& id) {
         // Progress is set and listed first, so the second set() has to replace a value the kept
         // text already holds.
         state->imports.set(id, ImportProgress{"downloading", 1, 10});
         (void)kept();
         state->imports.set(id, ImportProgress{"downloading", 2, 10});
       },
       [](const Value& e) { EXPECT_EQ(at(e, "progress").dump(), R"({"done":2,"stage":"downloading","total":10})"); }},
      {"import progress cleared",
       [this](const std::string& id) {
         // Listed while still running, so that clearing has something to remove.
         state->imports.set(id, ImportProgress{"transcribing", 5, 10});
         (void)kept();
         state->imports.clear(id);
       },
       [](const Value& e) { EXPECT_TRUE(at(e, "progress").is_null()); }},
      {"any other statement on the songs",
       [this](const std::string& id) {
         auto locked = state->db->lock();
         ASSERT_TRUE(locked->exec("UPDATE songs SET source = 'https://www.other.example/x', source_kind = 'url' "
                                  "WHERE id = '" + id + "'"));
       },
       [](const Value& e) { EXPECT_EQ(at(e, "sourceLabel"), "other.example"); }},
      {"a change rolled back after a listing read it",
       [this](const std::string& id) {
         {
           // The inner scope gives the lock back with the transaction still open, so kept() can
           // read the uncommitted title.
           auto locked = state->db->lock();
           ASSERT_TRUE(locked->exec("BEGIN; UPDATE songs SET title = 'Uncommitted' WHERE id = '" + id + "'"));
         }
         // Read while the transaction is open: it shows the change that is about to go.
         EXPECT_NE(kept().find("Uncommitted"), std::string::npos);
         auto locked = state->db->lock();
         // No statement writes the old title back here; the listing made inside the transaction
         // must be dropped all the same.
         ASSERT_TRUE(locked->exec("ROLLBACK"));
       },
       [](const Value& e) { EXPECT_EQ(at(e, "title"), "Song"); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // Each change gets its own pair of songs. The second is not the target, so it shows whether
    // the rest of the listing survives.
    const std::string id = add_song("Song", std::nullopt);
    const std::string other = add_song("Other", std::nullopt);
    (void)kept();  // the listing before the change is kept
    c.change(id);
    // The field check comes before the comparison, since two listings that are wrong in the same
    // way would compare equal.
    c.check(entry(id));
    EXPECT_EQ(kept(), fresh());
    EXPECT_EQ(kept(R"({"filter":"OTH"})"), fresh(R"({"filter":"OTH"})"));
    // Succeeds too for the rows whose change already deleted the song.
    ASSERT_TRUE(delete_song_files(*state, id));
    ASSERT_TRUE(delete_song_files(*state, other));
    // Progress is held apart from the song rows, so it is cleared on its own.
    state->imports.clear(id);
  }
}

// Exports a two-note song to MIDI and imports that file, so a real import runs in the background.
TEST_F(KeptListing, ImportsThroughTheToolsShowAtOnceAndWhenDone) {
  const std::string source = add_song("Etude", std::nullopt);
  SongNotes notes;
  notes.notes = {song_note(0, 60), song_note(500, 64)};
  ASSERT_TRUE(db::store_import_result(*state->db, source, std::nullopt, 2000, write_song_notes_json(notes)));
  const std::string mid = (dir.path() / "etude.mid").string();
  ASSERT_TRUE(call("export_midi", R"({"id":")" + source + R"(","path":")" + mid + R"("})"));
  (void)kept();
  auto started = call("import_file", R"({"path":")" + mid + R"("})");
  ASSERT_TRUE(started) << started.error().text();
  const std::string id = (*started)["id"];
  // Just the presence is checked, as the import may be at any stage by now.
  EXPECT_FALSE(entry(id).is_null());
  ASSERT_TRUE(state->imports.wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(entry(id)["status"], "ready");
  EXPECT_TRUE(entry(id)["progress"].is_null());
  EXPECT_EQ(kept(), fresh());
}

// Four threads list without pause while this one renames, reports progress and adds songs.
TEST_F(KeptListing, ListingsWhileTheLibraryChangesAreWholeAndEndCurrent) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(add_song("Piece " + std::to_string(i), std::nullopt));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> broken{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // Readers count failures in an atomic, which the main thread checks after joining them.
      while (!done) {
        std::string out;
        if (!api::append_tool_result(out, *app, "list_songs", Json::object())) ++broken;
        // Parsing without exceptions matters here: one that escaped a thread would end the
        // program.
        auto listed = Value::parse(out, nullptr, false);
        // Songs are added but not removed, so a whole listing has at least the first 8.
        if (listed.is_discarded() || !listed.is_array() || listed.size() < 8) ++broken;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    const std::string& id = ids[round % ids.size()];
    // EXPECT, not ASSERT: returning early would destroy threads not yet joined, which ends the
    // program.
    EXPECT_TRUE(db::set_song_title(*state->db, id, "Round " + std::to_string(round)));
    state->imports.set(id, ImportProgress{"transcribing", static_cast<uint64_t>(round), 200});
    // Rounds 0, 50, 100 and 150 each add a song, so the listing also changes in length.
    if (round % 50 == 0) add_song("Added " + std::to_string(round), std::nullopt);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(kept(), fresh());
  // 199 % 8 = 7, so the last round renamed the eighth song.
  EXPECT_EQ(entry(ids[199 % ids.size()])["title"], "Round 199");
}

}  // namespace
}  // namespace nv::testing
