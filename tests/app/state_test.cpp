// Building the application state in scratch data folders, and deleting songs with their files.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/database/library.h"
#include "app/database/song_store.h"
#include "app/player/load_song.h"
#include "app/state.h"
#include "core/log.h"
#include "core/util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/models.h"
#include "tests/player/wav_file.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using nv::testing::TempDir;

// Starts AppState in scratch folders and checks what a start leaves on disk, in the database, in
// the log and among the recorded events. The AppStateTest fixture owns the folder and installs a
// log sink that remembers its lines. A test lays out the resource files first and then calls
// create(), because the demo pieces are seeded during that call. A second fixture adds a tiny
// sound bank and running player threads, to check when the bank is loaded. Two tests without a
// fixture check how the data and resource folders are found.
struct Line {
  log::Level level;
  std::string target, message;
};

class RecordingLog : public log::Sink {
 public:
  // Accepts every level, so that both the Info line of a seeding and the Error line of a missing
  // library are recorded.
  bool enabled(log::Level, std::string_view) const override { return true; }
  // The views are copied into strings because the stored lines outlive the call. The lock is
  // needed since the player threads can log while a test reads.
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(target), std::string(message)});
  }
  // Filters by target, so that exact line counts in the tests do not depend on what other modules
  // log. It returns a copy, which can be read without the lock.
  std::vector<Line> state_lines() {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const auto& l : lines_)
      if (l.target == "norvane_app_lib::state") out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  bool contains(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change below, since setenv and unsetenv may invalidate the
    // pointer that getenv returned. A variable that was not set leaves old_ empty, and the
    // destructor then unsets it rather than setting it to an empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class AppStateTest : public ::testing::Test {
 protected:
  // The sink is installed before a test calls create(), otherwise the lines logged while seeding
  // would be missed. The library folder is made but left empty; tests that want demo pieces call
  // write_two_pieces().
  void SetUp() override {
    log_ = std::make_shared<RecordingLog>();
    log::set_sink(log_);
    events_ = std::make_shared<RecordingEventSink>();
    fs::create_directories(resources() / "library");
    testing::link_build_models(resources());
  }
  void TearDown() override { log::set_sink(nullptr); }

  fs::path resources() const { return dir_ / "share"; }
  // Nothing creates this path or its parents in SetUp, so a start has to make the whole chain
  // itself.
  fs::path data() const { return dir_ / "home" / "data" / "app.norvane.desktop"; }
  // Must run before create(). Both pieces share the same notes, one for each hand at time 0, which
  // makes a shift added by the seeding easy to see. The manifest ids a and b become the song ids
  // bundled-a and bundled-b.
  void write_two_pieces() {
    auto lib = resources() / "library";
    ASSERT_TRUE(write_file_atomic(lib / "manifest.json",
                                  R"([{"id":"a","title":"A","composer":"X","source":"s"},)"
                                  R"({"id":"b","title":"B","composer":"Y","source":"s"}])"));
    const char* notes =
        R"({"notes":[{"time":0,"duration":500,"note":60,"left":false,"velocity":80},)"
        R"({"time":0,"duration":500,"note":48,"left":true,"velocity":80}],"pedals":[]})";
    ASSERT_TRUE(write_file_atomic(lib / "a.json", notes));
    ASSERT_TRUE(write_file_atomic(lib / "b.json", notes));
  }
  Result<std::shared_ptr<AppState>> create() {
    return AppState::create(events_, AppStateOptions{data(), resources()});
  }

  TempDir dir_;
  std::shared_ptr<RecordingLog> log_;
  std::shared_ptr<RecordingEventSink> events_;
};

// An XDG_DATA_HOME that is relative, empty or unset is passed over in favour of .local/share under
// HOME; only an absolute path is used.
TEST(DataDir, FollowsXdgDataHomeElseTheHomeFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/xdg/data", "/home/u", "/xdg/data/app.norvane.desktop"},
      {"relative/data", "/home/u", "/home/u/.local/share/app.norvane.desktop"},
      {nullptr, "/home/u", "/home/u/.local/share/app.norvane.desktop"},
      {"", "/home/v", "/home/v/.local/share/app.norvane.desktop"},
  };
  for (const auto& c : cases) {
    // Both variables are restored at the end of each pass, so no case sees the values of the one
    // before.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got = data_dir();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->string(), *c.expected);
  }
}

TEST(ResourceDir, IsShareNorvaneBesideTheProgramsFolder) {
  auto got = resource_dir();
  ASSERT_TRUE(got);
  // The tests run from build/<preset>/tests, laid out like bin/.
  EXPECT_EQ(got->lexically_normal(), (fs::path(NORVANE_BUILD_DIR) / "share" / "norvane").lexically_normal());
}

TEST_F(AppStateTest, FirstStartMakesTheFoldersAndDatabaseAndSeedsTheDemoPieces) {
  write_two_pieces();
  auto app = create();
  ASSERT_TRUE(app) << error_text(app.error());
  auto& s = **app;
  EXPECT_EQ(s.data_dir, data());
  EXPECT_EQ(s.media_dir, data() / "media");
  EXPECT_TRUE(fs::is_directory(s.media_dir));
  EXPECT_EQ(s.models_dir, resources() / "models");
  EXPECT_EQ(s.soundfont_dir, resources() / "soundfonts" / "salamander");
  EXPECT_EQ(s.library_dir, resources() / "library");
  EXPECT_TRUE(fs::is_regular_file(data() / "norvane.sqlite"));
  {
    // The block gives the database lock back before the db calls below use the same database.
    auto locked = s.db->lock();
    EXPECT_EQ(*db::schema_version(locked.conn()), 5);
  }
  auto songs = db::list_song_rows(*s.db);
  ASSERT_TRUE(songs);
  ASSERT_EQ(songs->size(), 2u);
  for (const auto& song : *songs) {
    EXPECT_EQ(song.status, SongStatus::Ready);
    auto notes = db::load_song_notes(*s.db, song.id);
    ASSERT_TRUE(notes);
    // The bundled notes start at 0 ms and the seeding moves them by 2000 ms, so the first note is
    // at 0 + 2000 = 2000.
    EXPECT_EQ(notes->offset_ms, 2000);
    EXPECT_EQ(notes->notes.front().time, 2000);
  }
  auto lines = log_->state_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].message, "seeded 2 bundled pieces");
}

TEST_F(AppStateTest, SecondStartAddsNothingLogsNothingAndKeepsADeletedPieceDeleted) {
  write_two_pieces();
  {
    // The first state ends with this block, so the second start opens the database after the first
    // has let go of it.
    auto first = create();
    ASSERT_TRUE(first);
    ASSERT_TRUE(delete_song_files(**first, "bundled-a"));
  }
  // Drops the line about seeded pieces from the first start, so that the check below sees only the
  // second one.
  log_->clear();
  auto second = create();
  ASSERT_TRUE(second) << error_text(second.error());
  EXPECT_TRUE(log_->state_lines().empty());
  auto songs = db::list_song_rows(*(*second)->db);
  ASSERT_EQ(songs->size(), 1u);
  EXPECT_EQ(songs->front().id, "bundled-b");
}

// write_two_pieces() is not called here, so the library folder exists but has no manifest. Unlike
// a failed migration, this costs only the demo pieces.
TEST_F(AppStateTest, MissingDemoLibraryIsLoggedAndTheStartGoesOn) {
  auto app = create();
  ASSERT_TRUE(app) << error_text(app.error());
  EXPECT_TRUE(db::list_song_rows(*(*app)->db)->empty());
  auto lines = log_->state_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].message, "bundled library: read " + (resources() / "library" / "manifest.json").string() +
                                  ": No such file or directory");
}

TEST_F(AppStateTest, FailuresBeforeTheSeedingStopTheStart) {
  // The data directory is a file: the media folder cannot be made.
  fs::create_directories(data().parent_path());
  ASSERT_TRUE(write_file_atomic(data(), "not a folder"));
  auto blocked = create();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "create " + (data() / "media").string());
  fs::remove(data());

  // A migration that fails stops the start with SQLite's message and changes nothing.
  fs::create_directories(data());
  {
    auto c = db::Connection::open(data() / "norvane.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    // Version 3 is below the current 5, so the start runs the remaining migrations. One of them
    // creates a table named bundled and collides with the one made here.
    ASSERT_TRUE(c->exec("CREATE TABLE bundled (x INTEGER); PRAGMA user_version=3;"));
  }
  auto failed = create();
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "table bundled already exists");
}

// The song is inserted three times under one id with different file paths, and the same files are
// checked after each deletion. The leftover .json goes although no column names it, while the
// -other.wav file stays, so sharing the beginning of the name is not enough to be removed.
TEST_F(AppStateTest, DeletingASongRemovesOnlyItsFilesInsideTheMediaFolder) {
  auto made = create();
  ASSERT_TRUE(made);
  AppState& app = **made;
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  const std::string id = "0b7e2c1e-1111-4222-8333-444455556666";
  auto media = [&](const std::string& name) { return app.media_dir / name; };
  ASSERT_TRUE(write_file_atomic(media(id + ".wav"), "audio"));
  ASSERT_TRUE(write_file_atomic(media(id + ".json"), "leftover"));
  ASSERT_TRUE(write_file_atomic(media(id + "-other.wav"), "another song"));
  ASSERT_TRUE(write_file_atomic(outside / "cover.jpg", "the user's own picture"));
  ASSERT_TRUE(write_file_atomic(outside / "target.wav", "linked"));

  struct Case {
    const char* name;
    std::optional<std::string> audio, cover;
  } cases[] = {
      {"audio in media, cover outside", media(id + ".wav").string(), (outside / "cover.jpg").string()},
      {"dot-dot out of media", std::nullopt, (app.media_dir / ".." / ".." / "outside" / "cover.jpg").string()},
      {"link in media to outside", media("link.wav").string(), std::nullopt},
  };
  // Deleting must remove the link and leave its target, which the loop checks through the contents
  // of target.wav.
  fs::create_symlink(outside / "target.wav", media("link.wav"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_->clear();
    Song s;
    s.id = id;
    s.title = "t";
    s.source_kind = "file";
    s.source = "/somewhere/x.wav";
    s.audio_path = c.audio;
    s.thumbnail_path = c.cover;
    s.status = SongStatus::Ready;
    s.created_at = rfc3339_now();
    // The same id can be inserted again because the pass before deleted its row.
    ASSERT_TRUE(db::insert_song(*app.db, s));
    ASSERT_TRUE(*db::store_import_result(*app.db, id, c.audio, 1, write_song_notes_json(SongNotes{})));
    ASSERT_TRUE(delete_song_files(app, id));
    EXPECT_FALSE(db::get_song_row(*app.db, id)->has_value());
    EXPECT_FALSE(db::read_song_notes_row(*app.db, id)->has_value());
    EXPECT_FALSE(fs::exists(media(id + ".wav")));
    EXPECT_FALSE(fs::exists(media(id + ".json")));
    EXPECT_TRUE(fs::exists(media(id + "-other.wav")));
    EXPECT_EQ(*read_file(outside / "cover.jpg"), "the user's own picture");
    EXPECT_EQ(*read_file(outside / "target.wav"), "linked");
    auto events = events_->events();
    // One deletion sends a single event that names both domains, not one event per table.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "db:invalidated");
    EXPECT_EQ(events[0].second, R"({"domains":["songs","song-notes"]})");
  }
  EXPECT_FALSE(fs::is_symlink(media("link.wav")));

  events_->clear();
  // Deleting an unknown id succeeds and still tells listeners to reload.
  ASSERT_TRUE(delete_song_files(app, "no-such-song"));
  EXPECT_EQ(events_->events().size(), 1u);
}


// The piano's sound bank may wait for the window's first paint, but never for a song that is about to
// play, and never for ever.
class HeldSoundBankTest : public AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    write_two_pieces();
    const fs::path bank = resources() / "soundfonts" / "salamander";
    fs::create_directories(bank);
    testing::write_wav(bank / "c4.wav", 2, {8192, -8192, 4096, -4096, 0, 0});
    // The single sample covers keys 0 to 127 and velocities 0 to 127, so one short file makes a
    // complete bank.
    ASSERT_TRUE(write_file_atomic(bank / "manifest.json",
                                  R"({"samples":[{"file":"c4.wav","pitch":60,"lokey":0,"hikey":127,"lovel":0,)"
                                  R"("hivel":127}],"rate":48000})"));
  }
  // The bank waits for a song to be loaded or for the given time to pass, whichever comes first.
  // PULSE_SERVER is already redirected when the player threads start, because no_pulse_ is a
  // member and is built before SetUp runs.
  Result<std::shared_ptr<AppState>> create_held(std::chrono::milliseconds latest) {
    AppStateOptions options{data(), resources()};
    options.start_player_threads = true;
    options.sound_bank_start = {true, latest};
    return AppState::create(events_, options);
  }
  // Polls every 20 ms until the limit. The last call after the loop catches a condition that came
  // true during the final sleep.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  // No output device: the player thread must not reach a sound server of this machine.
  ScopedEnv no_pulse_{"PULSE_SERVER", "unix:/nonexistent/pulse"};
};

TEST_F(HeldSoundBankTest, LoadsWhenASongLoadsOrOnceItsLatestStartHasPassed) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds latest;
    bool load_song;
  } cases[] = {
      {"a song is loaded into the player", 600s, true},
      {"nothing asks for it", 400ms, false},
  };
  for (const Case& c : cases) {
    auto app = create_held(c.latest);
    ASSERT_TRUE(app) << c.name << ": " << error_text(app.error());
    AppState& s = **app;
    // Must stay shorter than the 400 ms case, or the bank could rightly be ready at the check
    // below.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(s.player_threads->sound_bank_ready()) << c.name << ": loaded while held";
    if (c.load_song) {
      auto songs = db::list_song_rows(*s.db);
      ASSERT_TRUE(songs && !songs->empty());
      // With a latest start of 600 s, only this call can make the bank ready within the 30 s
      // allowed below.
      auto loaded = load_song_into_player(s, songs->front().id);
      ASSERT_TRUE(loaded) << error_text(loaded.error());
      EXPECT_TRUE(*loaded);
    }
    EXPECT_TRUE(eventually([&] { return s.player_threads->sound_bank_ready(); }, 30s)) << c.name;
  }
}

TEST_F(HeldSoundBankTest, AStateThatEndsWhileTheBankIsHeldNeitherWaitsNorLoadsIt) {
  // The ten minutes are far beyond the 10 s limit below, so a shutdown that waited for the held
  // start would fail the test.
  auto app = create_held(std::chrono::minutes(10));
  ASSERT_TRUE(app) << error_text(app.error());
  const auto began = std::chrono::steady_clock::now();
  // Resets the shared pointer inside the result, so the state is torn down here, between the two
  // clock readings.
  app->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  // Also rules out a shutdown that returns quickly but loads the bank on its way out.
  EXPECT_FALSE(log_->contains("samples loaded"));
}

}  // namespace
}  // namespace nv
