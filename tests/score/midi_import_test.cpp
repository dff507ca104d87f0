// MIDI import and export: tempo maps, pairing of notes and pedals, hands, and round trips through files.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "app/score/midi_export.h"
#include "app/score/midi_import.h"
#include "app/score/lead_in.h"
#include "app/library/demo_library.h"
#include "app/database/library.h"
#include "app/database/song_store.h"
#include "core/util.h"
#include "tests/support/midi_events.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

using midi::Event;
using midi::Smf;

using testing::At;
using testing::cc;
using testing::metrical;
using testing::off;
using testing::on;
using testing::tempo;
using testing::track;

// Reads the file as written to bytes, so the writer and the reader are both exercised.
Result<MidiImport> import(const Smf& s) { return midi_import_from_bytes(midi::write_smf(s)); }

TEST(MidiTempo, MapAndTickTimes) {
  struct Case {
    std::vector<std::pair<uint64_t, uint32_t>> tempos;
    uint64_t tick;
    int64_t ms;
  } cases[] = {
      {{}, 480, 500},                                  // 120 beats per minute without tempo events
      {{{0, 500000}, {0, 1000000}}, 480, 500},         // the first of two at one tick wins
      {{{960, 250000}, {0, 500000}}, 1440, 1250},      // sorted by tick
      {{{960, 250000}}, 1440, 1250},                   // (0, 500000) put in front
      {{{0, 0}, {480, 1000000}}, 960, 1500},           // a tempo of 0 is ignored
      {{{0, 1}}, 1, 0},                                // 1/480 us rounds to 0 ms
  };
  for (const auto& c : cases) EXPECT_EQ(midi_tick_to_ms(metrical_tempo_map(c.tempos, 480), c.tick), c.ms);
  auto map = metrical_tempo_map({{960, 250000}}, 480);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[1].tick, 960u);
  EXPECT_DOUBLE_EQ(map[1].ms, 1000.0);
  EXPECT_DOUBLE_EQ(map[1].us_per_tick, 250000.0 / 480);
}

TEST(MidiImport, NotesAndPedalsFromEvents) {
  auto r = import(metrical({track({tempo(960, 250000), on(0, 60, 90), on(240, 60, 70), off(480, 60),  // retriggered
                                   on(480, 62), off(480, 62),                                        // same tick
                                   on(960, 20), off(1000, 20), on(960, 109), off(1000, 109),         // off the piano
                                   off(1100, 64),                                                    // off without on
                                   on(1440, 64), {1500, Event::channel_message(0, midi::kNoteOn, 0, 64, 0)},
                                   cc(0, 64, 127), cc(240, 64, 100), cc(480, 64, 0), cc(480, 67, 10),
                                   cc(500, 67, 64), cc(600, 64, 127)})}));  // last pedal still down: dropped
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(r->notes, (std::vector<Note>{{250, 250, 60, false, 70, 0, false},
                                         {500, 1, 62, false, 80, 0, false},
                                         {1250, 31, 64, false, 80, 0, false}}));
  EXPECT_EQ(r->pedals, (std::vector<Pedal>{{0, 500, 64, 127}}));
  EXPECT_TRUE(r->needs_hand_model);  // one unnamed track on one channel
}

TEST(MidiImport, FailuresAndTimecode) {
  EXPECT_EQ(error_text(import(metrical({track({on(0, 20), off(10, 20), on(0, 109), off(5, 109)})})).error()),
            "the MIDI file has no notes");
  EXPECT_EQ(error_text(midi_import_from_smf(metrical({track({on(0, 60), off(1, 60)})}, 1, 0)).error()),
            "zero ticks per beat");
  Smf tc = metrical({track({on(0, 60), off(40, 60), on(1000, 61), tempo(0, 1), off(1250, 61)})});
  tc.timing = {true, 0, 25, 40};  // one tick is one millisecond; tempo events do not matter
  auto r = import(tc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->notes[0].duration, 40);
  EXPECT_EQ(r->notes[1].time, 1000);
  tc.timing = {true, 0, 29, 100};
  r = import(tc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->notes[1].time, 334);  // 1000 ticks / (29.97 * 100) s
  tc.timing.ticks_per_frame = 0;
  EXPECT_EQ(error_text(import(tc).error()), "zero ticks per frame");
}

TEST(MidiImport, Format2TracksKeepTheirOwnTempo) {
  auto tracks = std::vector{track({tempo(0, 1000000), on(480, 60), off(960, 60)}), track({on(480, 72), off(960, 72)})};
  auto f2 = import(metrical(tracks, 2));
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->notes[0].time, 1000);
  EXPECT_EQ(f2->notes[1].time, 500);
  auto f1 = import(metrical(tracks, 1));
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->notes[1].time, 1000);  // formats 0 and 1 share one map
}

TEST(MidiImport, HandsFromNamesGroupsOrModel) {
  auto notes_of = [](uint8_t key, uint8_t ch = 0) { return std::vector<At>{on(0, key, 80, ch), off(100, key, ch)}; };
  struct Case {
    std::vector<std::vector<Event>> tracks;
    std::vector<bool> left;  // per resulting note
    bool model;
  } cases[] = {
      {{track(notes_of(40), "Piano RH"), track(notes_of(80), "Piano LH")}, {false, true}, false},
      {{track(notes_of(40), "Rhythm"), track(notes_of(80), "Bass")}, {false, true}, false},
      {{track(notes_of(80), "Treble"), track(notes_of(40), "Lower")}, {false, true}, false},
      // Two unnamed tracks: the lower one is the left hand.
      {{track(notes_of(80)), track(notes_of(40))}, {false, true}, false},
      // A named and an unnamed track: two groups decide for every note, names included.
      {{track(notes_of(40), "right"), track(notes_of(80))}, {true, false}, false},
      // One track with two channels: split by channel.
      {{track({on(0, 70, 80, 0), on(0, 45, 80, 1), off(10, 70, 0), off(10, 45, 1)})}, {false, true}, false},
      // One channel, or three groups: the hand model decides.
      {{track(notes_of(60))}, {false}, true},
      {{track(notes_of(40)), track(notes_of(60)), track(notes_of(80))}, {false, false, false}, true},
      // Equal mean pitch: the first group is the left hand.
      {{track(notes_of(60)), track(notes_of(60))}, {true, false}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = import(metrical(cases[i].tracks));
    ASSERT_TRUE(r) << i;
    std::vector<bool> left;
    for (const auto& n : r->notes) left.push_back(n.left);
    EXPECT_EQ(left, cases[i].left) << i;
    EXPECT_EQ(r->needs_hand_model, cases[i].model) << i;
  }
  EXPECT_EQ(hand_of_track_name("l.h. piano"), true);
  EXPECT_EQ(hand_of_track_name("melody"), false);
  EXPECT_EQ(hand_of_track_name("piano"), std::nullopt);
}

TEST(MidiImport, TrackNamesWithInvalidUtf8StillMatch) {
  std::vector<Event> t = {Event::meta(0, midi::kMetaTrackName, {0xFF, 'L', 'E', 'F', 'T', 0xC3})};
  auto rest = track({on(0, 40), off(10, 40)});
  t.insert(t.end(), rest.begin(), rest.end());
  auto r = import(metrical({t, track({on(0, 50), off(10, 50)}, "Right")}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->notes[0].left);
  EXPECT_FALSE(r->notes[1].left);
}

Smf exported(const SongNotes& doc) { return *midi::parse_smf(midi::write_smf(build_export_smf(doc))); }

TEST(MidiExport, TracksTimesAndValues) {
  SongNotes doc;
  doc.offset_ms = 2000;
  doc.notes = {{2000, 300, 60, false, 90, 3, true}, {1500, 0, 62, true, 0, 0, false}, {2300, 100, 60, false, 200, 0, false}};
  doc.pedals = {{2100, 400, 67, 10}};
  Smf s = exported(doc);
  EXPECT_EQ(s.format, 1);
  EXPECT_EQ(s.timing, (midi::Timing{false, 500, 0, 0}));
  ASSERT_EQ(s.tracks.size(), 2u);
  auto name = [](const std::vector<Event>& t) { return std::string(t[0].data.begin(), t[0].data.end()); };
  EXPECT_EQ(name(s.tracks[0]), "Right hand");
  EXPECT_EQ(name(s.tracks[1]), "Left hand");
  EXPECT_EQ(midi::tempo_of(s.tracks[0][1]), 500000u);
  std::vector<Event> right(s.tracks[0].begin() + 2, s.tracks[0].end());
  EXPECT_EQ(right, (std::vector<Event>{
                       Event::channel_message(0, midi::kNoteOn, 0, 60, 90),
                       Event::channel_message(100, midi::kControlChange, 0, 67, 64),
                       Event::channel_message(200, midi::kNoteOff, 0, 60, 0),  // ends where the next begins
                       Event::channel_message(0, midi::kNoteOn, 0, 60, 127),
                       Event::channel_message(100, midi::kNoteOff, 0, 60, 0),
                       Event::channel_message(100, midi::kControlChange, 0, 67, 0),
                       Event::meta(0, midi::kMetaEndOfTrack, {}),
                   }));
  // Clamped to tick 0, duration 0 gives one tick, and velocity 0 is written as 1 so the note survives.
  EXPECT_EQ(s.tracks[1][2], Event::channel_message(0, midi::kNoteOn, 0, 62, 1));
  EXPECT_EQ(s.tracks[1][3], Event::channel_message(1, midi::kNoteOff, 0, 62, 0));

  // Times beyond the largest delta are clamped, not wrapped.
  SongNotes far;
  far.notes = {{int64_t{1} << 40, 10, 60, true, 50, 0, false}, {5, 10, 61, true, 50, 0, false}};
  Smf f = exported(far);
  EXPECT_EQ(f.tracks[1][2].delta, 5u);
  uint64_t tick = 0;
  for (const auto& e : f.tracks[1]) tick += e.delta;
  EXPECT_EQ(tick, midi::kMaxVlq);
}

TEST(MidiExport, OverlappingNotesOfOneKeyAndHandEachKeepTheirOnset) {
  SongNotes doc;
  doc.notes = {{0, 500, 60, false, 80, 0, false},
               {100, 50, 60, false, 81, 0, false},
               {100, 10, 60, false, 82, 0, false},
               {120, 500, 60, true, 83, 0, false}};  // the other hand is another key
  auto back = midi_import_from_bytes(midi::write_smf(build_export_smf(doc)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->notes, (std::vector<Note>{{0, 100, 60, false, 80, 0, false},
                                            {100, 1, 60, false, 81, 0, false},
                                            {100, 10, 60, false, 82, 0, false},
                                            {120, 500, 60, true, 83, 0, false}}));
}

TEST(MidiExport, AllLeftHandedSongStillHasRightTrack) {
  SongNotes doc;
  doc.notes = {{0, 10, 50, true, 40, 0, false}};
  Smf s = exported(doc);
  ASSERT_EQ(s.tracks[0].size(), 3u);  // name, tempo, end of track
}

// Export then import gives the same notes (times less the lead-in, hands, velocity at least 1).
TEST(MidiRoundTrip, GeneratedPieces) {
  std::mt19937 rng(7);
  for (int piece = 0; piece < 20; ++piece) {
    SongNotes doc;
    doc.offset_ms = std::uniform_int_distribution<int64_t>(-500, 3000)(rng);
    int64_t t = doc.offset_ms + std::uniform_int_distribution<int64_t>(0, 100)(rng);
    int count = std::uniform_int_distribution<int>(1, 300)(rng);
    for (int i = 0; i < count; ++i) {
      t += std::uniform_int_distribution<int64_t>(0, 400)(rng);
      Note n;
      n.time = t;
      n.duration = std::uniform_int_distribution<int64_t>(0, 3000)(rng);
      n.note = static_cast<uint8_t>(std::uniform_int_distribution<int>(21, 108)(rng));
      n.left = n.note < 60;
      n.velocity = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 127)(rng));
      doc.notes.push_back(n);
    }
    // Overlapping notes of one key and hand cannot survive any MIDI file; keep one per key at a time.
    std::map<std::pair<bool, int>, int64_t> busy_until;
    std::erase_if(doc.notes, [&](const Note& n) {
      auto& until = busy_until[{n.left, n.note}];
      if (n.time < until) return true;
      until = n.time + std::max<int64_t>(1, n.duration) + 1;
      return false;
    });
    auto back = midi_import_from_bytes(midi::write_smf(build_export_smf(doc)));
    ASSERT_TRUE(back) << error_text(back.error());
    EXPECT_FALSE(back->needs_hand_model);
    std::vector<Note> want;
    for (Note n : doc.notes) {
      n.time -= doc.offset_ms;
      n.duration = std::max<int64_t>(1, n.duration);
      n.velocity = std::max<uint8_t>(1, n.velocity);
      want.push_back(n);
    }
    auto key = [](const Note& a, const Note& b) {
      return std::tie(a.time, a.note, a.left) < std::tie(b.time, b.note, b.left);
    };
    std::sort(want.begin(), want.end(), key);
    std::sort(back->notes.begin(), back->notes.end(), key);
    ASSERT_EQ(back->notes, want) << "piece " << piece;
  }
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

// The demo pieces shipped with the program: export then import gives every note back.
TEST(MidiRoundTrip, DemoPieces) {
  const auto folder = std::filesystem::path(NORVANE_BUILD_DIR) / "share/norvane/library";
  int pieces = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".json" || entry.path().filename() == "manifest.json") continue;
    ++pieces;
    auto piece = parse_piece_notes(*read_file(entry.path()));
    ASSERT_TRUE(piece) << entry.path();
    auto notes = piece->notes;
    std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return std::tie(a.time, a.note) < std::tie(b.time, b.note); });
    SongNotes doc = apply_lead_in(notes, piece->pedals);
    auto back = midi_import_from_bytes(midi::write_smf(build_export_smf(doc)));
    ASSERT_TRUE(back) << error_text(back.error());
    std::vector<Note> want;
    for (Note n : doc.notes) {
      n.time -= doc.offset_ms;
      n.duration = std::max<int64_t>(1, n.duration);
      n.velocity = std::max<uint8_t>(1, n.velocity);
      n.finger = 0;
      n.finger_fixed = false;
      want.push_back(n);
    }
    auto key = [](const Note& a, const Note& b) { return std::tie(a.time, a.note, a.left) < std::tie(b.time, b.note, b.left); };
    std::sort(want.begin(), want.end(), key);
    std::sort(back->notes.begin(), back->notes.end(), key);
    EXPECT_EQ(back->notes, want) << entry.path();
    EXPECT_EQ(back->pedals.size(), doc.pedals.size()) << entry.path();
  }
  EXPECT_GT(pieces, 0);
}

// Files from a Debian package (tools/debian-packages.txt): each imports, and its export imports again
// with the same onsets.
TEST(MidiRoundTrip, RealFilesFromPackages) {
  const std::filesystem::path folder = "/usr/share/games/openttd/baseset/openmsx";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << folder << " is not installed";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".mid") continue;
    ++files;
    auto bytes = read_file(entry.path());
    ASSERT_TRUE(bytes);
    auto first = midi_import_from_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    ASSERT_TRUE(first) << entry.path() << ": " << error_text(first.error());
    SongNotes doc;
    doc.notes = first->notes;
    auto again = midi_import_from_bytes(midi::write_smf(build_export_smf(doc)));
    ASSERT_TRUE(again);
    auto onsets = [](const std::vector<Note>& notes) {
      std::vector<std::pair<int64_t, int>> out;
      for (const auto& n : notes) out.emplace_back(n.time, n.note);
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(onsets(again->notes), onsets(first->notes)) << entry.path();
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace nv
