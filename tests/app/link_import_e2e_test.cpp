// End to end: a link import through Debian's yt-dlp (the copy the build places beside the program)
// from `python3 -m http.server` on 127.0.0.1 serving a piano recording rendered by fluidsynth.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/database/song_store.h"
#include "app/import/import_jobs.h"
#include "app/state.h"
#include "core/util.h"
#include "tests/support/child_server.h"
#include "tests/support/fixtures.h"
#include "tests/support/models.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

// A format 0 MIDI file: a C major arpeggio of four notes of 125 ms each.
std::string arpeggio_midi() {
  std::string track;
  auto event = [&](uint8_t delta, uint8_t status, uint8_t a, uint8_t b) {
    track += static_cast<char>(delta);
    track += static_cast<char>(status);
    track += static_cast<char>(a);
    track += static_cast<char>(b);
  };
  for (uint8_t note : {60, 64, 67, 72}) {
    event(0, 0x90, note, 90);
    event(96, 0x80, note, 0);  // 96 ticks at 384 per beat and 120 beats per minute: 125 ms
  }
  track += std::string("\x00\xFF\x2F\x00", 4);
  std::string smf("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\x80", 14);
  smf += "MTrk";
  uint32_t n = static_cast<uint32_t>(track.size());
  smf += static_cast<char>(n >> 24);
  smf += static_cast<char>(n >> 16);
  smf += static_cast<char>(n >> 8);
  smf += static_cast<char>(n);
  return smf + track;
}

TEST(LinkImportEndToEnd, DebiansToolDownloadsTheRecordingFromALocalServer) {
  nv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "site");
  std::ofstream(dir / "piece.mid", std::ios::binary) << arpeggio_midi();
  ASSERT_EQ(nv::testing::shell("fluidsynth -ni -q -F '" + (dir / "site" / "piano.wav").string() +
                               "' -r 22050 /usr/share/sounds/sf2/FluidR3_GM.sf2 '" + (dir / "piece.mid").string() +
                               "' >/dev/null 2>&1"),
            0);
  const std::string served = read_file(dir / "site" / "piano.wav").value();
  ASSERT_GT(served.size(), 1000u);

  nv::testing::ChildServer site({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                 "--directory", (dir / "site").string()},
                                R"(port (\d+))");
  ASSERT_GT(site.port(), 0);

  auto app = AppState::create(std::make_shared<RecordingEventSink>(), testing::empty_library_options(dir.path())).value();
  app->ytdlp_config.shipped_dir = std::filesystem::path(NORVANE_BUILD_DIR) / "bin";
  app->ytdlp_config.limits.time_limit = 120s;
  const std::string link = "http://127.0.0.1:" + std::to_string(site.port()) + "/piano.wav";
  auto id = start_url_import(app, link).value();
  ASSERT_TRUE(app->imports.wait_idle(120s));
  auto song = db::get_song_row(*app->db, id).value().value();
  EXPECT_EQ(song.status, SongStatus::Ready) << song.error.value_or("");
  EXPECT_EQ(song.title, "piano");
  EXPECT_EQ(song.audio_path, (app->media_dir / (id + ".wav")).string());
  EXPECT_EQ(read_file(app->media_dir / (id + ".wav")).value_or(""), served)
      << "the tool saved the served recording under the song's id";
  // The recording went through the transcription stage: the arpeggio's keys come back as notes.
  auto loaded = db::load_song_notes(*app->db, id);
  ASSERT_TRUE(loaded) << error_text(loaded.error());
  const SongNotes& notes = *loaded;
  std::set<int> pitches;
  for (const auto& n : notes.notes) pitches.insert(n.note);
  for (int key : {60, 64, 67, 72}) EXPECT_TRUE(pitches.count(key)) << "missing key " << key;
  EXPECT_EQ(notes.notes.empty() ? 0 : notes.notes.front().time, 2000) << "the lead-in starts the first note at 2 s";
  EXPECT_FALSE(std::filesystem::exists(app->data_dir / "yt-dlp")) << "the shipped copy ran; no update was needed";
}

}  // namespace
}  // namespace nv
