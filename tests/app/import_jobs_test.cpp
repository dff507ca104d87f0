// Import jobs from files and links: progress, failures with their causes, deletion while running,
// concurrent imports, the download tool's output, covers, and the error redaction for analytics.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/database/song_store.h"
#include "app/import/import_jobs.h"
#include "app/import/midi_files.h"
#include "app/telemetry/redact_error.h"
#include "app/state.h"
#include "core/util.h"
#include "tests/support/fixtures.h"
#include "tests/support/local_http.h"
#include "tests/support/models.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using nv::testing::LocalServer;
using nv::testing::TempDir;
using nv::testing::write_script;

// Each row pairs a message with its whole expected output, so spacing counts too: the row with
// double spaces and a tab must come out with single spaces. A bracketed tag goes together with the
// one word after it. In "[a] b c: kept" two words stand before the colon and in "[a]: kept" none
// does, so both stay, while "[youtube] abc" is tag and identifier alone and leaves an empty
// string.
TEST(RedactError, RemovesLinksPathsAndMediaIdentifiers) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"yt-dlp: [generic] abc123: Video unavailable", "yt-dlp: Video unavailable"},
      {"open /Users/a/My Music/x.mp3: No such file", "open <path>: No such file"},
      {"read \"/a/My Music/x.mp3\": denied", "read <path>: denied"},
      {"read '/a/b c' later", "read <path> later"},
      {"fetch https://example.com/watch?v=abc: timed out", "fetch <link>: timed out"},
      {"see www.example.com now", "see <link> now"},
      {"open C:\\Music\\x.mp3: gone", "open <path>: gone"},
      {"(/tmp/x) failed", "<path> failed"},
      {"yt-dlp:  [youtube]   xyz:\tPrivate video", "yt-dlp: Private video"},
      {"[a] b c: kept", "[a] b c: kept"},
      {"[a]: kept", "[a]: kept"},
      {"[youtube] abc", ""},
      {"plain words stay", "plain words stay"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_error(c.in), c.out) << c.in;
}

// The title is the last path component without its final extension, so "archive.tar.gz" gives
// "archive.tar" and "gz". A leading dot starts no extension, a trailing slash is ignored, and a
// path without a usable name, such as "/" or "..", becomes "Untitled". MIDI is recognised in upper
// and mixed case too, but the extension keeps the case it was written in.
TEST(ImportNames, TitleKindAndCopyNameFromThePath) {
  struct Case {
    const char* path;
    const char* title;
    bool midi;
    std::optional<std::string> extension;
  } cases[] = {
      {"/music/Song.MID", "Song", true, "MID"},
      {"/music/x.Mid", "x", true, "Mid"},
      {"/music/a.midi", "a", true, "midi"},
      {"/music/piece.mp3", "piece", false, "mp3"},
      {"/music/.hidden", ".hidden", false, std::nullopt},
      {"/music/archive.tar.gz", "archive.tar", false, "gz"},
      {"/music/noext", "noext", false, std::nullopt},
      {"/music/..", "Untitled", false, std::nullopt},
      {"/", "Untitled", false, std::nullopt},
      {"/music/dir/", "dir", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = file_import_names(c.path);
    EXPECT_EQ(n.title, c.title) << c.path;
    EXPECT_EQ(n.midi, c.midi) << c.path;
    EXPECT_EQ(n.extension, c.extension) << c.path;
  }
}

TEST(ImportNames, FallbackTitlesAndCoverExtensions) {
  EXPECT_EQ(fallback_link_title(parse_url("https://www.example.com/watch?v=abc").value()), "example.com/watch?v=abc");
  // The host comes out in lower case, and a link without a path gets "/" as its path, hence the
  // trailing slash.
  EXPECT_EQ(fallback_link_title(parse_url("http://Music.Example.com").value()), "music.example.com/");
  // The extension is taken from the path alone, so the query "?x=1" does not end up in it. Without
  // an extension the answer is "jpg".
  EXPECT_EQ(cover_extension("https://i.example.com/vi/x/maxres.webp?x=1"), "webp");
  EXPECT_EQ(cover_extension("https://i.example.com/img.JPG"), "jpg");
  EXPECT_EQ(cover_extension("https://i.example.com/picture"), "jpg");
  EXPECT_EQ(cover_extension("https://i.example.com/a.png"), "png");
}

TEST(ImportFinished, PropertiesCutTheRedactedErrorAndKeepNulls) {
  std::string long_error(400, 'x');
  long_error.replace(0, 2, "\xC3\xA9");  // one two-byte character: 399 characters in all
  auto p = import_finished_properties("url", fail(long_error), 1.5, std::nullopt);
  // The limit is 300 characters, not bytes: the two-byte character counts once and 299 letters
  // follow, 301 bytes in all. A cut by bytes could split a character and leave invalid UTF-8.
  EXPECT_EQ(p["error"].get<std::string>(), "\xC3\xA9" + std::string(299, 'x'));
  EXPECT_EQ(p["ok"], false);
  EXPECT_EQ(p["secs"], 1.5);
  EXPECT_TRUE(p["song_s"].is_null());
  Song s;
  s.duration_ms = 61'500;
  // JSON has no NaN, so a duration that is not a number has to become null, just as the missing
  // error of a successful import does.
  auto ok = import_finished_properties("file", Status{}, std::nan(""), s);
  EXPECT_TRUE(ok["error"].is_null());
  EXPECT_TRUE(ok["secs"].is_null());
  EXPECT_EQ(ok["song_s"], 61.5);
  // Index 1 is right after the opening brace, so "kind" must be the first key. Sorted by name,
  // "error" would come before it, so this also checks that the keys keep their order of insertion.
  EXPECT_EQ(ok.dump().find("\"kind\""), 1u);
}

// An application state in a scratch folder, with routes the test chooses.
class ImportJobs : public ::testing::Test {
 protected:
  // Runs before each test and gives it an application of its own. The tool is looked up in the
  // scratch folder's bin, which is where the link tests write their scripts.
  void SetUp() override {
    events_ = std::make_shared<RecordingEventSink>();
    app_ = AppState::create(events_, testing::empty_library_options(dir_.path())).value();
    app_->ytdlp_config.shipped_dir = dir_ / "bin";
    app_->ytdlp_config.release_host = "";  // no update: a failed run stays failed
    // Shorter than the 30 s that the waits allow, so a tool that hangs is stopped before a test
    // gives up waiting.
    app_->ytdlp_config.limits.time_limit = 20s;
    app_->import_routes.audio = [this](AppState& app, const std::string& id, const std::filesystem::path& file) {
      return audio_route(app, id, file);
    };
  }
  // The default route captures the fixture, so no job may outlive it. Locals captured by a test's
  // own route are already gone at this point, which is why such tests wait for their jobs
  // themselves.
  void TearDown() override { EXPECT_TRUE(app_->imports.wait_idle(30s)); }

  // Stands in for the transcription stage: reports its stages, then stores a small notes document.
  virtual Status audio_route(AppState& app, const std::string& id, const std::filesystem::path& file) {
    set_import_stage(app, id, "decoding", 0, 1);
    report_transcribing_progress(app, id, 1, 2);
    report_transcribing_progress(app, id, 2, 2);
    // Written on the job's thread and read by the tests only after the imports are idle, so it
    // needs no lock.
    routed_file_ = file;
    auto stored = db::store_import_result(*app.db, id, file.string(), 1234, R"({"notes":[],"pedals":[]})");
    // Only a database error fails the import. A stored value of false means that the song's row no
    // longer exists, and that still counts as success here.
    if (!stored) return tl::unexpected(stored.error());
    return {};
  }

  // Waits until no import is left, not just the one asked for. The first value() unwraps the
  // query's result and the second the optional row, so a missing song throws and fails the test.
  Song wait_for_song(const std::string& id) {
    EXPECT_TRUE(app_->imports.wait_idle(30s));
    return db::get_song_row(*app_->db, id).value().value();
  }

  TempDir dir_;
  std::shared_ptr<RecordingEventSink> events_;
  std::shared_ptr<AppState> app_;
  std::filesystem::path routed_file_;
};

TEST_F(ImportJobs, AFileImportCopiesReportsItsStagesAndEndsReady) {
  std::ofstream(dir_ / "Piece.wav") << "RIFF....";
  std::vector<std::optional<ImportProgress>> seen;
  // Replaces the fixture's route to sample the progress between stages, then hands over to it so
  // that the import still ends with stored notes.
  app_->import_routes.audio = [&](AppState& app, const std::string& id, const std::filesystem::path& file) {
    seen.push_back(app.imports.get(id));
    set_import_stage(app, id, "decoding", 0, 1);
    seen.push_back(app.imports.get(id));
    report_transcribing_progress(app, id, 3, 7);
    seen.push_back(app.imports.get(id));
    return audio_route(app, id, file);
  };
  auto id = start_file_import(app_, dir_ / "Piece.wav").value();
  // The import may be running or finished by now, so only fields that are set at the start are
  // checked here, and not the status.
  auto started = db::get_song_row(*app_->db, id).value().value();
  EXPECT_EQ(started.title, "Piece");
  EXPECT_EQ(started.source_kind, "file");
  EXPECT_EQ(started.source, (dir_ / "Piece.wav").string());
  auto song = wait_for_song(id);
  EXPECT_EQ(song.status, SongStatus::Ready);
  // The route gets the copy in the media folder, named after the song's id with the source's
  // extension, and not the user's own file.
  EXPECT_EQ(routed_file_, app_->media_dir / (id + ".wav"));
  EXPECT_EQ(read_file(routed_file_).value(), "RIFF....");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::nullopt) << "an audio file import has no progress before decoding";
  EXPECT_EQ(seen[1], (ImportProgress{"decoding", 0, 1}));
  EXPECT_EQ(seen[2], (ImportProgress{"transcribing", 3, 7}));
  // The progress entry goes away when the import ends. From then on the song's row alone tells how
  // it went.
  EXPECT_EQ(app_->imports.get(id), std::nullopt);
  auto events = events_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().second, R"({"domains":["songs","song-notes"]})");
}

TEST_F(ImportJobs, AFailedImportKeepsItsErrorWithCauses) {
  std::ofstream(dir_ / "bad.ogg") << "not audio";
  app_->import_routes.audio = [](AppState&, const std::string&, const std::filesystem::path&) -> Status {
    // Each context goes in front of what is already there, so the one added last is read first:
    // "transcription: decode audio: invalid data found".
    return tl::unexpected(Error("invalid data found").context("decode audio").context("transcription"));
  };
  auto id = start_file_import(app_, dir_ / "bad.ogg").value();
  auto song = wait_for_song(id);
  EXPECT_EQ(song.status, SongStatus::Failed);
  EXPECT_EQ(song.error, "transcription: decode audio: invalid data found");
  EXPECT_TRUE(std::filesystem::exists(app_->media_dir / (id + ".ogg"))) << "the copy stays after a failure";
}

TEST_F(ImportJobs, OnlyReadableRegularFilesAreCopied) {
  // Opening a pipe for reading blocks until a writer appears, and /dev/zero never ends. The import
  // has to check the file's type before it reads, or these rows would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.wav").c_str(), 0644), 0);
  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {dir_ / "missing.wav", "could not read the file: No such file or directory"},
      {dir_ / "pipe.wav", "could not read the file: not a regular file"},
      {"/dev/zero", "could not read the file: not a regular file"},
  };
  for (const auto& c : cases) {
    // The start succeeds even for a missing file. The copy is part of the job, so its failure
    // shows up in the song's row and not in this result.
    auto id = start_file_import(app_, c.path).value();
    auto song = wait_for_song(id);
    EXPECT_EQ(song.status, SongStatus::Failed) << c.path;
    EXPECT_EQ(song.error, c.error) << c.path;
  }
}

TEST_F(ImportJobs, AMidiFileTakesTheMidiRouteWithItsExtensionAsWritten) {
  std::ofstream(dir_ / "x.Mid") << "MThd";
  std::filesystem::path midi_file;
  app_->import_routes.midi = [&](AppState& app, const std::string& id, const std::filesystem::path& file) -> Status {
    midi_file = file;
    EXPECT_EQ(app.imports.get(id), std::nullopt) << "a MIDI import shows no progress";
    // The missing path says that the song has no audio. The value() call throws if the row could
    // not be written.
    db::store_import_result(*app.db, id, std::nullopt, 500, R"({"notes":[],"pedals":[]})").value();
    return {};
  };
  auto id = start_file_import(app_, dir_ / "x.Mid").value();
  // The kind is decided from the file's name at the start, so it can be checked without waiting
  // for the route.
  EXPECT_EQ(db::get_song_row(*app_->db, id).value()->source_kind, "midi");
  EXPECT_EQ(wait_for_song(id).status, SongStatus::Ready);
  EXPECT_EQ(midi_file, app_->media_dir / (id + ".Mid"));
}

// Two flags under one mutex fix the order: the route reports that it is running and blocks, the
// test deletes the song, and only then may the route store its result. The late result must not
// bring the row or its notes back.
TEST_F(ImportJobs, ASongDeletedWhileItsImportRunsLeavesNothingBehind) {
  std::ofstream(dir_ / "gone.wav") << "RIFF";
  std::mutex m;
  std::condition_variable cv;
  bool in_route = false, deleted = false;
  app_->import_routes.audio = [&](AppState& app, const std::string& id, const std::filesystem::path& file) -> Status {
    // A leftover of an earlier download attempt, removed with the song.
    std::ofstream(app.media_dir / (id + ".m4a.part")) << "partial";
    {
      std::unique_lock lock(m);
      in_route = true;
      cv.notify_all();
      // The predicate is tested before sleeping, so the wake-up is not lost if the deletion
      // happens first.
      cv.wait(lock, [&] { return deleted; });
    }
    auto stored = db::store_import_result(*app.db, id, file.string(), 10, R"({"notes":[],"pedals":[]})");
    // False says that there was no row left to update. This is not an error, so the route still
    // returns success.
    EXPECT_EQ(stored.value(), false);
    return {};
  };
  auto id = start_file_import(app_, dir_ / "gone.wav").value();
  {
    std::unique_lock lock(m);
    // The copy is made before the route is called, so waiting for the route ensures that there is
    // a file to delete.
    cv.wait(lock, [&] { return in_route; });
  }
  ASSERT_TRUE(delete_song_files(*app_, id));
  {
    std::lock_guard lock(m);
    deleted = true;
  }
  cv.notify_all();
  ASSERT_TRUE(app_->imports.wait_idle(30s));
  EXPECT_EQ(db::get_song_row(*app_->db, id).value(), std::nullopt);
  EXPECT_EQ(db::read_song_notes_row(*app_->db, id).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(app_->media_dir / (id + ".wav")));
  EXPECT_FALSE(std::filesystem::exists(app_->media_dir / (id + ".m4a.part")));
}

TEST_F(ImportJobs, TwoImportsRunAtTheSameTimeEachWithItsOwnProgress) {
  std::ofstream(dir_ / "a.wav") << "a";
  std::ofstream(dir_ / "b.wav") << "b";
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  size_t entries_when_both_ran = 0;
  app_->import_routes.audio = [&](AppState& app, const std::string& id, const std::filesystem::path& file) -> Status {
    // The entry is made before the job counts itself as arrived, so once both have arrived the
    // snapshot must hold two entries.
    set_import_stage(app, id, "decoding", 0, 1);
    {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      // If the jobs ran one after the other, the first would wait here for nothing. The time limit
      // turns that into a failed import instead of a test that hangs.
      if (!cv.wait_for(lock, 20s, [&] { return arrived == 2; })) return fail("the other import never ran");
      // The second job to arrive keeps the lock and sees both entries, as the first is still held
      // up here. The first may look later, when the other has already finished and only one entry
      // is left, so the larger count is kept.
      entries_when_both_ran = std::max(entries_when_both_ran, app.imports.snapshot().size());
    }
    return audio_route(app, id, file);
  };
  auto a = start_file_import(app_, dir_ / "a.wav").value();
  auto b = start_file_import(app_, dir_ / "b.wav").value();
  EXPECT_EQ(wait_for_song(a).status, SongStatus::Ready);
  EXPECT_EQ(wait_for_song(b).status, SongStatus::Ready);
  EXPECT_EQ(entries_when_both_ran, 2u);
  EXPECT_TRUE(app_->imports.snapshot().empty());
}

TEST_F(ImportJobs, LinksThatCannotBeImportedAreRefusedBeforeAnyRowExists) {
  // This link parses but has the wrong scheme, while the next one does not parse at all. Each has
  // its own message, and both are returned by the start itself instead of being stored with a
  // song.
  EXPECT_EQ(start_url_import(app_, "ftp://example.com/a.mp3").error().message(),
            "Only http and https links can be imported");
  EXPECT_EQ(start_url_import(app_, "not a link").error().message(), "That is not a link");
  EXPECT_TRUE(db::list_song_rows(*app_->db).value().empty());
}

// The download tool as a script: "-J" prints `probe`; a download writes the output template's file
// with the extension "wav" and prints its path (or `printed` when given).
void fake_tool(const std::filesystem::path& bin, const std::string& probe, const std::string& printed = "") {
  // The loop takes the word after -o as the output template and stops at "--", so the link itself
  // is not read as an option. The quoted 'EOF' keeps the shell from expanding the probe text. The
  // file is written even when another path is printed, so the import is judged by what the tool
  // reports.
  write_script(bin / "yt-dlp",
               "out=''; probe=0\n"
               "while [ $# -gt 0 ]; do case \"$1\" in -J) probe=1;; -o) out=\"$2\"; shift;; --) shift; break;; esac; "
               "shift; done\n"
               "if [ $probe = 1 ]; then cat <<'EOF'\n" +
                   probe +
                   "\nEOF\nexit 0; fi\n"
                   "file=$(printf '%s' \"$out\" | sed 's/%(ext)s/wav/')\n"
                   "printf 'RIFFfake' > \"$file\"\n" +
                   (printed.empty() ? std::string("echo \"$file\"\n") : "echo '" + printed + "'\n"));
}

TEST_F(ImportJobs, ALinkImportTakesTitleCoverAndAudioFromTheTool) {
  LocalServer covers;
  covers.set_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/vi/maxres.webp") {
      res.set_content("webp-bytes", "image/webp");
    } else {
      res.status = 404;
    }
  });
  // The JSON is put together around the server's address, which is known only at run time. The
  // cover link carries a query, yet the file must be saved as ".webp".
  fake_tool(dir_ / "bin", R"({"title": "Nocturne", "thumbnail": ")" + covers.url() + R"(/vi/maxres.webp?x=1", "id": "q"})");
  auto id = start_url_import(app_, "HTTPS://www.Example.com/watch?v=abc").value();
  EXPECT_EQ(db::get_song_row(*app_->db, id).value()->source, "HTTPS://www.Example.com/watch?v=abc");
  auto song = wait_for_song(id);
  EXPECT_EQ(song.status, SongStatus::Ready) << song.error.value_or("");
  EXPECT_EQ(song.title, "Nocturne");
  EXPECT_EQ(song.thumbnail_path, (app_->media_dir / (id + ".webp")).string());
  EXPECT_EQ(read_file(app_->media_dir / (id + ".webp")).value(), "webp-bytes");
  EXPECT_EQ(routed_file_, app_->media_dir / (id + ".wav"));
}

TEST_F(ImportJobs, ALinkImportCarriesOnWithoutACover) {
  LocalServer covers;
  covers.set_handler([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // The values are pieces of JSON with their own quotes, so that null can be a real null. They
  // cover a link the server answers with 404, a link that is not http, and no cover at all.
  struct Case {
    std::string thumbnail;
  } cases[] = {{"\"" + covers.url() + "/img.JPG\""}, {"\"file:///etc/passwd\""}, {"null"}};
  for (const auto& c : cases) {
    fake_tool(dir_ / "bin", R"({"title": "T", "thumbnail": )" + c.thumbnail + "}");
    auto id = start_url_import(app_, "https://example.com/v").value();
    auto song = wait_for_song(id);
    EXPECT_EQ(song.status, SongStatus::Ready) << c.thumbnail;
    EXPECT_EQ(song.thumbnail_path, std::nullopt) << c.thumbnail;
  }
}

TEST_F(ImportJobs, ALinkImportFailsOnBadToolOutput) {
  struct Case {
    const char* name;
    std::string probe;
    std::string printed;  // "" : the real file; "<media>" is replaced by the media folder
    std::string error;    // "<media>" likewise
    // Shows how far the import got: the title made from the link stays while the probe cannot be
    // used, and "T" means that the probe was accepted and the download step failed.
    std::string title;
  } cases[] = {
      {"no title", R"({"thumbnail": null})", "", "missing field `title`", "example.com/watch?v=abc"},
      {"not JSON", "[download] 100%", "", "", "example.com/watch?v=abc"},
      {"missing file", R"({"title": "T"})", "<media>/nothing.wav", "yt-dlp reported <media>/nothing.wav but it is missing", "T"},
      {"outside the media folder", R"({"title": "T"})", "/etc/passwd",
       "yt-dlp reported /etc/passwd outside the media folder", "T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto media = app_->media_dir.string();
    // The media folder is known only at run time, so the table holds a marker of 7 characters that
    // is replaced here, at its first occurrence.
    auto subst = [&](std::string s) {
      if (auto p = s.find("<media>"); p != std::string::npos) s.replace(p, 7, media);
      return s;
    };
    fake_tool(dir_ / "bin", c.probe, subst(c.printed));
    auto id = start_url_import(app_, "https://www.example.com/watch?v=abc").value();
    auto song = wait_for_song(id);
    EXPECT_EQ(song.status, SongStatus::Failed);
    // An empty text means that the wording is not compared, only that the import failed.
    if (!c.error.empty()) {
      EXPECT_EQ(song.error, subst(c.error));
    }
    EXPECT_EQ(song.title, c.title);
  }
}

TEST_F(ImportJobs, AToolErrorBecomesTheSongsError) {
  // The script ignores its arguments, so the very first call of the tool fails.
  write_script(dir_ / "bin" / "yt-dlp", "echo 'ERROR: [youtube] abc: Private video' >&2; exit 1");
  auto id = start_url_import(app_, "https://example.com/v").value();
  auto song = wait_for_song(id);
  EXPECT_EQ(song.status, SongStatus::Failed);
  // The second half comes from the empty release host set in SetUp: the update is tried after the
  // failure and refused, and both causes are kept.
  EXPECT_EQ(song.error,
            "yt-dlp failed (yt-dlp: [youtube] abc: Private video) and could not update: the release host must be an "
            "https address");
  EXPECT_EQ(redact_error(*song.error),
            "yt-dlp failed (yt-dlp: Private video) and could not update: the release host must be an https address");
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

// A format 1 MIDI file with a right-hand and a left-hand track of two notes each.
std::string two_hand_midi() {
  // Builds one track chunk: the name, the notes one after the other, and the end marker. The
  // strings are given their lengths because they contain zero bytes, at which a plain literal
  // would end. The name's length is a single byte, so names must stay below 128 characters.
  auto track = [](const std::string& name, uint8_t a, uint8_t b) {
    std::string t;
    t += std::string("\x00\xFF\x03", 3) + static_cast<char>(name.size()) + name;
    for (uint8_t k : {a, b}) {
      t += std::string("\x00\x90", 2) + static_cast<char>(k) + '\x50';
      // The delta time is stored in groups of seven bits: 0x83 0x00 is 3 * 128 + 0 = 384.
      t += std::string("\x83\x00\x80", 3) + static_cast<char>(k) + '\x00';  // 384 ticks: half a second
    }
    t += std::string("\x00\xFF\x2F\x00", 4);
    std::string chunk = "MTrk";
    // The chunk length is written with its highest byte first. The "Right hand" track has 14 bytes
    // of name event, 18 of notes and 4 of end marker, 36 in all, so the bytes are 00 00 00 24.
    for (int s = 24; s >= 0; s -= 8) chunk += static_cast<char>((t.size() >> s) & 0xFF);
    return chunk + t;
  };
  return std::string("MThd\x00\x00\x00\x06\x00\x01\x00\x02\x01\x80", 14) + track("Right hand", 72, 76) +
         track("Left hand", 48, 52);
}

TEST_F(ImportJobs, AMidiFileImportEndsAsAReadySongWithNotesAndNoAudio) {
  app_->import_routes.midi = import_midi_route;  // the route AppState sets up
  std::ofstream(dir_ / "Minuet.mid", std::ios::binary) << two_hand_midi();
  auto id = start_file_import(app_, dir_ / "Minuet.mid").value();
  auto song = wait_for_song(id);
  ASSERT_EQ(song.status, SongStatus::Ready) << song.error.value_or("");
  EXPECT_EQ(song.audio_path, std::nullopt);
  auto notes = db::load_song_notes(*app_->db, id).value();
  ASSERT_EQ(notes.notes.size(), 4u);
  EXPECT_EQ(notes.notes.front().time, 2000) << "the lead-in puts the first note at 2000 ms";
  // The right hand plays 72 and 76 and the left 48 and 52, so 60 separates them.
  for (const auto& n : notes.notes) EXPECT_EQ(n.left, n.note < 60) << "hands from the track names";
  EXPECT_GT(song.duration_ms.value_or(0), 2000);

  // Only the chunk's tag, without a length or tracks. The parser's wording is left open, but the
  // failed song must carry some error.
  std::ofstream(dir_ / "broken.midi", std::ios::binary) << "MThd";
  auto bad = wait_for_song(start_file_import(app_, dir_ / "broken.midi").value());
  EXPECT_EQ(bad.status, SongStatus::Failed);
  EXPECT_FALSE(bad.error.value_or("").empty());
}

}  // namespace
}  // namespace nv
