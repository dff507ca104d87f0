// Note edits: the EditOp record the interface and the local API send, read strictly from JSON, and
// the rules that apply one to a song's note list.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_reader.h"
#include "core/notes.h"

namespace nv {

// A moved selection snaps to an unselected onset at most this far from its earliest new onset.
inline constexpr int64_t kMoveSnapMs = 50;
// The shortest note an edit leaves.
inline constexpr int64_t kMinEditedDurationMs = 50;
inline constexpr uint8_t kAddedNoteVelocity = 80;
inline constexpr uint8_t kHighestFinger = 5;

enum class EditKind { Move, Resize, Delete, SetHand, SetFinger, Align, Add };

// One edit. Only the fields of its kind are meaningful. `ids` index the song's current note list as
// the caller last read it; repeats are allowed and indices past the end are ignored.
struct EditOp {
  EditKind kind = EditKind::Delete;
  std::vector<uint64_t> ids;  // every kind but add
  int64_t delta_ms = 0;       // move, resize
  int32_t delta_pitch = 0;    // move
  bool left = false;          // setHand, add
  uint8_t finger = 0;         // setFinger: 0 unpins
  int64_t time = 0;           // add
  int64_t duration = 0;       // add
  uint8_t note = 0;           // add
  bool operator==(const EditOp&) const = default;
};

// Reads {"kind": "move", ...}: the kind names exactly, every field of the kind required, numbers that
// fit their fields; keys of other kinds are ignored.
Result<EditOp> read_edit_op(const Json& value);
// The same from text; a key given twice is an error.
Result<EditOp> parse_edit_op(std::string_view text);

// The new note list for an edit of `notes`, sorted by time, then pitch (stable). Arithmetic on the
// caller's numbers saturates.
std::vector<Note> apply_edit_rules(const std::vector<Note>& notes, const EditOp& op);

}  // namespace nv
