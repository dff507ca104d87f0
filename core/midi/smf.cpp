// Standard MIDI File bytes: chunks, variable-length quantities and event encodings.
#include "core/midi/smf.h"

#include <algorithm>

#include <fmt/format.h>

namespace nv::midi {
namespace {

// Turns Standard MIDI File bytes into tracks of events and back. Parsing unwraps a RIFF container
// if there is one, then walks the chunks with a bounds-checked cursor and gives each track body a
// cursor of its own, so an event cannot read into the next chunk. A read past the end comes back
// as an error, not an exception. Writing spells out each status byte and fills in a track's length
// once its events are down.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }
  bool at_end() const { return pos_ >= b_.size(); }

  Result<uint8_t> u8(const char* what) {
    if (left() < 1) return failf("truncated file: {} at byte {} ends past the end of its data", what, pos_);
    return b_[pos_++];
  }
  // Reads big-endian: 01 E0 gives 480. n may be at most 4, since v holds 32 bits.
  Result<uint32_t> be(size_t n, const char* what) {
    if (left() < n) return failf("truncated file: {} at byte {} ends past the end of its data", what, pos_);
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b_[pos_ + i];
    pos_ += n;
    return v;
  }
  Result<uint32_t> le32(const char* what) {
    if (left() < 4) return failf("truncated file: {} at byte {} ends past the end of its data", what, pos_);
    // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would
    // reach the sign bit.
    uint32_t v = uint32_t(b_[pos_]) | uint32_t(b_[pos_ + 1]) << 8 | uint32_t(b_[pos_ + 2]) << 16 |
                 uint32_t(b_[pos_ + 3]) << 24;
    pos_ += 4;
    return v;
  }
  // A variable-length quantity of at most four bytes.
  Result<uint32_t> vlq(const char* what) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      auto byte = u8(what);
      if (!byte) return tl::unexpected(byte.error());
      // Seven bits per byte, highest group first: 81 48 gives (1 << 7) | 0x48 = 200.
      v = (v << 7) | (*byte & 0x7F);
      if (!(*byte & 0x80)) return v;
    }
    return failf("invalid {} at byte {}: a variable-length number longer than 4 bytes", what, pos_ - 4);
  }
  // The result is a view into the reader's buffer, not a copy, so it lives only as long as those
  // bytes.
  Result<std::span<const uint8_t>> bytes(size_t n, const char* what) {
    if (left() < n)
      return failf("truncated file: {} of {} bytes at byte {} ends past the end of its data", what, n, pos_);
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  Result<std::string> tag() {
    auto s = bytes(4, "chunk type");
    if (!s) return tl::unexpected(s.error());
    return std::string(s->begin(), s->end());
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Bytes after a status byte for each channel message kind.
int data_length(uint8_t kind) { return (kind == 0xC0 || kind == 0xD0) ? 1 : 2; }

Result<std::vector<Event>> parse_track(std::span<const uint8_t> chunk) {
  // Positions in this function's errors count from the start of the track's body, not of the file.
  Reader r(chunk);
  std::vector<Event> events;
  // The last channel status, or 0 when there is none to reuse.
  uint8_t running = 0;
  while (!r.at_end()) {
    auto delta = r.vlq("delta time");
    if (!delta) return tl::unexpected(delta.error());
    auto first = r.u8("event");
    if (!first) return tl::unexpected(first.error());
    Event e;
    e.delta = *delta;
    uint8_t status = *first;
    bool have_first_data = false;
    // A byte below 0x80 here is the first data byte of a message that reuses the last status.
    // After 90 3C 40, the bytes 00 3E 40 are delta 0 and another 0x90 event with data 3E 40.
    if (status < 0x80) {
      if (!running) return failf("data byte 0x{:02X} without a running status at byte {}", status, r.pos() - 1);
      have_first_data = true;
      status = running;
    }
    e.status = status;
    if (status < 0xF0) {
      running = status;
      uint8_t d[2] = {0, 0};
      int n = data_length(status & 0xF0);
      for (int i = 0; i < n; ++i) {
        if (i == 0 && have_first_data) {
          d[0] = *first;
          continue;
        }
        auto b = r.u8("channel message");
        if (!b) return tl::unexpected(b.error());
        if (*b >= 0x80) return failf("invalid data byte 0x{:02X} in a channel message at byte {}", *b, r.pos() - 1);
        d[i] = *b;
      }
      e.data1 = d[0];
      e.data2 = d[1];
    } else if (status == 0xF0 || status == 0xF7) {
      // System exclusive and meta events cancel running status, so a data byte straight after one
      // is an error.
      running = 0;
      auto len = r.vlq("system exclusive length");
      if (!len) return tl::unexpected(len.error());
      auto body = r.bytes(*len, "system exclusive event");
      if (!body) return tl::unexpected(body.error());
      e.data.assign(body->begin(), body->end());
    } else if (status == kMetaStatus) {
      running = 0;
      auto type = r.u8("meta event");
      if (!type) return tl::unexpected(type.error());
      auto len = r.vlq("meta event length");
      if (!len) return tl::unexpected(len.error());
      auto body = r.bytes(*len, "meta event");
      if (!body) return tl::unexpected(body.error());
      e.meta_type = *type;
      e.data.assign(body->begin(), body->end());
    } else {
      return failf("unsupported status byte 0x{:02X} at byte {}", status, r.pos() - 1);
    }
    events.push_back(std::move(e));
    // Tests the stored copy because e has been moved from. A body that runs out without this event
    // is accepted too.
    if (events.back().is_meta(kMetaEndOfTrack)) break;
  }
  return events;
}

// The Standard MIDI File inside a RIFF "RMID" container: its "data" chunk.
Result<std::span<const uint8_t>> unwrap_rmid(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  // Cannot fail here: parse_smf has already matched these four bytes. For other input value()
  // could throw.
  r.bytes(4, "RIFF header").value();
  auto riff_size = r.le32("RIFF size");
  if (!riff_size) return tl::unexpected(riff_size.error());
  auto form = r.tag();
  if (!form) return tl::unexpected(form.error());
  if (*form != "RMID") return failf("not a MIDI file: RIFF form \"{}\" instead of \"RMID\"", *form);
  while (r.left() >= 8) {
    auto id = r.tag();
    auto size = r.le32("RIFF chunk size");
    if (!id || !size) break;
    if (*id == "data") {
      auto body = r.bytes(*size, "RMID data chunk");
      if (!body) return tl::unexpected(body.error());
      return *body;
    }
    // RIFF pads odd-sized chunks to an even length, so a chunk of size 5 takes up 6 bytes.
    auto skipped = r.bytes(*size + (*size & 1), "RIFF chunk");
    if (!skipped) return tl::unexpected(skipped.error());
  }
  return fail("not a MIDI file: the RMID container has no data chunk");
}

void put_be(std::vector<uint8_t>& out, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_vlq(std::vector<uint8_t>& out, uint32_t v) {
  // Without the clamp a larger value would need a fifth group and overrun buf.
  v = std::min(v, kMaxVlq);
  uint8_t buf[4];
  int n = 0;
  // Groups are collected lowest first and then emitted in reverse: 200 fills buf with 48 81 and is
  // written as 81 48.
  buf[n++] = v & 0x7F;
  while (v >>= 7) buf[n++] = static_cast<uint8_t>((v & 0x7F) | 0x80);
  while (n) out.push_back(buf[--n]);
}

}  // namespace

// Out-of-range arguments are masked, not rejected: channel 17 becomes 1 and a data value of 200
// becomes 72.
Event Event::channel_message(uint32_t delta, uint8_t kind, uint8_t channel, uint8_t d1, uint8_t d2) {
  Event e;
  e.delta = delta;
  e.status = static_cast<uint8_t>((kind & 0xF0) | (channel & 0x0F));
  e.data1 = d1 & 0x7F;
  e.data2 = d2 & 0x7F;
  return e;
}

Event Event::meta(uint32_t delta, uint8_t type, std::vector<uint8_t> bytes) {
  Event e;
  e.delta = delta;
  e.status = kMetaStatus;
  e.meta_type = type;
  e.data = std::move(bytes);
  return e;
}

uint32_t tempo_of(const Event& e) {
  if (!e.is_meta(kMetaTempo) || e.data.size() < 3) return 0;
  // Three big-endian bytes: 07 A1 20 gives 500000. Further bytes are ignored.
  return uint32_t(e.data[0]) << 16 | uint32_t(e.data[1]) << 8 | e.data[2];
}

Result<Smf> parse_smf(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "RIFF")) {
    auto inner = unwrap_rmid(bytes);
    if (!inner) return tl::unexpected(inner.error());
    bytes = *inner;
  }
  Reader r(bytes);
  auto magic = r.tag();
  if (!magic || *magic != "MThd") return fail("not a MIDI file: no MThd header");
  auto header_len = r.be(4, "header length");
  if (!header_len) return tl::unexpected(header_len.error());
  if (*header_len < 6) return failf("invalid MIDI header: length {} is shorter than 6", *header_len);
  auto header = r.bytes(*header_len, "header");
  if (!header) return tl::unexpected(header.error());
  // The length check above guarantees six bytes, so the three reads below are dereferenced
  // unchecked. A longer header's extra bytes are skipped, as r is already past them.
  Reader h(*header);
  Smf smf;
  uint32_t format = *h.be(2, "format");
  uint32_t track_count = *h.be(2, "track count");
  uint32_t division = *h.be(2, "division");
  if (format > 2) return failf("unsupported MIDI file format {}", format);
  smf.format = static_cast<uint16_t>(format);
  // The top bit selects timecode, with the negated frame rate in the high byte: E7 28 is -25, so
  // 25 frames per second, and 40 ticks per frame.
  if (division & 0x8000) {
    int8_t fps = static_cast<int8_t>(division >> 8);
    int rate = -fps;
    if (rate != 24 && rate != 25 && rate != 29 && rate != 30)
      return failf("unsupported timecode frame rate {}", rate);
    smf.timing.timecode = true;
    smf.timing.frames_per_second = static_cast<uint8_t>(rate);
    smf.timing.ticks_per_frame = static_cast<uint8_t>(division & 0xFF);
    smf.timing.ticks_per_beat = 0;
  } else {
    smf.timing.ticks_per_beat = static_cast<uint16_t>(division);
  }

  // Chunks of other types are skipped; the tracks present are read even when the header counts
  // a different number.
  while (r.left() >= 8) {
    auto id = r.tag();
    auto len = r.be(4, "chunk length");
    if (!id || !len) break;
    // Checked before bytes() so the error can name the chunk; it also means the read below cannot
    // fail.
    if (*len > r.left())
      return failf("truncated file: chunk \"{}\" of {} bytes at byte {} ends past the end of the file ({} bytes left)",
                   fmt::format("{}", *id), *len, r.pos() - 8, r.left());
    auto body = r.bytes(*len, "chunk");
    if (*id != "MTrk") continue;
    auto track = parse_track(*body);
    // Tracks read so far, which is the zero-based index of the failing one; skipped chunks do not
    // count.
    if (!track) return with_context(track, "track {}", smf.tracks.size());
    smf.tracks.push_back(std::move(*track));
  }
  if (smf.tracks.empty() && track_count > 0) return fail("truncated file: no track chunk");
  return smf;
}

std::vector<uint8_t> write_smf(const Smf& smf) {
  std::vector<uint8_t> out;
  out.insert(out.end(), {'M', 'T', 'h', 'd'});
  put_be(out, 6, 4);
  put_be(out, smf.format, 2);
  put_be(out, static_cast<uint32_t>(smf.tracks.size()), 2);
  if (smf.timing.timecode) {
    // Two's complement of the rate, the reverse of the parser: 25 becomes 0xE7.
    put_be(out, static_cast<uint8_t>(-static_cast<int8_t>(smf.timing.frames_per_second)), 1);
    put_be(out, smf.timing.ticks_per_frame, 1);
  } else {
    // The mask keeps the timecode flag clear.
    put_be(out, smf.timing.ticks_per_beat & 0x7FFF, 2);
  }
  for (const auto& track : smf.tracks) {
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    // An offset, not a pointer, because out may reallocate as it grows. The four zero bytes hold
    // the place of the length.
    size_t len_at = out.size();
    put_be(out, 0, 4);
    bool ended = false;
    for (const Event& e : track) {
      // Events after an end-of-track are dropped, just as the parser ignores them.
      if (ended) break;
      put_vlq(out, e.delta);
      out.push_back(e.status);
      if (e.status < 0xF0) {
        out.push_back(e.data1 & 0x7F);
        if (data_length(e.kind()) == 2) out.push_back(e.data2 & 0x7F);
      } else {
        if (e.status == kMetaStatus) out.push_back(e.meta_type);
        put_vlq(out, static_cast<uint32_t>(e.data.size()));
        out.insert(out.end(), e.data.begin(), e.data.end());
        ended = e.is_meta(kMetaEndOfTrack);
      }
    }
    if (!ended) out.insert(out.end(), {0x00, kMetaStatus, kMetaEndOfTrack, 0x00});
    // The length excludes its own four bytes: a track holding only the added ending has length 4.
    uint32_t len = static_cast<uint32_t>(out.size() - len_at - 4);
    for (int i = 0; i < 4; ++i) out[len_at + i] = static_cast<uint8_t>(len >> (8 * (3 - i)));
  }
  return out;
}

}  // namespace nv::midi
