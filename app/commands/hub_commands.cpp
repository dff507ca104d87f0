// The hub commands before the hubs exist: no hub is managed, so nothing is connected and the bodies
// below are never reached through the command table. With the hubs they answer the MIDI hub's list of
// connected sources, the microphone's status and its switch.
#include "app/commands/hub_commands.h"

#include "app/commands/args.h"

namespace nv::app {

CommandResult list_midi_inputs(CommandContext& c, std::shared_ptr<MidiHub>) {
  return fail(state_not_managed_text("hub", c.call.name));
}

CommandResult mic_state(CommandContext& c, std::shared_ptr<MicHub>) {
  return fail(state_not_managed_text("hub", c.call.name));
}

CommandResult set_mic(CommandContext& c, std::shared_ptr<MicHub>, bool) {
  return fail(state_not_managed_text("hub", c.call.name));
}

bool midi_inputs_connected(AppHandle&) { return false; }

bool mic_is_on(AppHandle&) { return false; }

}  // namespace nv::app
