// nv-midi: `nv-midi import FILE.mid OUT.json` writes the notes document the MIDI import would store;
// `nv-midi export NOTES.json OUT.mid` writes the exported MIDI file of a notes document.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/score/hands.h"
#include "app/score/midi_export.h"
#include "app/score/midi_import.h"
#include "app/score/score_analysis.h"
#include "app/state.h"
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
// An error about the input file names it first.
int failed(const char* file, const nv::Error& e) { return failed(e.context(file)); }

// The import's analysis, with the program's hand model (share/norvane/models/hands.onnx) loaded only
// when the file leaves the hands to it.
nv::Result<nv::SongNotes> analyze(std::vector<nv::Note> notes, std::vector<nv::Pedal> pedals, bool use_model) {
  std::shared_ptr<nv::HandModel> model;
  if (use_model) {
    auto resources = nv::resource_dir();
    if (!resources) return tl::unexpected(resources.error());
    auto loaded = nv::HandModel::load(*resources / "models" / "hands.onnx");
    if (!loaded) return tl::unexpected(loaded.error());
    model = *loaded;
  }
  return nv::analyze_notes(std::move(notes), std::move(pedals), model.get());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  std::string_view command = argv[1];
  if (command == "import") {
    auto doc = nv::import_midi_file(argv[2], analyze);
    if (!doc) return failed(argv[2], doc.error());
    auto written = nv::write_file_atomic(argv[3], nv::write_song_notes_json(*doc));
    if (!written) return failed(written.error());
    return 0;
  }
  if (command == "export") {
    auto text = nv::read_regular_file(argv[2], nv::kMaxDocumentBytes);
    if (!text) return failed(argv[2], text.error());
    auto doc = nv::parse_song_notes(*text);
    if (!doc) return failed(argv[2], doc.error());
    auto written = nv::write_binary_file(argv[3], nv::midi::write_smf(nv::build_export_smf(*doc)));
    if (!written) return failed(argv[3], written.error());
    return 0;
  }
  return usage();
}
