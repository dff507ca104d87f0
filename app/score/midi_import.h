// MIDI file import: the notes and pedals of a Standard MIDI File in milliseconds through its tempo
// map, with hands from the track names or a split into two groups (else the hand model decides).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/midi/smf.h"
#include "core/notes.h"

namespace nv {

// One point of a tempo map: from `tick` on, each tick lasts `us_per_tick`; `ms` is the time at `tick`.
struct TempoPoint {
  uint64_t tick = 0;
  double ms = 0;
  double us_per_tick = 0;
  bool operator==(const TempoPoint&) const = default;
};
using TempoMap = std::vector<TempoPoint>;  // sorted by tick, first point at tick 0

inline constexpr uint32_t kDefaultTempoUsPerBeat = 500000;  // 120 beats per minute

// The map of metrical timing from (absolute tick, microseconds per quarter note) in file order: sorted
// stably by tick, the first of several at one tick kept, (0, 500000) in front when nothing starts at 0.
// A tempo of 0 is ignored (the previous tempo goes on). `ticks_per_beat` must not be 0.
TempoMap metrical_tempo_map(std::vector<std::pair<uint64_t, uint32_t>> tempos, uint16_t ticks_per_beat);

// Milliseconds at `tick`, rounded halves away from zero (saturating).
int64_t midi_tick_to_ms(const TempoMap& map, uint64_t tick);

// What the file gives before the score analysis.
struct MidiImport {
  std::vector<Note> notes;    // track by track, each in the order its note off came
  std::vector<Pedal> pedals;  // in the order they were closed
  bool needs_hand_model = false;  // no names or two groups decided the hands
};

// Reads notes, pedals and hands from a parsed file. Fails with "zero ticks per beat", "zero ticks per
// frame" or "the MIDI file has no notes". In a format 2 file each track follows its own tempo events.
Result<MidiImport> midi_import_from_smf(const midi::Smf& smf);
Result<MidiImport> midi_import_from_bytes(std::span<const uint8_t> bytes);

// The score analysis that turns the file's notes into the stored document (alignment, chord shapes,
// pulse, hands and fingers with the hand model when asked, lead-in).
using AnalyzeNotesFn =
    std::function<Result<SongNotes>(std::vector<Note> notes, std::vector<Pedal> pedals, bool use_hand_model)>;

// The whole import of a file short of storing it: read, parse, notes and hands, analysis. The error of
// each step passes through unchanged (a read failure with the system's message).
Result<SongNotes> import_midi_file(const std::filesystem::path& path, const AnalyzeNotesFn& analyze);

// The left ("left", "lh", "l.h.", "bass", "lower") or right ("right", "rh", "r.h.", "treble", "melody",
// "upper") hand a lower-cased track name stands for; none for other names.
std::optional<bool> hand_of_track_name(std::string_view lower_name);

// The song's length: the greatest end (time plus duration) of its notes, 0 without notes.
int64_t notes_duration_ms(const std::vector<Note>& notes);

}  // namespace nv
