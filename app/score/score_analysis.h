// Turns raw notes (transcribed or read from a MIDI file) into a practicable score: aligned onsets and
// ends, recurring chord shapes, a steady pulse, hands, fingers and the lead-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/score/hands.h"
#include "core/error.h"
#include "core/notes.h"

namespace nv {

inline constexpr int64_t kMinMovedDurationMs = 30;  // a moved onset never leaves a note shorter than this

// The whole analysis, in order: sort, onset alignment, sort, chord-shape snapping, pulse snapping, hands
// and fingers (only with a model and at least one note), lead-in. The only error is the hand model's.
Result<SongNotes> analyze_notes(std::vector<Note> notes, std::vector<Pedal> pedals, HandModel* hand_model);

// The median of a non-empty list, sorting it in place; of an even count the two middle values' mean,
// truncated toward zero (computed without overflow).
int64_t median_i64(std::vector<int64_t>& values);

// Clusters of a note list in its order: a note joins the last cluster while its time is less than 31 ms
// after that cluster's first note.
std::vector<std::vector<size_t>> cluster_onsets(const std::vector<Note>& notes);

// Intervals between consecutive cluster onsets, keeping those from 120 to 600 ms inclusive.
std::vector<double> pulse_intervals(const std::vector<int64_t>& onsets);

// Time plus duration of each listed note, in the order listed.
std::vector<int64_t> note_end_times(const std::vector<Note>& notes, const std::vector<size_t>& indices);

// Stable sort by time, then pitch.
void sort_notes(std::vector<Note>& notes);

// The single steps, each over a sorted list (exposed for the tests and the MIDI import's reuse).
void align_onsets(std::vector<Note>& notes);
void snap_chord_shapes(std::vector<Note>& notes);
void snap_pulse(std::vector<Note>& notes);

// A note's hand score from its row: log-sum-exp of the left fingers minus that of the right fingers;
// a positive score favours the left hand.
float hand_score(const HandRow& row);

// Splits every chord of a sorted list between the hands: the lowest k notes, for the k with the largest
// running sum of scores along the pitches, go to the left hand.
void split_hands(std::vector<Note>& notes, const std::vector<float>& scores);

}  // namespace nv
