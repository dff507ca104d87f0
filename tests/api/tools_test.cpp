// The tool catalogue and every tool over a library the test builds: main paths, argument errors, the
// notes text and its continuation.
#include <algorithm>
#include <cctype>
#include <random>
#include <set>

#include "app/api/notes.h"
#include "app/editor/editor.h"
#include "api_fixture.h"

namespace nv::testing {
namespace {

using api::ToolError;
using api::Value;

// Four notes that cover the marks the notes text can print: a two-note left chord, a pinned finger
// (f1*) and an unknown finger 0 (f?). Onset 2010 falls in the chord begun at 2000, while 2041 is
// 41 ms after it and opens a new row. Tests below compare exact text built from these numbers.
SongNotes etude_notes() {
  SongNotes doc;
  doc.notes = {song_note(2000, 48).left().finger(5).lasting(480).velocity(64),
               song_note(2000, 55).left().finger(1).lasting(480).velocity(60),
               song_note(2010, 72).finger(1).lasting(300).velocity(70).pinned(),
               song_note(2041, 74).finger(0).lasting(200).velocity(71)};
  return doc;
}

// Compared character for character between the header line and the rows, so a change to the
// legend's wording, or to its closing blank line, has to be made here too.
const char* kLegend =
    "Rows are chords (onsets within 30 ms): time, hand, then each note as #index pitch finger duration velocity; "
    "f? is an unknown finger and f3* one a person pinned. Pass the #index values to edit_notes.\n\n";

// Pins the whole catalogue, order included, against a stored JSON file. Both sides go through
// dump(), so whitespace in the stored file does not matter, while a changed word in a description
// does.
TEST(ToolCatalogue, MatchesTheCatalogueNamesDescriptionsAndSchemas) {
  Value listed = Value::array();
  for (const auto& def : api::tool_catalogue()) {
    listed.push_back(Value{{"name", def.name}, {"description", def.description}, {"inputSchema", def.input_schema}});
  }
  const Value expected = Value::parse(read_test_file("api/tool_catalogue.json"));
  EXPECT_EQ(Value({{"tools", listed}}).dump(), expected.dump());
  // Schemas write their keys sorted, "additionalProperties" first.
  EXPECT_EQ(api::tool_catalogue()[13].input_schema.dump(),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  // The notes tools also come as a list of their own; its size and its first and last names fix
  // both its content range and its order.
  auto notes = api::notes_tool_defs();
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].name, "get_notes");
  EXPECT_EQ(notes[3].name, "redo_edit");
}

// Each context() call puts its text in front of what is there, so the outermost step reads first:
// "save", then "write notes", then the cause.
TEST(ToolErrorText, FailedJoinsTheCauses) {
  Error e = Error("disk full").context("write notes").context("save");
  EXPECT_EQ(ToolError::failed(e).text(), "save: write notes: disk full");
  EXPECT_EQ(ToolError::unknown_tool("x").text(), "no tool named x");
  EXPECT_EQ(ToolError::bad_arguments("why").text(), "bad arguments: why");
}

// Minutes are not rolled into hours, so 3600000 ms reads 60:00.000, and a negative time is shown
// as zero. Octaves follow pitch / 12 - 1: 60 gives C4, and 21 gives octave 0 with remainder 9, an
// A.
TEST(NotesText, TimesAndPitchNames) {
  EXPECT_EQ(api::format_song_time(83456), "1:23.456");
  EXPECT_EQ(api::format_song_time(5), "0:00.005");
  EXPECT_EQ(api::format_song_time(-1), "0:00.000");
  EXPECT_EQ(api::format_song_time(3600000), "60:00.000");
  EXPECT_EQ(api::pitch_name(60), "C4");
  EXPECT_EQ(api::pitch_name(21), "A0");
  EXPECT_EQ(api::pitch_name(108), "C8");
  EXPECT_EQ(api::pitch_name(61), "C#4");
}

// A chord is measured from its first onset, not from the previous note: 1030 is 30 ms after 1000
// and joins it, but 1031 starts a new row although it is 1 ms after 1030. Within a chord the left
// hand comes first, even when its index is higher.
TEST(NotesText, ChordsHandsAndWindowEdges) {
  std::vector<Note> notes = {song_note(1000, 60), song_note(1030, 48).left(), song_note(1031, 62), song_note(5000, 64)};
  // The window includes its start and excludes its end, so the note at 1000 is shown and the one
  // at 5000 is not. The header still counts all 4 notes of the song beside the 3 shown.
  std::string text = api::render_notes_text("T", notes, 6000, 1000, 5000);
  EXPECT_EQ(text, std::string("T: 4 notes over 0:06.000. Showing 0:01.000 to 0:05.000 (3 notes).\n") + kLegend +
                      "0:01.000  L  #1 C3 f1 400ms v64\n"
                      "0:01.000  R  #0 C4 f1 400ms v64\n"
                      "0:01.031  R  #2 D4 f1 400ms v64\n");
  // A window past the last note is not an error; the text keeps its header with a zero count and
  // ends in a plain sentence.
  EXPECT_NE(api::render_notes_text("T", notes, 6000, 6000, 7000).find("(0 notes).\n"), std::string::npos);
  EXPECT_TRUE(api::render_notes_text("T", notes, 6000, 6000, 7000).ends_with("No notes in this window.\n"));
}

// Notes lie 100 ms apart, so rows 0 to 599 cover 0 to 59900 ms and the first note left out starts
// at 60000, which is the from_ms the hint must name.
TEST(NotesText, LongWindowStopsBeforeTheSixHundredAndFirstRow) {
  std::vector<Note> notes;
  for (int i = 0; i < 700; ++i) notes.push_back(song_note(i * 100, 60));
  std::string text = api::render_notes_text("T", notes, 70000, 0, 100000);
  EXPECT_NE(text.find("(600 notes)"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nStopped at 600 notes; call again with from_ms=60000 for the rest.")) << text.substr(text.size() - 100);
}

using ToolsTest = ApiFixture;

// Runs against a library with no songs, so any id that passes argument checking fails at the
// lookup. That makes the order of checks visible: a blank title or an empty time window is
// reported even though the id "nope" does not exist either.
TEST_F(ToolsTest, ArgumentAndLookupErrors) {
  const std::string folder = dir.path().string();
  // Each row holds a tool, its raw JSON arguments and the exact error text. Arguments may be an
  // object or an array with the fields in order, and the array form has length errors of its own.
  // An unknown tool name wins over bad arguments, as "nope" with 5 shows. The integer
  // 9223372036854775808 is one above the largest 64-bit signed value.
  struct Case {
    std::string tool, args, error;
  } cases[] = {
      {"List_Songs", "{}", "no tool named List_Songs"},
      {"nope", "5", "no tool named nope"},
      {"get_song", "{}", "bad arguments: missing field `id`"},
      {"get_song", "[]", "bad arguments: invalid length 0, expected struct Id with 1 element"},
      {"get_song", "5", "bad arguments: invalid type: integer `5`, expected struct Id"},
      {"get_song", R"({"id":7})", "bad arguments: invalid type: integer `7`, expected a string"},
      {"get_song", R"({"id":"nope"})", "no song with id nope"},
      {"rename_song", "{}", "bad arguments: missing field `id`"},
      {"rename_song", R"(["a"])", "bad arguments: invalid length 1, expected struct Rename with 2 elements"},
      {"rename_song", R"(["a","b","c"])", "bad arguments: invalid length 3, expected fewer elements in array"},
      {"rename_song", R"({"id":"nope","title":"  \t "})", "bad arguments: title is empty"},
      {"rename_song", R"({"id":"nope","title":"x"})", "no song with id nope"},
      {"delete_song", R"({"id":"x"})", "bad arguments: missing field `confirm`"},
      {"delete_song", R"({"id":"x","confirm":false})", "bad arguments: set confirm to true to delete"},
      {"delete_song", R"({"id":"x","confirm":"yes"})", "bad arguments: invalid type: string \"yes\", expected a boolean"},
      {"import_url", R"({"url":"not a link"})", "That is not a link"},
      {"import_url", R"({"url":"ftp://example.test/a"})", "Only http and https links can be imported"},
      {"import_file", R"({"path":"song.mp3"})", "bad arguments: path must be absolute"},
      {"import_file", R"({"path":""})", "bad arguments: path must be absolute"},
      {"import_file", R"({"path":")" + folder + R"("})", "bad arguments: " + folder + " is not a file"},
      {"import_file", R"({"path":")" + folder + R"(/missing.mid"})", "bad arguments: " + folder + "/missing.mid is not a file"},
      {"export_midi", R"({"id":"x","path":"out.mid"})", "bad arguments: path must be absolute"},
      {"export_midi", R"({"id":"nope","path":")" + folder + R"(/a.txt"})", "no notes for song nope"},
      {"get_notes", R"({"id":"nope","from_ms":5000,"to_ms":5000})", "bad arguments: to_ms must be after from_ms"},
      {"get_notes", R"({"id":"nope","from_ms":1.5})", "bad arguments: invalid type: floating point `1.5`, expected i64"},
      {"get_notes", R"({"id":"nope","to_ms":9223372036854775808})",
       "bad arguments: invalid value: integer `9223372036854775808`, expected i64"},
      {"get_notes", R"(["nope"])", "bad arguments: invalid length 1, expected struct GetNotes with 4 elements"},
      {"get_notes", R"(["nope",null,null,null])", "no song with id nope"},
      {"get_notes", R"({"id":"nope"})", "no song with id nope"},
      {"edit_notes", R"({"id":"x"})", "bad arguments: missing field `op`"},
      {"edit_notes", R"({"id":"x","op":{"kind":"spin"}})",
       "bad arguments: unknown variant `spin`, expected one of `move`, `resize`, `delete`, `setHand`, `setFinger`, "
       "`align`, `add`"},
      {"edit_notes", R"({"id":"x","op":{"kind":"setFinger","ids":[0],"finger":9}})",
       "bad arguments: invalid value: integer `9`, expected a finger from 0 to 5"},
      {"edit_notes", R"({"id":"x","op":{"kind":"add","time":0,"duration":100,"note":200,"left":false}})",
       "bad arguments: invalid value: integer `200`, expected a MIDI pitch from 21 to 108"},
      {"edit_notes", R"({"id":"x","op":{"kind":"move","ids":[-1],"deltaMs":0,"deltaPitch":0}})",
       "bad arguments: invalid value: integer `-1`, expected u64"},
      {"undo_edit", "[]", "bad arguments: invalid length 0, expected struct Id with 1 element"},
      {"player_load", R"({"id":"nope"})", "no notes for song nope"},
      {"player_play", "null", "no song loaded; call player_load first"},
      {"player_seek", R"({"ms":"10"})", "bad arguments: invalid type: string \"10\", expected f64"},
      {"player_set_speed", R"({"speed":0.2})", "bad arguments: speed must be between 0.25 and 1.5"},
      {"player_set_speed", R"({"speed":1.6})", "bad arguments: speed must be between 0.25 and 1.5"},
      {"player_set_wait", R"({"hand":"Left","on":true})",
       "bad arguments: unknown variant `Left`, expected `left` or `right`"},
      {"player_set_wait", R"({"hand":"left"})", "bad arguments: missing field `on`"},
  };
  for (const auto& c : cases) {
    // Checks the table itself: a typo in a row's JSON would otherwise look like a wrong error from
    // the tool. The loop goes on so the remaining rows are still tried.
    auto parsed = parse_json_strict(c.args);
    if (!parsed) {
      ADD_FAILURE() << "not JSON: " << c.args;
      continue;
    }
    EXPECT_EQ(error_of(c.tool, c.args), c.error) << c.tool << " " << c.args;
  }
  // Reads the error without testing for success first, so it may be used just with calls that must
  // fail. The kind is checked apart from the text because callers can tell the three sorts of
  // failure apart by it.
  auto kind = [&](const std::string& t, const std::string& a) { return call(t, a).error().kind(); };
  EXPECT_EQ(kind("List_Songs", "{}"), ToolError::Kind::UnknownTool);
  EXPECT_EQ(kind("get_song", "{}"), ToolError::Kind::BadArguments);
  EXPECT_EQ(kind("get_song", R"({"id":"nope"})"), ToolError::Kind::Failed);
  // The speed refused above is left as it was.
  EXPECT_EQ(state->player->state().speed, 1.0);
}

// Three songs in three states: one with notes (ready), one without notes and with progress
// (importing), and one marked failed. The list and the single-song tool have to agree with these
// states.
TEST_F(ToolsTest, ListAndGetSongs) {
  const std::string moon = add_song("Moonlight Sonata", etude_notes(), 5000);
  // The title has no "moon" but the address does, which lets the filter check below tell a title
  // match from a source match.
  const std::string link = add_song("Clair", std::nullopt, std::nullopt, "url", "https://www.moon.example/watch");
  const std::string failed_id = add_song("Broken", std::nullopt);
  ASSERT_TRUE(db::mark_song_failed(*state->db, failed_id, "decode: bad file"));
  // Progress comes from the import tracker, not from the song row, so it is set here by hand and
  // must turn up in get_song for this id alone.
  state->imports.set(link, ImportProgress{"transcribing", 3, 12});

  auto ids = [](const Value& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["id"]);
    return out;
  };
  // No arguments, an empty object, a null filter and an empty filter all mean the full list.
  for (const char* args : {"null", "{}", R"({"filter":null})", R"({"filter":""})"}) {
    auto all = call("list_songs", args);
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(ids(*all), (std::vector<std::string>{failed_id, link, moon})) << args;  // newest first
  }
  // The filter matches titles only, trimmed and in any case; the link holds "moon" too.
  EXPECT_EQ(ids(*call("list_songs", R"({"filter":"  mOON \n"})")), std::vector<std::string>{moon});
  EXPECT_EQ(ids(*call("list_songs", R"(["clair"])")), std::vector<std::string>{link});

  // The unknown field "extra" is ignored rather than refused. The full dump also fixes that absent
  // values are written as null instead of being left out, and that the keys are sorted.
  auto ready = call("get_song", R"({"id":")" + moon + R"(","extra":1})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->dump(), R"({"audioPath":null,"createdAt":"2026-01-01T00:00:00+00:00","durationMs":5000,"error":null,"id":")" +
                               moon +
                               R"(","progress":null,"source":"/music/piece.mp3","sourceKind":"file","sourceLabel":"Upload","status":"ready","thumbnailPath":null,"title":"Moonlight Sonata"})");
  auto importing = call("get_song", R"([")" + link + R"("])");
  ASSERT_TRUE(importing);
  EXPECT_EQ((*importing)["progress"].dump(), R"({"done":3,"stage":"transcribing","total":12})");
  EXPECT_EQ((*importing)["status"], "importing");
  EXPECT_EQ((*importing)["sourceLabel"], "moon.example");
  EXPECT_TRUE((*importing)["durationMs"].is_null());
  auto broken = call("get_song", R"({"id":")" + failed_id + R"("})");
  EXPECT_EQ((*broken)["status"], "failed");
  EXPECT_EQ((*broken)["error"], "decode: bad file");
}

TEST_F(ToolsTest, RenameAndDelete) {
  const std::string id = add_song("Old", etude_notes());
  // Clears whatever adding the song may have recorded, so the count of one below belongs to the
  // rename.
  events->clear();
  auto renamed = call("rename_song", R"({"id":")" + id + R"(","title":"  New title  "})");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->dump(), R"({"id":")" + id + R"(","title":"New title"})");
  // The outer dereference opens the query result and the arrow opens the optional row inside it.
  // Reading the database shows that the trimmed title was stored and not merely echoed.
  EXPECT_EQ((*db::get_song_row(*state->db, id))->title, "New title");
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].second, R"({"domains":["songs"]})");

  // The refusal must come before any change, so the row is looked up again right after it.
  EXPECT_FALSE(call("delete_song", R"({"id":")" + id + R"(","confirm":false})"));
  EXPECT_TRUE(*db::get_song_row(*state->db, id));
  events->clear();
  auto deleted = call("delete_song", R"({"id":")" + id + R"(","confirm":true})");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->dump(), R"({"deleted":")" + id + R"("})");
  EXPECT_FALSE(*db::get_song_row(*state->db, id));
  // Deleting a song takes its notes with it, so listeners of both domains are told; the rename
  // above named "songs" alone.
  EXPECT_EQ(events->events().back().second, R"({"domains":["songs","song-notes"]})");
}

// Export and import are tried as a round trip, first with a .txt name and then with .mid, because
// the import goes by the extension.
TEST_F(ToolsTest, ExportRefusesTheLibrarysOwnFilesAndImportReadsTheFileBack) {
  const std::string id = add_song("Etude", etude_notes());
  const std::string out = (dir.path() / "etude.txt").string();
  auto written = call("export_midi", R"({"id":")" + id + R"(","path":")" + out + R"("})");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->dump(), R"({"path":")" + out + R"("})");
  // A MIDI file begins with a 14-byte header chunk, so a larger size means that track data follows
  // it. The .txt name does not stop the export.
  EXPECT_GT(std::filesystem::file_size(out), 14u);

  // The library database and the media folder are never export targets, also through a link.
  const auto db_file = state->data_dir / "norvane.sqlite";
  // The link has a harmless name in an ordinary folder. It can be refused only if the target is
  // resolved before it is compared with the database path.
  std::filesystem::create_symlink(db_file, dir.path() / "innocent.mid");
  const std::pair<std::string, std::string> refused[] = {
      {db_file.string(), "Cannot export over the library database ("},
      {(state->media_dir / (id + ".mid")).string(), "Cannot export into the library's media folder ("},
      {(dir.path() / "innocent.mid").string(), "Cannot export over the library database ("},
  };
  for (const auto& [target, text] : refused) {
    // rfind with position 0 matches at the start of the message alone, so this is a prefix test.
    // The message must quote the path as the caller gave it, which for the link is the link's own
    // path; the text after the path is left open.
    EXPECT_EQ(error_of("export_midi", R"({"id":")" + id + R"(","path":")" + target + R"("})").rfind(text + target, 0),
              0u)
        << target;
  }
  EXPECT_TRUE(db::get_song_row(*state->db, id));

  auto started = call("import_file", R"({"path":")" + out + R"("})");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ((*started)["status"], "importing");
  // import_file returns while the work still runs in the background, so the final status can be
  // read only once the tracker is idle. The generous limit is an upper bound, not a delay.
  ASSERT_TRUE(state->imports.wait_idle(std::chrono::seconds(60)));
  // A .txt file is imported as audio and fails to decode; the song shows the failure.
  auto song = call("get_song", R"({"id":")" + (*started)["id"].get<std::string>() + R"("})");
  ASSERT_TRUE(song);
  EXPECT_EQ((*song)["status"], "failed");

  const std::string mid = (dir.path() / "etude.mid").string();
  ASSERT_TRUE(call("export_midi", R"({"id":")" + id + R"(","path":")" + mid + R"("})"));
  auto again = call("import_file", R"({"path":")" + mid + R"("})");
  ASSERT_TRUE(again);
  ASSERT_TRUE(state->imports.wait_idle(std::chrono::seconds(60)));
  // The import makes a new song with its own id; the exported one stays as it was.
  const std::string new_id = (*again)["id"];
  auto notes = call("get_notes", R"({"id":")" + new_id + R"(","format":"json"})");
  ASSERT_TRUE(notes) << notes.error().text();
  // All four notes survive the trip through MIDI. The title is the file name without its
  // extension, hence the lower case "etude" in place of the first song's "Etude".
  EXPECT_EQ((*notes)["total"], 4);
  EXPECT_EQ((*notes)["title"], "etude");
}

TEST_F(ToolsTest, GetNotesTextJsonAndWindows) {
  const std::string id = add_song("Etude", etude_notes(), 5000);
  auto text = call("get_notes", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(text) << text.error().text();
  ASSERT_TRUE(text->is_string());
  EXPECT_EQ(text->get<std::string>(),
            std::string("Etude: 4 notes over 0:05.000. Showing 0:00.000 to 0:20.000 (4 notes).\n") + kLegend +
                "0:02.000  L  #0 C3 f5 480ms v64 \u00b7 #1 G3 f1 480ms v60\n"
                "0:02.000  R  #2 C5 f1* 300ms v70\n"
                "0:02.041  R  #3 D5 f? 200ms v71\n");
  // A missing to_ms means 20000 ms after from_ms, and a negative start is raised to zero first:
  // -500 ends at 0:20.000, not at 0:19.500. The format name is matched by case, so "JSON" still
  // gives text.
  struct Window {
    std::string args, shows;
  } windows[] = {{R"("from_ms":30000)", "Showing 0:30.000 to 0:50.000 (0 notes)"},
                 {R"("from_ms":-500)", "Showing 0:00.000 to 0:20.000 (4 notes)"},
                 {R"("from_ms":2000,"to_ms":2041)", "Showing 0:02.000 to 0:02.041 (3 notes)"},
                 {R"("from_ms":2010,"format":"JSON")", "Showing 0:02.010 to 0:22.010 (2 notes)"}};
  for (const auto& w : windows) {
    auto r = call("get_notes", R"({"id":")" + id + R"(",)" + w.args + "}");
    ASSERT_TRUE(r && r->is_string()) << w.args;
    EXPECT_NE(r->get<std::string>().find(w.shows), std::string::npos) << w.args << "\n" << r->get<std::string>();
  }
  auto json = call("get_notes", R"({"id":")" + id + R"(","from_ms":2005,"format":"json"})");
  ASSERT_TRUE(json);
  // A window may cut a chord: from 2005 the two notes at 2000 drop out and the one at 2010 stays.
  // The index values remain 2 and 3, positions in the whole song, because edit_notes takes them;
  // total likewise counts the whole song.
  EXPECT_EQ(json->dump(), R"({"durationMs":5000,"fromMs":2005,"id":")" + id +
                              R"(","notes":[{"duration":300,"finger":1,"fingerFixed":true,"index":2,"left":false,"note":72,"pitch":"C5","time":2010,"velocity":70},{"duration":200,"finger":0,"fingerFixed":false,"index":3,"left":false,"note":74,"pitch":"D5","time":2041,"velocity":71}],"title":"Etude","toMs":22005,"total":4})");

  const std::string importing = add_song("Moon", std::nullopt);
  // The song exists, so this is not the unknown-id error; the text gives its title and status to
  // explain why there is nothing to read.
  EXPECT_EQ(error_of("get_notes", R"({"id":")" + importing + R"("})"), "Moon has no notes yet (status Importing)");
}

TEST_F(ToolsTest, EditUndoRedo) {
  SongNotes doc;
  for (int i = 0; i < 6; ++i) doc.notes.push_back(song_note(4000 + i * 2000, 60 + i));  // note 3 at 10000
  const std::string id = add_song("Scale", doc);
  // Undo with an empty history succeeds and simply reports that nothing can be undone or redone.
  auto undo = call("undo_edit", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->dump(), R"({"canRedo":false,"canUndo":false})");

  events->clear();
  // The delta is relative to where the note is now. Both calls start with note 3 at 10000, since
  // the first move is undone before the second.
  auto move = [&](int delta) {
    return R"({"id":")" + id + R"(","op":{"kind":"move","ids":[3],"deltaMs":)" + std::to_string(delta) +
           R"(,"deltaPitch":0}})";
  };
  auto moved = call("edit_notes", move(1500));
  ASSERT_TRUE(moved) << moved.error().text();
  // The reply shows the old and the new place with 2000 ms around them: 10000 moved to 11500 gives
  // 8000 to 13500. The song ends at 14000 + 400, hence 0:14.400.
  EXPECT_TRUE(moved->get<std::string>().starts_with(
      "Applied. Undo available: true.\n\nScale: 6 notes over 0:14.400. Showing 0:08.000 to 0:13.500 ("));
  EXPECT_EQ(events->events().back().second, R"({"domains":["song-notes"]})");
  EXPECT_EQ(call("undo_edit", R"({"id":")" + id + R"("})")->dump(), R"({"canRedo":true,"canUndo":false})");
  auto back = call("edit_notes", move(-1500));
  ASSERT_TRUE(back);
  // Moving the other way swaps the ends: the note goes to 8500, so the window runs from 8500 -
  // 2000 to 10000 + 2000.
  EXPECT_NE(back->get<std::string>().find("Showing 0:06.500 to 0:12.000"), std::string::npos);
  // Index 99 matches no note. The edit is still accepted, and with no place to centre on the reply
  // shows the start of the song.
  auto beyond = call("edit_notes", R"({"id":")" + id + R"(","op":{"kind":"delete","ids":[99]}})");
  ASSERT_TRUE(beyond);
  EXPECT_NE(beyond->get<std::string>().find("Showing 0:00.000 to 0:22.000"), std::string::npos);

  auto undone = call("undo_edit", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(undone);
  // Two edits were made since the history was last empty, the move back and the delete that
  // matched nothing. That canUndo is still true after one undo shows that the second counted as a
  // step.
  EXPECT_EQ(undone->dump(), R"({"canRedo":true,"canUndo":true})");
  auto redone = call("redo_edit", R"([")" + id + R"("])");
  // canRedo is false after a single redo, so the first move, undone earlier, was dropped from the
  // redo history when a new edit came in.
  EXPECT_EQ(redone->dump(), R"({"canRedo":false,"canUndo":true})");
}

TEST_F(ToolsTest, PlayerTools) {
  // Before a song is loaded these tools still answer, with a null songId; player_play alone
  // refuses, as the error table shows.
  for (const char* t : {"player_pause", "player_state"}) {
    auto r = call(t, "[1,2]");  // arguments are ignored
    ASSERT_TRUE(r) << t;
    EXPECT_TRUE((*r)["songId"].is_null());
  }
  EXPECT_TRUE((*call("player_seek", R"({"ms":500})"))["songId"].is_null());
  const std::string id = add_song("Etude", etude_notes(), 5000);
  auto loaded = call("player_load", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)["songId"], id);
  // Keys are sorted, so checking the first and last of them brackets the state object without
  // fixing values that depend on the loaded song.
  EXPECT_TRUE(loaded->dump().starts_with(R"({"durationMs":)"));
  EXPECT_TRUE(loaded->dump().ends_with(R"("waitingRight":null})"));

  // Waiting is switched off for both hands so that playing does not depend on any keys being
  // pressed. The last check of this test also relies on the right hand still being off.
  ASSERT_TRUE(call("player_set_wait", R"({"hand":"left","on":false})"));
  ASSERT_TRUE(call("player_set_wait", R"({"hand":"right","on":false})"));
  auto playing = call("player_play");
  ASSERT_TRUE(playing);
  EXPECT_EQ((*playing)["playing"], true);
  EXPECT_EQ((*call("player_play"))["playing"], true);  // a second play keeps playing
  EXPECT_EQ((*call("player_pause"))["playing"], false);

  // Seeking clamps instead of failing: a position before the start becomes 0 and one past the end
  // becomes the duration.
  EXPECT_EQ((*call("player_seek", R"({"ms":-100})"))["positionMs"], 0.0);
  auto end = call("player_seek", R"({"ms":1e9})");
  EXPECT_EQ((*end)["positionMs"], (*end)["durationMs"]);
  // Both limits are themselves allowed, unlike 0.2 and 1.6 in the error table, and an integer is
  // accepted where a floating point number is expected.
  EXPECT_EQ((*call("player_set_speed", R"({"speed":0.25})"))["speed"], 0.25);
  EXPECT_EQ((*call("player_set_speed", R"({"speed":1.5})"))["speed"], 1.5);
  EXPECT_EQ((*call("player_set_speed", R"({"speed":1})"))["speed"], 1.0);
  auto waits = call("player_set_wait", R"(["left",true])");
  EXPECT_EQ((*waits)["waitLeft"], true);
  EXPECT_EQ((*waits)["waitRight"], false);
}

// Follows the "Stopped at" hints of a notes text from the start to the end; counts how often each note
// was shown and how many windows it took.
template <class Render>
std::map<size_t, int> read_by_continuation(Render&& render, int* windows) {
  std::map<size_t, int> seen;
  // Must match the wording of the hint that render_notes_text ends with. If the two drift apart,
  // reading stops after the first window and the counts come out short.
  const std::string stop = "; call again with from_ms=";
  int64_t from = 0;
  // The count starts at 1 because the first text is a window too, and the break leaves it at the
  // text that had no hint. The limit of 1000 ends the loop if the hints never stop.
  for (*windows = 1; *windows < 1000; ++*windows) {
    const std::string text = render(from);
    // Entries begin " #index " (a pitch such as "C#4" has no space before its "#").
    for (size_t at = text.find(" #"); at != std::string::npos; at = text.find(" #", at + 2)) {
      // The legend also contains " #index", so a digit is required after the sign. stoul then
      // reads up to the space that ends the index.
      if (std::isdigit(static_cast<unsigned char>(text[at + 2]))) ++seen[std::stoul(text.substr(at + 2, 12))];
    }
    const size_t hint = text.rfind(stop);
    if (hint == std::string::npos) break;
    const int64_t next = std::stoll(text.substr(hint + stop.size()));
    // A hint that does not move forward would show the same notes again without end, so each one
    // must be later than the last.
    EXPECT_GT(next, from);
    from = next;
  }
  return seen;
}

// The size catches notes that were lost, and the loop catches notes shown in more than one window.
void expect_each_once(const std::map<size_t, int>& seen, size_t count) {
  EXPECT_EQ(seen.size(), count);
  for (const auto& [index, times] : seen) EXPECT_EQ(times, 1) << "note " << index;
}

// from_ms can name a time but not a note within it, so an instant cannot be split between windows.
// A thousand notes at 2000 therefore have to appear together, past the usual 600, or the rest
// could not be reached.
TEST_F(ToolsTest, ContinuationThroughTheToolPassesAnInstantOfAThousandNotes) {
  SongNotes crowd;
  // Pitches run through the 88 piano keys from 21 to 108 and start again, so the instant holds
  // repeated pitches, which must be counted as separate notes.
  for (int i = 0; i < 1000; ++i)
    crowd.notes.push_back(song_note(2000, static_cast<uint8_t>(21 + i % 88)).left(i % 2 == 0));
  for (int i = 0; i < 5; ++i) crowd.notes.push_back(song_note(3000 + i * 100, 60));
  std::stable_sort(crowd.notes.begin(), crowd.notes.end(),
                   [](const Note& a, const Note& b) { return a.time != b.time ? a.time < b.time : a.note < b.note; });
  const std::string id = add_song("Crowd", crowd);
  int windows = 0;
  auto seen = read_by_continuation(
      [&](int64_t from) {
        auto r = call("get_notes", R"({"id":")" + id + R"(","from_ms":)" + std::to_string(from) + R"(,"to_ms":10000})");
        EXPECT_TRUE(r && r->is_string());
        return r && r->is_string() ? r->get<std::string>() : std::string();
      },
      &windows);
  expect_each_once(seen, 1005);
  // One text must carry the whole crowd and the other whatever is left; a third would mean that
  // the crowd had cost an extra step.
  EXPECT_EQ(windows, 2);
}

TEST(NotesText, ContinuationReadsTwentyThousandNotesOnce) {
  // Runs of single notes and chords, and instants of 601 and 1,500 notes.
  std::vector<Note> notes;
  int64_t t = 2000;
  while (notes.size() < 20000) {
    const size_t k = notes.size();
    // k is the number of notes so far. It is 0 at first, which gives the instant of 1500, and
    // later lands on 3001, where 3001 % 3000 is 1 and gives 601, just one over the limit. Other
    // instants hold 1 to 5 notes.
    const size_t at_once = k % 7000 == 0 ? 1500 : k % 3000 == 1 ? 601 : (k % 5) + 1;
    for (size_t j = 0; j < at_once && notes.size() < 20000; ++j)
      notes.push_back(song_note(t, static_cast<uint8_t>(21 + j % 88)).left(j % 2 == 1));
    // Steps of 20 to 32 ms lie on both sides of the 30 ms chord limit, so some neighbouring
    // instants merge into one chord and others do not.
    t += 20 + static_cast<int64_t>(k % 13);
  }
  // Stored documents are in time order; a shuffled copy shows the text does not rely on it.
  std::mt19937 rng(7);
  // Indexes now refer to shuffled positions, which is enough here, as the check asks just that
  // each index is shown once. The fixed seed keeps the order repeatable.
  std::shuffle(notes.begin(), notes.end(), rng);
  int windows = 0;
  auto seen = read_by_continuation(
      [&](int64_t from) { return api::render_notes_text("Big", notes, t, from, t + 1); }, &windows);
  expect_each_once(seen, 20000);
  EXPECT_GT(windows, 20);
}

}  // namespace
}  // namespace nv::testing
