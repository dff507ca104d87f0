// Song and notes statements on a real library database in a scratch folder.
#include <gtest/gtest.h>

#include "app/database/library.h"
#include "app/database/song_store.h"
#include "tests/support/temp_dir.h"

namespace nv::db {
namespace {

using nv::testing::TempDir;

// Exercises the song and notes statements on a real SQLite database. The fixture opens and
// migrates a new library in its own scratch folder for every test, and the tests pass it to the
// statements through db(). Raw SQL through exec() sets up what the statements are not asked to
// write, such as wrong column types, an unknown status or a trigger that refuses an insert. Many
// answers are nested: the outer result tells whether the statement worked, the inner optional
// whether there was a row, hence the double dereferences.
Song make_song(std::string id, std::string created_at, SongStatus status = SongStatus::Importing) {
  Song s;
  s.id = std::move(id);
  s.title = "Title " + s.id;
  s.source_kind = "file";
  s.source = "/home/u/" + s.id + ".wav";
  s.status = status;
  s.created_at = std::move(created_at);
  return s;
}

class SongStore : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the tests can use db()
  // without checking it.
  void SetUp() override {
    auto opened = open_library(dir_.path());
    ASSERT_TRUE(opened) << error_text(opened.error());
    db_ = *opened;
    ASSERT_TRUE(migrate_schema(*db_));
  }
  Database& db() { return *db_; }
  // The lock lasts until this function returns, so the statements called next do not run under it.
  // A failed assertion leaves only this helper; the test is marked as failed but goes on.
  void exec(const std::string& sql) {
    auto locked = db_->lock();
    auto r = locked->exec(sql);
    ASSERT_TRUE(r) << error_text(r.error());
  }

  TempDir dir_;
  SharedDb db_;
};

TEST_F(SongStore, InsertedSongReadsBackWithEveryFieldAndAbsentOnesAsNull) {
  Song full = make_song("a", "2026-03-01T09:15:02.250+00:00", SongStatus::Failed);
  full.audio_path = "/m/a.wav";
  full.thumbnail_path = "/m/a.jpg";
  // A negative duration is stored and read back unchanged; the statements do not check its range.
  full.duration_ms = -5;
  full.error = "decode: bad header";
  Song bare = make_song("b", "2026-03-01T09:15:03+00:00");
  bare.title = "";
  for (const auto& s : {full, bare}) {
    ASSERT_TRUE(insert_song(db(), s));
    auto got = get_song_row(db(), s.id);
    ASSERT_TRUE(got) << error_text(got.error());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, s);
  }
  // An unknown id is a successful answer without a row, not an error.
  EXPECT_EQ(*get_song_row(db(), "missing"), std::nullopt);
  // The loop already inserted this song, so its id is taken.
  auto dup = insert_song(db(), bare);
  ASSERT_FALSE(dup);
  EXPECT_EQ(error_text(dup.error()), "UNIQUE constraint failed: songs.id");
}

TEST_F(SongStore, ListIsNewestFirstByCreatedAtText) {
  ASSERT_TRUE(insert_song(db(), make_song("old", "2025-12-31T23:59:59+00:00")));
  // The order comes from comparing text, not parsed times. After the same seconds this one goes on
  // with "." and "mid" with "+"; "." is the higher character, so the half second sorts as newer.
  // The rows are inserted in neither list order nor its reverse.
  ASSERT_TRUE(insert_song(db(), make_song("new", "2026-01-01T00:00:00.5+00:00")));
  ASSERT_TRUE(insert_song(db(), make_song("mid", "2026-01-01T00:00:00+00:00")));
  auto list = list_song_rows(db());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
}

TEST_F(SongStore, StoredValuesOfTheWrongTypeFailTheRowAndTheList) {
  // SQLite stores a value as it is when it cannot be converted to the column's type without loss,
  // so 12.5 stays a real and '12 ms' a text. The index in the messages counts the selected columns
  // from 0.
  struct Case {
    const char* update;
    const char* message;
  } cases[] = {
      {"UPDATE songs SET duration_ms = 12.5", "Invalid column type Real at index: 6, name: duration_ms"},
      {"UPDATE songs SET duration_ms = '12 ms'", "Invalid column type Text at index: 6, name: duration_ms"},
      {"UPDATE songs SET title = x'41'", "Invalid column type Blob at index: 1, name: title"},
      {"UPDATE songs SET audio_path = x'00'", "Invalid column type Blob at index: 4, name: audio_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // Removes the row of the previous case, whose id "a" would otherwise make the insert fail.
    exec("DELETE FROM songs");
    ASSERT_TRUE(insert_song(db(), make_song("a", "2026-01-01T00:00:00+00:00")));
    exec(c.update);
    auto one = get_song_row(db(), "a");
    ASSERT_FALSE(one);
    EXPECT_EQ(error_text(one.error()), c.message);
    // One unreadable row fails the whole list with the same message; it is not skipped.
    auto list = list_song_rows(db());
    ASSERT_FALSE(list);
    EXPECT_EQ(error_text(list.error()), c.message);
  }
}

TEST_F(SongStore, UnknownStatusTextReadsAsImporting) {
  // Stored as Ready first, so that Importing can only come from reading the unknown text.
  ASSERT_TRUE(insert_song(db(), make_song("a", "2026-01-01T00:00:00+00:00", SongStatus::Ready)));
  exec("UPDATE songs SET status = 'done'");
  EXPECT_EQ((*get_song_row(db(), "a"))->status, SongStatus::Importing);
}

TEST_F(SongStore, UpdatesChangeTheirColumnAndIgnoreMissingRows) {
  ASSERT_TRUE(insert_song(db(), make_song("a", "2026-01-01T00:00:00+00:00")));
  ASSERT_TRUE(set_song_title(db(), "a", "Renamed"));
  ASSERT_TRUE(set_song_thumbnail(db(), "a", "/m/a.png"));
  ASSERT_TRUE(mark_song_failed(db(), "a", "decode: truncated: end of file"));
  auto s = **get_song_row(db(), "a");
  EXPECT_EQ(s.title, "Renamed");
  EXPECT_EQ(s.thumbnail_path, "/m/a.png");
  EXPECT_EQ(s.status, SongStatus::Failed);
  EXPECT_EQ(s.error, "decode: truncated: end of file");
  // An update that matches no row still counts as success, so the caller does not learn from it
  // that the song is gone.
  EXPECT_TRUE(set_song_title(db(), "nope", "x"));
  EXPECT_TRUE(mark_song_failed(db(), "nope", "x"));
}

TEST_F(SongStore, ImportResultMakesTheSongReadyWithItsNotes) {
  Song s = make_song("a", "2026-01-01T00:00:00+00:00");
  // An error left by an earlier attempt; storing the result has to clear it.
  s.error = "earlier failure";
  ASSERT_TRUE(insert_song(db(), s));
  SongNotes doc{{Note{2000, 500, 60, false, 90, 1, true}}, {Pedal{1900, 800, 64, 127}}, 1500};
  auto stored = store_import_result(db(), "a", std::string("/m/a.wav"), 2500, write_song_notes_json(doc));
  ASSERT_TRUE(stored) << error_text(stored.error());
  EXPECT_TRUE(*stored);
  auto got = **get_song_row(db(), "a");
  EXPECT_EQ(got.status, SongStatus::Ready);
  EXPECT_EQ(got.audio_path, "/m/a.wav");
  EXPECT_EQ(got.duration_ms, 2500);
  EXPECT_EQ(got.error, std::nullopt);
  auto notes = load_song_notes(db(), "a");
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, doc);
  // A second result replaces the first.
  ASSERT_TRUE(*store_import_result(db(), "a", std::nullopt, std::nullopt, write_song_notes_json(SongNotes{})));
  EXPECT_EQ(*load_song_notes(db(), "a"), SongNotes{});
  // A missing audio path in the second result overwrites "/m/a.wav" with null; the old path is not
  // kept.
  EXPECT_EQ((**get_song_row(db(), "a")).audio_path, std::nullopt);
}

TEST_F(SongStore, ImportResultForADeletedSongAnswersFalseAndLeavesNoNotes) {
  auto stored = store_import_result(db(), "gone", std::nullopt, 10, "{}");
  ASSERT_TRUE(stored);
  // False says that no such song exists, which differs from a failed statement.
  EXPECT_FALSE(*stored);
  EXPECT_EQ(*read_song_notes_row(db(), "gone"), std::nullopt);
  // The path that answers false must end its transaction as well: SQLite cannot begin another on a
  // connection that still has one open.
  EXPECT_FALSE(db().lock()->in_transaction());
}

TEST_F(SongStore, FailedNotesInsertRollsTheReadyStatusBack) {
  ASSERT_TRUE(insert_song(db(), make_song("a", "2026-01-01T00:00:00+00:00")));
  // Makes the insert of the notes fail. The change to Ready belongs to the same transaction and
  // must be undone with it, or the song would be ready without notes.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON song_notes BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  auto stored = store_import_result(db(), "a", std::string("/m/a.wav"), 100, "{}");
  ASSERT_FALSE(stored);
  EXPECT_EQ(error_text(stored.error()), "disk says no");
  EXPECT_EQ((**get_song_row(db(), "a")).status, SongStatus::Importing);
  EXPECT_EQ(*read_song_notes_row(db(), "a"), std::nullopt);
  EXPECT_FALSE(db().lock()->in_transaction());
}

TEST_F(SongStore, NotesOfASongStillImportingAreMissing) {
  ASSERT_TRUE(insert_song(db(), make_song("a", "2026-01-01T00:00:00+00:00")));
  auto notes = load_song_notes(db(), "a");
  ASSERT_FALSE(notes);
  EXPECT_EQ(error_text(notes.error()), "no notes for song a");
  // The song is still importing, but now it has a notes row. Loading gets as far as parsing it and
  // fails on the absent field, so the row decides and not the status.
  exec("INSERT INTO song_notes (song_id, notes) VALUES ('a', '{\"notes\":[],\"pedals\":[]}')");
  auto bad = load_song_notes(db(), "a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()), "missing field `offsetMs`");
}

TEST_F(SongStore, SavedNotesReplaceTheStoredDocument) {
  ASSERT_TRUE(insert_song(db(), make_song("a", "2026-01-01T00:00:00+00:00")));
  // Creates the notes row that the update below then replaces.
  ASSERT_TRUE(*store_import_result(db(), "a", std::nullopt, 0, write_song_notes_json(SongNotes{})));
  SongNotes edited{{Note{2000, 30, 21, true, 1, 0, false}}, {}, 0};
  ASSERT_TRUE(update_song_notes_row(db(), "a", write_song_notes_json(edited)));
  EXPECT_EQ(*load_song_notes(db(), "a"), edited);
  EXPECT_TRUE(update_song_notes_row(db(), "missing", "{}"));
}

TEST_F(SongStore, DeletingASongTakesItsNotesAndAnswersItsFiles) {
  Song s = make_song("a", "2026-01-01T00:00:00+00:00");
  s.thumbnail_path = "/m/a.jpg";
  ASSERT_TRUE(insert_song(db(), s));
  ASSERT_TRUE(*store_import_result(db(), "a", std::string("/m/a.wav"), 1, write_song_notes_json(SongNotes{})));
  // The answer carries the paths the row held, since they can no longer be read from the database
  // once it is deleted.
  auto files = delete_song_row(db(), "a");
  ASSERT_TRUE(files) << error_text(files.error());
  ASSERT_TRUE(files->has_value());
  EXPECT_EQ((*files)->audio_path, "/m/a.wav");
  EXPECT_EQ((*files)->thumbnail_path, "/m/a.jpg");
  EXPECT_EQ(*get_song_row(db(), "a"), std::nullopt);
  EXPECT_EQ(*read_song_notes_row(db(), "a"), std::nullopt);
  // A second delete succeeds but has no files to answer.
  EXPECT_FALSE(delete_song_row(db(), "a")->has_value());
}

}  // namespace
}  // namespace nv::db
