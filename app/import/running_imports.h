// The running imports: each song's live progress while its job runs, a count of jobs still running,
// and the routes by which an imported file becomes notes.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/songs.h"
#include "core/error.h"

namespace nv {

class AppState;

// How a copied or downloaded file becomes the song's notes; each stores the result and sets the song
// ready, or fails. `audio` is the transcription stage, `midi` the MIDI file import.
struct ImportRoutes {
  using Route = std::function<Status(AppState& app, const std::string& song_id, const std::filesystem::path& file)>;
  Route audio;
  Route midi;
};

class RunningImports {
 public:
  void set(const std::string& song_id, ImportProgress progress) {
    std::lock_guard lock(mutex_);
    progress_[song_id] = std::move(progress);
    ++version_;
  }
  void clear(const std::string& song_id) {
    std::lock_guard lock(mutex_);
    if (progress_.erase(song_id) > 0) ++version_;
  }
  std::optional<ImportProgress> get(std::string_view song_id) const {
    std::lock_guard lock(mutex_);
    auto it = progress_.find(std::string(song_id));
    if (it == progress_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, ImportProgress> snapshot() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  // A count that grows with every change of the progress map: equal counts mean equal maps.
  uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  // The map with the version it has.
  std::pair<uint64_t, std::map<std::string, ImportProgress>> versioned_snapshot() const {
    std::lock_guard lock(mutex_);
    return {version_, progress_};
  }

  // Jobs still running (between their start and the end of their finish).
  void job_started() {
    std::lock_guard lock(mutex_);
    ++jobs_;
  }
  void job_ended() {
    {
      std::lock_guard lock(mutex_);
      --jobs_;
    }
    idle_.notify_all();
  }
  // Waits until no job runs; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return jobs_ == 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, ImportProgress> progress_;
  uint64_t version_ = 0;
  int jobs_ = 0;
};

}  // namespace nv
