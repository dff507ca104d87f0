// Reading EditOp records and the rules of each kind of edit.
#include "app/editor/edit_ops.h"

#include <algorithm>
#include <optional>

#include "app/score/score_analysis.h"
#include "core/json_reader.h"
#include "core/util.h"

namespace nv {

namespace {

// Turns a JSON edit record into an EditOp and applies such an edit to a note list. read_edit_op
// finds the kind in this table, then reads the fields that kind needs; parse_edit_op does the same
// from text. apply_edit_rules works on a copy: it marks the notes named by ids, changes them by
// the rule of the kind and sorts the result. A name's position here becomes its EditKind through a
// cast, so table and enum must keep the same order.
constexpr std::string_view kKindNames[] = {"move", "resize", "delete", "setHand", "setFinger", "align", "add"};

Result<std::vector<uint64_t>> read_ids(const Json& v) {
  if (!v.is_array()) return failf("invalid type: {}, expected a sequence", describe_json_value(v));
  std::vector<uint64_t> ids;
  ids.reserve(v.size());
  for (const Json& item : v) {
    auto id = read_u64(item);
    if (!id) return tl::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

// Runs the reads in order and stops at the first error.
template <class T, class Read>
Status read_into(T& out, Read&& read) {
  auto r = read();
  if (!r) return tl::unexpected(r.error());
  out = *r;
  return {};
}

// |a - b| without overflow, saturating.
int64_t distance(int64_t a, int64_t b) { return a >= b ? sat_sub(a, b) : sat_sub(b, a); }

// Takes a wide integer and clamps before narrowing: 260 cast straight to uint8_t would wrap to 4.
uint8_t clamp_pitch(int64_t pitch) {
  return static_cast<uint8_t>(std::clamp<int64_t>(pitch, kLowestPitch, kHighestPitch));
}

}  // namespace

Result<EditOp> read_edit_op(const Json& value) {
  auto fields = JsonFields::of(value, "EditOp");
  if (!fields) return tl::unexpected(fields.error());
  auto kind_text = fields->string("kind");
  if (!kind_text) return tl::unexpected(kind_text.error());
  const auto* found = std::find(std::begin(kKindNames), std::end(kKindNames), *kind_text);
  if (found == std::end(kKindNames)) {
    return tl::unexpected(unknown_variant(
        *kind_text, {"move", "resize", "delete", "setHand", "setFinger", "align", "add"}));
  }
  EditOp op;
  op.kind = static_cast<EditKind>(found - std::begin(kKindNames));
  auto ids = [&]() -> Result<std::vector<uint64_t>> {
    auto v = fields->require("ids");
    if (!v) return tl::unexpected(v.error());
    return read_ids(**v);
  };
  Status s;
  // Each later read is guarded by `if (s)`, so the first failing field decides the error, and a
  // half-filled op is never returned.
  switch (op.kind) {
    case EditKind::Move:
      s = read_into(op.ids, ids);
      if (s) s = read_into(op.delta_ms, [&] { return fields->i64("deltaMs"); });
      if (s) s = read_into(op.delta_pitch, [&] { return fields->i32("deltaPitch"); });
      break;
    case EditKind::Resize:
      s = read_into(op.ids, ids);
      if (s) s = read_into(op.delta_ms, [&] { return fields->i64("deltaMs"); });
      break;
    case EditKind::Delete:
    case EditKind::Align:
      s = read_into(op.ids, ids);
      break;
    case EditKind::SetHand:
      s = read_into(op.ids, ids);
      if (s) s = read_into(op.left, [&] { return fields->boolean("left"); });
      break;
    case EditKind::SetFinger:
      s = read_into(op.ids, ids);
      if (s) s = read_into(op.finger, [&] { return fields->u8("finger"); });
      break;
    case EditKind::Add:
      s = read_into(op.time, [&] { return fields->i64("time"); });
      if (s) s = read_into(op.duration, [&] { return fields->i64("duration"); });
      if (s) s = read_into(op.note, [&] { return fields->u8("note"); });
      if (s) s = read_into(op.left, [&] { return fields->boolean("left"); });
      break;
  }
  if (!s) return tl::unexpected(s.error());
  return op;
}

Result<EditOp> parse_edit_op(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return tl::unexpected(json.error());
  return read_edit_op(*json);
}

std::vector<Note> apply_edit_rules(const std::vector<Note>& before, const EditOp& op) {
  std::vector<Note> notes = before;
  // Flags rather than the raw ids make a repeated id count once: ids {2, 2} with a resize of +100
  // lengthen note 2 by 100, not 200.
  std::vector<bool> selected(notes.size(), false);
  for (uint64_t id : op.ids) {
    if (id < notes.size()) selected[id] = true;
  }
  // The earliest onset among the selected notes, each shifted by `shift`.
  auto earliest = [&](int64_t shift) {
    // Stays empty when nothing is selected, which makes Move and Align leave the notes unchanged.
    std::optional<int64_t> m;
    for (size_t i = 0; i < notes.size(); ++i) {
      if (selected[i]) m = std::min(m.value_or(INT64_MAX), sat_add(notes[i].time, shift));
    }
    return m;
  };

  switch (op.kind) {
    case EditKind::Move: {
      // Example: selected onsets 1000 and 1200 moved by 230 give m = 1230. An unselected onset at
      // 1260 is 30 away, so snap is 30 and the notes land on 1260 and 1460, keeping their spacing.
      const auto m = earliest(op.delta_ms);
      if (!m) break;
      // The nearest unselected onset within the snap distance; the first in index order on a tie.
      std::optional<int64_t> snap_to;
      int64_t best = 0;
      for (size_t i = 0; i < notes.size(); ++i) {
        if (selected[i]) continue;
        const int64_t d = distance(notes[i].time, *m);
        // `best` starts at 0 and counts only once snap_to is set; without that test no first
        // candidate could win.
        if (d <= kMoveSnapMs && (!snap_to || d < best)) {
          snap_to = notes[i].time;
          best = d;
        }
      }
      const int64_t snap = snap_to ? *snap_to - *m : 0;  // within ±50, no overflow
      for (size_t i = 0; i < notes.size(); ++i) {
        if (!selected[i]) continue;
        // The floor at 0 applies to each note by itself, so onsets 100 and 300 moved by -500 both
        // end at 0.
        notes[i].time = std::max<int64_t>(0, sat_add(sat_add(notes[i].time, op.delta_ms), snap));
        // Widened to 64 bits first, since a large delta_pitch added as int could overflow.
        notes[i].note = clamp_pitch(static_cast<int64_t>(notes[i].note) + op.delta_pitch);
      }
      break;
    }
    case EditKind::Resize:
      for (size_t i = 0; i < notes.size(); ++i) {
        // A duration of 120 shrunk by 100 gives 20 and is raised to 50; a note of 30 with a delta
        // of 0 is raised as well.
        if (selected[i]) notes[i].duration = std::max(kMinEditedDurationMs, sat_add(notes[i].duration, op.delta_ms));
      }
      break;
    case EditKind::Delete: {
      std::vector<Note> kept;
      kept.reserve(notes.size());
      for (size_t i = 0; i < notes.size(); ++i) {
        if (!selected[i]) kept.push_back(notes[i]);
      }
      notes = std::move(kept);
      break;
    }
    case EditKind::SetHand:
      for (size_t i = 0; i < notes.size(); ++i) {
        if (selected[i]) notes[i].left = op.left;
      }
      break;
    case EditKind::SetFinger:
      for (size_t i = 0; i < notes.size(); ++i) {
        if (!selected[i]) continue;
        // Finger 0 clears the pin and leaves the note open to a new suggestion; 7 is stored as 5
        // and pinned.
        notes[i].finger = std::min(op.finger, kHighestFinger);
        notes[i].finger_fixed = op.finger != 0;
      }
      break;
    case EditKind::Align: {
      const auto m = earliest(0);
      if (!m) break;
      for (size_t i = 0; i < notes.size(); ++i) {
        if (selected[i]) notes[i].time = *m;
      }
      break;
    }
    case EditKind::Add: {
      Note n;
      n.time = std::max<int64_t>(0, op.time);
      n.duration = std::max(kMinEditedDurationMs, op.duration);
      n.note = clamp_pitch(op.note);
      n.left = op.left;
      n.velocity = kAddedNoteVelocity;
      n.finger = 0;
      n.finger_fixed = false;
      notes.push_back(n);
      break;
    }
  }
  // Edits can change onsets and pitches or append at the end, and resuggest_fingers needs this
  // order. Positions may shift here, so ids taken from the old list may not fit the new one.
  sort_notes(notes);
  return notes;
}

}  // namespace nv
