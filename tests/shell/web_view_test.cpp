// The shell's rules that need no window: where navigations may go, which files the asset scheme
// serves, what the page hears of a desktop drag, and the window-state file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "shell/web_view.h"
#include "shell/window_state.h"
#include "tests/support/temp_dir.h"

namespace nv::shell {
namespace {

// Checks decisions that can be made from plain values: a verdict for each address, a yes or no for
// each asset path, the events for each order of drag steps, and the window entries that survive
// parsing. The asset test resolves real files and links in a temporary folder, and the drag test
// plays a string of letters through one FileDropSequence. Each table row is judged on its own,
// with no state carried from one row to the next.
TEST(Navigation, OnlyTheApplicationOriginLoads) {
  struct Case {
    std::string uri;
    bool clicked;
    Navigation verdict;
  } cases[] = {
      {"norvane://localhost/index.html", false, Navigation::Allow},
      {"norvane://localhost", false, Navigation::Allow},
      {"about:blank", false, Navigation::Allow},
      {"norvane://localhost.evil.example/index.html", false, Navigation::Refuse},
      {"norvane://other/index.html", false, Navigation::Refuse},
      {"https://example.com/", false, Navigation::Refuse},
      {"https://example.com/", true, Navigation::OpenExternally},
      {"HTTP://example.com/", true, Navigation::OpenExternally},
      {"mailto:someone@example.com", true, Navigation::OpenExternally},
      {"tel:+441234", true, Navigation::OpenExternally},
      {"file:///etc/passwd", true, Navigation::Refuse},
      {"javascript:alert(1)", true, Navigation::Refuse},
      {"data:text/html,x", true, Navigation::Refuse},
      {"asset://localhost/%2Fetc%2Fpasswd", true, Navigation::Refuse},
  };
  // The same web address is refused when the page loads it by itself and goes outside only on a
  // click. A click does not help file, javascript, data or asset addresses. The host must match
  // whole, so "localhost.evil.example" is refused, and an upper-case scheme still counts as HTTP.
  for (const Case& c : cases) EXPECT_EQ(navigation_verdict(c.uri, c.clicked), c.verdict) << c.uri;
}

std::string encode(const std::string& path) {
  // With no reserved characters allowed, slashes are escaped too, so a whole path becomes one
  // segment: "/a/b c.png" turns into "/%2Fa%2Fb%20c.png". The result is copied into a string
  // before g_autofree frees it.
  g_autofree gchar* e = g_uri_escape_string(path.c_str(), nullptr, FALSE);
  return std::string("/") + e;
}

TEST(AssetScope, ServesOnlyRealFilesInsideTheMediaFolder) {
  nv::testing::TempDir dir;
  auto media = dir.path() / "data" / "media";
  std::filesystem::create_directories(media / "sub");
  std::filesystem::create_directories(dir.path() / "data" / "media-other");
  std::ofstream(media / "cover.png") << "x";
  std::ofstream(media / "sub" / "a b.png") << "x";
  std::ofstream(dir.path() / "outside.png") << "x";
  std::ofstream(dir.path() / "data" / "media-other" / "x.png") << "x";
  // The two links point in opposite directions across the folder's border, so a check on the
  // written path alone would get both wrong.
  std::filesystem::create_symlink(dir.path() / "outside.png", media / "escape.png");
  std::filesystem::create_symlink(media / "cover.png", dir.path() / "link-in.png");

  struct Case {
    std::string url_path;
    bool served;
  } cases[] = {
      {encode((media / "cover.png").string()), true},
      {encode((media / "sub" / "a b.png").string()), true},
      {encode((media / "sub" / ".." / "cover.png").string()), true},
      {encode((dir.path() / "link-in.png").string()), true},  // the real file lies inside
      {encode((media / "escape.png").string()), false},        // the real file lies outside
      {encode((media / ".." / ".." / "outside.png").string()), false},
      {encode((dir.path() / "data" / "media-other" / "x.png").string()), false},  // a sibling with the same prefix
      {encode(media.string()), false},                        // the folder itself
      {encode((media / "sub").string()), false},              // a folder inside
      {encode((media / "missing.png").string()), false},
      {encode("relative/cover.png"), false},
      {"/" + media.string() + "%00/cover.png", false},
  };
  // What counts is the real file after links and ".." are resolved. A bare text prefix would let
  // "media-other" pass as "media", and a decoded %00 could end the path early for C functions. The
  // row "relative/cover.png" decodes to a path that is not absolute.
  for (const Case& c : cases) EXPECT_EQ(asset_file_in_scope(c.url_path, media).has_value(), c.served) << c.url_path;
  EXPECT_FALSE(asset_file_in_scope(encode((media / "cover.png").string()), dir.path() / "no-such-media"));
}

// One desktop drag as the toolkit reports it, step by step: "m" motion, "p" the source's paths arrive,
// "l" leave, "s" the leave settles (the toolkit went idle), "d" drop. Answers the page's events as
// "type:path,path" and whether the drop was finished.
std::pair<std::vector<std::string>, int> run_drag(std::string_view steps) {
  FileDropSequence seq;
  std::vector<std::string> heard;
  int finished = 0;
  int requests = 0;
  auto note = [&](const std::vector<FileDropSequence::Event>& events) {
    for (const auto& e : events) {
      std::string line = e.type + ":";
      for (const auto& p : e.paths) line += p.get<std::string>() + ",";
      heard.push_back(line);
    }
  };
  for (char step : steps) {
    // Fresh for each step, so a request or finish is counted only for the step that set it.
    bool flag = false;
    switch (step) {
      case 'm':
        note(seq.motion(10, 20, flag));
        requests += flag;
        break;
      case 'p':
        note(seq.paths_arrived(Json::array({"/a.mid"}), flag));
        finished += flag;
        break;
      case 'l':
        seq.leave();
        break;
      case 's':
        note(seq.settle_leave());
        break;
      case 'd':
        seq.drop(10, 20);
        // A drop always needs the paths read again, so it counts as a request without asking the
        // sequence; a motion asks through its flag.
        ++requests;
        break;
    }
  }
  heard.push_back("requests:" + std::to_string(requests));
  return {heard, finished};
}

TEST(FileDrop, PageHearsEnterWithPathsThenDropOrLeave) {
  using Lines = std::vector<std::string>;
  // Taking "mpmls": the first motion only requests paths, their arrival gives "enter", the next
  // motion "over", and the leave is heard only once it settles. In "mplmsdp" a motion comes before
  // the settling and cancels the leave. In "mlsp" the paths arrive after the drag has gone, so the
  // page hears nothing at all.
  struct Case {
    const char* name;
    const char* steps;
    Lines heard;
    int finished;
  };
  const Case cases[] = {
      // The toolkit announces a leave right before every drop: the page hears no leave then.
      {"drop", "mpmmldp", {"enter:/a.mid,", "over:", "over:", "drop:/a.mid,", "requests:2"}, 1},
      {"drop, then the idle settle", "mpmldsp", {"enter:/a.mid,", "over:", "drop:/a.mid,", "requests:2"}, 1},
      {"away without a drop", "mpmls", {"enter:/a.mid,", "over:", "leave:", "requests:1"}, 0},
      {"out and back in", "mpmlsmpdp", {"enter:/a.mid,", "over:", "leave:", "enter:/a.mid,", "drop:/a.mid,", "requests:3"}, 1},
      {"back before the leave settled", "mplmsdp", {"enter:/a.mid,", "over:", "drop:/a.mid,", "requests:2"}, 1},
      {"drop before the first paths", "mldpp", {"enter:/a.mid,", "drop:/a.mid,", "requests:2"}, 1},
      {"away before the first paths", "mlsp", {"requests:1"}, 0},
      {"late paths after a finished drop", "mpdpp", {"enter:/a.mid,", "drop:/a.mid,", "requests:2"}, 1},
  };
  for (const Case& c : cases) {
    auto [heard, finished] = run_drag(c.steps);
    EXPECT_EQ(heard, c.heard) << c.name;
    EXPECT_EQ(finished, c.finished) << c.name;
  }
}

TEST(WindowState, ReadsWhatItWritesAndSkipsBrokenEntries) {
  WindowStates states{{"main", {10, -20, 1280, 800, true}}};
  EXPECT_EQ(parse_window_states(serialize_window_states(states)), states);
  struct Case {
    std::string text;
    size_t entries;
  } cases[] = {
      {"", 0},
      {"not json", 0},
      {"[]", 0},
      {R"({"main": {"x": 1, "y": 2, "width": 900, "height": 600}})", 1},
      {R"({"main": {"x": 1, "y": 2, "width": 0, "height": 600}})", 0},
      {R"({"main": {"x": 1, "y": 2, "width": "900", "height": 600}})", 0},
      {R"({"main": {"x": 1, "y": 2, "width": 99999999, "height": 600}})", 0},
      {R"({"main": 5, "other": {"x": 0, "y": 0, "width": 10, "height": 10, "maximized": "yes"}})", 1},
  };
  // A broken entry is dropped alone and its neighbours stay, as the last row shows. A missing
  // "maximized", or one that is not a boolean, does not cost the entry, but a width that is zero,
  // text or far too large does.
  for (const Case& c : cases) EXPECT_EQ(parse_window_states(c.text).size(), c.entries) << c.text;

  nv::testing::TempDir dir;
  auto file = dir.path() / kWindowStateFile;
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file), states);
  // Saving does not create the parent folder; it reports failure.
  EXPECT_FALSE(save_window_states(dir.path() / "missing" / kWindowStateFile, states));
}

}  // namespace
}  // namespace nv::shell
