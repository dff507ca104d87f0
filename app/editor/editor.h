// The note editor: applying edits to a song's stored notes, undo and redo per song, saving (which
// hands the new notes to the player when that song is loaded), and finger suggestions.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/database/sqlite.h"
#include "app/editor/edit_ops.h"
#include "app/events.h"
#include "core/error.h"
#include "core/notes.h"

namespace nv {

class HandModel;
namespace player {
class Player;
}

// Undo steps kept per song; the oldest goes first.
inline constexpr std::size_t kMaxUndoSteps = 100;

struct EditState {
  bool can_undo = false;
  bool can_redo = false;
  bool operator==(const EditState&) const = default;
};

// {"canUndo":bool,"canRedo":bool}
Json edit_state_json(const EditState& state);

// One song's history: whole documents as they were before each step, oldest first. Memory only.
struct EditHistory {
  std::deque<SongNotes> undo;
  std::vector<SongNotes> redo;
};

// Holds one song's edit lock: reading the notes, saving them and recording the history of one edit
// happen under it, so concurrent edits of a song all apply, one after the other.
class SongEditLock {
 public:
  SongEditLock(std::shared_ptr<std::mutex> m) : mutex_(std::move(m)), lock_(*mutex_) {}

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

class Editor {
 public:
  // `hand_model` suggests fingers; `events` receives "song-notes" after every successful edit, undo
  // and redo (their callers do not announce again).
  Editor(db::SharedDb db, std::shared_ptr<player::Player> player, std::shared_ptr<HandModel> hand_model,
         std::shared_ptr<EventSink> events);
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  const db::SharedDb db;
  const std::shared_ptr<player::Player> player;
  const std::shared_ptr<HandModel> hand_model;
  const std::shared_ptr<EventSink> events;

  // The song's edit lock. Song deletion holds it while it deletes the row and drops the history, so
  // no edit can record a step for a song that is gone.
  SongEditLock lock_song(std::string_view song_id);
  // Forgets the song's history (with its edit lock held, when the song is deleted).
  void drop_history(std::string_view song_id);

  friend EditState edit_history_state(Editor& editor, std::string_view song_id);
  // Appends `before` as an undo step (dropping the oldest beyond kMaxUndoSteps) and empties redo.
  void record_edit(std::string_view song_id, SongNotes before);
  // Moves the last snapshot of undo (or redo) to the caller and `current` onto the other list; none
  // when the list is empty. `put_back` reverses one such step.
  std::optional<SongNotes> take_step(std::string_view song_id, bool undo, SongNotes current);
  void put_back(std::string_view song_id, bool undo, SongNotes snapshot);

 private:
  std::mutex history_mutex_;
  std::map<std::string, EditHistory, std::less<>> history_;
  std::mutex song_locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> song_locks_;
};

// Applies one edit to the stored notes: the rules of its kind, fingers suggested again, saved, and
// recorded as an undo step. A failure changes neither the stored notes nor the history; a song that
// is gone is "no notes for song {id}".
Result<EditState> apply_edit(Editor& editor, std::string_view song_id, const EditOp& op);

// One undo (undo = true) or redo step. With nothing to undo or redo it answers the unchanged state.
// A failed save puts the history back as it was.
Result<EditState> undo_redo(Editor& editor, std::string_view song_id, bool undo);

// Whether the song can be undone or redone; both false for a song never edited.
EditState edit_history_state(Editor& editor, std::string_view song_id);

// Stores the document and hands it to the player (which replaces its chords when this song is
// loaded, and publishes its state in any case). A song without a notes row is an error.
Status save_song_notes(Editor& editor, std::string_view song_id, const SongNotes& notes);

// Suggests a finger for every note that is not pinned; pinned notes and every note's hand stay.
// The notes must be sorted by time, then pitch.
Status resuggest_fingers(HandModel* hand_model, std::vector<Note>& notes);

// Suggests and saves fingers for a song that has none yet (every note unfingered or pinned); true
// when it did. Records no undo step. Callers announce "song-notes" when it answers true.
Result<bool> ensure_fingering(Editor& editor, std::string_view song_id);

}  // namespace nv
