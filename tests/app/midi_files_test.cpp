// MIDI files in and out of the library: export of stored notes, import through the analysis into a song,
// and the file job's MIDI route.
#include <gtest/gtest.h>

#include <fstream>

#include "app/database/library.h"
#include "app/database/song_store.h"
#include "app/import/import_jobs.h"
#include "app/import/midi_files.h"
#include "app/score/midi_export.h"
#include "app/score/midi_import.h"
#include "app/state.h"
#include "core/util.h"
#include "tests/support/midi_events.h"
#include "tests/support/models.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

using midi::Smf;
using testing::metrical;
using testing::off;
using testing::on;
using testing::track;

// Takes MIDI files out of the library and into it, checking what is stored or written by reading
// it back. A song row has to exist before notes or an import result can be stored under it, so the
// tests that work on the database directly insert one first. Import runs at three depths: the bare
// file analysis, the analysis stored into a song, and the background file job inside a whole
// AppState. Stored imports begin with a lead-in, so their first note lies at 2000 ms, while an
// exported file starts its music at 0.
TEST(MidiExportFile, FromTheLibraryToAFile) {
  testing::TempDir dir;
  auto db = db::open_library(dir.path());
  ASSERT_TRUE(db) << error_text(db.error());
  ASSERT_TRUE(db::migrate_schema(**db));
  Song s;
  s.id = "song-1";
  s.source_kind = "midi";
  s.source = "/x.mid";
  s.created_at = "2026-03-01T09:15:02+00:00";
  ASSERT_TRUE(db::insert_song(**db, s));
  // The song exists but has no notes yet, which is an error and not an empty MIDI file.
  EXPECT_EQ(error_text(export_midi_file(**db, "song-1", dir / "a.mid").error()), "no notes for song song-1");

  SongNotes doc;
  doc.offset_ms = 2000;
  doc.notes = {{2000, 500, 60, false, 80, 0, false}, {2250, 500, 48, true, 70, 0, false}};
  // The duration is the end of the last note: 2250 + 500 = 2750.
  ASSERT_TRUE(db::store_import_result(**db, "song-1", std::nullopt, 2750, write_song_notes_json(doc)));
  std::ofstream(dir / "a.mid") << "an older, longer file that must be replaced entirely";
  ASSERT_TRUE(export_midi_file(**db, "song-1", dir / "a.mid"));
  auto bytes = read_file(dir / "a.mid");
  ASSERT_TRUE(bytes);
  // Reads the raw file times without adding the lead-in, so the notes stored at 2000 and 2250 come
  // back at 0 and 250. Hands and velocities have to survive the trip as well.
  auto back = midi_import_from_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  ASSERT_TRUE(back) << error_text(back.error());
  EXPECT_EQ(back->notes, (std::vector<Note>{{0, 500, 60, false, 80, 0, false}, {250, 500, 48, true, 70, 0, false}}));
  EXPECT_EQ(std::filesystem::status(dir / "b.mid").type(), std::filesystem::file_type::not_found);
  // Export does not create a missing parent folder; it returns an error.
  EXPECT_FALSE(export_midi_file(**db, "song-1", dir / "missing-folder" / "b.mid"));
}

// Returns the path so that a file can be written and named in one expression. The check is an
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::filesystem::path write_mid(const std::filesystem::path& path, const Smf& smf) {
  auto bytes = midi::write_smf(smf);
  EXPECT_TRUE(write_binary_file(path, bytes));
  return path;
}

TEST(MidiFileImport, AnalysisHandsAndStoredResult) {
  testing::TempDir dir;
  auto db = db::open_library(dir.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db::migrate_schema(**db));
  // Loads the model from the build tree, so the build must have put it there before this test
  // runs.
  auto model = HandModel::load(std::filesystem::path(NORVANE_BUILD_DIR) / "share/norvane/models/hands.onnx");
  ASSERT_TRUE(model) << error_text(model.error());

  // Named tracks decide the hands: the model is not asked and no fingers are suggested.
  auto named = write_mid(dir / "named.mid", metrical({track({on(480, 72), off(960, 72), on(960, 74), off(1440, 74)}, "RH"),
                                                      track({on(480, 48), off(1440, 48)}, "LH")}));
  Song s;
  s.id = "s1";
  s.source_kind = "midi";
  s.source = named.string();
  s.created_at = "2026-03-01T09:15:02+00:00";
  ASSERT_TRUE(db::insert_song(**db, s));
  // Has two layers: an error if the import fails, otherwise whether the result was stored. False
  // means the song row was gone, as in the last check of this test.
  auto stored = import_midi_song(**db, "s1", named, model->get());
  ASSERT_TRUE(stored) << error_text(stored.error());
  EXPECT_TRUE(*stored);
  auto song = db::get_song_row(**db, "s1");
  ASSERT_TRUE(song && *song);
  EXPECT_EQ((*song)->status, SongStatus::Ready);
  EXPECT_EQ((*song)->audio_path, std::nullopt);
  EXPECT_EQ((*song)->duration_ms, 3000);  // lead-in 2000 + 1000 ms of music
  auto doc = db::load_song_notes(**db, "s1");
  ASSERT_TRUE(doc);
  // The offset is where the file's own zero lands. The first note sits at tick 480, which is 500
  // ms, and is moved to 2000, so the offset is 2000 - 500 = 1500.
  EXPECT_EQ(doc->offset_ms, 1500);
  // Notes are ordered by time and, in this chord, by pitch: 48 comes before 72 although the RH
  // track is first in the file. Finger 0 means that none was suggested.
  EXPECT_EQ(doc->notes, (std::vector<Note>{{2000, 1000, 48, true, 80, 0, false},
                                           {2000, 500, 72, false, 80, 0, false},
                                           {2500, 500, 74, false, 80, 0, false}}));

  // One channel: the hand model assigns hands and fingers.
  auto scale = write_mid(dir / "scale.mid", metrical({track({on(0, 60), off(240, 60), on(240, 62), off(480, 62),
                                                            on(480, 64), off(720, 64), on(720, 36), off(960, 36)})}));
  // Does the analysis alone and needs no database. The single track has no name to tell the hands
  // apart.
  auto fingered = import_midi_file(scale, model->get());
  ASSERT_TRUE(fingered) << error_text(fingered.error());
  for (const auto& n : fingered->notes) EXPECT_GE(n.finger, 1) << int(n.note);

  EXPECT_EQ(error_text(import_midi_file(dir / "missing.mid", model->get()).error()), "No such file or directory");
  std::ofstream(dir / "text.mid") << "not midi";
  // The content does not begin with a MIDI header, so it is refused at the first check.
  EXPECT_EQ(error_text(import_midi_file(dir / "text.mid", model->get()).error()), "not a MIDI file: no MThd header");
  // A song deleted while it imported stores nothing.
  EXPECT_EQ(import_midi_song(**db, "gone", named, model->get()), false);
}

// The file job with the real MIDI route: a ".mid" file ends as a ready song without audio, its notes
// handed by the program's hand model.
TEST(MidiFileImport, EndToEndThroughTheFileJob) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  auto app = AppState::create(std::make_shared<RecordingEventSink>(), testing::empty_library_options(dir.path()));
  ASSERT_TRUE(app) << error_text(app.error());

  auto path = write_mid(dir / "Scale.mid", metrical({track({on(0, 72), off(240, 72), on(240, 74), off(480, 74),
                                                            on(480, 40), off(960, 40)})}));
  // Returns the new song's id while the import is still to finish, so the row is read only after
  // wait_idle.
  auto id = start_file_import(*app, path);
  ASSERT_TRUE(id) << error_text(id.error());
  ASSERT_TRUE((*app)->imports.wait_idle(30s));
  auto song = db::get_song_row(*(*app)->db, *id).value().value();
  // Prints the error stored in the row, which is the only trace of what went wrong inside the job.
  EXPECT_EQ(song.status, SongStatus::Ready) << song.error.value_or("");
  EXPECT_EQ(song.source_kind, "midi");
  EXPECT_EQ(song.audio_path, std::nullopt);
  EXPECT_EQ(song.duration_ms, 3000);
  auto doc = db::load_song_notes(*(*app)->db, *id);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->notes.size(), 3u);
  // The music starts at tick 0, so the whole 2000 ms is lead-in.
  EXPECT_EQ(doc->notes[0].time, 2000);
  for (const auto& n : doc->notes) EXPECT_GE(n.finger, 1);

  // The header mark is right but nothing follows it, so this gets past the check that stops "not
  // midi" and fails as truncated.
  std::ofstream(dir / "Broken.mid") << "MThd";
  auto bad = start_file_import(*app, dir / "Broken.mid");
  // Starting the job succeeds even for a bad file; the failure shows up later in the song's status
  // and error.
  ASSERT_TRUE(bad);
  ASSERT_TRUE((*app)->imports.wait_idle(30s));
  auto failed = db::get_song_row(*(*app)->db, *bad).value().value();
  EXPECT_EQ(failed.status, SongStatus::Failed);
  EXPECT_NE(failed.error.value_or("").find("truncated file"), std::string::npos) << failed.error.value_or("");
}

}  // namespace
}  // namespace nv
