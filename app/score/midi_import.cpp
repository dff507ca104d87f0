// MIDI file import: tempo maps, note and pedal pairing, and hands from track names or groups.
#include "app/score/midi_import.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "core/text.h"
#include "core/util.h"

namespace nv {
namespace {

// Converts a parsed MIDI file into notes and pedals timed in milliseconds. Tempo events or the
// timecode rate first become tempo maps; each track is then walked once, its delta times summed to
// absolute ticks and converted through its map while note ons are paired with their offs and pedal
// presses with their releases. Hands are settled last, because they depend on all the notes found.
// The file entry point passes the result to the caller's analysis function with a flag telling
// whether the hands are still undecided.
constexpr float kDropFrameFps = 29.97f;  // a timecode rate of "29" means 29.97 frames per second

// The whole file (a regular file of at most kMaxDocumentBytes); a failure carries the reason alone.
Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxDocumentBytes);
  if (!text) return tl::unexpected(text.error());
  return std::vector<uint8_t>(text->begin(), text->end());
}

// Keeps track and channel beside the note until the hands are settled; the final notes drop both.
struct MidiNote {
  size_t track = 0;
  int64_t time = 0;
  int64_t duration = 0;
  uint8_t key = 0;
  uint8_t velocity = 0;
  bool left = false;
  uint8_t channel = 0;
};

std::vector<std::pair<uint64_t, uint32_t>> tempo_events(const std::vector<midi::Event>& track) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  uint64_t tick = 0;
  for (const auto& e : track) {
    // Every event's delta counts, not just those of tempo events, or the ticks would fall short.
    tick += e.delta;
    if (e.is_meta(midi::kMetaTempo)) out.emplace_back(tick, midi::tempo_of(e));
  }
  return out;
}

}  // namespace

TempoMap metrical_tempo_map(std::vector<std::pair<uint64_t, uint32_t>> tempos, uint16_t ticks_per_beat) {
  // Zero tempos go before duplicates are merged, so one cannot displace a usable tempo at the same
  // tick.
  std::erase_if(tempos, [](const auto& t) { return t.second == 0; });
  // The stable sort keeps the collecting order among equal ticks and unique keeps the first, so
  // the earliest collected tempo wins.
  std::stable_sort(tempos.begin(), tempos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  tempos.erase(std::unique(tempos.begin(), tempos.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               tempos.end());
  // Guarantees a point at tick 0, so the map is never empty and covers every tick.
  if (tempos.empty() || tempos.front().first != 0) tempos.insert(tempos.begin(), {0, kDefaultTempoUsPerBeat});
  TempoMap map;
  map.reserve(tempos.size());
  for (const auto& [tick, tempo] : tempos) {
    double ms = 0;
    if (!map.empty()) {
      const TempoPoint& prev = map.back();
      // Each point stores the time elapsed up to it. At 480 ticks per beat, with 500000 from tick
      // 0 and 250000 from tick 960, the second point lies at 1000 ms and advances about 520.83
      // microseconds per tick.
      ms = prev.ms + prev.us_per_tick * static_cast<double>(tick - prev.tick) / 1000.0;
    }
    map.push_back({tick, ms, static_cast<double>(tempo) / ticks_per_beat});
  }
  return map;
}

int64_t midi_tick_to_ms(const TempoMap& map, uint64_t tick) {
  if (map.empty()) return 0;
  // Finds the first point after the tick; the one before it governs, and a tick exactly on a point
  // belongs to that point. In the example above, tick 1440 gives 1000 + 480 * 520.83 / 1000 = 1250
  // ms.
  auto it = std::upper_bound(map.begin(), map.end(), tick, [](uint64_t t, const TempoPoint& p) { return t < p.tick; });
  const TempoPoint& p = it == map.begin() ? map.front() : *(it - 1);
  // Ticks are unsigned, so the smaller is always subtracted from the larger; the negative case
  // arises only for a map that starts after the tick.
  double since = tick >= p.tick ? static_cast<double>(tick - p.tick) : -static_cast<double>(p.tick - tick);
  // Rounding happens only here, so errors do not add up from one tempo point to the next.
  return round_half_away_i64(p.ms + p.us_per_tick * since / 1000.0);
}

// Expects a lowercase name and matches anywhere in it. The left-hand words are tried first, so
// "melody lh" is left.
std::optional<bool> hand_of_track_name(std::string_view name) {
  for (const char* n : {"left", "lh", "l.h.", "bass", "lower"})
    if (name.find(n) != std::string_view::npos) return true;
  for (const char* n : {"right", "rh", "r.h.", "treble", "melody", "upper"})
    if (name.find(n) != std::string_view::npos) return false;
  return std::nullopt;
}

// Takes the maximum over all notes, as the last one to start need not be the last to end; an empty
// list gives 0.
int64_t notes_duration_ms(const std::vector<Note>& notes) {
  int64_t end = 0;
  for (const Note& n : notes) end = std::max(end, sat_add(n.time, n.duration));
  return end;
}

Result<MidiImport> midi_import_from_smf(const midi::Smf& smf) {
  // One map for the whole file, except in format 2 where every track is its own sequence.
  std::vector<TempoMap> maps;
  if (smf.timing.timecode) {
    if (smf.timing.ticks_per_frame == 0) return fail("zero ticks per frame");
    double fps = smf.timing.frames_per_second == 29 ? static_cast<double>(kDropFrameFps) : smf.timing.frames_per_second;
    // Timecode ignores tempo events, so one point is enough: 25 frames of 40 ticks give 1000
    // microseconds per tick.
    maps.push_back({{0, 0.0, 1000000.0 / (fps * smf.timing.ticks_per_frame)}});
  } else {
    if (smf.timing.ticks_per_beat == 0) return fail("zero ticks per beat");
    if (smf.format == 2) {
      for (const auto& track : smf.tracks) maps.push_back(metrical_tempo_map(tempo_events(track), smf.timing.ticks_per_beat));
    } else {
      // The tracks share one timeline here, so a tempo event in any of them applies to all.
      std::vector<std::pair<uint64_t, uint32_t>> all;
      for (const auto& track : smf.tracks) {
        auto t = tempo_events(track);
        all.insert(all.end(), t.begin(), t.end());
      }
      maps.push_back(metrical_tempo_map(std::move(all), smf.timing.ticks_per_beat));
    }
  }

  std::vector<MidiNote> notes;
  MidiImport out;
  std::map<size_t, std::string> names;
  for (size_t ti = 0; ti < smf.tracks.size(); ++ti) {
    const TempoMap& map = maps.size() == 1 ? maps[0] : maps[ti];
    // Both tables are new for each track: an off cannot end another track's note, and whatever is
    // still open at the track's end yields nothing.
    std::map<std::pair<uint8_t, uint8_t>, std::pair<int64_t, uint8_t>> open_notes;   // (channel, key)
    std::map<std::pair<uint8_t, uint8_t>, std::pair<int64_t, uint8_t>> open_pedals;  // (channel, controller)
    uint64_t tick = 0;
    for (const midi::Event& e : smf.tracks[ti]) {
      tick += e.delta;
      if (e.status == midi::kMetaStatus) {
        // Lowercased for the hand words; a later name in the same track replaces an earlier one.
        if (e.meta_type == midi::kMetaTrackName) names[ti] = ascii_lower(utf8_lossy(std::string_view(reinterpret_cast<const char*>(e.data.data()), e.data.size())));
        continue;
      }
      // System messages carry no channel; their delta has already been counted above.
      if (e.status >= 0xF0) continue;
      const uint8_t kind = e.kind(), ch = e.channel();
      if (kind == midi::kNoteOn && e.data2 > 0) {
        open_notes[{ch, e.data1}] = {midi_tick_to_ms(map, tick), e.data2};
      } else if (kind == midi::kNoteOff || kind == midi::kNoteOn) {
        // A note on with velocity 0 arrives here too and ends the note like a note off.
        auto it = open_notes.find({ch, e.data1});
        if (it == open_notes.end()) continue;
        auto [start, velocity] = it->second;
        open_notes.erase(it);
        if (e.data1 < kLowestPitch || e.data1 > kHighestPitch) continue;
        int64_t end = midi_tick_to_ms(map, tick);
        // An on and off that round to the same millisecond still give a duration of 1.
        notes.push_back({ti, start, std::max<int64_t>(1, sat_sub(end, start)), e.data1, velocity, false, ch});
      } else if (kind == midi::kControlChange && (e.data1 == 64 || e.data1 == 67)) {
        int64_t t = midi_tick_to_ms(map, tick);
        auto key = std::make_pair(ch, e.data1);
        auto it = open_pedals.find(key);
        if (it != open_pedals.end()) {
          // Values up to 63 release and 64 or more press. While the pedal is down further presses
          // change nothing, so 70, 100, 20 gives one pedal with the value 70.
          if (e.data2 <= 63) {
            out.pedals.push_back({it->second.first, std::max<int64_t>(1, sat_sub(t, it->second.first)), e.data1,
                                  it->second.second});
            open_pedals.erase(it);
          }
        } else if (e.data2 >= 64) {
          open_pedals[key] = {t, e.data2};
        }
      }
    }
  }
  // The grouping below reads the first note, so it relies on this check; pedals alone are not
  // enough.
  if (notes.empty()) return fail("the MIDI file has no notes");

  // Hands: every note's track named for a hand, else two groups split by mean pitch, else the model.
  bool all_named = std::all_of(notes.begin(), notes.end(), [&](const MidiNote& n) {
    // Only tracks that produced notes need a hand name, so an unnamed track holding just tempos
    // does no harm.
    auto it = names.find(n.track);
    return it != names.end() && hand_of_track_name(it->second).has_value();
  });
  if (all_named) {
    for (auto& n : notes) n.left = *hand_of_track_name(names[n.track]);
  } else {
    // Channels separate the hands only when all notes lie in one track, as in a format 0 file.
    bool by_track = std::any_of(notes.begin(), notes.end(), [&](const MidiNote& n) { return n.track != notes[0].track; });
    auto group_of = [&](const MidiNote& n) { return by_track ? n.track : static_cast<size_t>(n.channel); };
    std::map<size_t, std::pair<int64_t, int64_t>> groups;  // key -> (sum of keys, count)
    for (const auto& n : notes) {
      auto& g = groups[group_of(n)];
      g.first += n.key;
      g.second += 1;
    }
    if (groups.size() == 2) {
      auto a = groups.begin(), b = std::next(groups.begin());
      // A group exists only once a note has been added, so the count is never 0. With means of 72
      // and 48, the group at 48 becomes the left hand.
      double mean_a = static_cast<double>(a->second.first) / static_cast<double>(a->second.second);
      double mean_b = static_cast<double>(b->second.first) / static_cast<double>(b->second.second);
      // On equal means the group with the smaller track or channel number is the left hand.
      size_t left_key = mean_b < mean_a ? b->first : a->first;
      for (auto& n : notes) n.left = group_of(n) == left_key;
    } else {
      // One group, or three and more, settles nothing; all notes stay marked as right.
      out.needs_hand_model = true;
    }
  }
  // The order is track by track and, within a track, by when notes ended, not by onset.
  out.notes.reserve(notes.size());
  for (const auto& n : notes) out.notes.push_back({n.time, n.duration, n.key, n.left, n.velocity, 0, false});
  return out;
}

Result<MidiImport> midi_import_from_bytes(std::span<const uint8_t> bytes) {
  auto smf = midi::parse_smf(bytes);
  if (!smf) return tl::unexpected(smf.error());
  return midi_import_from_smf(*smf);
}

Result<SongNotes> import_midi_file(const std::filesystem::path& path, const AnalyzeNotesFn& analyze) {
  auto bytes = read_whole_file(path);
  if (!bytes) return tl::unexpected(bytes.error());
  auto imported = midi_import_from_bytes(*bytes);
  if (!imported) return tl::unexpected(imported.error());
  // Runs only after reading and parsing succeeded; the earlier failures are returned with their
  // errors unchanged.
  return analyze(std::move(imported->notes), std::move(imported->pedals), imported->needs_hand_model);
}

}  // namespace nv
