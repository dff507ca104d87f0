// The note editor on a real library database, the shipped hand model and a player: history, saving,
// the hand-over to the loaded song, finger suggestions, failures and concurrent edits.
#include <gtest/gtest.h>

#include <thread>

#include "app/database/library.h"
#include "app/database/song_store.h"
#include "app/editor/editor.h"
#include "app/score/hands.h"
#include "core/json_reader.h"
#include "core/player/player.h"
#include "tests/support/note_builder.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

using testing::TempDir;

// The hand model is read from the build output, so every fixture test fails in SetUp if it is not
// there.
const std::filesystem::path kModel = std::filesystem::path(NORVANE_BUILD_DIR) / "share/norvane/models/hands.onnx";

// Every note here lasts 300 ms at velocity 70.
constexpr testing::NoteBuilder n = testing::NoteBuilder{}.lasting(300).velocity(70);

// Two hands, ten notes, no fingers yet.
SongNotes piece() {
  SongNotes doc;
  // Left and right alternate, so even indices are left and odd ones right. Pair i starts at 2000 +
  // 400 * i: ids 2 and 3 are the chord at 2400. The list is already in time and pitch order, so an
  // id equals the index used here.
  for (int i = 0; i < 5; ++i) {
    doc.notes.push_back(n(2000 + 400 * i, static_cast<uint8_t>(48 + 2 * i)).left());
    doc.notes.push_back(n(2000 + 400 * i, static_cast<uint8_t>(67 + 2 * i)));
  }
  // Pedals and offset are given values other than empty and zero so that an edit that loses them
  // is noticed.
  doc.pedals = {{2000, 1500, 64, 127}};
  doc.offset_ms = 1800;
  return doc;
}

// left stays at its default, so the new note belongs to the right hand. Times below 2000 put it
// ahead of the notes from piece().
EditOp add_at(int64_t time, uint8_t pitch = 60) {
  EditOp op;
  op.kind = EditKind::Add;
  op.time = time;
  op.duration = 200;
  op.note = pitch;
  return op;
}

class EditorTest : public ::testing::Test {
 protected:
  // The schema must exist before songs are added, and the editor needs the database, player, model
  // and event sink ready when it is built. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto opened = db::open_library(dir_.path());
    ASSERT_TRUE(opened) << error_text(opened.error());
    db_ = *opened;
    ASSERT_TRUE(db::migrate_schema(*db_));
    auto model = HandModel::load(kModel);
    ASSERT_TRUE(model) << error_text(model.error());
    player_ = std::make_shared<player::Player>([this](player::PlayerState s) {
      // The same mutex guards last_state(), so a state published on another thread cannot change
      // the vector while a test reads it.
      std::lock_guard lock(states_mutex_);
      states_.push_back(std::move(s));
    });
    events_ = std::make_shared<RecordingEventSink>();
    editor_ = std::make_shared<Editor>(db_, player_, *model, events_);
    add_song("a", piece());
    add_song("b", piece());
  }

  // The song row goes in first, then the import result fills in its notes. An ASSERT that fails
  // here ends this helper but not the test that called it.
  void add_song(const std::string& id, const SongNotes& doc) {
    Song s;
    s.id = id;
    s.title = id;
    s.source_kind = "midi";
    s.source = "/x.mid";
    s.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(db::insert_song(*db_, s));
    ASSERT_TRUE(*db::store_import_result(*db_, id, std::nullopt, 4000, write_song_notes_json(doc)));
  }
  // Reads back from the database, so the tests compare what was saved and not what the editor
  // holds in memory. ASSERT needs a void function, so a failed load is reported with EXPECT and
  // gives an empty document.
  SongNotes stored(const std::string& id) {
    auto doc = db::load_song_notes(*db_, id);
    EXPECT_TRUE(doc) << error_text(doc.error());
    return doc ? *doc : SongNotes{};
  }
  void exec(const std::string& sql) {
    // The lock lasts until this helper returns, which frees the connection for the editor's next
    // call.
    auto locked = db_->lock();
    ASSERT_TRUE(locked->exec(sql));
  }
  // On failure the test goes on with a default EditState, so a later comparison may fail as well.
  EditState edit(const std::string& id, const EditOp& op) {
    auto r = apply_edit(*editor_, id, op);
    EXPECT_TRUE(r) << error_text(r.error());
    return r ? *r : EditState{};
  }
  // The payload must match exactly: an event that names song-notes together with other domains is
  // not counted.
  size_t notes_events() {
    size_t count = 0;
    for (const auto& [event, payload] : events_->events())
      if (event == "db:invalidated" && payload == R"({"domains":["song-notes"]})") ++count;
    return count;
  }
  player::PlayerState last_state() {
    // Needs at least one published state, since back() on an empty vector is undefined. The state
    // is copied while the lock is held.
    std::lock_guard lock(states_mutex_);
    return states_.back();
  }

  TempDir dir_;
  db::SharedDb db_;
  std::shared_ptr<player::Player> player_;
  std::shared_ptr<RecordingEventSink> events_;
  std::shared_ptr<Editor> editor_;
  std::mutex states_mutex_;
  std::vector<player::PlayerState> states_;
};

TEST_F(EditorTest, UndoAndRedoWalkThroughWholeDocuments) {
  const SongNotes original = stored("a");
  EXPECT_EQ(edit("a", add_at(100)), (EditState{true, false}));
  const SongNotes first = stored("a");
  // The added note starts at 100 and so sorts to index 0. This delete removes that same note
  // again.
  edit("a", EditOp{EditKind::Delete, {0}});
  const SongNotes second = stored("a");
  EXPECT_EQ(first.notes.size(), 11u);
  EXPECT_EQ(second.notes.size(), 10u);
  EXPECT_EQ(second.pedals, original.pedals);
  EXPECT_EQ(second.offset_ms, original.offset_ms);

  EXPECT_EQ(*undo_redo(*editor_, "a", true), (EditState{true, true}));
  // Whole documents are compared, fingers included. The original has none, while an edit fills
  // them in, so undo must put back the saved document without running the suggestions on it.
  EXPECT_EQ(stored("a"), first);
  EXPECT_EQ(*undo_redo(*editor_, "a", true), (EditState{false, true}));
  EXPECT_EQ(stored("a"), original);
  // An undo with nothing left succeeds and reports the unchanged state, so callers cannot use
  // failure to detect the end of the history.
  EXPECT_EQ(*undo_redo(*editor_, "a", true), (EditState{false, true})) << "nothing left to undo";
  EXPECT_EQ(stored("a"), original);

  EXPECT_EQ(*undo_redo(*editor_, "a", false), (EditState{true, true}));
  EXPECT_EQ(*undo_redo(*editor_, "a", false), (EditState{true, false}));
  EXPECT_EQ(stored("a"), second);

  // A new edit after an undo empties redo.
  undo_redo(*editor_, "a", true);
  // The undo above left one step on each side. This edit keeps the undo side and drops the redo
  // side.
  EXPECT_EQ(edit("a", EditOp{EditKind::SetHand, {0}, 0, 0, false}), (EditState{true, false}));
  EXPECT_EQ(edit_history_state(*editor_, "b"), (EditState{false, false})) << "histories are per song";
}

TEST_F(EditorTest, AnUndoOfASongNeverEditedStoresNothingButAnnounces) {
  const SongNotes original = stored("b");
  const size_t before = notes_events();
  EXPECT_EQ(*undo_redo(*editor_, "b", true), (EditState{false, false}));
  EXPECT_EQ(*undo_redo(*editor_, "b", false), (EditState{false, false}));
  EXPECT_EQ(stored("b"), original);
  // Each call announces a change even though the stored notes are the same, one for the undo and
  // one for the redo.
  EXPECT_EQ(notes_events(), before + 2);
  edit("b", EditOp{EditKind::Delete, {99}});
  EXPECT_EQ(notes_events(), before + 3);
  EXPECT_EQ(stored("b").notes.size(), 10u) << "an edit that changes nothing is still a step";
  EXPECT_TRUE(edit_history_state(*editor_, "b").can_undo);
}

TEST_F(EditorTest, AHundredUndoStepsAreKept) {
  std::vector<size_t> sizes;
  for (int i = 0; i < 101; ++i) {
    // The onsets run from 0 to 1000 in steps of 10, all before the piece, so each edit adds one
    // distinct note.
    edit("a", add_at(10 * i, static_cast<uint8_t>(30 + i % 70)));
    sizes.push_back(stored("a").notes.size());
  }
  int undone = 0;
  // The loop asks for the state because an undo at the end of the history also succeeds and would
  // never stop it.
  while (edit_history_state(*editor_, "a").can_undo) {
    ASSERT_TRUE(undo_redo(*editor_, "a", true));
    ++undone;
  }
  // 101 edits are one more than the history holds, so the oldest step is dropped. The ten-note
  // original can no longer be reached, and undo ends at eleven notes.
  EXPECT_EQ(undone, 100);
  EXPECT_EQ(stored("a").notes.size(), sizes.front()) << "back to the document after the first edit";
  EXPECT_EQ(edit_history_state(*editor_, "a"), (EditState{false, true}));
}

TEST_F(EditorTest, EditsSuggestFingersAndLeavePinnedOnes) {
  // Note 3 is the right-hand note at 2400. The edit names this one note, yet the same save gives
  // the other nine a suggested finger.
  edit("a", EditOp{EditKind::SetFinger, {3}, 0, 0, false, 4});
  SongNotes doc = stored("a");
  ASSERT_EQ(doc.notes.size(), 10u);
  for (size_t i = 0; i < doc.notes.size(); ++i) {
    EXPECT_GE(doc.notes[i].finger, 1) << i;
    EXPECT_LE(doc.notes[i].finger, 5) << i;
    EXPECT_EQ(doc.notes[i].left, piece().notes[i].left) << "suggestions never change a hand";
  }
  EXPECT_EQ(doc.notes[3].finger, 4);
  EXPECT_TRUE(doc.notes[3].finger_fixed);
  // Unpinning lets the suggestion fill it again.
  edit("a", EditOp{EditKind::SetFinger, {3}, 0, 0, false, 0});
  doc = stored("a");
  EXPECT_FALSE(doc.notes[3].finger_fixed);
  EXPECT_GE(doc.notes[3].finger, 1);
}

TEST_F(EditorTest, EnsureFingeringFillsOnlySongsWithoutSuggestions) {
  // The outer result tells whether the call worked, the inner bool whether fingers were stored.
  ASSERT_TRUE(*ensure_fingering(*editor_, "a"));
  for (const Note& x : stored("a").notes) EXPECT_GE(x.finger, 1);
  EXPECT_FALSE(*ensure_fingering(*editor_, "a")) << "already fingered";
  EXPECT_EQ(edit_history_state(*editor_, "a"), (EditState{false, false})) << "no undo step";

  // Pinned fingers alone do not count as suggestions.
  SongNotes pinned = piece();
  pinned.notes[0].finger = 2;
  pinned.notes[0].finger_fixed = true;
  add_song("c", pinned);
  ASSERT_TRUE(*ensure_fingering(*editor_, "c"));
  // Filling the unpinned notes must leave a pinned finger as it was.
  EXPECT_EQ(stored("c").notes[0].finger, 2);

  // One unpinned suggested finger: left alone.
  SongNotes partial = piece();
  partial.notes[5].finger = 3;
  add_song("d", partial);
  EXPECT_FALSE(*ensure_fingering(*editor_, "d"));
  // Comparing the whole document shows that nothing was filled in around the one existing
  // suggestion.
  EXPECT_EQ(stored("d"), partial);

  add_song("e", SongNotes{});
  // A song with an empty document has nothing to finger and gives false. An unknown id, below, is
  // an error instead.
  EXPECT_FALSE(*ensure_fingering(*editor_, "e"));

  auto missing = ensure_fingering(*editor_, "zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "no notes for song zzz");
}

TEST_F(EditorTest, TheLoadedSongFollowsEverySave) {
  player::ChordTable table = player::build_chord_table(stored("a").notes);
  player_->load("a", std::move(table), stored("a").pedals, stored("a").offset_ms, false);
  player_->seek(2500);
  // The left chords start at 2000, 2400, 2800, 3200 and 3600. At 2500 the next one is 2800, which
  // has index 2.
  EXPECT_EQ(last_state().left_index, 2u);

  edit("a", EditOp{EditKind::Delete, {0, 1, 2, 3}});  // the first two chords of both hands
  player::PlayerState s = last_state();
  // With the chords at 2000 and 2400 gone, 2800 is the first one left. The index drops from 2 to 0
  // while the position stays at 2500.
  EXPECT_EQ(s.left_index, 0u) << "indices recomputed for the new chords";
  EXPECT_DOUBLE_EQ(s.position_ms, 2500);
  {
    // The inner block releases the player's mutex before the next edit, whose save makes the
    // player publish again.
    auto cell = player_->shared();
    std::lock_guard lock(cell->mutex);
    EXPECT_EQ(cell->state.left_chords.size(), 3u);
    EXPECT_EQ(cell->state.left_chords[0].time, 2800);
  }

  // A save of another song publishes a new version and leaves the loaded chords alone.
  const uint64_t version = last_state().version;
  edit("b", EditOp{EditKind::Delete, {0}});
  EXPECT_EQ(last_state().version, version + 1);
  auto cell = player_->shared();
  std::lock_guard lock(cell->mutex);
  // Song b has four left chords after its edit, so a count of 3 shows that the chords of a are
  // still loaded.
  EXPECT_EQ(cell->state.left_chords.size(), 3u);
  EXPECT_EQ(cell->state.song_id, "a");
}

TEST_F(EditorTest, AFailedSaveLeavesNotesAndHistoryAsTheyWere) {
  edit("a", add_at(100));
  edit("a", add_at(200));
  // Leaves one step to undo and one to redo, so that a failure can be checked in both directions.
  undo_redo(*editor_, "a", true);
  const SongNotes before = stored("a");
  const size_t events = notes_events();
  // The trigger aborts every UPDATE of song_notes with this text. Reading still works, so the
  // failure comes at the save, after the edit has been worked out.
  exec("CREATE TRIGGER no_save BEFORE UPDATE ON song_notes BEGIN SELECT RAISE(ABORT, 'disk is full'); END");

  auto failed = apply_edit(*editor_, "a", add_at(300));
  ASSERT_FALSE(failed);
  EXPECT_NE(error_text(failed.error()).find("disk is full"), std::string::npos) << error_text(failed.error());
  EXPECT_EQ(edit_history_state(*editor_, "a"), (EditState{true, true}));
  // A step may move between undo and redo only once its document is saved; otherwise the failed
  // calls would change the state checked next.
  EXPECT_FALSE(undo_redo(*editor_, "a", true));
  EXPECT_FALSE(undo_redo(*editor_, "a", false));
  EXPECT_EQ(edit_history_state(*editor_, "a"), (EditState{true, true}));
  EXPECT_EQ(stored("a"), before);
  EXPECT_EQ(notes_events(), events) << "failures announce nothing";

  exec("DROP TRIGGER no_save");
  ASSERT_TRUE(undo_redo(*editor_, "a", false));
  // Ten notes from the piece plus the ones added at 100 and 200. The failed add at 300 left no
  // trace.
  EXPECT_EQ(stored("a").notes.size(), 12u) << "the redo step survived the failures";
  ASSERT_TRUE(undo_redo(*editor_, "a", true));
  ASSERT_TRUE(undo_redo(*editor_, "a", true));
  EXPECT_EQ(stored("a").notes.size(), 10u);
}

TEST_F(EditorTest, AnEditOfADeletedSongIsAnErrorWithoutHistory) {
  ASSERT_TRUE(db::delete_song_row(*db_, "b"));
  auto r = apply_edit(*editor_, "b", add_at(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "no notes for song b");
  EXPECT_EQ(edit_history_state(*editor_, "b"), (EditState{false, false}));
  // Deleted between reading and saving: the save finds no row and says so.
  SongNotes doc = stored("a");
  // The document was read while the song existed. Calling save_song_notes directly reaches the
  // save without the earlier read failing first.
  ASSERT_TRUE(db::delete_song_row(*db_, "a"));
  auto saved = save_song_notes(*editor_, "a", doc);
  ASSERT_FALSE(saved);
  EXPECT_EQ(error_text(saved.error()), "no notes for song a");
  // For an existing song an undo without history succeeds; for a deleted one it is an error.
  EXPECT_FALSE(undo_redo(*editor_, "a", true));
}

TEST_F(EditorTest, ConcurrentEditsOfOneSongAreAllKept) {
  constexpr int kThreads = 4;
  constexpr int kEdits = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest can be
    // captured by reference since all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEdits; ++i) {
        // Each thread has its own block of six onsets: thread 2, edit 3 gives 100 + 10 * 15 = 250.
        // Together they fill 100 to 330 without a repeat.
        auto r = apply_edit(*editor_, "a", add_at(100 + 10 * (t * kEdits + i), static_cast<uint8_t>(30 + t)));
        EXPECT_TRUE(r) << error_text(r.error());
      }
    });
  }
  threads.emplace_back([&] {
    // Six identical notes go into song b. Equal notes are not merged, so all of them count below.
    for (int i = 0; i < kEdits; ++i) EXPECT_TRUE(apply_edit(*editor_, "b", add_at(50)));
  });
  for (auto& th : threads) th.join();
  SongNotes doc = stored("a");
  ASSERT_EQ(doc.notes.size(), 10u + kThreads * kEdits);
  // The added notes sort ahead of the piece, so index k must hold onset 100 + 10 * k. An edit
  // overwritten by another thread would leave a gap and shift the rest.
  for (int k = 0; k < kThreads * kEdits; ++k) EXPECT_EQ(doc.notes[k].time, 100 + 10 * k);
  EXPECT_EQ(stored("b").notes.size(), 10u + kEdits);
  int undone = 0;
  while (edit_history_state(*editor_, "a").can_undo) {
    ASSERT_TRUE(undo_redo(*editor_, "a", true));
    ++undone;
  }
  // 24 edits stay below the limit of 100 steps, so every one can be undone back to the ten notes.
  EXPECT_EQ(undone, kThreads * kEdits);
  EXPECT_EQ(stored("a").notes.size(), 10u);
}

TEST(EditStateJson, HasBothKeys) {
  EXPECT_EQ(dump_json(edit_state_json({true, false})), R"({"canUndo":true,"canRedo":false})");
}

}  // namespace
}  // namespace nv
