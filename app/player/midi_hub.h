// The MIDI input hub: the thread "midi" keeps one connection open to every MIDI source the system
// lists, rescanning every 2 seconds, and every key pressed or released on a connected keyboard goes
// to the player's wait mode (the keyboard sounds by itself; the player does not sound it).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "app/player/midi_system.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/player/player.h"

namespace nv::app {

inline constexpr const char* kMidiLogTarget = "norvane_app_lib::midi";

struct MidiHubOptions {
  std::chrono::milliseconds rescan{2000};        // between passes when nobody asks
  std::chrono::milliseconds answer_timeout{1000};  // how long `connected` waits for the thread
};

class MidiHub {
 public:
  // Starts the thread "midi" over `system`. Never fails for want of a MIDI system: with none running,
  // the hub lists no inputs, says so once in the log, and keeps looking at every pass. Changes to the
  // list are announced through the application's events ("midi-inputs").
  static std::shared_ptr<MidiHub> start(std::weak_ptr<AppHandle> app, std::shared_ptr<player::Player> player,
                                        std::unique_ptr<MidiSystem> system, MidiHubOptions options = {});
  // The same over the system's own MIDI layer.
  static std::shared_ptr<MidiHub> start(std::weak_ptr<AppHandle> app, std::shared_ptr<player::Player> player);

  // Closes every connection and ends the thread.
  ~MidiHub();
  MidiHub(const MidiHub&) = delete;
  MidiHub& operator=(const MidiHub&) = delete;

  // The names of the connected sources as of the thread's last pass, in no particular order; asks the
  // thread and waits at most the answer time-out, giving an empty list when no answer comes. The
  // thread rescans right after answering.
  std::vector<std::string> connected();

  struct Shared;

 private:
  explicit MidiHub(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The command list_midi_inputs: {"connected": [names...]}.
Json list_midi_inputs(MidiHub& hub);

// The setup step's MIDI part: starts the hub over the managed AppState's player and hands it to the
// shell to manage. Fails with "state not managed" when AppState is not managed yet.
Status start_midi_hub(const std::shared_ptr<AppHandle>& app);

}  // namespace nv::app
