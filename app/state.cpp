// Building the application state at start-up, and deleting a song with its files.
#include "app/state.h"

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "app/database/library.h"
#include "app/database/song_store.h"
#include "app/import/import_jobs.h"
#include "app/import/midi_files.h"
#include "app/import/song_files.h"
#include "app/import/transcribe_stage.h"
#include "app/library/demo_library.h"
#include "config/build_settings.h"
#include "core/log.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLogTarget = "norvane_app_lib::state";

// emit_player_state: the player's snapshots as "player:state" to every window; a failure is ignored.
player::StateCallback player_state_emitter(std::shared_ptr<EventSink> events) {
  return [events = std::move(events)](player::PlayerState state) {
    (void)events->emit("player:state", player::serialize_player_state(state));
  };
}

struct LoadedModels {
  fs::path models_dir;
  TranscribeResult<std::shared_ptr<Transcriber>> transcriber;
  Result<std::shared_ptr<HandModel>> hand_model;
};

LoadedModels load_models(const fs::path& models_dir) {
  return LoadedModels{models_dir, load_transcriber(models_dir), HandModel::load(models_dir / "hands.onnx")};
}

// The models started early by start_model_preload; taken by the first AppState::create that wants them.
std::mutex preload_mutex;
std::future<LoadedModels> preloaded_models;

LoadedModels take_models(const fs::path& models_dir) {
  std::future<LoadedModels> preload;
  {
    std::lock_guard lock(preload_mutex);
    preload = std::move(preloaded_models);
  }
  if (preload.valid()) {
    LoadedModels models = preload.get();
    if (models.models_dir == models_dir) return models;
  }
  return load_models(models_dir);
}

}  // namespace

void start_model_preload() {
  auto resources = resource_dir();
  if (!resources) return;  // AppState::create reports it
  std::lock_guard lock(preload_mutex);
  if (preloaded_models.valid()) return;
  preloaded_models = std::async(std::launch::async, load_models, *resources / "models");
}

std::optional<fs::path> data_dir() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg) / settings::kBundleId;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / settings::kBundleId;
}

Result<fs::path> resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return with_context(Error(ec.message()), "find the program's folder");
  return exe.parent_path().parent_path() / "share" / "norvane";
}

Result<std::shared_ptr<AppState>> AppState::create(std::shared_ptr<EventSink> events, AppStateOptions options) {
  std::shared_ptr<AppState> app(new AppState());
  app->events = events ? std::move(events) : std::make_shared<NullEventSink>();

  // 1-2: the data directory and its media folder.
  auto data = options.data_dir ? options.data_dir : nv::data_dir();
  if (!data) return fail("no data directory");
  app->data_dir = *data;
  app->media_dir = app->data_dir / "media";
  std::error_code ec;
  fs::create_directories(app->media_dir, ec);
  if (ec) return with_context(Error(ec.message()), "create {}", app->media_dir.string());

  // 3: the resource folders; whether they exist is seen by their users.
  fs::path resources;
  if (options.resource_dir) {
    resources = *options.resource_dir;
  } else {
    auto found = resource_dir();
    if (!found) return tl::unexpected(found.error());
    resources = *found;
  }
  app->models_dir = resources / "models";
  app->soundfont_dir = resources / "soundfonts" / "salamander";
  app->library_dir = resources / "library";

  // 4: the library database.
  auto db = db::open_library(app->data_dir);
  if (!db) return tl::unexpected(db.error());
  app->db = *db;
  if (auto r = db::migrate_schema(*app->db); !r) return tl::unexpected(r.error());

  // 5: the demo pieces; a failure here never stops the start.
  auto seeded = seed_demo_library(*app->db, app->library_dir, app->media_dir);
  if (!seeded)
    log::error(kLogTarget, "bundled library: {}", error_text(seeded.error()));
  else if (*seeded > 0)
    log::info(kLogTarget, "seeded {} bundled pieces", *seeded);

  // 6-7: the transcription model and the hand model; audio imports go through the transcription stage.
  LoadedModels models = take_models(app->models_dir);
  if (!models.transcriber) return tl::unexpected<Error>(models.transcriber.error());
  app->transcriber = std::move(*models.transcriber);
  if (!models.hand_model) return tl::unexpected(models.hand_model.error());
  app->hand_model = std::move(*models.hand_model);
  app->import_routes.audio = transcribe_stage;

  // 8: the download tool's path and how it runs.
  app->ytdlp = std::make_shared<const fs::path>(app->data_dir / "yt-dlp");
  app->ytdlp_config = default_ytdlp_config();
  app->import_routes.midi = import_midi_route;
  // 9-10: the player and the editor.
  app->player = std::make_shared<player::Player>(player_state_emitter(app->events));
  if (options.start_player_threads) {
    app->player_threads = std::make_unique<player::PlayerThreads>(app->player, app->soundfont_dir, options.sound_bank_start);
  }
  app->editor = std::make_shared<Editor>(app->db, app->player, app->hand_model, app->events);

  return app;
}

Status delete_song_files(AppState& app, std::string_view id) {
  Result<std::optional<db::SongFiles>> files;
  {
    // Under the song's edit lock, so no edit running now records history for the deleted song.
    std::optional<SongEditLock> song;
    if (app.editor) {
      song.emplace(app.editor->lock_song(id));
      app.editor->drop_history(id);
    }
    files = db::delete_song_row(*app.db, id);
  }
  if (!files) return tl::unexpected(files.error());
  if (*files) {
    if ((*files)->audio_path) remove_media_file(app.media_dir, *(*files)->audio_path);
    if ((*files)->thumbnail_path) remove_media_file(app.media_dir, *(*files)->thumbnail_path);
  }
  remove_song_files(app.media_dir, id);
  invalidate(*app.events, {Domain::Songs, Domain::SongNotes});
  return {};
}

}  // namespace nv
