// Reading the demo library's records: manifest.json and the pieces' notes files.
#include "app/library/demo_library.h"

#include "core/json_reader.h"

namespace nv {
namespace {

// Stops at the first field that fails, so with several bad fields the error names the earliest in
// the order id, title, composer, source, cover.
Result<Piece> read_piece(const Json& v) {
  auto f = JsonFields::of(v, "Piece");
  if (!f) return tl::unexpected(f.error());
  auto id = f->string("id");
  if (!id) return tl::unexpected(id.error());
  auto title = f->string("title");
  if (!title) return tl::unexpected(title.error());
  auto composer = f->string("composer");
  if (!composer) return tl::unexpected(composer.error());
  auto source = f->string("source");
  if (!source) return tl::unexpected(source.error());
  // The result holds an optional: a piece without a cover passes this check and carries an empty
  // value on.
  auto cover = f->opt_string("cover");
  if (!cover) return tl::unexpected(cover.error());
  // The values are matched by position, so this order must follow the members of Piece. The first
  // four are all strings, and a swap would still compile.
  return Piece{std::move(*id), std::move(*title), std::move(*composer), std::move(*source), std::move(*cover)};
}

}  // namespace

// One bad entry fails the whole manifest, so the caller gets all pieces or none. An empty array
// gives an empty list.
Result<std::vector<Piece>> parse_manifest(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return tl::unexpected(json.error());
  if (!json->is_array()) return failf("invalid type: {}, expected a sequence", describe_json_value(*json));
  std::vector<Piece> pieces;
  for (const Json& item : *json) {
    auto piece = read_piece(item);
    if (!piece) return tl::unexpected(piece.error());
    pieces.push_back(std::move(*piece));
  }
  return pieces;
}

// Both keys are looked up before either array is read, so a missing "pedals" is reported ahead of
// a malformed note.
Result<PieceNotes> parse_piece_notes(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return tl::unexpected(json.error());
  auto f = JsonFields::of(*json, "PieceNotes");
  if (!f) return tl::unexpected(f.error());
  auto notes_v = f->require("notes");
  if (!notes_v) return tl::unexpected(notes_v.error());
  auto pedals_v = f->require("pedals");
  if (!pedals_v) return tl::unexpected(pedals_v.error());
  auto notes = read_notes_array(**notes_v);
  if (!notes) return tl::unexpected(notes.error());
  auto pedals = read_pedals_array(**pedals_v);
  if (!pedals) return tl::unexpected(pedals.error());
  return PieceNotes{std::move(*notes), std::move(*pedals)};
}

}  // namespace nv
