// The objects handed to the shell besides AppState, declared here so that the commands can look them
// up before their own code is in place: the MIDI hub (app/player/midi_hub.h), the microphone hub
// (app/player/mic_hub.h) and the running local API's state (app/api/api_state.h).
#pragma once

namespace nv::app {

class MidiHub;
class MicHub;
struct ApiState;

}  // namespace nv::app
