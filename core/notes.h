// A song's notes document: the notes and pedals every part of the program reads and writes, and its
// stored JSON form (compact, fixed key order, read strictly).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace nv {

inline constexpr uint8_t kLowestPitch = 21;    // A0
inline constexpr uint8_t kHighestPitch = 108;  // C8
inline constexpr uint8_t kMaxVelocity = 127;

// One note; times in song milliseconds.
struct Note {
  int64_t time = 0;
  int64_t duration = 0;
  uint8_t note = 60;      // MIDI pitch, 21 to 108
  bool left = false;      // true when the left hand plays it
  uint8_t velocity = 0;   // 0 to 127
  uint8_t finger = 0;     // 0 for none, else 1 to 5
  bool finger_fixed = false;  // a person pinned the finger
  bool operator==(const Note&) const = default;
};

// One pedal interval; controller 64 is sustain, 67 soft.
struct Pedal {
  int64_t time = 0;
  int64_t duration = 0;
  uint8_t controller = 64;
  uint8_t value = 0;
  bool operator==(const Pedal&) const = default;
};

struct SongNotes {
  std::vector<Note> notes;    // ordered by time, then pitch
  std::vector<Pedal> pedals;
  int64_t offset_ms = 0;      // shift added to source times so the first note starts at 2000 ms
  bool operator==(const SongNotes&) const = default;
};

// {"time":..,"duration":..,"note":..,"left":..,"velocity":..,"finger":..} plus "fingerFixed":true
// only when the finger is pinned.
void write_note_json(std::string& out, const Note& n);
// [note,note,...]
void write_notes_array(std::string& out, std::span<const Note> notes);
// "notes":[...] and "pedals":[...], for building larger objects (chord lists use the same note form).
void write_notes_field(std::string& out, std::span<const Note> notes);
void write_pedals_field(std::string& out, std::span<const Pedal> pedals);

// {"notes":[...],"pedals":[...],"offsetMs":N}, compact.
std::string write_song_notes_json(const SongNotes& doc);

// Reads a stored or exchanged notes document strictly: missing or duplicate keys, fractions in
// integer fields and values out of range fail with the reader's text; unknown keys are ignored.
// A pitch outside 21..108 or a velocity above 127 is rejected, so no later code indexes by it.
Result<SongNotes> parse_song_notes(std::string_view text);

// The "notes" and "pedals" arrays of a document, read by the same rules (for records that hold them
// without the rest of a notes document).
Result<std::vector<Note>> read_notes_array(const Json& v);
Result<std::vector<Pedal>> read_pedals_array(const Json& v);

}  // namespace nv
