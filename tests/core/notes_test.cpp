// The notes document's stored form and its strict reader.
#include <gtest/gtest.h>

#include "core/notes.h"

namespace nv {
namespace {

TEST(SongNotesJson, DocumentsAndTheirExactText) {
  struct Case {
    SongNotes doc;
    const char* text;
  } cases[] = {
      {{}, R"({"notes":[],"pedals":[],"offsetMs":0})"},
      {{{{2000, 500, 60, false, 80, 0, false}}, {}, 2000},
       R"({"notes":[{"time":2000,"duration":500,"note":60,"left":false,"velocity":80,"finger":0}],"pedals":[],"offsetMs":2000})"},
      {{{{-5, 0, 21, true, 0, 3, true}, {9007199254740993, 1, 108, false, 127, 5, false}},
        {{100, 2500, 64, 127}, {0, 10, 67, 0}},
        -1500},
       R"({"notes":[{"time":-5,"duration":0,"note":21,"left":true,"velocity":0,"finger":3,"fingerFixed":true},)"
       R"({"time":9007199254740993,"duration":1,"note":108,"left":false,"velocity":127,"finger":5}],)"
       R"("pedals":[{"time":100,"duration":2500,"controller":64,"value":127},{"time":0,"duration":10,"controller":67,"value":0}],"offsetMs":-1500})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_song_notes_json(c.doc), c.text);
    auto back = parse_song_notes(c.text);
    ASSERT_TRUE(back) << error_text(back.error());
    EXPECT_EQ(*back, c.doc);
  }
}

TEST(SongNotesJson, OldDocumentsWithoutFingersAndUnknownKeysRead) {
  auto doc = parse_song_notes(
      R"({"extra":1,"notes":[{"velocity":64,"left":true,"note":48,"duration":300,"time":10,"color":"red"}],"pedals":[],"offsetMs":7})");
  ASSERT_TRUE(doc) << error_text(doc.error());
  ASSERT_EQ(doc->notes.size(), 1u);
  EXPECT_EQ(doc->notes[0], (Note{10, 300, 48, true, 64, 0, false}));
  EXPECT_EQ(doc->offset_ms, 7);
}

TEST(SongNotesJson, StrictReaderErrorTexts) {
  const char* note = R"({"time":0,"duration":1,"note":60,"left":false,"velocity":1})";
  auto with_note = [](std::string n) { return R"({"notes":[)" + n + R"(],"pedals":[],"offsetMs":0})"; };
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"notes":[],"pedals":[]})", "missing field `offsetMs`"},
      {R"({"notes":[],"offsetMs":0})", "missing field `pedals`"},
      {R"({"notes":[],"pedals":[],"offsetMs":0,"pedals":[]})", "duplicate field `pedals`"},
      {with_note(R"({"time":12.5,"duration":1,"note":60,"left":false,"velocity":1})"),
       "invalid type: floating point `12.5`, expected i64"},
      {with_note(R"({"time":1e3,"duration":1,"note":60,"left":false,"velocity":1})"),
       "invalid type: floating point `1000`, expected i64"},
      {with_note(R"({"time":0,"duration":1,"note":60,"left":false,"velocity":300})"),
       "invalid value: integer `300`, expected u8"},
      {with_note(R"({"time":0,"duration":1,"note":60,"left":0,"velocity":1})"),
       "invalid type: integer `0`, expected a boolean"},
      {with_note(R"({"time":0,"duration":1,"note":60,"velocity":1})"), "missing field `left`"},
      {with_note(R"({"time":0,"time":0,"duration":1,"note":60,"left":false,"velocity":1})"),
       "duplicate field `time`"},
      {with_note(R"({"time":0,"duration":1,"note":60,"left":false,"velocity":1,"fingerFixed":1})"),
       "invalid type: integer `1`, expected a boolean"},
      // Out of the piano's range or above MIDI's velocity limit: rejected, never clamped.
      {with_note(R"({"time":0,"duration":1,"note":20,"left":false,"velocity":1})"),
       "invalid value: integer `20`, expected a piano pitch from 21 to 108"},
      {with_note(R"({"time":0,"duration":1,"note":109,"left":false,"velocity":1})"),
       "invalid value: integer `109`, expected a piano pitch from 21 to 108"},
      {with_note(R"({"time":0,"duration":1,"note":60,"left":false,"velocity":128})"),
       "invalid value: integer `128`, expected a velocity from 0 to 127"},
      {R"({"notes":[],"pedals":[{"time":0,"duration":1,"controller":64}],"offsetMs":0})", "missing field `value`"},
      {R"({"notes":{},"pedals":[],"offsetMs":0})", "invalid type: map, expected a sequence"},
      {R"([1])", "invalid type: sequence, expected struct SongNotes"},
      {R"({"notes":[7],"pedals":[],"offsetMs":0})", "invalid type: integer `7`, expected struct Note"},
  };
  for (const auto& c : cases) {
    auto r = parse_song_notes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(error_text(r.error()), c.error) << c.text;
  }
  EXPECT_TRUE(parse_song_notes(with_note(note)));
  EXPECT_FALSE(parse_song_notes(R"({"notes":[)"));
}

}  // namespace
}  // namespace nv
