// A notes document read the plain way, over the whole document built first: the reference the
// streaming reader (parse_song_notes) must agree with on every input, result and error text alike.
#pragma once

#include <string_view>

#include "core/json_reader.h"
#include "core/notes.h"

namespace nv::testing {

inline Result<SongNotes> read_song_notes_built(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return tl::unexpected(json.error());
  auto f = JsonFields::of(*json, "SongNotes");
  if (!f) return tl::unexpected(f.error());
  auto notes_v = f->require("notes");
  if (!notes_v) return tl::unexpected(notes_v.error());
  auto pedals_v = f->require("pedals");
  if (!pedals_v) return tl::unexpected(pedals_v.error());
  auto offset = f->i64("offsetMs");
  if (!offset) return tl::unexpected(offset.error());
  auto notes = read_notes_array(**notes_v);
  if (!notes) return tl::unexpected(notes.error());
  auto pedals = read_pedals_array(**pedals_v);
  if (!pedals) return tl::unexpected(pedals.error());
  return SongNotes{std::move(*notes), std::move(*pedals), *offset};
}

}  // namespace nv::testing
