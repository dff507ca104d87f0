// The audio stage of an import, from the media file to the stored notes document.
#include "app/import/transcribe_stage.h"

#include <algorithm>

#include "app/database/song_store.h"
#include "app/import/child_process.h"
#include "app/import/import_jobs.h"
#include "app/score/score_analysis.h"
#include "app/state.h"
#include "core/audio/decode.h"
#include "core/audio/resampler.h"
#include "core/text.h"
#include "core/util.h"
#include "transcribe/segment.h"

namespace nv {

// Takes a song's audio file to a stored notes document. transcribe_stage drives it:
// transcribe_audio_file decodes, resamples, transcribes and analyses, with events_to_notes turning
// the engine's events into notes and pedals in between, and the finished document is then written
// to the database. Each step starts only when the one before it succeeded, so an error leaves
// nothing stored. Large buffers are given up as soon as the next step no longer needs them.
void events_to_notes(std::span<const TranscriptionEvent> events, std::vector<Note>& notes, std::vector<Pedal>& pedals) {
  for (const TranscriptionEvent& ev : events) {
    // Rounding saturates at the 64-bit limits, and so does the difference of two rounded times.
    const int64_t time = round_half_away_i64(ev.onset * 1000.0);
    // Both ends are rounded before subtracting, so time plus duration lands on the rounded offset.
    // Onset 0.5001 and offset 0.5003 both round to 500, and the difference of 0 is raised to 1.
    const int64_t duration = std::max<int64_t>(sat_sub(round_half_away_i64(ev.offset * 1000.0), time), 1);
    // The sign of the class picks the kind: 60 gives note 60, -64 gives pedal controller 64.
    // Out-of-range classes are clamped, not dropped, so 15 becomes note 21 and -200 becomes
    // controller 127.
    if (ev.cls >= 0) {
      Note n;
      n.time = time;
      n.duration = duration;
      n.note = static_cast<uint8_t>(std::clamp<int32_t>(ev.cls, 21, 108));
      n.velocity = ev.velocity;
      n.left = false;
      n.finger = 0;
      n.finger_fixed = false;
      notes.push_back(n);
    } else {
      Pedal p;
      p.time = time;
      p.duration = duration;
      // -class, computed in 64 bits so that the most negative class cannot overflow.
      p.controller = static_cast<uint8_t>(std::clamp<int64_t>(-static_cast<int64_t>(ev.cls), 0, 127));
      p.value = ev.velocity;
      pedals.push_back(p);
    }
  }
}

Result<TranscribedAudio> transcribe_audio_file(const std::filesystem::path& audio_path, Transcriber& transcriber,
                                               HandModel* hand_model, const StageReport& report) {
  if (report) report("decoding", 0, 1);
  std::vector<std::vector<float>> channels;
  {
    auto decoded = decode_file(audio_path);
    if (!decoded) return tl::unexpected(decoded.error());
    // This check must come first: front() below, and again when the length is taken, needs at
    // least one channel.
    if (decoded->channels.empty()) return transcribe_fail(TranscribeErrorKind::InvalidInput, "no audio channels");
    // A channel shorter than the first would be read past its end by the converter.
    for (const auto& ch : decoded->channels)
      if (ch.size() != decoded->channels.front().size())
        return transcribe_fail(TranscribeErrorKind::InvalidInput, "channel lengths differ");
    if (decoded->sample_rate == kWorkingRateHz) {
      channels = std::move(decoded->channels);
    } else {
      auto converted = resample_channels(decoded->channels, decoded->sample_rate, kWorkingRateHz);
      if (!converted) return tl::unexpected(converted.error());
      channels = std::move(*converted);
    }
  }  // the audio at its own rate is released before the segments start

  const uint64_t n = channels.front().size();
  TranscribedAudio out;
  // Counted on the resampled audio, so the divisor is the working rate: 66150 samples at 44100 Hz
  // give 1500 ms.
  out.duration_ms = round_half_away_i64(static_cast<double>(n) * 1000.0 / static_cast<double>(kWorkingRateHz));
  auto events = transcribe_channels(transcriber, channels, [&](uint64_t done, uint64_t total) {
    if (report) report("transcribing", done, total);
  });
  if (!events) return tl::unexpected<Error>(events.error());
  // The samples are no longer needed, so they are released before the score analysis.
  channels = {};

  std::vector<Note> notes;
  std::vector<Pedal> pedals;
  events_to_notes(*events, notes, pedals);
  events->clear();
  auto analysed = analyze_notes(std::move(notes), std::move(pedals), hand_model);
  if (!analysed) return tl::unexpected(analysed.error());
  out.notes = std::move(*analysed);
  return out;
}

Status transcribe_stage(AppState& app, const std::string& song_id, const std::filesystem::path& audio_path) {
  auto result = transcribe_audio_file(audio_path, *app.transcriber, app.hand_model.get(),
                                      [&](std::string_view stage, uint64_t done, uint64_t total) {
                                        // Transcription progress has its own reporting function;
                                        // the other stage, "decoding", is set directly on the
                                        // song.
                                        if (stage == "transcribing") report_transcribing_progress(app, song_id, done, total);
                                        else set_import_stage(app, song_id, stage, done, total);
                                      });
  if (!result) return tl::unexpected(result.error());
  const std::string json = write_song_notes_json(result->notes);
  auto stored = store_import_result(*app.db, song_id, utf8_lossy(audio_path.string()), result->duration_ms, json);
  // Only an error fails the stage. A stored value of false, meaning the song was deleted
  // meanwhile, still counts as success here.
  if (!stored) return tl::unexpected(stored.error());
  return {};
}

}  // namespace nv
