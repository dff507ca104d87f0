// The player and the editor as the application state builds them: player states become events, and
// deleting a song forgets its edit history.
#include <gtest/gtest.h>

#include "app/database/song_store.h"
#include "app/state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/models.h"

namespace nv {
namespace {

// Builds a whole AppState in scratch folders with a recording event sink, then works the player
// and the editor through it. A speed change must arrive as a player:state event that carries the
// serialized current state. An edit to a stored song must leave an undo step, and
// delete_song_files must take that step away together with the notes.
TEST(AppStateEditor, PlayerStatesAreEventsAndDeletionDropsTheHistory) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "share/library");
  testing::link_build_models(dir / "share");
  auto events = std::make_shared<RecordingEventSink>();
  auto app = AppState::create(events, AppStateOptions{dir / "data", dir / "share"});
  ASSERT_TRUE(app) << error_text(app.error());
  AppState& state = **app;

  state.player->set_speed(0.5);
  auto all = events->events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().first, "player:state");
  EXPECT_EQ(all.back().second, player::serialize_player_state(state.player->state()));

  Song s;
  s.id = "song";
  s.source_kind = "midi";
  s.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(db::insert_song(*state.db, s));
  // The edit below works on stored notes, so they are written first, even though the list is
  // empty.
  ASSERT_TRUE(*db::store_import_result(*state.db, "song", std::nullopt, 0, write_song_notes_json(SongNotes{})));
  ASSERT_TRUE(apply_edit(*state.editor, "song", EditOp{EditKind::Delete, {}}));
  EXPECT_TRUE(edit_history_state(*state.editor, "song").can_undo);

  ASSERT_TRUE(delete_song_files(state, "song"));
  EXPECT_EQ(edit_history_state(*state.editor, "song"), (EditState{false, false}));
  // With the notes gone, undo fails with an error instead of reporting that there is nothing to
  // undo.
  auto undo = undo_redo(*state.editor, "song", true);
  ASSERT_FALSE(undo);
  EXPECT_EQ(error_text(undo.error()), "no notes for song song");
}

}  // namespace
}  // namespace nv
