// The notes document's stored form and its strict reader.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/notes.h"
#include "tests/support/notes_reference.h"

namespace nv {
namespace {

// Each document is written and compared as text, then read back and compared as a value, so writer
// and reader cannot drift apart together. The rows show that "fingerFixed" appears only when true
// while "finger" is written even when 0, and that pedals keep their given order although the
// second one is earlier. 9007199254740993 is 2^53 + 1, which a detour through a double would turn
// into ...992.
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

// The keys come in another order than the writer's, so fields must be found by name. A missing
// finger reads as 0 and not fixed, and the unknown "extra" and "color" are skipped, in the
// document as well as inside a note.
TEST(SongNotesJson, OldDocumentsWithoutFingersAndUnknownKeysRead) {
  auto doc = parse_song_notes(
      R"({"extra":1,"notes":[{"velocity":64,"left":true,"note":48,"duration":300,"time":10,"color":"red"}],"pedals":[],"offsetMs":7})");
  ASSERT_TRUE(doc) << error_text(doc.error());
  ASSERT_EQ(doc->notes.size(), 1u);
  EXPECT_EQ(doc->notes[0], (Note{10, 300, 48, true, 64, 0, false}));
  EXPECT_EQ(doc->offset_ms, 7);
}

// The texts are compared whole, so rewording an error in the reader breaks this test. Two rows
// show the order of the checks on a velocity: 300 fails as no u8 at all, while 128 fits a u8 and
// fails the MIDI limit. A number written as a float is refused even when it is whole, as 1e3 is.
TEST(SongNotesJson, StrictReaderErrorTexts) {
  const char* note = R"({"time":0,"duration":1,"note":60,"left":false,"velocity":1})";
  // Wraps one note in a document that is otherwise valid, so any error comes from the note.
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
  // The plain note passes in the same wrapper, which proves that the rows above fail for their own
  // fault and not for the wrapper's.
  EXPECT_TRUE(parse_song_notes(with_note(note)));
  // A text that breaks off in the middle is refused; its wording is not fixed here.
  EXPECT_FALSE(parse_song_notes(R"({"notes":[)"));
}

// The reader fills the notes from the parser's events; a read over the built document is the reference.
// Both must give the same notes or the same first error, also where a document has several faults.
void expect_same_as_built(const std::string& text) {
  // Both readers get the same text. They must agree first on whether it can be read, then on the
  // notes or on the error's exact wording.
  auto streamed = parse_song_notes(text);
  auto built = testing::read_song_notes_built(text);
  // On a disagreement one side has succeeded and holds no error, so the message takes its text
  // from the side that failed.
  ASSERT_EQ(bool(streamed), bool(built)) << text << "\n"
                                         << (streamed ? error_text(built.error()) : error_text(streamed.error()));
  if (built)
    EXPECT_EQ(*streamed, *built) << text;
  else
    EXPECT_EQ(error_text(streamed.error()), error_text(built.error())) << text;
}

// The streaming reader meets faults in the order of the text, while the agreed error follows a
// fixed order. In the second document the broken pedal stands before the broken note, and offsetMs
// is missing altogether, which is known only at the end. A reader that answered with the first
// fault it met would differ from the built read here.
TEST(SongNotesJson, ReaderAgreesWithTheBuiltDocumentRead) {
  // These two records are valid, so in the cases that include them the fault, if there is one,
  // lies elsewhere in the text.
  const std::string note = R"({"time":0,"duration":1,"note":60,"left":false,"velocity":1})";
  const std::string pedal = R"({"time":0,"duration":1,"controller":64,"value":1})";
  const std::string cases[] = {
      // Several faults: the first in the built read's order wins (fields, then notes, then pedals).
      R"({"notes":[7],"pedals":{},"offsetMs":0})",
      R"({"pedals":[{"time":1}],"notes":[{"time":"x"}]})",
      R"({"notes":{},"offsetMs":1.5})",
      R"({"offsetMs":1.5,"pedals":[true],"notes":[[]]})",
      R"({"notes":[{"time":"a"},{"time":1.5}],"pedals":[{}],"offsetMs":0})",
      R"({"notes":[)" + note + R"(,{"note":20,"time":[1,{"a":{}}],"left":{}}],"pedals":[7],"offsetMs":0})",
      R"({"notes":[{"velocity":200,"note":20,"duration":1,"time":0,"left":false}],"pedals":[],"offsetMs":0})",
      // Every kind of value where a number belongs.
      R"({"notes":[],"pedals":[],"offsetMs":{"a":1}})",
      R"({"notes":[],"pedals":[],"offsetMs":[1]})",
      R"({"notes":[],"pedals":[],"offsetMs":null})",
      R"({"notes":[],"pedals":[],"offsetMs":"5
"})",
      R"({"notes":[],"pedals":[],"offsetMs":true})",
      R"({"notes":[],"pedals":[],"offsetMs":18446744073709551615})",
      R"({"notes":[],"pedals":[],"offsetMs":-9223372036854775808})",
      R"({"notes":[],"pedals":[],"offsetMs":1e400})",
      R"({"notes":[{"time":0,"duration":1,"note":60,"left":false,"velocity":1,"finger":null}],"pedals":[],"offsetMs":0})",
      R"({"notes":[],"pedals":[{"time":0,"duration":1,"controller":-1,"value":1}],"offsetMs":0})",
      R"({"notes":"many","pedals":[],"offsetMs":0})",
      // Look-alikes under other keys and unknown keys inside records are passed over.
      R"({"x":{"notes":[7],"offsetMs":"no"},"notes":[],"pedals":[],"offsetMs":0,"y":[{"notes":1}]})",
      R"({"notes":[{"extra":{"notes":[1],"time":"x"},"time":0,"duration":1,"note":60,"left":false,"velocity":1}],"pedals":[],"offsetMs":0})",
      R"({"n\u006ftes":[],"pedals":[)" + pedal + R"(],"offsetMs":0})",
      // Documents that are not maps.
      "7", R"("notes")", "null", "[]", R"([{"notes":[]}])", "",
      // Syntax, duplicate keys and nesting end the read wherever they are, after other faults too.
      R"({"notes":[7],"pedals":[],"offsetMs":0,})",
      R"({"notes":[7],"pedals":[],"offsetMs":0} x)",
      R"({"notes":[7],"pedals":[],"offsetMs":0,"x":{"a":1,"a":2}})",
      R"({"notes":[],"pedals":[],"offsetMs":0,"notes":[]})",
      R"({"notes":[],"pedals":[],"offsetMs":0,"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
      R"({"notes":[],"pedals":[],"offsetMs":0,"kÿ":1})",
  };
  // No expected text is listed for these cases: the built read supplies it, so a new case needs
  // only its input.
  for (const std::string& text : cases) expect_same_as_built(text);

  // Damaged copies of a small document: characters dropped, changed and repeated at random.
  const std::string doc = write_song_notes_json(
      {{{-5, 0, 21, true, 0, 3, true}, {2000, 500, 60, false, 80, 0, false}}, {{100, 2500, 64, 127}}, -1500});
  // The alphabet holds JSON's punctuation, the characters of numbers and the letters of true,
  // false and null. Damage drawn from it often leaves text that is still close to JSON and gets
  // past the first few characters of the parser.
  const std::string alphabet = R"({}[]:,"0123456789-.eE+ truefalsn)";
  // A fixed seed gives the same 3000 texts in each run, and a failing one is printed in full by
  // the comparison.
  std::mt19937 rng(32);
  for (int i = 0; i < 3000; ++i) {
    std::string text = doc;
    // One to three edits are applied to the same copy, so a text can carry several faults at once
    // and the choice of the first error is tested as well.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      // The remainder needs a text that is not empty; the check at the end of the loop body keeps
      // that true for the next edit.
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          // Up to 8 characters are dropped. Near the end erase stops at the last character, so the
          // count needs no check.
          text.erase(at, 1 + rng() % 8);
          break;
        case 1:
          text[at] = alphabet[rng() % alphabet.size()];
          break;
        default:
          // A piece of 1 to 40 characters is doubled in place, which can repeat whole fields and
          // so produce duplicate keys. substr returns a copy, so inserting it into its own source
          // is well defined.
          text.insert(at, text.substr(at, 1 + rng() % 40));
      }
      // Leaves only the edit loop: an empty text is still compared below.
      if (text.empty()) break;
    }
    expect_same_as_built(text);
  }
}

}  // namespace
}  // namespace nv
