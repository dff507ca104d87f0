// Standard MIDI File reading and writing on small files written here byte by byte.
#include <gtest/gtest.h>

#include "core/midi/smf.h"

namespace nv::midi {
namespace {

using Bytes = std::vector<uint8_t>;

// Chunk lengths in a MIDI file are big-endian: 0x1234 becomes 00 00 12 34.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Copies exactly four characters of the tag, without its terminator, so a shorter tag would be
// read past its end. The length counts the body alone: kEnd as a track gives "MTrk" 00 00 00 04
// and then its four bytes.
Bytes chunk(const char* tag, const Bytes& body) {
  Bytes out(tag, tag + 4);
  auto len = be32(static_cast<uint32_t>(body.size()));
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The header body is always 6 bytes, so the first track chunk starts at byte 14 and its events at
// byte 22; the error texts below depend on this. Format and track count are written as one low
// byte each, which holds for up to 255 tracks.
Bytes file(uint16_t format, uint16_t division, const std::vector<Bytes>& tracks) {
  Bytes out = chunk("MThd", {0, uint8_t(format), 0, uint8_t(tracks.size()), uint8_t(division >> 8), uint8_t(division)});
  for (const auto& t : tracks) {
    auto c = chunk("MTrk", t);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// Delta time 0, then the end-of-track meta event (FF 2F) with a length of 0.
const Bytes kEnd = {0x00, 0xFF, 0x2F, 0x00};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SmfRead, RunningStatusMetaAndSysex) {
  // Note on C4, then (running status) note on E4 after 0x81 0x00 = 128 ticks, then velocity-0 offs.
  Bytes track = cat({{0x00, 0xFF, 0x03, 0x02, 'R', 'H'},
                     {0x00, 0x90, 60, 100},
                     {0x81, 0x00, 64, 90},
                     {0x10, 60, 0},
                     {0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7},
                     {0x00, 0xC0, 5},
                     {0x05, 0x80, 64, 0},
                     kEnd,
                     {0x00, 0x90, 1, 1}});  // after the end of track: ignored
  // One track of nine events goes in and eight must come out, since reading stops at the end of
  // track.
  auto smf = parse_smf(file(0, 480, {track}));
  ASSERT_TRUE(smf) << error_text(smf.error());
  EXPECT_EQ(smf->format, 0);
  EXPECT_EQ(smf->timing, (Timing{false, 480, 0, 0}));
  ASSERT_EQ(smf->tracks.size(), 1u);
  const auto& ev = smf->tracks[0];
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_TRUE(ev[0].is_meta(kMetaTrackName));
  EXPECT_EQ(ev[0].data, (Bytes{'R', 'H'}));
  EXPECT_EQ(ev[2], Event::channel_message(128, kNoteOn, 0, 64, 90));
  // Delta 0x10 is 16 ticks. A note-on with velocity 0 stays a note-on here; the reader does not
  // turn it into a note-off.
  EXPECT_EQ(ev[3], Event::channel_message(16, kNoteOn, 0, 60, 0));
  EXPECT_EQ(ev[4].status, 0xF0);
  // The length byte 3 is consumed, while the closing 0xF7 counts as data and is kept.
  EXPECT_EQ(ev[4].data, (Bytes{0x7E, 0x7F, 0xF7}));
  EXPECT_EQ(ev[5], Event::channel_message(0, 0xC0, 0, 5));
  EXPECT_EQ(ev[6], Event::channel_message(5, kNoteOff, 0, 64, 0));
  EXPECT_TRUE(ev[7].is_meta(kMetaEndOfTrack));
}

TEST(SmfRead, FormatsTimecodeRmidAndUnknownChunks) {
  Bytes t = cat({{0x00, 0x91, 60, 1}, {0x0A, 0x81, 60, 0}, kEnd});
  // Both tracks are kept in every format, even in format 0, which by the standard has a single
  // track.
  for (uint16_t format : {0, 1, 2}) {
    auto smf = parse_smf(file(format, 96, {t, t}));
    ASSERT_TRUE(smf);
    EXPECT_EQ(smf->format, format);
    EXPECT_EQ(smf->tracks.size(), 2u);
  }
  // Timecode: -25 frames per second, 40 ticks per frame; 29 stands for 29.97.
  auto tc = parse_smf(file(1, 0xE728, {t}));
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->timing, (Timing{true, 0, 25, 40}));
  // The high byte 0xE3 is -29 as a signed byte, and the low byte 0x50 is 80 ticks per frame.
  auto df = parse_smf(file(1, 0xE350, {t}));
  ASSERT_TRUE(df);
  EXPECT_EQ(df->timing.frames_per_second, 29);
  // RIFF "RMID" with a chunk before "data"; an unknown chunk between tracks is skipped.
  Bytes inner = cat({file(1, 96, {t}), chunk("XFIH", {1, 2, 3}), chunk("MTrk", t)});
  // The RIFF size is left at 0, so the reader must not use it as a limit. "INFO" has a length of
  // 1, and its byte 0x55 is followed by a padding byte because RIFF chunks start at even offsets;
  // without skipping it, "data" would be missed.
  Bytes riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'R', 'M', 'I', 'D', 'I', 'N', 'F', 'O', 1, 0, 0, 0, 0x55, 0};
  // RIFF lengths are little-endian, unlike those of the MIDI chunks inside. Two bytes are enough
  // for the 65 bytes of inner.
  Bytes data = {'d', 'a', 't', 'a', uint8_t(inner.size()), uint8_t(inner.size() >> 8), 0, 0};
  auto rmid = parse_smf(cat({riff, data, inner}));
  ASSERT_TRUE(rmid) << error_text(rmid.error());
  EXPECT_EQ(rmid->tracks.size(), 2u);
  EXPECT_EQ(rmid->tracks[1], parse_smf(file(1, 96, {t}))->tracks[0]);
}

TEST(SmfRead, MalformedFilesAreErrors) {
  Bytes good = file(1, 96, {cat({{0x00, 0x90, 60, 1}, kEnd})});
  Bytes long_chunk = good;
  // The track's length field takes bytes 18 to 21, so this sets its lowest byte: 0x40 claims 64
  // bytes where 8 are left.
  long_chunk[14 + 7] = 0x40;  // the track's length now points past the end
  // The whole error text is compared, positions included. After "track 0:" positions count from
  // the start of that track's body; those of the header and of the chunk count from the start of
  // the file.
  struct Case {
    Bytes bytes;
    const char* error;
  } cases[] = {
      {{}, "not a MIDI file: no MThd header"},
      {Bytes(good.begin(), good.begin() + 10), "truncated file: header of 6 bytes at byte 8 ends past the end of its data"},
      {long_chunk, "truncated file: chunk \"MTrk\" of 64 bytes at byte 14 ends past the end of the file (8 bytes left)"},
      {file(3, 96, {kEnd}), "unsupported MIDI file format 3"},
      {file(1, 0xE628, {kEnd}), "unsupported timecode frame rate 26"},
      {file(1, 96, {{0x00, 60, 1}}), "track 0: data byte 0x3C without a running status at byte 1"},
      {file(1, 96, {{0x00, 0x90, 60}}),
       "track 0: truncated file: channel message at byte 3 ends past the end of its data"},
      {file(1, 96, {{0x00, 0x90, 0x90, 1}}), "track 0: invalid data byte 0x90 in a channel message at byte 2"},
      {file(1, 96, {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}),
       "track 0: invalid delta time at byte 0: a variable-length number longer than 4 bytes"},
      {file(1, 96, {{0x00, 0xFF, 0x03, 0x7F, 'x'}}),
       "track 0: truncated file: meta event of 127 bytes at byte 4 ends past the end of its data"},
      {file(1, 96, {{0x00, 0xF8}}), "track 0: unsupported status byte 0xF8 at byte 1"},
      {cat({Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}}), "not a MIDI file: RIFF form \"WAVE\" instead of \"RMID\""},
      {cat({Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'R', 'M', 'I', 'D'}}), "not a MIDI file: the RMID container has no data chunk"},
  };
  for (const auto& c : cases) {
    auto r = parse_smf(c.bytes);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(error_text(r.error()), c.error);
  }
  // The unchanged file parses, so the two cases made from it fail because of the cut and the
  // altered length.
  EXPECT_TRUE(parse_smf(good));
}

TEST(SmfWrite, RoundTripsAndClampsDeltaTimes) {
  Smf smf;
  smf.format = 1;
  smf.timing.ticks_per_beat = 500;
  // 0x0FFFFFFF is the largest delta that fits, written FF FF FF 7F. This track already ends with
  // an end-of-track event, so it must come back equal, without a second one.
  smf.tracks.push_back({Event::meta(0, kMetaTrackName, {'A'}), Event::channel_message(0, kNoteOn, 3, 60, 64),
                        Event::channel_message(0x0FFFFFFF, kNoteOff, 3, 60, 0), Event::channel_message(7, 0xD0, 3, 9),
                        Event::meta(0, kMetaEndOfTrack, {})});
  smf.tracks.push_back({Event::channel_message(200, kControlChange, 0, 64, 127)});  // end added by the writer
  auto back = parse_smf(write_smf(smf));
  ASSERT_TRUE(back) << error_text(back.error());
  EXPECT_EQ(back->tracks[0], smf.tracks[0]);
  ASSERT_EQ(back->tracks[1].size(), 2u);
  EXPECT_TRUE(back->tracks[1][1].is_meta(kMetaEndOfTrack));

  // A delta beyond four bytes of seven bits is clamped to the largest, never wrapped.
  Smf big;
  // 32 set bits would need a fifth byte, which the reader refuses as the malformed cases show, so
  // an unclamped delta would make the file unreadable.
  big.tracks.push_back({Event::channel_message(0xFFFFFFFF, kNoteOn, 0, 60, 1)});
  auto clamped = parse_smf(write_smf(big));
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->tracks[0][0].delta, kMaxVlq);

  Smf tc;
  tc.timing = {true, 0, 29, 80};
  // An empty track is enough, as the writer adds its end.
  tc.tracks.push_back({});
  EXPECT_EQ(parse_smf(write_smf(tc))->timing, tc.timing);
}

}  // namespace
}  // namespace nv::midi
