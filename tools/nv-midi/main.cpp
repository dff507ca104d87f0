// nv-midi: `nv-midi import FILE.mid OUT.json` writes the notes document the MIDI import would store;
// `nv-midi export NOTES.json OUT.mid` writes the exported MIDI file of a notes document.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/import/lead_in.h"
#include "app/import/midi_export.h"
#include "app/import/midi_import.h"
#include "core/util.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: nv-midi import FILE.mid OUT.json\n"
               "       nv-midi export NOTES.json OUT.mid\n");
  return 2;
}

int failed(const nv::Error& e) {
  std::fprintf(stderr, "nv-midi: %s\n", nv::error_text(e).c_str());
  return 1;
}

// Sorted by time, then pitch, and shifted to the lead-in.
nv::Result<nv::SongNotes> analyze(std::vector<nv::Note> notes, std::vector<nv::Pedal> pedals, bool) {
  std::stable_sort(notes.begin(), notes.end(),
                   [](const nv::Note& a, const nv::Note& b) { return std::tie(a.time, a.note) < std::tie(b.time, b.note); });
  return nv::apply_lead_in(std::move(notes), std::move(pedals));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  std::string_view command = argv[1];
  if (command == "import") {
    auto doc = nv::import_midi_file(argv[2], analyze);
    if (!doc) return failed(doc.error());
    auto written = nv::write_file_atomic(argv[3], nv::write_song_notes_json(*doc));
    if (!written) return failed(written.error());
    return 0;
  }
  if (command == "export") {
    auto text = nv::read_file(argv[2]);
    if (!text) return failed(text.error());
    auto doc = nv::parse_song_notes(*text);
    if (!doc) return failed(doc.error());
    auto written = nv::write_binary_file(argv[3], nv::midi::write_smf(nv::build_export_smf(*doc)));
    if (!written) return failed(written.error());
    return 0;
  }
  return usage();
}
