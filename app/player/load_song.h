// Loading a library song into the player: the one way the interface's command and the local API's
// tool open a song for practice.
#pragma once

#include <string_view>

#include "core/error.h"

namespace nv {

class AppState;

// Suggests fingers first when the song has none (failing with "no notes for song {id}" when it has no
// notes row, also for an unknown id), then loads its chords into the player, paused at the start,
// announces "song-notes" and reports "song_loaded". False, after announcing "song-notes", when the
// song or its notes vanished between the two reads.
Result<bool> load_song_into_player(AppState& app, std::string_view song_id);

}  // namespace nv
