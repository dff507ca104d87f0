// The notes document's JSON form: a hand-written compact writer (the key order is part of the stored
// format) and a strict reader over the common JSON record reader.
#include "core/notes.h"

#include <fmt/format.h>

#include "core/json_reader.h"

namespace nv {
namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

Result<Note> read_note(const Json& v) {
  auto f = JsonFields::of(v, "Note");
  if (!f) return tl::unexpected(f.error());
  Note n;
  auto time = f->i64("time");
  if (!time) return tl::unexpected(time.error());
  auto duration = f->i64("duration");
  if (!duration) return tl::unexpected(duration.error());
  auto pitch = f->u8("note");
  if (!pitch) return tl::unexpected(pitch.error());
  auto left = f->boolean("left");
  if (!left) return tl::unexpected(left.error());
  auto velocity = f->u8("velocity");
  if (!velocity) return tl::unexpected(velocity.error());
  n.time = *time;
  n.duration = *duration;
  n.note = *pitch;
  n.left = *left;
  n.velocity = *velocity;
  if (f->has("finger")) {
    auto finger = f->u8("finger");
    if (!finger) return tl::unexpected(finger.error());
    n.finger = *finger;
  }
  if (f->has("fingerFixed")) {
    auto fixed = f->boolean("fingerFixed");
    if (!fixed) return tl::unexpected(fixed.error());
    n.finger_fixed = *fixed;
  }
  // Pitch and velocity index tables (keyboard, voices, chord lists) and become MIDI data bytes.
  if (n.note < kLowestPitch || n.note > kHighestPitch)
    return failf("invalid value: integer `{}`, expected a piano pitch from {} to {}", n.note, kLowestPitch,
                 kHighestPitch);
  if (n.velocity > kMaxVelocity)
    return failf("invalid value: integer `{}`, expected a velocity from 0 to {}", n.velocity, kMaxVelocity);
  return n;
}

Result<Pedal> read_pedal(const Json& v) {
  auto f = JsonFields::of(v, "Pedal");
  if (!f) return tl::unexpected(f.error());
  auto time = f->i64("time");
  if (!time) return tl::unexpected(time.error());
  auto duration = f->i64("duration");
  if (!duration) return tl::unexpected(duration.error());
  auto controller = f->u8("controller");
  if (!controller) return tl::unexpected(controller.error());
  auto value = f->u8("value");
  if (!value) return tl::unexpected(value.error());
  return Pedal{*time, *duration, *controller, *value};
}

template <class T, class F>
Result<std::vector<T>> read_sequence(const Json& v, F read_one) {
  if (!v.is_array()) return failf("invalid type: {}, expected a sequence", describe_json_value(v));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto one = read_one(item);
    if (!one) return tl::unexpected(one.error());
    out.push_back(*one);
  }
  return out;
}

}  // namespace

Result<std::vector<Note>> read_notes_array(const Json& v) { return read_sequence<Note>(v, read_note); }
Result<std::vector<Pedal>> read_pedals_array(const Json& v) { return read_sequence<Pedal>(v, read_pedal); }

void write_note_json(std::string& out, const Note& n) {
  fmt::format_to(std::back_inserter(out),
                 R"({{"time":{},"duration":{},"note":{},"left":{},"velocity":{},"finger":{})", n.time,
                 n.duration, n.note, bool_text(n.left), n.velocity, n.finger);
  if (n.finger_fixed) out += R"(,"fingerFixed":true)";
  out += '}';
}

void write_notes_array(std::string& out, std::span<const Note> notes) {
  out += '[';
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i) out += ',';
    write_note_json(out, notes[i]);
  }
  out += ']';
}

void write_notes_field(std::string& out, std::span<const Note> notes) {
  out += R"("notes":)";
  write_notes_array(out, notes);
}

void write_pedals_field(std::string& out, std::span<const Pedal> pedals) {
  out += R"("pedals":[)";
  for (size_t i = 0; i < pedals.size(); ++i) {
    if (i) out += ',';
    const Pedal& p = pedals[i];
    fmt::format_to(std::back_inserter(out), R"({{"time":{},"duration":{},"controller":{},"value":{}}})", p.time,
                   p.duration, p.controller, p.value);
  }
  out += ']';
}

std::string write_song_notes_json(const SongNotes& doc) {
  std::string out;
  out.reserve(32 + doc.notes.size() * 96 + doc.pedals.size() * 64);
  out += '{';
  write_notes_field(out, doc.notes);
  out += ',';
  write_pedals_field(out, doc.pedals);
  fmt::format_to(std::back_inserter(out), R"(,"offsetMs":{}}})", doc.offset_ms);
  return out;
}

Result<SongNotes> parse_song_notes(std::string_view text) {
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
  auto notes = read_sequence<Note>(**notes_v, read_note);
  if (!notes) return tl::unexpected(notes.error());
  auto pedals = read_sequence<Pedal>(**pedals_v, read_pedal);
  if (!pedals) return tl::unexpected(pedals.error());
  return SongNotes{std::move(*notes), std::move(*pedals), *offset};
}

}  // namespace nv
