// The audio stage of an import: decode the song's audio, bring it to 44100 Hz, transcribe it segment by
// segment, turn the events into notes and pedals, analyse them into a score and store it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/score/hands.h"
#include "core/error.h"
#include "core/notes.h"
#include "transcribe/transcribe_types.h"
#include "transcribe/transcriber.h"

namespace nv {

class AppState;

// A stage change or progress report: ("decoding", 0, 1), then ("transcribing", segments done, count).
using StageReport = std::function<void(std::string_view stage, uint64_t done, uint64_t total)>;

struct TranscribedAudio {
  SongNotes notes;
  int64_t duration_ms = 0;
};

// Everything of the stage but the storing: decoding, resampling, the segments, the events' conversion
// and the score analysis (hands and fingers with the model when one is given). Errors: the decoder's
// and the converter's unchanged, the engine's as "bad input: {}" / "prediction failed: {}", the hand
// model's.
Result<TranscribedAudio> transcribe_audio_file(const std::filesystem::path& audio_path, Transcriber& transcriber,
                                               HandModel* hand_model, const StageReport& report);

// Events sorted by onset become notes (pitch clamped to 21..108, right hand, no finger) and pedals
// (controller -class); times round to milliseconds with halves away from zero, saturating, and every
// duration is at least 1 ms.
void events_to_notes(std::span<const TranscriptionEvent> events, std::vector<Note>& notes, std::vector<Pedal>& pedals);

// The import job's audio stage for a song whose audio lies in the media folder: reports its stages on
// the song, and stores the notes document with the audio path and duration. Blocks until stored.
Status transcribe_stage(AppState& app, const std::string& song_id, const std::filesystem::path& audio_path);

}  // namespace nv
