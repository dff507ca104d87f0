// AppState: everything the commands, the import jobs and the local API share, built once at start-up
// and kept for the life of the process. Members are reached by shared reference; each carries its
// own lock, and none is replaced after AppState::create returns.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/database/sqlite.h"
#include "app/editor/editor.h"
#include "app/events.h"
#include "app/score/hands.h"
#include "app/song_listing_cache.h"
#include "app/import/running_imports.h"
#include "app/import/ytdlp.h"
#include "core/error.h"
#include "core/player/audio_output.h"
#include "core/player/player.h"
#include "transcribe/transcriber.h"

namespace nv {

// The data directory: ${XDG_DATA_HOME:-~/.local/share}/app.norvane.desktop (settings::kBundleId). None when neither an
// absolute XDG_DATA_HOME nor a home folder can be found.
std::optional<std::filesystem::path> data_dir();

// The program's read-only resources, share/norvane beside its bin folder (the install folder, and
// the build tree laid out the same way).
Result<std::filesystem::path> resource_dir();

// Starts loading the transcription model and the hand model from the program's resource folder on a
// thread of its own and returns at once, so the loading overlaps the rest of the start (the window, the
// web view's processes). AppState::create then takes these models (waiting for them when needed)
// instead of loading its own, when it looks in the same folder; their errors surface there as usual.
void start_model_preload();

// Where AppState::create looks; unset fields follow the rules above (tests set them).
struct AppStateOptions {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> resource_dir;
  // Starts the player's "soundfont" and "player" threads (sound bank and audio output); tests that
  // need no sound leave them off.
  bool start_player_threads = false;
  // When those threads' sound bank is decoded (see player::SoundBankStart).
  player::SoundBankStart sound_bank_start{};
};

class AppState {
 public:
  // Builds the state in order: data and media folders, resource folders, the library database with
  // its migrations, the demo pieces (a seeding failure is only logged), then the members below.
  // `events` is where changes are announced to the interface.
  static Result<std::shared_ptr<AppState>> create(std::shared_ptr<EventSink> events, AppStateOptions options = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::filesystem::path data_dir;       // the data directory
  std::filesystem::path media_dir;      // data_dir/media: audio copies and covers of songs
  std::filesystem::path models_dir;     // resources: models
  std::filesystem::path soundfont_dir;  // resources: soundfonts/salamander
  std::filesystem::path library_dir;    // resources: library (the demo pieces)
  db::SharedDb db;                      // the library database, one connection behind one mutex
  // The offline transcription model and the hand model, loaded from models_dir after the seeding and
  // shared by every import (and the note editor); either failing to load stops the start.
  std::shared_ptr<Transcriber> transcriber;
  std::shared_ptr<HandModel> hand_model;

  // The updatable copy of the download tool (data_dir/yt-dlp; need not exist) and how it is run.
  std::shared_ptr<const std::filesystem::path> ytdlp;
  YtdlpConfig ytdlp_config;
  // The running imports and the routes by which imported files become notes.
  RunningImports imports;
  ImportRoutes import_routes;
  // The tools' listing of the library, kept as text until the songs or the imports change.
  SongListingCache song_listing;

  // Where "db:invalidated" and the other events go (the window shell, or a test's recorder).
  std::shared_ptr<EventSink> events;

  // The player controller; every change becomes the event "player:state".
  std::shared_ptr<player::Player> player;
  // Its "soundfont" and "player" threads, when started; they run as long as the state lives.
  std::unique_ptr<player::PlayerThreads> player_threads;
  // The note editor over db, player and hand_model, with an empty history.
  std::shared_ptr<Editor> editor;

 private:
  AppState() = default;
};

// Deletes a song: its edit history, its row (the notes row goes with it), its audio and cover files
// when they lie inside the media folder, every other media file named after it; then announces
// "songs" and "song-notes". An id that does not exist still succeeds and announces.
Status delete_song_files(AppState& app, std::string_view id);

}  // namespace nv
