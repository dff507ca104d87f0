// The demo pieces the build writes into share/norvane/library: every notes file keeps the rules of a
// notes document, and a first start turns them into ready songs with their lead-in.
#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/database/song_store.h"
#include "app/library/demo_library.h"
#include "app/state.h"
#include "core/util.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

namespace fs = std::filesystem;

// The path comes from a compile-time definition, so the tests read what the build wrote and need
// that output in place before they run.
fs::path shipped_library() { return fs::path(NORVANE_BUILD_DIR) / "share" / "norvane" / "library"; }

TEST(DemoPieces, EveryNotesFileIsPlayableByBothHandsAndSorted) {
  auto manifest = read_file(shipped_library() / "manifest.json");
  ASSERT_TRUE(manifest) << error_text(manifest.error());
  auto pieces = parse_manifest(*manifest);
  ASSERT_TRUE(pieces) << error_text(pieces.error());
  ASSERT_GE(pieces->size(), 4u);
  std::set<std::string> ids;
  for (const auto& piece : *pieces) {
    // Names the piece in each failure below, which would otherwise not say which pass of the loop
    // it came from.
    SCOPED_TRACE(piece.id);
    EXPECT_TRUE(ids.insert(piece.id).second) << "repeated id";
    EXPECT_FALSE(piece.title.empty());
    EXPECT_FALSE(piece.composer.empty());
    auto text = read_file(shipped_library() / (piece.id + ".json"));
    ASSERT_TRUE(text);
    auto notes = parse_piece_notes(*text);
    ASSERT_TRUE(notes) << error_text(notes.error());
    ASSERT_FALSE(notes->notes.empty());
    bool left = false, right = false;
    for (const auto& n : notes->notes) {
      // 21 to 108 are the MIDI numbers of the lowest and highest keys of an 88-key piano.
      EXPECT_GE(n.note, 21);
      EXPECT_LE(n.note, 108);
      EXPECT_GE(n.velocity, 1);
      EXPECT_LE(n.velocity, 127);
      EXPECT_GT(n.duration, 0);
      EXPECT_GE(n.time, 0);
      (n.left ? left : right) = true;
    }
    EXPECT_TRUE(left && right) << "both hands play";
    // Order is by onset, then by pitch within a chord. Two notes with the same time and pitch
    // still count as sorted, since neither is less than the other.
    EXPECT_TRUE(std::is_sorted(notes->notes.begin(), notes->notes.end(), [](const Note& a, const Note& b) {
      return a.time != b.time ? a.time < b.time : a.note < b.note;
    }));
    for (const auto& p : notes->pedals) {
      // Controller 64 is the MIDI sustain pedal.
      EXPECT_EQ(p.controller, 64);
      EXPECT_GT(p.duration, 0);
    }
  }
}

TEST(DemoPieces, FirstStartListsThemAsReadySongsWithTheirLeadIn) {
  nv::testing::TempDir dir;
  // The resource folder is found beside the test program, as the application finds its own.
  auto app = AppState::create(nullptr, AppStateOptions{dir / "data", std::nullopt});
  ASSERT_TRUE(app) << error_text(app.error());
  auto manifest = parse_manifest(*read_file(shipped_library() / "manifest.json"));
  auto songs = db::list_song_rows(*(*app)->db);
  ASSERT_TRUE(songs);
  ASSERT_EQ(songs->size(), manifest->size());
  // Rows and manifest entries are paired by position, so the song list has to come back in
  // manifest order. The size check above keeps both indices in range.
  for (size_t i = 0; i < songs->size(); ++i) {
    const Song& s = (*songs)[i];
    const Piece& piece = (*manifest)[i];
    SCOPED_TRACE(s.id);
    EXPECT_EQ(s.id, "bundled-" + piece.id);
    EXPECT_EQ(s.title, piece.composer + ": " + piece.title);
    EXPECT_EQ(s.status, SongStatus::Ready);
    auto notes = db::load_song_notes(*(*app)->db, s.id);
    ASSERT_TRUE(notes) << error_text(notes.error());
    // Whatever onset the piece file starts with, the stored notes begin at 2000 ms.
    EXPECT_EQ(notes->notes.front().time, 2000);
    // The song's length is the latest note end, which need not belong to the last note: one at
    // 2000 lasting 5000 ends at 7000, after one at 6000 lasting 500.
    int64_t end = 0;
    for (const auto& n : notes->notes) end = std::max(end, n.time + n.duration);
    EXPECT_EQ(s.duration_ms, end);
  }
}

}  // namespace
}  // namespace nv
