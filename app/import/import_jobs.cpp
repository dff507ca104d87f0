// Import jobs from a file or a web link, their live progress and their shared finish.
#include "app/import/import_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "app/database/song_store.h"
#include "app/events.h"
#include "app/http/http_client.h"
#include "app/import/child_process.h"
#include "app/import/midi_files.h"
#include "app/import/song_files.h"
#include "app/import/ytdlp.h"
#include "app/state.h"
#include "app/telemetry/capture.h"
#include "app/telemetry/redact_error.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a job is given; owned by the job's thread.
struct ImportJob {
  // Keeps the application state alive for as long as the detached thread runs.
  std::shared_ptr<AppState> app;
  std::string song_id;
  std::string kind;  // "url", "file" or "midi"
  // Link jobs.
  std::string link;
  // The parsed link, needed for the fallback title; the tool itself is given `link`.
  Url url;
  std::shared_ptr<const fs::path> ytdlp;
  // File jobs.
  fs::path source;
  // The library's own copy; the import routes read this one, not `source`.
  fs::path destination;
  bool midi = false;
};

// The id made here also names the song's media files, and the row starts as Importing so it can be
// shown before any work is done.
Song new_song_record(std::string title, std::string kind, std::string source) {
  Song s;
  s.id = uuid_v4();
  s.title = std::move(title);
  s.source_kind = std::move(kind);
  s.source = std::move(source);
  s.status = SongStatus::Importing;
  s.created_at = rfc3339_now();
  return s;
}

// The shared finish: clear the progress, record a failure, announce, report.
void finish_import(ImportJob& job, Status outcome, Clock::time_point started) {
  AppState& app = *job.app;
  const std::string& id = job.song_id;
  // Cleared before the announcement below, so whoever rereads the songs then finds no stale stage.
  clear_import_stage(app, id);

  std::optional<Song> song;
  bool gone = false;
  auto row = db::get_song_row(*app.db, id);
  // An unreadable row is not taken for a deleted one: `gone` stays false, the files stay, and a
  // failed outcome is still recorded.
  if (!row) {
    log::error(kImportTarget, "import {}: could not read the song: {}", id, error_text(row.error()));
  } else if (!*row) {
    log::info(kImportTarget, "import {} finished after its song was deleted", id);
    remove_song_files(app.media_dir, id);
    // Replaces even a successful outcome, so the report says the import failed and no row is
    // marked.
    outcome = fail("deleted during import");
    gone = true;
  } else {
    song = **row;
  }
  // Only failures are written here; after a success the row's status is left as it stands.
  if (!gone && !outcome) {
    const std::string text = error_text(outcome.error());
    log::error(kImportTarget, "import {} failed: {}", id, text);
    if (auto marked = db::mark_song_failed(*app.db, id, text); !marked)
      log::error(kImportTarget, "could not record failure for {}: {}", id, error_text(marked.error()));
  }
  invalidate(*app.events, {Domain::Songs, Domain::SongNotes});
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  telemetry::capture_event("import_finished", import_finished_properties(job.kind, outcome, secs, song));
}

// A route that is not set becomes an ordinary failure, such as "MIDI import is not available in
// this build", and so ends up on the song.
Status run_route(const ImportRoutes::Route& route, const char* what, ImportJob& job, const fs::path& file) {
  if (!route) return failf("{} is not available in this build", what);
  return route(*job.app, job.song_id, file);
}

// Copies a regular file of at most kMaxImportFileBytes to `to` through a temporary file and a rename.
Status copy_import_file(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer; only regular files are copied.
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  auto too_large = [] { return failf("the file is larger than {} MiB", kMaxImportFileBytes >> 20); };
  // Refuses a large file before anything is written; the loop below counts again because the size
  // can change. A file of exactly 2048 MiB passes.
  if (static_cast<uint64_t>(st.st_size) > kMaxImportFileBytes) return too_large();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // The temporary file sits in the target's folder because a rename is atomic only within one file
  // system. mkstemp replaces the six X in place, so `tmp` then holds the real name.
  std::string tmp = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).string();
  int out = ::mkstemp(tmp.data());
  if (out < 0) return fail(std::strerror(errno));
  // For failures while `out` is still open. After the close below, cleaning up must not go through
  // here, or the descriptor would be closed twice.
  auto abandon = [&](Error e) {
    ::close(out);
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(e));
  };
  ::fchmod(out, 0644);
  std::vector<char> buf(1 << 20);
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(Error(std::strerror(errno)));
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > kMaxImportFileBytes) return abandon(too_large().value());  // the file grew meanwhile
    // write may take fewer bytes than offered, so `off` moves on by what was accepted until the
    // whole block is out.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return abandon(Error(std::strerror(errno)));
      off += w;
    }
  }
  // Closing can report a write error that was held back, so the file is not renamed until it
  // succeeds. errno is saved first because unlink may overwrite it.
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(std::strerror(e));
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(std::strerror(e));
  }
  return {};
}

// The copy comes first, so the route works on a file in the media folder and later changes to the
// source do not matter. Every branch ends in finish_import.
void file_import_job(ImportJob& job, Clock::time_point started) {
  Status outcome;
  if (auto copied = copy_import_file(job.source, job.destination); !copied) {
    log::error(kImportTarget, "copy {}: {}", job.source.string(), error_text(copied.error()));
    outcome = failf("could not read the file: {}", error_text(copied.error()));
  } else if (job.midi) {
    outcome = run_route(job.app->import_routes.midi, "MIDI import", job, job.destination);
  } else {
    outcome = run_route(job.app->import_routes.audio, "Transcription", job, job.destination);
  }
  finish_import(job, std::move(outcome), started);
}

struct Probe {
  std::string title;
  std::optional<std::string> thumbnail;
};

// A title is required, a thumbnail is not; an error in reading either field fails the whole probe.
Result<Probe> parse_probe(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return tl::unexpected(json.error());
  auto fields = JsonFields::of(*json, "Probe");
  if (!fields) return tl::unexpected(fields.error());
  auto title = fields->string("title");
  if (!title) return tl::unexpected(title.error());
  auto thumbnail = fields->opt_string("thumbnail");
  if (!thumbnail) return tl::unexpected(thumbnail.error());
  return Probe{*title, *thumbnail};
}

// Downloads the cover into the media folder; gives the file's path.
Result<fs::path> fetch_cover(const ImportJob& job, const std::string& link) {
  auto url = parse_url(link);
  // The link comes from the tool's output, not from the user, so its scheme is checked before any
  // request is made.
  if (!url || (url->scheme != "http" && url->scheme != "https")) return fail("the cover link is not an http or https link");
  http::Options options;
  options.timeout = kCoverTimeout;
  options.connect_timeout = kCoverTimeout;
  options.max_body_bytes = kMaxCoverBytes;
  auto response = http::get(url->href, options);
  if (!response) return with_context(response, "download the cover");
  // http::get counts every HTTP status as a response, so an error page has to be turned away here
  // or it would be saved as the picture.
  if (response->status < 200 || response->status > 299) return failf("download the cover: HTTP status {}", response->status);
  fs::path file = job.app->media_dir / fmt::format("{}.{}", job.song_id, cover_extension(link));
  if (auto w = write_file_atomic(file, response->body, 0644); !w) return tl::unexpected(w.error());
  return file;
}

// Probes the link, stores the title, tries the cover, downloads the audio and hands it to the
// audio route. The title is stored early so the song has a name while the download runs. Failing
// to fetch the cover is only logged; other failures end the import and are recorded by
// finish_import.
Status url_import_steps(ImportJob& job) {
  AppState& app = *job.app;
  const std::string& id = job.song_id;
  const YtdlpConfig& tool_config = app.ytdlp_config;
  set_import_stage(app, id, "fetching", 0, 1);

  auto probe = [&]() -> Result<Probe> {
    auto out = run_ytdlp_updating(*job.ytdlp, {"-J"}, job.link, tool_config);
    if (!out) return tl::unexpected(out.error());
    return parse_probe(*out);
  }();
  // The row was created with an empty title, so a failed probe first gives it one made from the
  // link, then returns the probe's error.
  if (!probe) {
    if (auto titled = db::set_song_title(*app.db, id, fallback_link_title(job.url)); !titled) return titled;
    return tl::unexpected(probe.error());
  }
  if (auto titled = db::set_song_title(*app.db, id, probe->title); !titled) return titled;
  invalidate(*app.events, {Domain::Songs});
  set_import_stage(app, id, "downloading", 0, 1);

  if (probe->thumbnail) {
    auto cover = fetch_cover(job, *probe->thumbnail);
    if (!cover) {
      log::warn(kImportTarget, "thumbnail for {}: {}", id, error_text(cover.error()));
    } else {
      // Unlike a failed cover download, a database error here ends the import.
      if (auto stored = db::set_song_thumbnail(*app.db, id, utf8_lossy(cover->string())); !stored) return stored;
      invalidate(*app.events, {Domain::Songs});
    }
  }

  // The tool fills in the extension. Using the id as the rest of the name is what the stem check
  // below depends on.
  const std::string output_template = utf8_lossy((app.media_dir / (id + ".%(ext)s")).string());
  auto printed = run_ytdlp_updating(
      *job.ytdlp,
      {"-f", "bestaudio[ext=m4a]/bestaudio[acodec=aac]/bestaudio", "-o", output_template, "--print",
       "after_move:filepath"},
      job.link, tool_config);
  if (!printed) return tl::unexpected(printed.error());
  // The printed path comes with a line break, which would otherwise become part of the file name.
  const fs::path audio(std::string(trim(*printed)));
  // The tool's output decides which file is read and later deleted: it must be this song's file in
  // the media folder.
  if (!audio.is_absolute() || !lies_inside_folder(audio, app.media_dir)) {
    return failf("yt-dlp reported {} outside the media folder", audio.string());
  }
  std::error_code ec;
  // With an error code, exists does not throw; a path that cannot be examined counts as missing.
  if (!fs::exists(audio, ec)) return failf("yt-dlp reported {} but it is missing", audio.string());
  // stem drops only the last extension: for id "ab", "ab.m4a" passes and "ab.part.m4a" is refused.
  if (audio.stem() != id) return failf("yt-dlp reported {}, which is not this song's file", audio.string());
  return run_route(app.import_routes.audio, "Transcription", job, audio);
}

void url_import_job(ImportJob& job, Clock::time_point started) {
  Status outcome = url_import_steps(job);
  finish_import(job, std::move(outcome), started);
}

// Counts the job as started before its thread exists and as ended after its finish, once on either
// path. `body` has to call finish_import itself.
void spawn_job(ImportJob job, void (*body)(ImportJob&, Clock::time_point)) {
  auto app = job.app;
  app->imports.job_started();
  // Shared rather than moved into the thread, so the job is still there for the handler below if
  // the thread cannot start.
  auto shared = std::make_shared<ImportJob>(std::move(job));
  try {
    std::thread([shared, body] {
      const auto started = Clock::now();
      body(*shared, started);
      shared->app->imports.job_ended();
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the finish runs on the caller's, so the song is marked failed instead of
    // staying in Importing.
    finish_import(*shared, failf("could not start the import: {}", e.what()), Clock::now());
    app->imports.job_ended();
  }
}

}  // namespace

// Works on the text of the path alone: "/music/Take.MID" gives the title "Take", the extension
// "MID" and the MIDI flag. A name such as ".mid" has no extension, so it is the title and counts
// as audio.
FileImportNames file_import_names(const fs::path& path) {
  FileImportNames names;
  // The last component, as a path library that drops trailing separators and "." sees it.
  std::string text = path.string();
  while (text.size() > 1 && (text.ends_with('/') || text.ends_with("/."))) text.pop_back();
  // The loop above turns "/music/take/." into "/music/take", so the name found here is "take"
  // rather than ".".
  fs::path name = fs::path(text).filename();
  if (name.empty() || name == ".." || name == "." || name == "/") {
    names.title = "Untitled";
  } else {
    names.title = utf8_lossy(name.stem().string());
    if (name.has_extension()) {
      std::string ext = name.extension().string().substr(1);
      names.extension = utf8_lossy(ext);
      // An extension that is not valid UTF-8 changes in the conversion and is never taken for
      // MIDI.
      if (utf8_lossy(ext) == ext) {
        std::string lower = ext;
        // tolower is undefined for negative values, which a plain char can hold, hence the cast to
        // unsigned char.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.midi = lower == "mid" || lower == "midi";
      }
    }
  }
  return names;
}

std::string fallback_link_title(const Url& url) {
  std::string_view host = url.host ? std::string_view(*url.host) : std::string_view();
  if (host.starts_with("www.")) host.remove_prefix(4);
  std::string title = std::string(host) + url.path;
  if (url.has_query) title += "?" + url.query;
  return title;
}

// Takes what follows the last slash, cuts it at "?" and keeps the part after the last dot:
// "a/cover.webp?w=640" gives "webp". The result becomes part of a file name, so only the listed
// words get through. Case matters: "PNG" gives "jpg".
std::string cover_extension(std::string_view link) {
  std::string_view name = link.substr(link.rfind('/') == std::string_view::npos ? 0 : link.rfind('/') + 1);
  name = name.substr(0, name.find('?'));
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  if (name == "jpg" || name == "jpeg" || name == "png" || name == "webp") return std::string(name);
  return "jpg";
}

Json import_finished_properties(std::string_view kind, const Status& outcome, double secs,
                                const std::optional<Song>& song) {
  Json p = Json::object();
  p["kind"] = std::string(kind);
  p["ok"] = outcome.has_value();
  // Redacted before it is shortened, since a cut could split a piece of text that the redaction
  // would have recognised.
  p["error"] = outcome ? Json(nullptr) : Json(first_chars(redact_error(error_text(outcome.error())), kMaxReportedErrorChars));
  // JSON has no form for infinity or not-a-number, so such a value is sent as null.
  p["secs"] = std::isfinite(secs) ? Json(secs) : Json(nullptr);
  // Milliseconds to seconds: 90500 gives 90.5. Null when there is no song or its length is not
  // known.
  p["song_s"] = song && song->duration_ms ? Json(static_cast<double>(*song->duration_ms) / 1000.0) : Json(nullptr);
  return p;
}

void set_import_stage(AppState& app, const std::string& song_id, std::string_view stage, uint64_t done,
                      uint64_t total) {
  // Stored before the announcement, so a listener that reads at once gets the new stage.
  app.imports.set(song_id, ImportProgress{std::string(stage), done, total});
  invalidate(*app.events, {Domain::Songs});
}

// Announces nothing itself; finish_import does so after it has settled the song's row.
void clear_import_stage(AppState& app, const std::string& song_id) { app.imports.clear(song_id); }

void report_transcribing_progress(AppState& app, const std::string& song_id, uint64_t done, uint64_t total) {
  set_import_stage(app, song_id, "transcribing", done, total);
}

// A refused link returns before the insert and leaves no song behind. Later failures show up on
// the song, not in this result.
Result<std::string> start_url_import(const std::shared_ptr<AppState>& app, std::string_view link) {
  auto url = parse_url(link);
  if (!url) return fail("That is not a link");
  if (url->scheme != "http" && url->scheme != "https") return fail("Only http and https links can be imported");
  Song song = new_song_record("", "url", std::string(link));
  // The row must exist before the job starts: the job updates its title, and finish_import takes a
  // missing row for a deleted song.
  if (auto inserted = db::insert_song(*app->db, song); !inserted) return tl::unexpected(inserted.error());
  invalidate(*app->events, {Domain::Songs});
  telemetry::capture_event("import_started", Json{{"kind", "url"}});
  ImportJob job;
  job.app = app;
  job.song_id = song.id;
  job.kind = "url";
  job.link = std::string(link);
  job.url = std::move(*url);
  // The job holds its own reference to the tool's path. Without one in the application state, the
  // path in the data folder is used.
  job.ytdlp = app->ytdlp ? app->ytdlp : std::make_shared<const fs::path>(app->data_dir / "yt-dlp");
  spawn_job(std::move(job), &url_import_job);
  return song.id;
}

// The file is not opened here, so a missing or unreadable one still gets a row and an id, and the
// job marks that song as failed.
Result<std::string> start_file_import(const std::shared_ptr<AppState>& app, const fs::path& path) {
  FileImportNames names = file_import_names(path);
  const std::string kind = names.midi ? "midi" : "file";
  Song song = new_song_record(names.title, kind, utf8_lossy(path.string()));
  if (auto inserted = db::insert_song(*app->db, song); !inserted) return tl::unexpected(inserted.error());
  invalidate(*app->events, {Domain::Songs});
  telemetry::capture_event("import_started", Json{{"kind", kind}});
  ImportJob job;
  job.app = app;
  job.song_id = song.id;
  job.kind = kind;
  job.source = path;
  // Named by id, so two imports of the same file do not collide: id "ab" with extension "mp3"
  // gives "ab.mp3", and without an extension just "ab".
  job.destination = app->media_dir / (names.extension ? song.id + "." + *names.extension : song.id);
  job.midi = names.midi;
  spawn_job(std::move(job), &file_import_job);
  return song.id;
}

}  // namespace nv
