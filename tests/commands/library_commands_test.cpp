// The library, editing and import commands through invoke_handler: listing and filtering, notes with
// the player's chords, deletion, edits with undo and redo (also concurrent ones), and the export.
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/commands/library_commands.h"
#include "app/database/library.h"
#include "app/import/midi_files.h"
#include "core/player/chords.h"
#include "tests/commands/command_harness.h"

namespace nv::testing {
namespace {

namespace fs = std::filesystem;

// Runs the song commands end to end against a real library in a temporary folder: songs are stored
// directly in the database, then commands are sent through invoke_handler and their answers
// checked. Changes are confirmed by reading back with another command, and by the recorded
// invalidation events, which tests clear first so that they see just their own. Calls normally
// wait for their answer; the concurrency test sends many at once and collects the answers
// afterwards. The export and import tests also use real files and links on disk.
class LibraryCommands : public CommandTest {};

// Keeps the listing's order, so comparing the result checks the sorting along with the filter.
std::vector<std::string> titles_of(const Json& listing) {
  std::vector<std::string> out;
  for (const Json& song : listing) out.push_back(song["title"].get<std::string>());
  return out;
}

TEST_F(LibraryCommands, ListSongsFiltersByLoweredTrimmedTitleNewestFirst) {
  // Creation times are given explicitly, a day apart, so newest first has one possible order.
  add_song("Bach Prelude", small_piece(), "2026-01-01T00:00:00+00:00");
  add_song("Chopin Étude", small_piece(), "2026-01-02T00:00:00+00:00");
  add_song("ΟΔΟΣ", small_piece(), "2026-01-03T00:00:00+00:00");
  add_song("Satie", small_piece(), "2026-01-04T00:00:00+00:00");

  struct Case {
    // Json and not a string, so that a case can pass null, which lists everything just as a blank
    // filter does.
    Json filter;
    std::vector<std::string> titles;
  };
  // The filter is trimmed, lowered and then looked for anywhere in the title: "  CH " becomes
  // "ch", which is found in "chopin étude" and at the end of "bach". Trimming covers the
  // ideographic space U+3000, and lowering reaches past ASCII, as É and the Greek title show.
  const std::vector<Case> cases = {
      {nullptr, {"Satie", "ΟΔΟΣ", "Chopin Étude", "Bach Prelude"}},
      {"", {"Satie", "ΟΔΟΣ", "Chopin Étude", "Bach Prelude"}},
      {" \t\u3000 ", {"Satie", "ΟΔΟΣ", "Chopin Étude", "Bach Prelude"}},
      {"  CH ", {"Chopin Étude", "Bach Prelude"}},
      {"ÉTUDE", {"Chopin Étude"}},
      // The final sigma lowers to ς, so the lowered filter matches the lowered title.
      {"ΟΔΟΣ", {"ΟΔΟΣ"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    app::CommandAnswer a = call(app, "list_songs", Json{{"filter", c.filter}});
    ASSERT_TRUE(a.ok) << error_of(a);
    EXPECT_EQ(titles_of(a.value), c.titles) << c.filter.dump();
  }
  // The listing's keys, in order.
  Json first = call(app, "list_songs").value[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  // Relies on Json keeping insertion order. Sorted by name, "audioPath" would come before "id".
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "sourceKind", "source", "audioPath", "thumbnailPath",
                                            "durationMs", "status", "error", "createdAt", "progress", "sourceLabel"}));
  // The key is present with a null value when no import is running, not left out.
  EXPECT_EQ(first["progress"], nullptr);
  EXPECT_EQ(first["sourceLabel"], "MIDI");
}

TEST_F(LibraryCommands, ListingCarriesTheRunningImportsProgress) {
  std::string id = add_song("Importing");
  // Sets the progress in memory with no import behind it. The song's row is not touched, so the
  // listing has to merge the two.
  state->imports.set(id, ImportProgress{"transcribing", 2, 5});
  Json listing = call(app, "list_songs").value;
  EXPECT_EQ(listing[0]["progress"], (Json{{"stage", "transcribing"}, {"done", 2}, {"total", 5}}));
  state->imports.clear(id);
  EXPECT_EQ(call(app, "list_songs").value[0]["progress"], nullptr);
}

TEST_F(LibraryCommands, GetSongAndNotesAnswerNullForUnknownSongs) {
  // Null is the value of a successful answer; an error would carry a text here.
  EXPECT_EQ(call(app, "get_song", Json{{"id", "missing"}}).value, nullptr);
  EXPECT_EQ(call(app, "get_song_notes", Json{{"id", "missing"}}).value, nullptr);
  std::string id = add_song("Known");
  Json song = call(app, "get_song", Json{{"id", id}}).value;
  EXPECT_EQ(song["title"], "Known");
  EXPECT_EQ(song["status"], "ready");
  // Progress belongs to the listing; a single song comes without the key.
  EXPECT_FALSE(song.contains("progress"));
}

TEST_F(LibraryCommands, SongNotesCarryThePlayersChordLists) {
  SongNotes doc = small_piece();
  std::string id = add_song("Chords", doc);
  app::CommandAnswer a = call(app, "get_song_notes", Json{{"id", id}});
  ASSERT_TRUE(a.ok) << error_of(a);
  EXPECT_EQ(a.value["notes"].size(), doc.notes.size());
  EXPECT_EQ(a.value["offsetMs"], 0);
  // The expected chords come from the player's own grouping, so the command has to agree with what
  // the player uses. For this piece the left hand has chords at 2000 and 2500, the right hand at
  // 2000, 2500 and 3000.
  auto [left, right] = player::chords_by_hand(doc.notes);
  ASSERT_EQ(a.value["chords"]["left"].size(), left.size());
  ASSERT_EQ(a.value["chords"]["right"].size(), right.size());
  // The right hand's 20 ms spread shares the chord's time.
  EXPECT_EQ(a.value["chords"]["right"][1], parse_json_strict(R"({"time":2500,"notes":[)"
                                                             R"({"time":2500,"duration":400,"note":74,"left":false,"velocity":80,"finger":1},)"
                                                             R"({"time":2500,"duration":400,"note":77,"left":false,"velocity":80,"finger":1}]})")
                                                .value());
  // A stored document that does not parse answers the reader's message alone.
  ASSERT_TRUE(db::update_song_notes_row(*state->db, id, R"({"notes":[],"pedals":[]})"));
  // The stored text is valid JSON, so it is the absent field that stops the reader, not the
  // syntax.
  EXPECT_EQ(error_of(call(app, "get_song_notes", Json{{"id", id}})), "missing field `offsetMs`");
}

TEST_F(LibraryCommands, DeleteAnnouncesSongsAndNotesOnceEvenForUnknownIds) {
  std::string id = add_song("Doomed");
  app->sink->clear();
  EXPECT_EQ(call(app, "delete_song", Json{{"id", id}}).value, nullptr);
  // One event carries both domains. Two separate events would fail this comparison.
  EXPECT_EQ(app->invalidations(), (std::vector<std::string>{R"({"domains":["songs","song-notes"]})"}));
  EXPECT_EQ(call(app, "get_song", Json{{"id", id}}).value, nullptr);
  app->sink->clear();
  EXPECT_TRUE(call(app, "delete_song", Json{{"id", "never-there"}}).ok);
  // The unknown id changes nothing in the library, but the command still succeeds and announces.
  EXPECT_EQ(app->invalidations().size(), 1u);
}

TEST_F(LibraryCommands, EditsUndoAndRedoAnnounceAndAnswerTheEditState) {
  std::string id = add_song("Edited");
  EXPECT_EQ(call(app, "edit_state", Json{{"id", id}}).value, (Json{{"canUndo", false}, {"canRedo", false}}));
  app->sink->clear();
  // Nothing to undo still answers and announces.
  EXPECT_EQ(call(app, "undo_edit", Json{{"id", id}}).value, (Json{{"canUndo", false}, {"canRedo", false}}));
  EXPECT_EQ(app->invalidations(), (std::vector<std::string>{R"({"domains":["song-notes"]})"}));

  // Deletes one note: the piece goes from 8 notes to 7, and the undo brings back 8.
  Json op = {{"kind", "delete"}, {"ids", {0}}};
  EXPECT_EQ(call(app, "edit_notes", Json{{"id", id}, {"op", op}}).value, (Json{{"canUndo", true}, {"canRedo", false}}));
  EXPECT_EQ(call(app, "get_song_notes", Json{{"id", id}}).value["notes"].size(), small_piece().notes.size() - 1);
  EXPECT_EQ(call(app, "undo_edit", Json{{"id", id}}).value, (Json{{"canUndo", false}, {"canRedo", true}}));
  EXPECT_EQ(call(app, "get_song_notes", Json{{"id", id}}).value["notes"].size(), small_piece().notes.size());
  EXPECT_EQ(call(app, "redo_edit", Json{{"id", id}}).value, (Json{{"canUndo", true}, {"canRedo", false}}));
  // The four are the empty undo, the edit, the undo and the redo. The edit_state and
  // get_song_notes calls in between only read and add none.
  EXPECT_EQ(app->invalidations().size(), 4u);

  // A failed edit announces nothing.
  app->sink->clear();
  // The op itself is valid, so the call gets past its arguments and fails on the song.
  EXPECT_EQ(error_of(call(app, "edit_notes", Json{{"id", "gone"}, {"op", op}})), "no notes for song gone");
  EXPECT_TRUE(app->invalidations().empty());
}

TEST_F(LibraryCommands, ConcurrentEditsOfOneSongLoseNothing) {
  std::string id = add_song("Busy");
  const size_t before = small_piece().notes.size();
  constexpr int kEdits = 12;
  std::vector<PendingCall> calls;
  // Sent without waiting, as the interface does: every one adds a note at a time of its own.
  for (int i = 0; i < kEdits; ++i) {
    // Times run from 4000 to 5100 and pitches from 60 to 71, all after the piece's last note at
    // 3000, so no added note coincides with another.
    Json op = {{"kind", "add"}, {"time", 4000 + 100 * i}, {"duration", 80}, {"note", 60 + i}, {"left", false}};
    calls.push_back(start_call(app, "edit_notes", Json{{"id", id}, {"op", op}}));
  }
  for (auto& c : calls) {
    // Waits in the order of sending, though the edits may finish in another; each recorder keeps
    // its answer until it is asked for.
    auto a = c.replies->wait();
    ASSERT_TRUE(a && a->ok) << (a ? error_of(*a) : "no answer");
  }
  // 8 + 12 = 20. If two edits read the same stored notes and both wrote back, one addition would
  // vanish and the count would fall short.
  EXPECT_EQ(call(app, "get_song_notes", Json{{"id", id}}).value["notes"].size(), before + kEdits);

  std::vector<PendingCall> steps;
  // One undo for each edit, again without waiting. Two that undid the same step would leave an
  // added note behind.
  for (int i = 0; i < kEdits; ++i) steps.push_back(start_call(app, "undo_edit", Json{{"id", id}}));
  for (auto& c : steps) ASSERT_TRUE(c.replies->wait()->ok);
  EXPECT_EQ(call(app, "get_song_notes", Json{{"id", id}}).value["notes"].size(), before);
  // The history is used up exactly: nothing is left to undo, and the undone edits can be redone.
  EXPECT_EQ(call(app, "edit_state", Json{{"id", id}}).value, (Json{{"canUndo", false}, {"canRedo", true}}));
}

TEST_F(LibraryCommands, ExportWritesAFileThatImportsToTheSameNotes) {
  SongNotes doc = small_piece();
  std::string id = add_song("Exported", doc);
  fs::path out = dir / "chosen" / "song.mid";
  fs::create_directories(out.parent_path());
  app::CommandAnswer a = call(app, "export_midi", Json{{"id", id}, {"path", out.string()}});
  ASSERT_TRUE(a.ok) << error_of(a);
  EXPECT_EQ(a.value, nullptr);
  // Reads the file with the importer directly, without creating a second song.
  auto back = import_midi_file(out, nullptr);
  ASSERT_TRUE(back) << error_text(back.error());
  ASSERT_EQ(back->notes.size(), doc.notes.size());
  // Compares by position, so the importer has to return the notes in the order of the original.
  // Durations must survive the trip through MIDI timing to the millisecond.
  for (size_t i = 0; i < doc.notes.size(); ++i) {
    EXPECT_EQ(back->notes[i].note, doc.notes[i].note) << i;
    EXPECT_EQ(back->notes[i].left, doc.notes[i].left) << i;
    EXPECT_EQ(back->notes[i].duration, doc.notes[i].duration) << i;
  }
  EXPECT_EQ(error_of(call(app, "export_midi", Json{{"id", "gone"}, {"path", out.string()}})), "no notes for song gone");
}

TEST_F(LibraryCommands, ExportRefusesTheLibrarysOwnFiles) {
  std::string id = add_song("Guarded");
  const fs::path database = state->data_dir / db::kLibraryFileName;
  // Taken before any export is tried, to compare at the end.
  auto size_before = fs::file_size(database);
  fs::path outside = dir / "elsewhere";
  fs::create_directories(outside);
  // The path lies outside the library and ends in .mid, so the refusal depends on following the
  // link.
  fs::create_symlink(database, outside / "link-to-db.mid");
  // The target does not exist yet, so the link has to be resolved without a file at its end.
  // Writing through it would create new.mid in the media folder.
  fs::create_symlink(state->media_dir / "new.mid", outside / "dangling-into-media.mid");
  fs::create_directory_symlink(state->media_dir, outside / "media-alias");
  // A hard link has no target path to follow. It can be recognised only because it is the same
  // file on disk as the database.
  ASSERT_EQ(::link(database.c_str(), (outside / "hard-link.mid").c_str()), 0);

  struct Case {
    fs::path path;
    std::string starts;
  };
  // Each path reaches a protected place another way: directly, through a link, or with ".." that
  // leads back into the media folder. The expected text shows which of the two rules caught it.
  const std::vector<Case> refused = {
      {database, "Cannot export over the library database"},
      {state->data_dir / "norvane.sqlite-wal", "Cannot export over the library database"},
      {outside / "link-to-db.mid", "Cannot export over the library database"},
      {outside / "hard-link.mid", "Cannot export over the library database"},
      {state->media_dir / "cover.jpg", "Cannot export into the library's media folder"},
      {state->media_dir / "sub" / ".." / "x.mid", "Cannot export into the library's media folder"},
      {outside / "dangling-into-media.mid", "Cannot export into the library's media folder"},
      {outside / "media-alias" / "x.mid", "Cannot export into the library's media folder"},
  };
  for (const Case& c : refused) {
    // The song exists and has notes, so the path is the only reason left for a refusal.
    std::string text = error_of(call(app, "export_midi", Json{{"id", id}, {"path", c.path.string()}}));
    EXPECT_TRUE(text.starts_with(c.starts)) << c.path << ": " << text;
  }
  EXPECT_EQ(fs::file_size(database), size_before);
  // Shows that the dangling link was not written through before the refusal.
  EXPECT_FALSE(fs::exists(state->media_dir / "new.mid"));
  EXPECT_TRUE(call(app, "list_songs").ok);
  // A file beside the database, chosen by the user, is theirs to write.
  EXPECT_TRUE(call(app, "export_midi", Json{{"id", id}, {"path", (state->data_dir / "copy.mid").string()}}).ok);
}

TEST_F(LibraryCommands, ImportsCheckTheirInputAndAnswerTheNewId) {
  app->sink->clear();
  EXPECT_EQ(error_of(call(app, "import_url", Json{{"url", "ftp://example.test/a.mp3"}})),
            "Only http and https links can be imported");
  EXPECT_EQ(error_of(call(app, "import_url", Json{{"url", "not a link"}})), "That is not a link");
  // A refused link must not leave a song row behind, not even a failed one.
  EXPECT_TRUE(call(app, "list_songs").value.empty());
  EXPECT_TRUE(app->invalidations().empty());

  // A MIDI file import runs on the main thread and answers its new song's id at once.
  fs::path mid = dir / "Tune.mid";
  // Exports a song to get a real MIDI file to import. That song is titled "Source", so the title
  // "Tune" checked below can come only from the file's name.
  ASSERT_TRUE(call(app, "export_midi", Json{{"id", add_song("Source")}, {"path", mid.string()}}).ok);
  app::CommandAnswer a = call(app, "import_file", Json{{"path", mid.string()}});
  ASSERT_TRUE(a.ok) << error_of(a);
  ASSERT_TRUE(a.value.is_string());
  // The id is answered before the import has to be finished, so the status is read only once the
  // imports are idle.
  ASSERT_TRUE(state->imports.wait_idle(std::chrono::seconds(30)));
  Json song = call(app, "get_song", Json{{"id", a.value}}).value;
  EXPECT_EQ(song["title"], "Tune");
  EXPECT_EQ(song["status"], "ready");
}

}  // namespace
}  // namespace nv::testing
