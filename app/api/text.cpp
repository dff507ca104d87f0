// The compact notes text of the notes tools: one row per hand per chord.
#include <algorithm>
#include <numeric>

#include "app/api/notes.h"
#include "core/util.h"

namespace nv::api {
namespace {

// Turns a song's notes into what the notes tools answer, either as text rows or as a JSON array.
// Both forms name a note by its position in the full array, not in the window, because edit_notes
// takes those positions. The text form sorts the window, cuts it at a whole instant when it is too
// long, then groups it into chords and splits each chord by hand. The JSON form keeps array order
// and does no grouping.
constexpr const char* kPitchClasses[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

std::string finger_text(const Note& n) {
  if (n.finger == 0) return "f?";
  return n.finger_fixed ? fmt::format("f{}*", n.finger) : fmt::format("f{}", n.finger);
}

// The indices of the notes with from <= time < to, sorted by time, then pitch, array order among equals.
std::vector<size_t> window_rows(const std::vector<Note>& notes, int64_t from, int64_t to) {
  std::vector<size_t> rows;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (notes[i].time >= from && notes[i].time < to) rows.push_back(i);
  }
  // Works on indices, so the notes themselves stay in place and their positions remain valid for
  // edit_notes.
  std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
    if (notes[a].time != notes[b].time) return notes[a].time < notes[b].time;
    return notes[a].note < notes[b].note;
  });
  return rows;
}

}  // namespace

// Minutes do not roll over into hours: 65432 gives "1:05.432" and 3600000 gives "60:00.000".
// Negative times print as zero.
std::string format_song_time(int64_t ms) {
  if (ms < 0) ms = 0;
  return fmt::format("{}:{:02}.{:03}", ms / 60000, (ms / 1000) % 60, ms % 1000);
}

// Pitch 60 gives class 0 and octave 60 / 12 - 1 = 4, so "C4". The arithmetic is done in int, so
// pitches below 12 come out as octave -1 without wrapping.
std::string pitch_name(uint8_t pitch) { return fmt::format("{}{}", kPitchClasses[pitch % 12], pitch / 12 - 1); }

std::string render_notes_text(std::string_view title, const std::vector<Note>& notes, int64_t duration_ms,
                              int64_t from, int64_t to) {
  std::vector<size_t> rows = window_rows(notes, from, to);
  std::optional<int64_t> cutoff;
  if (rows.size() > kMaxWindowRows) {
    // The cutoff is the time of the first row over the limit, and all rows at that time go too, so
    // no instant is split between two calls. If the limit were 3, times 0, 10, 20, 20 would give
    // cutoff 20 and show two rows.
    cutoff = notes[rows[kMaxWindowRows]].time;
    // More than a window's worth of notes at the first instant: that instant is shown whole, so the
    // continuation always lies after it.
    if (*cutoff == notes[rows.front()].time) {
      auto later = std::find_if(rows.begin(), rows.end(), [&](size_t i) { return notes[i].time > *cutoff; });
      // With no later note in the window the cutoff is cleared: all rows are shown and no
      // continuation line is written.
      cutoff = later == rows.end() ? std::nullopt : std::optional<int64_t>(notes[*later].time);
    }
    if (cutoff) {
      auto end = std::find_if(rows.begin(), rows.end(), [&](size_t i) { return notes[i].time >= *cutoff; });
      rows.erase(end, rows.end());
    }
  }

  std::string out = fmt::format("{}: {} notes over {}. Showing {} to {} ({} notes).\n", title, notes.size(),
                                format_song_time(duration_ms), format_song_time(from), format_song_time(to),
                                rows.size());
  out += fmt::format(
      "Rows are chords (onsets within {} ms): time, hand, then each note as #index pitch finger duration "
      "velocity; f? is an unknown finger and f3* one a person pinned. Pass the #index values to edit_notes.\n\n",
      kTextChordMs);
  for (size_t start = 0; start < rows.size();) {
    // Distance is measured from the chord's first note, not from the previous one, so a run cannot
    // grow without end. If the limit were 30, onsets 0, 20, 40 would put 0 and 20 together and
    // start a new chord at 40.
    const int64_t chord_time = notes[rows[start]].time;
    size_t end = start;
    while (end < rows.size() && sat_sub(notes[rows[end]].time, chord_time) <= kTextChordMs) ++end;
    // The left hand's row comes first. Both rows carry the chord's start time, even if that hand's
    // own notes begin slightly later.
    for (bool left : {true, false}) {
      std::string line;
      for (size_t k = start; k < end; ++k) {
        const Note& n = notes[rows[k]];
        if (n.left != left) continue;
        if (!line.empty()) line += " \u00b7 ";
        line += fmt::format("#{} {} {} {}ms v{}", rows[k], pitch_name(n.note), finger_text(n), n.duration, n.velocity);
      }
      if (!line.empty()) out += fmt::format("{}  {}  {}\n", format_song_time(chord_time), left ? "L" : "R", line);
    }
    start = end;
  }
  if (cutoff) {
    out += fmt::format("\nStopped at {} notes; call again with from_ms={} for the rest.", rows.size(), *cutoff);
  }
  if (rows.empty()) out += "No notes in this window.\n";
  return out;
}

Value notes_json_rows(const std::vector<Note>& notes, int64_t from, int64_t to) {
  Value out = Value::array();
  // The size limit counts rows already written, not notes passed over, so notes before the window
  // do not use it up.
  for (size_t i = 0; i < notes.size() && out.size() < kMaxWindowRows; ++i) {
    const Note& n = notes[i];
    if (n.time < from || n.time >= to) continue;
    out.push_back(Value{{"duration", n.duration},
                        {"finger", n.finger},
                        {"fingerFixed", n.finger_fixed},
                        {"index", i},
                        {"left", n.left},
                        {"note", n.note},
                        {"pitch", pitch_name(n.note)},
                        {"time", n.time},
                        {"velocity", n.velocity}});
  }
  return out;
}

}  // namespace nv::api
