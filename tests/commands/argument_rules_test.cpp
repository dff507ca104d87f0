// The argument rules over every command of the table, through invoke_handler with a recording reply
// channel: names matched exactly, managed objects, missing keys, nulls, wrong types, byte payloads and
// extra keys.
#include <set>

#include "app/commands/args.h"
#include "tests/commands/command_harness.h"

namespace nv::testing {
namespace {

using app::CommandAnswer;

// A table of the commands drives these tests: one row for each, with its keys, a value that passes
// and a value that must fail. A test turns rows into argument objects, breaks one thing, sends the
// call through the harness and compares the error text with one built from the same row. Each row
// therefore has to mirror its command: the managed object it asks for, and its keys in the order
// the command reads them. The last test leaves out the shared fixture and runs the state rows with
// no state managed.
struct Key {
  std::string key;
  Json valid;
  // Has to fail while the argument is read, not later in the body, because the tests look for the
  // `invalid args` prefix. For a u8 note that is 300, -1 or 60.5.
  Json wrong;
  // When set, a missing key and a null must both succeed. A value of the wrong type still fails.
  bool optional = false;
};

struct Row {
  std::string name;
  std::string managed;         // "state", "hub" or empty: the managed object the command declares
  // Read only by the unmanaged test. False means that an empty object reports the missing key even
  // though the state is absent too.
  bool managed_first = true;   // taken before the JSON arguments
  // Kept in declared order: the tests take the first entry as the one the command complains about.
  std::vector<Key> keys;
};

// Valid values are chosen so that every body runs harmlessly against the test's library.
const std::vector<Row>& rows() {
  // Built once and kept for the whole run, so pointers into it, such as those from first_required,
  // stay valid.
  static const std::vector<Row> r = {
      {"list_songs", "state", true, {{"filter", "x", 5, true}}},
      {"get_song", "state", true, {{"id", "nope", 5}}},
      {"get_song_notes", "state", true, {{"id", "nope", true}}},
      {"delete_song", "state", false, {{"id", "nope", Json::array()}}},
      {"export_midi", "state", true, {{"id", "nope", 1}, {"path", "/nonexistent-folder/out.mid", false}}},
      {"import_url", "state", false, {{"url", "ftp://example.test/a.mp3", 7}}},
      {"import_file", "state", false, {{"path", "/nonexistent-folder/a.mid", Json::object()}}},
      {"edit_notes", "state", true, {{"id", "nope", 2}, {"op", Json{{"kind", "delete"}, {"ids", {0}}}, Json{{"kind", "explode"}}}}},
      {"undo_edit", "state", true, {{"id", "nope", 2.5}}},
      {"redo_edit", "state", true, {{"id", "nope", false}}},
      {"edit_state", "state", true, {{"id", "nope", 3}}},
      {"player_load", "state", false, {{"id", "nope", 3}}},
      {"player_unload", "state", true, {}},
      {"player_state", "state", true, {}},
      {"player_toggle", "state", true, {}},
      {"player_pause", "state", true, {}},
      {"player_restart", "state", true, {}},
      {"player_seek", "state", true, {{"ms", 1500.5, "1500"}}},
      {"player_set_speed", "state", true, {{"speed", 0.5, true}}},
      {"player_set_source", "state", true, {{"source", "piano", "organ"}}},
      {"player_set_wait", "state", true, {{"hand", "left", "middle"}, {"on", false, "no"}}},
      {"player_press", "state", true, {{"note", 60, 300}}},
      {"player_release", "state", true, {{"note", 60, -1}}},
      {"player_preview", "state", true, {{"note", 60, 60.5}}},
      {"list_midi_inputs", "hub", true, {}},
      {"mic_state", "hub", true, {}},
      {"set_mic", "hub", true, {{"on", true, "true"}}},
      {"telemetry_enabled", "", true, {}},
      {"telemetry_set_enabled", "", true, {{"on", false, 0}}},
      {"window_minimize", "", true, {}},
      {"window_toggle_maximize", "", true, {}},
      {"window_close", "", true, {}},
      {"window_is_maximized", "", true, {}},
      {"open_logs", "", true, {}},
      {"client_error", "", true, {{"message", "boom", Json::array()}}},
      {"api_info", "", true, {}},
      {"updater_state", "", true, {}},
      {"updater_check", "", true, {}},
      {"updater_install", "", true, {}},
      {"api_set_lan", "", true, {{"on", true, "on"}}},
      {"api_pair_device", "", true, {}},
      {"api_list_devices", "state", true, {}},
      {"api_revoke_device", "", true, {{"id", "nope", 9}}},
  };
  return r;
}

// Starting point for the one-key variations: callers erase or overwrite a single key, so a failure
// can come from that key alone. A row without keys gives an empty object, not null.
Json valid_args(const Row& row) {
  Json args = Json::object();
  for (const Key& k : row.keys) args[k.key] = k.valid;
  return args;
}

// Null when nothing is required. That covers rows without keys and also list_songs, whose single
// key `filter` is optional.
const Key* first_required(const Row& row) {
  for (const Key& k : row.keys)
    if (!k.optional) return &k;
  return nullptr;
}

std::string not_managed(const Row& row) {
  return "state not managed for field `" + row.managed + "` on command `" + row.name +
         "`. You must call `.manage()` before using this command";
}

// The device commands answer the "state not managed" text of their own subsystem until it is built;
// that is a body's answer, not an argument failure.
bool is_argument_error(const std::string& text) {
  // Has to come first, since this text also starts with "state not managed" and would count as an
  // argument error below.
  if (text.find("field `api`") != std::string::npos) return false;
  // A successful call passes through here as well: error_of gives "(no error: ...)" for it, which
  // matches none of these prefixes.
  return text.starts_with("invalid args") || text.starts_with("command ") || text.starts_with("state not managed");
}

// The fixture manages a runtime and the state but no hub, so state rows get as far as their keys
// while hub rows stop at the missing hub.
class ArgumentRules : public CommandTest {};

TEST_F(ArgumentRules, TheTableHoldsEveryCommandOnceAndMatchesNamesExactly) {
  std::vector<std::string_view> names = app::command_names();
  // A new command needs this number raised and a row added to the table, otherwise the size
  // comparison below fails.
  EXPECT_EQ(names.size(), 43u);
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  ASSERT_EQ(rows().size(), names.size());
  for (const Row& row : rows()) EXPECT_TRUE(unique.count(row.name)) << row.name;

  for (const Row& row : rows()) {
    std::string upper = row.name;
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    // Four near misses for each name. For list_songs they are "List_songs", "list_songs " with a
    // trailing space, " list_songs" with a leading one, and "ist_songs".
    for (const std::string& wrong : {upper, row.name + " ", " " + row.name, row.name.substr(1)}) {
      // start_call and not call, because call expects the name to be handled and would wait for an
      // answer.
      PendingCall p = start_call(app, wrong, valid_args(row));
      EXPECT_FALSE(p.handled) << "'" << wrong << "'";
      EXPECT_EQ(p.replies->count(), 0u) << "'" << wrong << "' was answered";
    }
  }
  EXPECT_EQ(app::command_not_found_text("List_songs"), "Command List_songs not found");
  EXPECT_FALSE(start_call(app, "").handled);
}

TEST_F(ArgumentRules, AnEmptyArgumentsObjectFailsOnTheFirstParameterInDeclaredOrder) {
  for (const Row& row : rows()) {
    const Key* key = first_required(row);
    CommandAnswer a = call(app, row.name, Json::object());
    // Checked before the key: set_mic also requires `on`, yet the absent hub is what it reports.
    if (row.managed == "hub") {
      EXPECT_EQ(error_of(a), not_managed(row)) << row.name;
    } else if (key) {
      EXPECT_EQ(error_of(a), "command " + row.name + " missing required key " + key->key) << row.name;
    } else {
      // With no required key the body runs. It may fail for its own reasons, but not with an
      // argument text.
      EXPECT_FALSE(is_argument_error(error_of(a))) << row.name << ": " << error_of(a);
    }
  }
}

TEST_F(ArgumentRules, EachMissingWrongOrNullKeyIsNamedInItsText) {
  for (const Row& row : rows()) {
    if (row.managed == "hub") continue;  // the hub's absence is reported first
    for (const Key& k : row.keys) {
      // Each variant starts from a full valid object. For player_set_wait with a bad `on`, `hand`
      // stays "left", so the error has to name `on`.
      Json missing = valid_args(row);
      missing.erase(k.key);
      Json wrong = valid_args(row);
      wrong[k.key] = k.wrong;
      Json null = valid_args(row);
      null[k.key] = nullptr;
      std::string prefix = "invalid args `" + k.key + "` for command `" + row.name + "`: ";

      if (!k.optional) {
        EXPECT_EQ(error_of(call(app, row.name, missing)), "command " + row.name + " missing required key " + k.key);
        // Null is a value: it fails the type, it is not a missing key.
        EXPECT_TRUE(error_of(call(app, row.name, null)).starts_with(prefix)) << row.name << " null " << k.key;
      } else {
        EXPECT_TRUE(call(app, row.name, missing).ok) << row.name;
        EXPECT_TRUE(call(app, row.name, null).ok) << row.name;
      }
      std::string text = error_of(call(app, row.name, wrong));
      EXPECT_TRUE(text.starts_with(prefix)) << row.name << ": " << text;
      // The prefix alone would pass the check above, so this asks for at least one character of
      // explanation after it.
      EXPECT_GT(text.size(), prefix.size()) << "the reader's description is missing: " << text;
    }
  }
}

TEST_F(ArgumentRules, ReaderDescriptionsNameTheMismatch) {
  // The string "true" is wrong for `on` as well, but the hub is looked up first and hides it.
  EXPECT_EQ(error_of(call(app, "set_mic", Json{{"on", "true"}})),
            "state not managed for field `hub` on command `set_mic`. You must call `.manage()` before using this "
            "command");
  EXPECT_EQ(error_of(call(app, "telemetry_set_enabled", Json{{"on", "true"}})),
            "invalid args `on` for command `telemetry_set_enabled`: invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(error_of(call(app, "player_set_wait", Json{{"hand", "middle"}, {"on", true}})),
            "invalid args `hand` for command `player_set_wait`: unknown variant `middle`, expected `left` or `right`");
  EXPECT_EQ(error_of(call(app, "player_set_source", Json{{"source", "Piano"}})),
            "invalid args `source` for command `player_set_source`: unknown variant `Piano`, expected `piano` or "
            "`recording`");
  // 256 is the first integer past the u8 range of 0 to 255. It has the right type, so the text
  // says "invalid value" and not "invalid type".
  EXPECT_EQ(error_of(call(app, "player_press", Json{{"note", 256}})),
            "invalid args `note` for command `player_press`: invalid value: integer `256`, expected u8");
  EXPECT_TRUE(error_of(call(app, "list_songs", Json{{"filter", 12}})).starts_with("invalid args `filter` for command `list_songs`"));
  // A bad op fails as an argument before anything is read: the song does not even exist.
  EXPECT_TRUE(error_of(call(app, "edit_notes", Json{{"id", "nope"}, {"op", {{"kind", "explode"}}}}))
                  .starts_with("invalid args `op` for command `edit_notes`: "));
}

TEST_F(ArgumentRules, ByteBodiesFailOnTheFirstKeyAndCommandsWithoutKeysIgnoreThem) {
  for (const Row& row : rows()) {
    // No JSON arguments at all, which the commands report as a bytes payload.
    CommandAnswer a = call(app, row.name, std::nullopt);
    if (row.managed == "hub") {
      EXPECT_EQ(error_of(a), not_managed(row));
    } else if (!row.keys.empty()) {
      // Uses the first key even when it is optional, unlike the empty object test: list_songs
      // accepts a missing `filter` but fails here.
      EXPECT_EQ(error_of(a), "command " + row.name + " expected a value for key " + row.keys.front().key +
                                 " but the IPC call used a bytes payload");
    } else {
      EXPECT_FALSE(is_argument_error(error_of(a))) << row.name << ": " << error_of(a);
    }
  }
}

TEST_F(ArgumentRules, ExtraKeysAreIgnored) {
  for (const Row& row : rows()) {
    if (row.managed == "hub") continue;
    Json args = valid_args(row);
    args["extra"] = Json{{"nested", true}};
    // Differs from `id` only in case and holds a number. If key names were matched loosely, the
    // commands that take a string `id` could pick it up and fail.
    args["ID"] = 5;
    CommandAnswer a = call(app, row.name, args);
    if (!a.ok) {
      EXPECT_FALSE(is_argument_error(error_of(a))) << row.name << ": " << error_of(a);
    }
  }
}

TEST(ArgumentRulesUnmanaged, EveryCommandOnTheStateFailsUntilItIsManaged) {
  auto app = std::make_shared<FakeApp>();
  // The runtime is managed as in the fixture, so the state is the one thing the state commands
  // lack.
  app->managed().manage(std::make_shared<app::Runtime>(app::Runtime::Options{1, 2}));
  for (const Row& row : rows()) {
    if (row.managed != "state") continue;
    // The arguments are valid, so both kinds of row end at the missing state, whichever they read
    // first.
    EXPECT_EQ(error_of(call(app, row.name, valid_args(row))), not_managed(row)) << row.name;
    // Arguments declared before a handle-reached state still fail first.
    if (!row.managed_first) {
      // delete_song with an empty object reports the missing `id`; with a valid `id`, as above, it
      // reports the state.
      EXPECT_EQ(error_of(call(app, row.name, Json::object())),
                "command " + row.name + " missing required key " + row.keys.front().key);
    }
  }
  EXPECT_EQ(error_of(call(app, "mic_state")), not_managed({"mic_state", "hub", true, {}}));
  EXPECT_TRUE(app->invalidations().empty());
  // No fixture TearDown does this here. Without it a task could drop the last reference and stop
  // the runtime from one of its own workers.
  drain_tasks(app);
}

}  // namespace
}  // namespace nv::testing
