// The notes document's JSON form: a hand-written compact writer (the key order is part of the stored
// format) and a strict reader that fills the notes from the parser's events.
#include "core/notes.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/json_reader.h"

namespace nv {
namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

// One field of a record read by `read` (read_i64, read_u8, ...), or "missing field `key`". `fields` is
// a JsonFields over a built document or the StreamedFields of the streaming reader below; both
// readers share the record rules that follow.
template <class Fields, class Read>
auto read_field(const Fields& fields, std::string_view key, Read read) -> decltype(read(std::declval<const Json&>())) {
  const Json* v = fields.find(key);
  if (!v) return failf("missing field `{}`", key);
  return read(*v);
}

template <class Fields>
Result<Note> read_note(const Fields& f) {
  Note n;
  auto time = read_field(f, "time", read_i64);
  if (!time) return tl::unexpected(time.error());
  auto duration = read_field(f, "duration", read_i64);
  if (!duration) return tl::unexpected(duration.error());
  auto pitch = read_field(f, "note", read_u8);
  if (!pitch) return tl::unexpected(pitch.error());
  auto left = read_field(f, "left", read_bool);
  if (!left) return tl::unexpected(left.error());
  auto velocity = read_field(f, "velocity", read_u8);
  if (!velocity) return tl::unexpected(velocity.error());
  n.time = *time;
  n.duration = *duration;
  n.note = *pitch;
  n.left = *left;
  n.velocity = *velocity;
  if (f.find("finger")) {
    auto finger = read_field(f, "finger", read_u8);
    if (!finger) return tl::unexpected(finger.error());
    n.finger = *finger;
  }
  if (f.find("fingerFixed")) {
    auto fixed = read_field(f, "fingerFixed", read_bool);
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

template <class Fields>
Result<Pedal> read_pedal(const Fields& f) {
  auto time = read_field(f, "time", read_i64);
  if (!time) return tl::unexpected(time.error());
  auto duration = read_field(f, "duration", read_i64);
  if (!duration) return tl::unexpected(duration.error());
  auto controller = read_field(f, "controller", read_u8);
  if (!controller) return tl::unexpected(controller.error());
  auto value = read_field(f, "value", read_u8);
  if (!value) return tl::unexpected(value.error());
  return Pedal{*time, *duration, *controller, *value};
}

template <class T, class F>
Result<std::vector<T>> read_sequence(const Json& v, std::string_view struct_name, F read_one) {
  if (!v.is_array()) return failf("invalid type: {}, expected a sequence", describe_json_value(v));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto fields = JsonFields::of(item, struct_name);
    if (!fields) return tl::unexpected(fields.error());
    auto one = read_one(*fields);
    if (!one) return tl::unexpected(one.error());
    out.push_back(*one);
  }
  return out;
}

// The fields of one record as the text streams past, each kept as its value until the record closes.
// A nested map or list is kept as an empty one of its kind: only its type matters to the errors.
class StreamedFields {
 public:
  explicit StreamedFields(std::span<const std::string_view> names) : names_(names), values_(names.size()) {}

  // The field's index, or kNone for a key the record does not have (ignored).
  size_t index(std::string_view key) const {
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == key) return i;
    return kNone;
  }
  void set(size_t index, Json value) {
    values_[index] = std::move(value);
    present_ |= 1u << index;
  }
  void clear() { present_ = 0; }
  const Json* find(std::string_view key) const {
    const size_t i = index(key);
    return i != kNone && (present_ & (1u << i)) ? &values_[i] : nullptr;
  }

  static constexpr size_t kNone = ~size_t{0};

 private:
  std::span<const std::string_view> names_;
  std::vector<Json> values_;
  uint32_t present_ = 0;  // bit i: names_[i] was given
};

constexpr std::string_view kNoteFields[] = {"time", "duration", "note", "left", "velocity", "finger", "fingerFixed"};
constexpr std::string_view kPedalFields[] = {"time", "duration", "controller", "value"};

// Reads a notes document from the parser's events, filling the notes as each one closes: no document
// is built, so a long document reads in one linear pass. The checks and their order are those of a
// read over the built document (parse_json_strict, then the fields in a fixed order): a syntax error,
// duplicate key or too deep nesting ends the parse at once, and of the other errors finish() reports
// the one the built read would have met first.
class SongNotesReader {
 public:
  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string& /*text*/) { return value(Json(v)); }
  bool string(Json::string_t& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t& /*v*/) { return value(Json(Json::value_t::binary)); }

  bool start_object(std::size_t /*n*/) {
    if (!strict_.start_object()) return false;
    open_.push_back(open(Json::value_t::object));
    next_ = StreamedFields::kNone;
    return true;
  }
  bool key(Json::string_t& k) {
    if (!strict_.key(k)) return false;
    switch (open_.back()) {
      case Container::Document:
        next_ = k == "notes"      ? kNotesKey
                : k == "pedals"   ? kPedalsKey
                : k == "offsetMs" ? kOffsetKey
                                  : StreamedFields::kNone;
        break;
      case Container::Note:
        next_ = note_.index(k);
        break;
      case Container::Pedal:
        next_ = pedal_.index(k);
        break;
      default:
        next_ = StreamedFields::kNone;
    }
    return true;
  }
  bool end_object() {
    strict_.end_object();
    const Container closed = open_.back();
    open_.pop_back();
    if (closed == Container::Note && !notes_error_) {
      auto n = read_note(note_);
      if (n) doc_.notes.push_back(*n);
      else notes_error_ = n.error();
    } else if (closed == Container::Pedal && !pedals_error_) {
      auto p = read_pedal(pedal_);
      if (p) doc_.pedals.push_back(*p);
      else pedals_error_ = p.error();
    }
    return true;
  }
  bool start_array(std::size_t /*n*/) {
    if (!strict_.start_array()) return false;
    open_.push_back(open(Json::value_t::array));
    return true;
  }
  bool end_array() {
    strict_.end_array();
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    return strict_.syntax_error(ex);
  }

  const std::string& failure() const { return strict_.failure(); }

  // The document, or the first error a read over the built document reports.
  Result<SongNotes> finish() && {
    if (document_error_) return tl::unexpected(*document_error_);
    if (!notes_given_) return fail("missing field `notes`");
    if (!pedals_given_) return fail("missing field `pedals`");
    if (!offset_) return fail("missing field `offsetMs`");
    if (!*offset_) return tl::unexpected(offset_->error());
    if (notes_error_) return tl::unexpected(*notes_error_);
    if (pedals_error_) return tl::unexpected(*pedals_error_);
    doc_.offset_ms = **offset_;
    return std::move(doc_);
  }

 private:
  // What an open map or list is to the reader; Skipped for values it does not read.
  enum class Container : uint8_t { Document, Notes, Pedals, Note, Pedal, Skipped };
  enum class Place : uint8_t {
    Document,
    NotesField,
    PedalsField,
    OffsetField,
    NoteItem,
    PedalItem,
    NoteField,
    PedalField,
    Ignored,
  };
  static constexpr size_t kNotesKey = 0, kPedalsKey = 1, kOffsetKey = 2;

  // Where the next value goes, from the container around it and the key before it.
  Place place() const {
    if (open_.empty()) return Place::Document;
    switch (open_.back()) {
      case Container::Document:
        return next_ == kNotesKey ? Place::NotesField
               : next_ == kPedalsKey ? Place::PedalsField
               : next_ == kOffsetKey ? Place::OffsetField
                                     : Place::Ignored;
      case Container::Notes:
        return Place::NoteItem;
      case Container::Pedals:
        return Place::PedalItem;
      case Container::Note:
        return next_ == StreamedFields::kNone ? Place::Ignored : Place::NoteField;
      case Container::Pedal:
        return next_ == StreamedFields::kNone ? Place::Ignored : Place::PedalField;
      case Container::Skipped:
        break;
    }
    return Place::Ignored;
  }

  // Takes a value that is not a map or list (`v`), or one that opens as `v`'s type; for a map or list
  // the answer is how the reader treats what it holds.
  Container take(const Json& v) {
    const bool is_object = v.is_object(), is_array = v.is_array();
    switch (place()) {
      case Place::Document:
        if (is_object) return Container::Document;
        document_error_ = JsonFields::of(v, "SongNotes").error();
        break;
      case Place::NotesField:
        notes_given_ = true;
        if (is_array) return Container::Notes;
        notes_error_ = Error(fmt::format("invalid type: {}, expected a sequence", describe_json_value(v)));
        break;
      case Place::PedalsField:
        pedals_given_ = true;
        if (is_array) return Container::Pedals;
        pedals_error_ = Error(fmt::format("invalid type: {}, expected a sequence", describe_json_value(v)));
        break;
      case Place::OffsetField:
        offset_ = read_i64(v);
        break;
      case Place::NoteItem:
        if (notes_error_) break;
        if (is_object) {
          note_.clear();
          return Container::Note;
        }
        notes_error_ = JsonFields::of(v, "Note").error();
        break;
      case Place::PedalItem:
        if (pedals_error_) break;
        if (is_object) {
          pedal_.clear();
          return Container::Pedal;
        }
        pedals_error_ = JsonFields::of(v, "Pedal").error();
        break;
      case Place::NoteField:
        note_.set(next_, v);
        break;
      case Place::PedalField:
        pedal_.set(next_, v);
        break;
      case Place::Ignored:
        break;
    }
    return Container::Skipped;
  }

  bool value(const Json& v) {
    take(v);
    return true;
  }
  // A map or list opening: taken as an empty one of its kind (made once; only its type is looked at).
  Container open(Json::value_t type) {
    static const Json empty_map = Json::object(), empty_list = Json::array();
    return take(type == Json::value_t::object ? empty_map : empty_list);
  }

  JsonStrictness strict_;
  std::vector<Container> open_;
  size_t next_ = StreamedFields::kNone;  // the field the next value of an open map fills
  StreamedFields note_{kNoteFields};
  StreamedFields pedal_{kPedalFields};
  SongNotes doc_;
  bool notes_given_ = false;
  bool pedals_given_ = false;
  std::optional<Result<int64_t>> offset_;
  std::optional<Error> document_error_, notes_error_, pedals_error_;
};

}  // namespace

Result<std::vector<Note>> read_notes_array(const Json& v) {
  return read_sequence<Note>(v, "Note", read_note<JsonFields>);
}
Result<std::vector<Pedal>> read_pedals_array(const Json& v) {
  return read_sequence<Pedal>(v, "Pedal", read_pedal<JsonFields>);
}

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
  SongNotesReader reader;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) return fail(reader.failure());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  return std::move(reader).finish();
}

}  // namespace nv
