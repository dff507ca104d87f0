// The command table as far as the first window needs it: `list_songs`. The full table replaces this file.
#include <algorithm>
#include <cctype>
#include <thread>

#include "app/commands/invoke.h"
#include "app/database/song_store.h"
#include "app/logging.h"
#include "app/songs.h"
#include "app/state.h"

namespace nv::app {
namespace {

std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

CommandAnswer error_answer(const std::string& text) { return {false, Json(text)}; }

Result<Json> list_songs(AppState& state, const std::string& filter) {
  auto rows = list_song_rows(*state.db);
  if (!rows) return tl::unexpected(rows.error());
  std::string needle = ascii_lower(filter);
  Json out = Json::array();
  for (Song& song : *rows) {
    if (!needle.empty() && ascii_lower(song.title).find(needle) == std::string::npos) continue;
    auto progress = state.imports.get(song.id);
    out.push_back(song_view_to_json(SongView(std::move(song), std::move(progress))));
  }
  return out;
}

}  // namespace

bool invoke_handler(const std::shared_ptr<AppHandle>& app, CommandCall call) {
  if (call.name != "list_songs") return false;
  std::string filter;
  if (call.args && call.args->is_object()) {
    auto it = call.args->find("filter");
    if (it == call.args->end()) {
      call.reply(error_answer("command list_songs missing required key filter"));
      return true;
    }
    if (!it->is_string()) {
      call.reply(error_answer(fmt::format("invalid args `filter` for command `list_songs`: {}",
                                          describe_json_value(*it))));
      return true;
    }
    filter = it->get<std::string>();
  }
  auto state = app->managed().get<AppState>();
  if (!state) {
    call.reply(error_answer("state not managed for field `state` on command `list_songs`. You must call "
                            "`.manage()` before using this command"));
    return true;
  }
  // The library is read off the main thread; the answer goes back through the call's reply.
  logging::spawn_thread("list_songs", [state, filter, reply = std::move(call.reply)] {
    auto songs = list_songs(*state, filter);
    reply(songs ? CommandAnswer{true, std::move(*songs)} : error_answer(error_text(songs.error())));
  }).detach();
  return true;
}

}  // namespace nv::app
