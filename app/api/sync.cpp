// Sync routes: read-only views of the library's ready songs for paired devices.
#include "app/api/sync.h"

#include <filesystem>

#include "app/api/auth.h"
#include "app/api/http.h"
#include "app/database/song_store.h"
#include "app/state.h"
#include "core/json_writer.h"
#include "core/util.h"

namespace nv::api {
namespace {

namespace fs = std::filesystem;
// Three handlers fill an httplib response from database rows and files, and each returns at its
// first failure through json_error, so a device gets either the whole answer or one error object.
// The manifest and the single-song reply both compute song_hash over the title and the stored
// notes text, which makes their hashes comparable. The single-song route may first write missing
// fingers to the database, so it has to read the notes after that step. The cover route resolves
// paths on disk before it reads any bytes.
constexpr size_t kSongHashDigits = 16;
constexpr const char* kCoverCacheControl = "private, max-age=86400";

// Takes the type from the name's ending alone: "a.PNG" gives ".PNG", then "png". A missing or
// different extension counts as JPEG. The cast to unsigned char is needed because tolower is
// undefined for negative char values.
std::string cover_content_type(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

}  // namespace

void json_reply(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.body = std::move(body);
  // httplib keeps headers in a multimap and set_header adds an entry, so without the erase an
  // earlier Content-Type would stay beside the new one.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json");
}

void json_error(httplib::Response& res, int status, std::string_view message) {
  json_reply(res, status, dump_json(Value{{"error", message}}));
}

// A rename changes the hash even when the notes stay the same. The line feed keeps "ab" with "c"
// apart from "a" with "bc".
std::string song_hash(std::string_view title, std::string_view notes_text) {
  std::string text(title);
  text += '\n';
  text += notes_text;
  return hash_token(text).substr(0, kSongHashDigits);
}

void sync_manifest(AppState& state, httplib::Response& res) {
  auto rows = db::list_song_rows(*state.db);
  if (!rows) return json_error(res, 500, error_text(rows.error()));
  Value songs = Value::array();
  for (const Song& song : *rows) {
    if (song.status != SongStatus::Ready) continue;
    auto text = db::read_song_notes_row(*state.db, song.id);
    if (!text) return json_error(res, 500, error_text(text.error()));
    // A ready song without stored notes is left out and the listing goes on; sync_song answers 404
    // for the same case.
    if (!*text) continue;
    songs.push_back(Value{{"durationMs", song.duration_ms ? Value(*song.duration_ms) : Value(nullptr)},
                          {"hasCover", song.thumbnail_path.has_value()},
                          {"hash", song_hash(song.title, **text)},
                          {"id", song.id},
                          {"title", song.title}});
  }
  json_reply(res, 200, dump_json(Value{{"protocolVersion", kSyncProtocolVersion}, {"songs", std::move(songs)}}));
}

void sync_song(AppState& state, std::string_view id, httplib::Response& res) {
  constexpr const char* kNotFound = "no ready song with that id";
  auto row = db::get_song_row(*state.db, id);
  if (!row) return json_error(res, 500, error_text(row.error()));
  if (!*row || (*row)->status != SongStatus::Ready) return json_error(res, 404, kNotFound);
  // Must run before the notes are read below, so that the hash and the notes in the reply both
  // come from the text with its fingers filled in.
  auto filled = ensure_fingering(*state.editor, id);
  if (!filled) return json_error(res, 500, error_text(filled.error()));
  // Fingers written for this reply are a change like any other.
  if (*filled) invalidate(*state.events, {Domain::SongNotes});
  auto text = db::read_song_notes_row(*state.db, id);
  if (!text) return json_error(res, 500, error_text(text.error()));
  if (!*text) return json_error(res, 404, kNotFound);
  auto notes = parse_song_notes(**text);
  if (!notes) return json_error(res, 500, error_text(notes.error()));
  const Song& song = **row;
  Json head = Json::object();
  head["id"] = song.id;
  head["title"] = song.title;
  head["durationMs"] = song.duration_ms ? Json(*song.duration_ms) : Json(nullptr);
  head["hash"] = song_hash(song.title, **text);
  head["hasCover"] = song.thumbnail_path.has_value();
  // The notes document's members follow the song's, exactly as the document writes them.
  std::string body = dump_json(head);
  // Joins two JSON objects as text: `{"a":1}` loses its closing brace, `{"b":2}` its opening one,
  // and the comma gives `{"a":1,"b":2}`. This relies on both objects having at least one member
  // and on the notes text starting with its brace.
  body.pop_back();
  body += ',';
  body += write_song_notes_json(*notes).substr(1);
  json_reply(res, 200, std::move(body));
}

void sync_cover(AppState& state, std::string_view id, httplib::Response& res) {
  constexpr const char* kNoCover = "no cover for that song";
  auto row = db::get_song_row(*state.db, id);
  if (!row) return json_error(res, 500, error_text(row.error()));
  if (!*row || !(*row)->thumbnail_path) return json_error(res, 404, kNoCover);
  const fs::path path = *(*row)->thumbnail_path;
  std::error_code ec;
  // canonical follows symbolic links and needs the file to exist, so a cover missing from disk
  // ends in the 500 below, not in a 404.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return json_error(res, 500, fmt::format("{}: {}", path.string(), ec.message()));
  // Only a file whose real path lies inside the media folder is served.
  const fs::path media = fs::canonical(state.media_dir, ec);
  const fs::path rel = ec ? fs::path() : real.lexically_relative(media);
  // With media at /m, /m/a.png gives "a.png" and passes, /x/a.png gives "../x/a.png" and /m itself
  // gives ".". An empty path means the media folder could not be resolved or shares no root with
  // the file.
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return json_error(res, 404, kNoCover);
  auto bytes = read_file(real);
  if (!bytes) return json_error(res, 500, error_text(bytes.error()));
  res.status = 200;
  res.set_header("Cache-Control", kCoverCacheControl);
  res.set_content(std::move(*bytes), cover_content_type(path));
}

}  // namespace nv::api
