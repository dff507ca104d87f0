// The hub commands: the MIDI hub's list of connected sources (until that hub exists no MIDI hub is
// managed, so its body is never reached), the microphone's status and its switch.
#include "app/commands/hub_commands.h"

#include "app/commands/args.h"
#include "app/player/mic_hub.h"

namespace nv::app {

CommandResult list_midi_inputs(CommandContext& c, std::shared_ptr<MidiHub>) {
  return fail(state_not_managed_text("hub", c.call.name));
}

CommandResult mic_state(CommandContext&, std::shared_ptr<MicHub> hub) { return Json(to_json(hub->status())); }

CommandResult set_mic(CommandContext&, std::shared_ptr<MicHub> hub, bool on) {
  hub->set(on);
  return Json(nullptr);
}

bool midi_inputs_connected(AppHandle&) { return false; }

bool mic_is_on(AppHandle& app) {
  auto hub = app.managed().get<MicHub>();
  return hub && hub->status().on;
}

}  // namespace nv::app
