// Seeding the demo pieces into a real library database, with small demo folders written by the tests.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/database/library.h"
#include "app/database/song_store.h"
#include "app/library/demo_library.h"
#include "core/util.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using nv::testing::TempDir;

// The notes are out of time order on purpose and the first has no finger, so sorting and the
// default finger 0 both show in the stored result. The earliest onset, 500, decides the shift, not
// the pedal at 400.
const char* kTwoNotes =
    R"({"notes":[{"time":900,"duration":400,"note":64,"left":false,"velocity":70},)"
    R"({"time":500,"duration":1000,"note":48,"left":true,"velocity":60,"finger":5}],)"
    R"("pedals":[{"time":400,"duration":1200,"controller":64,"value":127}]})";
const char* kNoNotes = R"({"notes":[],"pedals":[]})";

// 2026-03-01T09:15:02+00:00
const SystemTime kNow = SystemTime(std::chrono::seconds(1772356502));

// Gives each test its own temporary folder with a real database, a folder of demo files and a
// media folder. Tests write a manifest and notes files with put(), call seed(), then read the
// database back.
class DemoLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(library_dir());
    fs::create_directories(media_dir());
    auto opened = db::open_library(dir_.path());
    ASSERT_TRUE(opened);
    db_ = *opened;
    // The tables must exist before seeding, so the schema is brought up to date as part of the
    // setup.
    ASSERT_TRUE(db::migrate_schema(*db_));
  }
  fs::path library_dir() const { return dir_ / "library"; }
  fs::path media_dir() const { return dir_ / "media"; }
  // Replaces a file of the same name, which lets a test imitate a newer set of demo files between
  // two starts.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_file_atomic(library_dir() / name, text));
  }
  // Returns how many pieces were added, not how many the manifest lists. The time is passed in so
  // that created_at can be compared exactly.
  Result<size_t> seed(SystemTime now = kNow) { return seed_demo_library(*db_, library_dir(), media_dir(), now); }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    auto rows = db::list_song_rows(*db_);
    EXPECT_TRUE(rows);
    for (const auto& s : *rows) ids.push_back(s.id);
    return ids;
  }
  Song song(const std::string& id) {
    auto s = db::get_song_row(*db_, id);
    EXPECT_TRUE(s && *s) << id;
    // A missing song is reported above and then replaced by an empty one, so the caller's checks
    // fail normally instead of reading an empty optional.
    return s && *s ? **s : Song{};
  }

  TempDir dir_;
  db::SharedDb db_;
};

// Follows three pieces through a first start. The second entry also shows that a null cover and an
// unknown field are accepted.
TEST_F(DemoLibrary, FreshLibraryGetsEveryPieceReadyWithLeadInInManifestOrder) {
  put("manifest.json",
      R"([{"id":"one","title":"Prelude","composer":"J. S. Bach","source":"Score, bars 1-4"},)"
      R"({"id":"two","title":"Minuet","composer":"Anon.","source":"s2","cover":null,"extra":1},)"
      R"({"id":"three","title":"Empty","composer":"Nobody","source":"s3"}])");
  put("one.json", kTwoNotes);
  put("two.json", kTwoNotes);
  put("three.json", kNoNotes);
  auto added = seed();
  ASSERT_TRUE(added) << error_text(added.error());
  EXPECT_EQ(*added, 3u);
  // Pieces get creation times one second apart, going back from the start time: 09:15:02,
  // 09:15:01, 09:15:00. The list puts the newest first, so it reads in manifest order.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"bundled-one", "bundled-two", "bundled-three"}));

  Song one = song("bundled-one");
  EXPECT_EQ(one.title, "J. S. Bach: Prelude");
  EXPECT_EQ(one.source_kind, "bundled");
  EXPECT_EQ(one.source, "Score, bars 1-4");
  EXPECT_EQ(one.status, SongStatus::Ready);
  EXPECT_EQ(one.created_at, "2026-03-01T09:15:02+00:00");
  EXPECT_EQ(song("bundled-two").created_at, "2026-03-01T09:15:01+00:00");
  EXPECT_EQ(song("bundled-three").created_at, "2026-03-01T09:15:00+00:00");
  EXPECT_EQ(one.audio_path, std::nullopt);
  EXPECT_EQ(one.thumbnail_path, std::nullopt);
  EXPECT_EQ(one.error, std::nullopt);
  // Sorted, then shifted so the first note starts at 2000 ms: the shift is 1500.
  EXPECT_EQ(one.duration_ms, 3000);  // the later-starting note ends first; the latest end counts
  auto notes = db::load_song_notes(*db_, "bundled-one");
  ASSERT_TRUE(notes);
  // The shift applies to pedals as well, 400 + 1500 = 1900, and is kept as the offset. Note 48
  // ends at 2000 + 1000 and note 64 at 2400 + 400, hence the duration of 3000.
  SongNotes expected{{Note{2000, 1000, 48, true, 60, 5, false}, Note{2400, 400, 64, false, 70, 0, false}},
                     {Pedal{1900, 1200, 64, 127}},
                     1500};
  EXPECT_EQ(*notes, expected);

  Song three = song("bundled-three");
  EXPECT_EQ(three.duration_ms, 0);
  // With no first note there is nothing to move to 2000, so the offset stays 0.
  EXPECT_EQ(db::load_song_notes(*db_, "bundled-three")->offset_ms, 0);
}

TEST_F(DemoLibrary, LaterStartsAddNothingRefreshTitlesAndNeverBringBackADeletedPiece) {
  put("manifest.json",
      R"([{"id":"a","title":"A","composer":"X","source":"sa"},{"id":"b","title":"B","composer":"Y","source":"sb"}])");
  put("a.json", kTwoNotes);
  put("b.json", kTwoNotes);
  ASSERT_EQ(*seed(), 2u);
  // Taken as the raw stored row, so the later comparison would notice any rewrite of its content.
  auto notes_before = *db::read_song_notes_row(*db_, "bundled-a");
  // Piece b stays in the manifest and its file stays on disk. Its absence after the next start
  // therefore shows that seeding remembers pieces it has added before, apart from the song rows.
  ASSERT_TRUE(db::delete_song_row(*db_, "bundled-b"));

  // The manifest changes title, composer and source; the notes file changes too.
  put("manifest.json",
      R"([{"id":"a","title":"A2","composer":"Z","source":"sa2"},{"id":"b","title":"B","composer":"Y","source":"sb"},)"
      R"({"id":"c","title":"C","composer":"W","source":"sc"}])");
  put("a.json", kNoNotes);
  put("c.json", kNoNotes);
  auto later = kNow + std::chrono::hours(24);
  auto added = seed(later);
  ASSERT_TRUE(added) << error_text(added.error());
  EXPECT_EQ(*added, 1u);  // only the new piece
  Song a = song("bundled-a");
  EXPECT_EQ(a.title, "Z: A2");
  EXPECT_EQ(a.source, "sa2");
  EXPECT_EQ(a.created_at, "2026-03-01T09:15:02+00:00");  // kept from the first start
  // The new a.json has no notes, so reading it again would have emptied the row. Title and source
  // follow the manifest, while the notes stay with the library, where a person may have edited
  // them.
  EXPECT_EQ(*db::read_song_notes_row(*db_, "bundled-a"), notes_before);
  EXPECT_FALSE(db::get_song_row(*db_, "bundled-b")->has_value());
  // The offset counts the place in the manifest, not the pieces added: c is third, so it is two
  // seconds before the new start time although a and b were not added.
  EXPECT_EQ(song("bundled-c").created_at, "2026-03-02T09:15:00+00:00");  // third in the manifest
  EXPECT_EQ(*seed(later), 0u);
}

// The copy is named after the song id and keeps the cover's extension with its case; a name
// without one gets .jpg. A cover that is missing or is a folder leaves the song without a picture
// but does not stop the seeding.
TEST_F(DemoLibrary, CoversAreCopiedOnceUnderTheSongIdWithTheirExtension) {
  put("manifest.json",
      R"([{"id":"png","title":"t","composer":"c","source":"s","cover":"art.png"},)"
      R"({"id":"bare","title":"t","composer":"c","source":"s","cover":"artwork"},)"
      R"({"id":"upper","title":"t","composer":"c","source":"s","cover":"scan.JPEG"},)"
      R"({"id":"absent","title":"t","composer":"c","source":"s","cover":"missing.png"},)"
      R"({"id":"folder","title":"t","composer":"c","source":"s","cover":"sub"}])");
  for (const char* id : {"png", "bare", "upper", "absent", "folder"}) put(std::string(id) + ".json", kNoNotes);
  put("art.png", "PNG bytes");
  put("artwork", "JPEG bytes");
  put("scan.JPEG", "more bytes");
  fs::create_directories(library_dir() / "sub");
  ASSERT_EQ(*seed(), 5u);

  struct Case {
    const char* id;
    std::optional<std::string> file;
  } cases[] = {{"bundled-png", "bundled-png.png"},
               {"bundled-bare", "bundled-bare.jpg"},
               {"bundled-upper", "bundled-upper.JPEG"},
               {"bundled-absent", std::nullopt},
               {"bundled-folder", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Song s = song(c.id);
    if (!c.file) {
      EXPECT_EQ(s.thumbnail_path, std::nullopt);
      continue;
    }
    EXPECT_EQ(s.thumbnail_path, (media_dir() / *c.file).string());
    EXPECT_TRUE(fs::is_regular_file(media_dir() / *c.file));
  }
  EXPECT_EQ(*read_file(media_dir() / "bundled-png.png"), "PNG bytes");

  // A song that has a cover keeps it; a cover that appears later is copied at the next start.
  put("art.png", "new bytes");
  put("missing.png", "late");
  // The result counts new pieces only, so a cover added to a song already present still gives 0.
  ASSERT_EQ(*seed(), 0u);
  EXPECT_EQ(*read_file(media_dir() / "bundled-png.png"), "PNG bytes");
  EXPECT_EQ(song("bundled-absent").thumbnail_path, (media_dir() / "bundled-absent.png").string());
}

// Pieces are stored one after another, not as one unit. A failure at "gap" leaves "first" in place
// and "after" is not reached, though its notes file is there.
TEST_F(DemoLibrary, MissingNotesFileStopsAtThatPieceAndKeepsThoseBefore) {
  put("manifest.json",
      R"([{"id":"first","title":"t","composer":"c","source":"s"},{"id":"gap","title":"t","composer":"c","source":"s"},)"
      R"({"id":"after","title":"t","composer":"c","source":"s"}])");
  put("first.json", kTwoNotes);
  put("after.json", kTwoNotes);
  auto r = seed();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()),
            "read " + (library_dir() / "gap.json").string() + ": No such file or directory");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"bundled-first"}));
}

// The first entry adds the piece. The second finds it present and is treated like a later start,
// so it refreshes title and source without adding to the count.
TEST_F(DemoLibrary, DuplicateIdsAddThePieceOnceAndTheLastEntryNamesIt) {
  put("manifest.json",
      R"([{"id":"d","title":"First","composer":"c","source":"s1"},{"id":"d","title":"Second","composer":"c","source":"s2"}])");
  put("d.json", kTwoNotes);
  auto r = seed();
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"bundled-d"}));
  EXPECT_EQ(song("bundled-d").title, "c: Second");
  EXPECT_EQ(song("bundled-d").source, "s2");
}

// Each row breaks one rule in the manifest or the notes file and gives the exact message. Ids and
// cover names become parts of file paths, so those containing a path are refused.
TEST_F(DemoLibrary, BadManifestsAndNotesFilesFailWithTheReadersText) {
  struct Case {
    const char* name;
    const char* manifest;
    const char* notes;
    const char* message;
  } cases[] = {
      {"not an array", R"({"id":"x"})", kNoNotes, "invalid type: map, expected a sequence"},
      {"missing field", R"([{"id":"x","title":"t","composer":"c"}])", kNoNotes, "missing field `source`"},
      {"duplicate key", R"([{"id":"x","id":"y","title":"t","composer":"c","source":"s"}])", kNoNotes,
       "duplicate field `id`"},
      {"notes without pedals", R"([{"id":"x","title":"t","composer":"c","source":"s"}])", R"({"notes":[]})",
       "missing field `pedals`"},
      {"pitch out of range", R"([{"id":"x","title":"t","composer":"c","source":"s"}])",
       R"({"notes":[{"time":0,"duration":1,"note":200,"left":false,"velocity":1}],"pedals":[]})",
       "invalid value: integer `200`, expected a piano pitch from 21 to 108"},
      {"id that is a path", R"([{"id":"../x","title":"t","composer":"c","source":"s"}])", kNoNotes,
       "invalid piece id `../x`"},
      {"cover that is a path", R"([{"id":"x","title":"t","composer":"c","source":"s","cover":"../../secret"}])",
       kNoNotes, "invalid cover name `../../secret`"},
  };
  // The rows share one library and write over each other's files. The empty list after each row
  // shows that a failed piece left no song behind, even when the fault was in its notes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("manifest.json", c.manifest);
    put("x.json", c.notes);
    auto r = seed();
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), c.message);
    EXPECT_TRUE(listed_ids().empty());
  }
}

// An absent manifest is reported as an error with its full path, not taken as an empty set of
// pieces.
TEST_F(DemoLibrary, MissingManifestIsAReadError) {
  auto r = seed();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "read " + (library_dir() / "manifest.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace nv
