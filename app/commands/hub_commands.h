// The MIDI-input and microphone commands, and what the player's "play_started" event asks of the two
// hubs. The hubs' own code fills these bodies in when it arrives; until then no hub can be handed to
// the shell, so the commands answer the "state not managed" text from their argument step.
#pragma once

#include <memory>

#include "app/commands/context.h"
#include "app/managed_types.h"

namespace nv::app {

CommandResult list_midi_inputs(CommandContext& c, std::shared_ptr<MidiHub> hub);
CommandResult mic_state(CommandContext& c, std::shared_ptr<MicHub> hub);
CommandResult set_mic(CommandContext& c, std::shared_ptr<MicHub> hub, bool on);

// At least one MIDI source is connected (may wait up to a second for the "midi" thread).
bool midi_inputs_connected(AppHandle& app);
// The microphone listener is on.
bool mic_is_on(AppHandle& app);

}  // namespace nv::app
