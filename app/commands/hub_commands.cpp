// The hub commands: the MIDI hub's list of connected sources, the microphone's status and its switch.
#include "app/commands/hub_commands.h"

#include "app/commands/args.h"
#include "app/player/mic_hub.h"
#include "app/player/midi_hub.h"

namespace nv::app {

CommandResult list_midi_inputs(CommandContext&, std::shared_ptr<MidiHub> hub) { return list_midi_inputs(*hub); }

CommandResult mic_state(CommandContext&, std::shared_ptr<MicHub> hub) { return Json(to_json(hub->status())); }

CommandResult set_mic(CommandContext&, std::shared_ptr<MicHub> hub, bool on) {
  hub->set(on);
  return Json(nullptr);
}

bool midi_inputs_connected(AppHandle& app) {
  auto hub = app.managed().get<MidiHub>();
  return hub && !hub->connected().empty();
}

bool mic_is_on(AppHandle& app) {
  auto hub = app.managed().get<MicHub>();
  return hub && hub->status().on;
}

}  // namespace nv::app
