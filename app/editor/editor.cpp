// Edits, history, saving and finger suggestions over the library database and the player.
#include "app/editor/editor.h"

#include <utility>

#include "app/database/song_store.h"
#include "app/score/fingering.h"
#include "app/score/hands.h"
#include "app/score/score_analysis.h"
#include "core/json_reader.h"
#include "core/player/chords.h"
#include "core/player/player.h"

namespace nv {

namespace {

// Runs edits, undo, redo and finger suggestion on the notes stored in the database. Each operation
// takes the song's edit lock, then loads, changes and saves the notes under it; undo snapshots
// live in memory behind history_mutex_, which is held only for short steps and never while waiting
// for a song's lock. The song mutex is not recursive, so code holding it must not call apply_edit,
// undo_redo or ensure_fingering for the same song.
void announce_notes(Editor& editor) {
  if (editor.events) invalidate(*editor.events, {Domain::SongNotes});
}

}  // namespace

Json edit_state_json(const EditState& state) {
  Json j = Json::object();
  j["canUndo"] = state.can_undo;
  j["canRedo"] = state.can_redo;
  return j;
}

Editor::Editor(db::SharedDb db_in, std::shared_ptr<player::Player> player_in, std::shared_ptr<HandModel> hand_model_in,
               std::shared_ptr<EventSink> events_in)
    : db(std::move(db_in)),
      player(std::move(player_in)),
      hand_model(std::move(hand_model_in)),
      events(std::move(events_in)) {}

// song_locks_mutex_ guards just the lookup and is released before the song's own mutex is waited
// for; otherwise a long edit of one song would hold up the others. The entry stays in the map, so
// later callers get the same mutex.
SongEditLock Editor::lock_song(std::string_view song_id) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(song_locks_mutex_);
    auto it = song_locks_.find(song_id);
    if (it == song_locks_.end()) it = song_locks_.emplace(std::string(song_id), std::make_shared<std::mutex>()).first;
    m = it->second;
  }
  return SongEditLock(std::move(m));
}

void Editor::drop_history(std::string_view song_id) {
  std::lock_guard lock(history_mutex_);
  if (auto it = history_.find(song_id); it != history_.end()) history_.erase(it);
}

EditState edit_history_state(Editor& editor, std::string_view song_id) {
  std::lock_guard lock(editor.history_mutex_);
  auto it = editor.history_.find(song_id);
  // find is used because operator[] would add an empty history for a song that was only asked
  // about.
  if (it == editor.history_.end()) return {};
  return EditState{!it->second.undo.empty(), !it->second.redo.empty()};
}

void Editor::record_edit(std::string_view song_id, SongNotes before) {
  std::lock_guard lock(history_mutex_);
  EditHistory& h = history_[std::string(song_id)];
  if (h.undo.size() >= kMaxUndoSteps) h.undo.pop_front();
  h.undo.push_back(std::move(before));
  // The redo snapshots follow from the state this edit replaced; restoring one would discard the
  // edit.
  h.redo.clear();
}

// With undo holding [A, B] and C current, an undo returns B and leaves undo [A] and redo [C]; a
// redo from there returns C and makes undo [A, B] again.
std::optional<SongNotes> Editor::take_step(std::string_view song_id, bool undo, SongNotes current) {
  std::lock_guard lock(history_mutex_);
  EditHistory& h = history_[std::string(song_id)];
  if (undo) {
    if (h.undo.empty()) return std::nullopt;
    SongNotes snapshot = std::move(h.undo.back());
    h.undo.pop_back();
    h.redo.push_back(std::move(current));
    return snapshot;
  }
  if (h.redo.empty()) return std::nullopt;
  SongNotes snapshot = std::move(h.redo.back());
  h.redo.pop_back();
  h.undo.push_back(std::move(current));
  return snapshot;
}

// Must run under the same hold of the song's lock as its take_step, since it drops the last entry
// of the other list as the one that step pushed.
void Editor::put_back(std::string_view song_id, bool undo, SongNotes snapshot) {
  std::lock_guard lock(history_mutex_);
  EditHistory& h = history_[std::string(song_id)];
  if (undo) {
    if (!h.redo.empty()) h.redo.pop_back();
    h.undo.push_back(std::move(snapshot));
  } else {
    if (!h.undo.empty()) h.undo.pop_back();
    h.redo.push_back(std::move(snapshot));
  }
}

Status resuggest_fingers(HandModel* hand_model, std::vector<Note>& notes) {
  // Comes before the model check, so deleting a song's last note works without a model.
  if (notes.empty()) return {};
  if (hand_model == nullptr) return fail("hand model not loaded");
  // If inference then fails, the old suggestions are already gone from `notes`, so callers must
  // not save them.
  for (Note& n : notes) {
    if (!n.finger_fixed) n.finger = 0;
  }
  auto rows = hand_model_infer(*hand_model, notes);
  if (!rows) return tl::unexpected(rows.error());
  assign_fingering(notes, *rows);
  return {};
}

Status save_song_notes(Editor& editor, std::string_view song_id, const SongNotes& notes) {
  // The database comes first: if the write fails, the player is not told of the new notes.
  auto saved = db::replace_song_notes_row(*editor.db, song_id, write_song_notes_json(notes));
  if (!saved) return tl::unexpected(saved.error());
  // A song deleted since its notes were read: nothing was stored, and saying so keeps the caller from
  // recording history for it.
  if (!*saved) return failf("no notes for song {}", song_id);
  if (editor.player) {
    player::ChordTable table = player::build_chord_table(notes.notes);
    editor.player->notes_saved(std::string(song_id), std::move(table), notes.pedals, notes.offset_ms);
  }
  return {};
}

Result<EditState> apply_edit(Editor& editor, std::string_view song_id, const EditOp& op) {
  {
    SongEditLock song = editor.lock_song(song_id);
    auto before = db::load_song_notes(*editor.db, song_id);
    if (!before) return tl::unexpected(before.error());
    SongNotes after;
    after.notes = apply_edit_rules(before->notes, op);
    after.pedals = before->pedals;
    after.offset_ms = before->offset_ms;
    if (auto r = resuggest_fingers(editor.hand_model.get(), after.notes); !r) return tl::unexpected(r.error());
    if (auto r = save_song_notes(editor, song_id, after); !r) return tl::unexpected(r.error());
    // Recorded only once the save has succeeded, so no undo step stands for an edit that was not
    // stored.
    editor.record_edit(song_id, std::move(*before));
  }
  // Announced after the song's lock is released, so a listener that calls back into the editor
  // does not meet a lock this thread holds.
  announce_notes(editor);
  return edit_history_state(editor, song_id);
}

Result<EditState> undo_redo(Editor& editor, std::string_view song_id, bool undo) {
  {
    SongEditLock song = editor.lock_song(song_id);
    auto current = db::load_song_notes(*editor.db, song_id);
    if (!current) return tl::unexpected(current.error());
    auto snapshot = editor.take_step(song_id, undo, *current);
    if (snapshot) {
      // The snapshot is saved as recorded, without new suggestions, so undo brings back the exact
      // fingers.
      if (auto r = save_song_notes(editor, song_id, *snapshot); !r) {
        editor.put_back(song_id, undo, std::move(*snapshot));
        return tl::unexpected(r.error());
      }
    }
  }
  announce_notes(editor);
  return edit_history_state(editor, song_id);
}

Result<bool> ensure_fingering(Editor& editor, std::string_view song_id) {
  SongEditLock song = editor.lock_song(song_id);
  auto doc = db::load_song_notes(*editor.db, song_id);
  if (!doc) return tl::unexpected(doc.error());
  if (doc->notes.empty()) return false;
  for (const Note& n : doc->notes) {
    // One unpinned finger is enough to skip the song; fingers 0 and a pinned 3 let it go on.
    if (n.finger != 0 && !n.finger_fixed) return false;
  }
  sort_notes(doc->notes);
  if (auto r = resuggest_fingers(editor.hand_model.get(), doc->notes); !r) return tl::unexpected(r.error());
  if (auto r = save_song_notes(editor, song_id, *doc); !r) return tl::unexpected(r.error());
  return true;
}

}  // namespace nv
