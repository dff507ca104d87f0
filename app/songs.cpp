// Song records: status text, source label and JSON forms.
#include "app/songs.h"

#include "core/json_reader.h"
#include "core/text.h"
#include "core/url.h"

namespace nv {

// Turns song rows into the forms that the interface and the tools read. song_listing filters the
// rows and pairs each kept one with the progress stored under its id, and the SongView constructor
// works out the source label at that point. song_view_to_json and song_json then write the same
// twelve keys from a view, the first through song_to_json and the field helpers, the second
// directly, so a new key has to be added to both. Status text maps both ways, with Importing as
// the fallback in each direction.
SongStatus parse_song_status(std::string_view text) {
  if (text == "ready") return SongStatus::Ready;
  if (text == "failed") return SongStatus::Failed;
  return SongStatus::Importing;
}

std::string_view song_status_text(SongStatus status) {
  switch (status) {
    case SongStatus::Ready:
      return "ready";
    case SongStatus::Failed:
      return "failed";
    // Leaves the switch instead of returning, so a value outside the enum also ends at the
    // "importing" below.
    case SongStatus::Importing:
      break;
  }
  return "importing";
}

std::string source_label(std::string_view source_kind, std::string_view source) {
  if (source_kind == "url") {
    auto url = parse_url(source);
    if (!url || !url->host || url->host->empty()) return "Link";
    std::string_view host = *url->host;
    while (host.starts_with("www.")) host.remove_prefix(4);
    return std::string(host);
  }
  if (source_kind == "midi") return "MIDI";
  if (source_kind == "bundled") return "Bundled";
  return "Upload";
}

// Members are initialised in declaration order, so song already holds the moved-in record when the
// label is computed from it. The label is not recomputed if song changes later.
SongView::SongView(Song s, std::optional<ImportProgress> p)
    : song(std::move(s)), progress(std::move(p)), source_label(nv::source_label(song.source_kind, song.source)) {}

namespace {
template <class J, class T>
J opt_value(const std::optional<T>& v) {
  // Both branches are spelled as J so that the conditional has one type; an absent value still
  // yields a key, holding null.
  return v ? J(*v) : J(nullptr);
}
}  // namespace

void serialize_song_status(Json& object, SongStatus status) { object["status"] = song_status_text(status); }

void song_duration_ms_field(Json& object, const std::optional<int64_t>& duration_ms) {
  object["durationMs"] = opt_value<Json>(duration_ms);
}

Json song_to_json(const Song& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["title"] = s.title;
  o["sourceKind"] = s.source_kind;
  o["source"] = s.source;
  o["audioPath"] = opt_value<Json>(s.audio_path);
  o["thumbnailPath"] = opt_value<Json>(s.thumbnail_path);
  song_duration_ms_field(o, s.duration_ms);
  serialize_song_status(o, s.status);
  o["error"] = opt_value<Json>(s.error);
  o["createdAt"] = s.created_at;
  return o;
}

Json import_progress_to_json(const std::optional<ImportProgress>& p) {
  if (!p) return nullptr;
  Json o = Json::object();
  o["stage"] = p->stage;
  o["done"] = p->done;
  o["total"] = p->total;
  return o;
}

Json song_view_to_json(const SongView& view) {
  Json o = song_to_json(view.song);
  o["progress"] = import_progress_to_json(view.progress);
  o["sourceLabel"] = view.source_label;
  return o;
}

nlohmann::json song_json(const SongView& view) {
  // nlohmann::json keeps object keys in a std::map, so its text lists them in byte order.
  const Song& s = view.song;
  nlohmann::json o = nlohmann::json::object();
  o["id"] = s.id;
  o["title"] = s.title;
  o["sourceKind"] = s.source_kind;
  o["source"] = s.source;
  o["audioPath"] = opt_value<nlohmann::json>(s.audio_path);
  o["thumbnailPath"] = opt_value<nlohmann::json>(s.thumbnail_path);
  o["durationMs"] = opt_value<nlohmann::json>(s.duration_ms);
  o["status"] = song_status_text(s.status);
  o["error"] = opt_value<nlohmann::json>(s.error);
  o["createdAt"] = s.created_at;
  o["progress"] = view.progress ? nlohmann::json{{"stage", view.progress->stage},
                                                 {"done", view.progress->done},
                                                 {"total", view.progress->total}}
                                : nlohmann::json(nullptr);
  o["sourceLabel"] = view.source_label;
  return o;
}

nlohmann::json song_view_to_value(const SongView& view) { return song_json(view); }

std::vector<SongView> song_listing(const std::vector<Song>& rows, std::string_view filter,
                                   const std::map<std::string, ImportProgress>& progress) {
  std::vector<SongView> out;
  out.reserve(rows.size());
  for (const Song& row : rows) {
    // Titles are lowered only when there is a filter. The filter is compared as given, which is
    // why it must arrive lower-cased.
    if (!filter.empty() && unicode_lower(row.title).find(filter) == std::string::npos) continue;
    auto it = progress.find(row.id);
    out.emplace_back(row, it == progress.end() ? std::nullopt : std::optional<ImportProgress>(it->second));
  }
  return out;
}

}  // namespace nv
