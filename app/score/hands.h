// The hand-separation model: ten finger scores per note from hands.onnx, run over windows of notes,
// and the chord grouping that its features and the hand split share.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/notes.h"

namespace nv {

// One note's scores: left-hand fingers 1 to 5, then right-hand fingers 1 to 5.
using HandRow = std::array<float, 10>;

inline constexpr size_t kHandFeatureCount = 11;
inline constexpr size_t kHandWindowNotes = 256;
inline constexpr size_t kHandWindowHop = 128;
inline constexpr int64_t kChordSpreadMs = 30;  // onsets at most this far after a chord's first join it

// The session of hands.onnx behind a mutex of its own, loaded once and shared by the imports and the
// note editor. A holder that ends in a failed internal check poisons it: every later run answers
// "hand model poisoned".
class HandModel {
 public:
  // Loads the model file. Errors read "hand model {path}: {cause}".
  static Result<std::shared_ptr<HandModel>> load(const std::filesystem::path& path);
  ~HandModel();
  HandModel(const HandModel&) = delete;
  HandModel& operator=(const HandModel&) = delete;

  struct Session;

 private:
  explicit HandModel(std::unique_ptr<Session> session);
  friend Result<std::vector<HandRow>> hand_model_infer(HandModel& model, const std::vector<Note>& notes);
  std::unique_ptr<Session> session_;
};

// Finger scores for every note of a list sorted by time, then pitch: windows of 256 notes with a hop of
// 128, each note's row the mean of the rows its windows gave. Errors: "hand model: {cause}",
// "hand model: no logits", "hand model poisoned". An empty list gives an empty result.
Result<std::vector<HandRow>> hand_model_infer(HandModel& model, const std::vector<Note>& notes);

// Chords of a sorted note list as (first, end) index ranges, end exclusive: a chord takes every following
// note whose onset is at most 30 ms after its first onset.
std::vector<std::pair<size_t, size_t>> group_chords(const std::vector<Note>& notes);

// The model's inputs for one window of notes [first, end): pitch - 21 per note, and 11 features per note,
// note-major.
struct HandWindowInput {
  std::vector<int64_t> pitch;
  std::vector<float> feat;
};
HandWindowInput hand_window_input(const std::vector<Note>& notes, size_t first, size_t end);

}  // namespace nv
