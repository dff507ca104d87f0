// Logging: filter directives, the daily file with pruning, the start-up line and panics in threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/logger.h>

#include "app/logging.h"
#include "core/json_reader.h"
#include "core/panic.h"

namespace nv::logging {
namespace {

namespace fs = std::filesystem;

// Exercises logging from the filter text down to the lines found on disk, and the panic path from
// a failing thread to the reporter and the log file. Tests about dates hand the sink a clock built
// on day(), which fixes the file names; the panic tests run on the real clock and ask
// log_file_name for the name. init installs a process-wide sink, so a test that calls it in its
// own process detaches it with set_sink(nullptr) before the temporary folder is removed.
SystemTime day(int n) {  // 2026-03-01 + n days, at 10:00 UTC
  return SystemTime(std::chrono::seconds(1772359200LL + 86400LL * n));
}

// The uuid in the name keeps concurrent runs apart. Tests declare it before the sink, so it is
// destroyed after their own handle to the sink.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("nv-logging-" + uuid_v4());
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a literal list. Files that are not logs are listed too, which lets a test see that pruning
  // left them alone.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A file that does not exist reads as an empty string, not as an error; polling for a file that is
// still to be created depends on this.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The most specific matching target decides. With norvane_core=trace and
// norvane_core::player=error, a Warn line from norvane_core::player::engine is dropped, although
// the shorter directive alone would let it through. Case and spaces around the parts do not
// matter.
TEST(LogFilter, Directives) {
  using L = log::Level;
  struct Probe {
    L level;
    const char* target;
    bool passes;
  };
  struct Case {
    const char* value;  // nullptr: variable unset
    std::vector<Probe> probes;
  } cases[] = {
      {nullptr,
       {{L::Debug, "norvane_app_lib::import", true},
        {L::Debug, "norvane_transcribe::engine", true},
        {L::Trace, "norvane_app_lib", false},
        {L::Debug, "hyper::client", false},
        {L::Info, "hyper::client", true}}},
      {"warn,norvane_core=trace,norvane_core::player=error",
       {{L::Info, "norvane_app_lib", false},
        {L::Warn, "other", true},
        {L::Trace, "norvane_core::audio", true},
        {L::Warn, "norvane_core::player::engine", false},
        {L::Error, "norvane_core::player", true}}},
      {" DEBUG , norvane_app_lib = off ",
       {{L::Debug, "x", true}, {L::Error, "norvane_app_lib::state", false}}},
      // Text that does not parse: the default list.
      {"info,=debug", {{L::Debug, "norvane_app_lib", true}, {L::Debug, "x", false}}},
      {"verbose", {{L::Debug, "norvane_app_lib", true}, {L::Info, "x", true}}},
      {"norvane=loud", {{L::Debug, "norvane_app_lib", true}}},
      // The empty text is the empty list: only errors pass.
      {"", {{L::Error, "norvane_app_lib", true}, {L::Warn, "norvane_app_lib", false}, {L::Info, "x", false}}},
  };
  for (const auto& c : cases) {
    // Yields a usable filter even for null or unparsable text, whereas parse_filter below reports
    // the failure to its caller.
    Filter f = filter_from_env_value(c.value);
    for (const auto& p : c.probes)
      EXPECT_EQ(f.enabled(p.level, p.target), p.passes)
          << (c.value ? c.value : "(unset)") << " level " << static_cast<int>(p.level) << " " << p.target;
  }
  // Empty text has to parse successfully into no directives. If it counted as a failure, the ""
  // case above would get the default list and let Info through.
  EXPECT_TRUE(parse_filter(""));
  EXPECT_TRUE(parse_filter("")->directives().empty());
  // One bad directive rejects the whole text, including the valid "info" in front of it.
  EXPECT_FALSE(parse_filter("info,norvane debug"));
}

TEST(LogFiles, NewFileEachDayAndAtMostSevenPrunedByAge) {
  TempDir dir;
  // Older files from earlier runs with gaps between their days, and files that are not logs.
  for (const char* n : {"norvane.2025-12-01.log", "norvane.2026-01-15.log", "norvane.2026-02-27.log", "notes.txt",
                        "norvane.latest.log"})
    std::ofstream(dir.path / n) << "old\n";
  int now = 0;
  // The clock captures now by reference, so assigning to now moves the sink to another day without
  // waiting.
  auto sink = std::make_shared<RollingFileSink>(dir.path, [&] { return day(now); });
  spdlog::logger logger("t", sink);
  // Only the message is written, so whole files can be compared exactly below.
  logger.set_pattern("%v");
  // Creates the current day's file before anything is logged, which is why 2026-03-01 is already
  // in the next listing.
  ASSERT_TRUE(sink->open_now());
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"norvane.2025-12-01.log", "norvane.2026-01-15.log",
                                                   "norvane.2026-02-27.log", "norvane.2026-03-01.log",
                                                   "norvane.latest.log", "notes.txt"}));
  // The offsets become 03-01, 03-02, 03-04, 03-05 and 03-07. Day 0 goes on in the file that
  // open_now made.
  for (int d : {0, 1, 3, 4, 6}) {  // with gaps between days
    now = d;
    logger.info("day {}", now);
    logger.flush();
  }
  // On day 6 eight dated files would exist; the oldest went first.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"norvane.2026-01-15.log", "norvane.2026-02-27.log",
                                                   "norvane.2026-03-01.log", "norvane.2026-03-02.log",
                                                   "norvane.2026-03-04.log", "norvane.2026-03-05.log",
                                                   "norvane.2026-03-07.log", "norvane.latest.log", "notes.txt"}));
  // This adds an eighth dated file again, so 2026-01-15 goes. The limit counts files, not days:
  // 2026-02-27 stays although it is more than a week old.
  now = 7;
  logger.info("day 7");
  logger.flush();
  EXPECT_FALSE(fs::exists(dir.path / "norvane.2026-01-15.log"));
  EXPECT_EQ(slurp(dir.path / "norvane.2026-03-08.log"), "day 7\n");
  EXPECT_EQ(slurp(dir.path / "norvane.2026-03-02.log"), "day 1\n");
}

TEST(Logging, StartupLineAndFilteredLinesReachTodaysFile) {
  TempDir dir;
  Options o;
  // Neither "state" nor "logs" exists yet, so init has to create both levels.
  o.folder = dir.path / "state" / "logs";
  o.clock = [] { return day(30); };
  auto sink = init(o);
  EXPECT_EQ(log_folder(), o.folder);
  EXPECT_EQ(startup_line(), "norvane 0.1.5 starting (release); logs in " + o.folder->string());
  log::info(kLogTarget, "{}", startup_line());
  // Same level, different targets: the filter keeps the first line and drops the second.
  log::debug("norvane_app_lib::state", "kept");
  log::debug("other::module", "dropped");
  // Needed before the read below, because lines under ERROR may reach the file only later.
  sink->flush_and_wait();
  std::string text = slurp(*o.folder / "norvane.2026-03-31.log");
  EXPECT_NE(text.find(" INFO norvane_app_lib::logging: norvane 0.1.5 starting (release); logs in "), std::string::npos)
      << text;
  EXPECT_NE(text.find("DEBUG norvane_app_lib::state: kept"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.find("\x1b["), std::string::npos);  // no colour codes

  // A folder that cannot be made: no log file, and logging goes on silently.
  Options bad;
  // The path runs through the log file just written. A regular file cannot have children, so
  // creating the folder fails whatever rights the user has.
  bad.folder = dir.path / "state" / "logs" / "norvane.2026-03-31.log" / "sub";
  // A second init replaces the first one's result: log_folder must not go on naming the earlier
  // folder.
  init(bad);
  EXPECT_EQ(log_folder(), std::nullopt);
  EXPECT_EQ(startup_line(), "norvane 0.1.5 starting (release); logs in no log file");
  log::error(kLogTarget, "nowhere");
  log::set_sink(nullptr);
}

TEST(Panic, FailureInWorkerThreadIsReportedAndProcessGoesOn) {
  TempDir dir;
  Options o;
  o.folder = dir.path;
  auto sink = init(o);
  // Needs no lock, because each worker is joined before the next one starts and before the vector
  // is read.
  std::vector<Json> reports;
  set_panic_reporter([&](const Json& p) { reports.push_back(p); });

  int line = 0;
  // spawn_thread stops the exception at the thread's edge; leaving a plain std::thread, it would
  // end the process.
  auto t = spawn_thread("worker", [&] {
    // Must stay directly above the panic call, since the expected location is worked out from it.
    line = __LINE__ + 1;
    panic("index out of range");
  });
  t.join();
  // An ordinary exception carries no source position, hence the <unknown>:0 expected below.
  auto t2 = spawn_thread("worker2", [] { throw std::runtime_error("plain failure"); });
  t2.join();
  // The reporter refers to the local vector, so it is removed before the test returns.
  set_panic_reporter(nullptr);
  sink->flush_and_wait();
  log::set_sink(nullptr);

  ASSERT_EQ(reports.size(), 2u);
  std::string loc = fmt::format("{}:{}", __FILE__, line);
  EXPECT_EQ(reports[0]["kind"], "panic");
  std::string msg = reports[0]["message"];
  // The prefix stops at the colon before the column, so the column is left open.
  EXPECT_TRUE(msg.starts_with(loc + ": panicked at " + loc + ":")) << msg;
  EXPECT_TRUE(msg.ends_with(":\nindex out of range")) << msg;
  EXPECT_EQ(reports[1]["message"], "<unknown>:0: panicked at <unknown>:0:0:\nplain failure");

  std::string text = slurp(dir.path / log_file_name(SystemTime(std::chrono::system_clock::now())));
  EXPECT_NE(text.find("ERROR norvane_app_lib::logging: panic at " + loc + ": panicked at " + loc), std::string::npos)
      << text;
  EXPECT_NE(text.find("panic at <unknown>:0: panicked at <unknown>:0:0:\nplain failure"), std::string::npos);
}

TEST(PanicDeathTest, UncaughtExceptionOnUnguardedThreadIsLoggedBeforeTheProcessEnds) {
  // The forking style, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  // The sink, reporter and handler are set up only in the forked child; what comes back is the
  // file. The child dies without running the destructor of dir, so the folder is still there for
  // the parent. The empty pattern accepts any error output.
  EXPECT_DEATH(
      {
        Options o;
        o.folder = dir.path;
        init(o);
        set_panic_reporter([](const Json&) {});
        install_panic_handler();
        std::thread([] { panic("boom"); }).join();
      },
      "");
  // Nothing flushes explicitly here, so the handler itself must get the text to disk before the
  // process ends.
  std::string text = slurp(dir.path / log_file_name(SystemTime(std::chrono::system_clock::now())));
  EXPECT_NE(text.find("ERROR norvane_app_lib::logging: panic at "), std::string::npos) << text;
  EXPECT_NE(text.find(":\nboom"), std::string::npos) << text;
}

}  // namespace
}  // namespace nv::logging

namespace nv::logging {
namespace {

// Lines reach the file without anyone flushing: INFO within about a second, ERROR at once.
TEST(Logging, LinesReachTheFileWithoutAnExplicitFlush) {
  TempDir dir;
  Options o;
  o.folder = dir.path / "logs";
  o.clock = [] { return day(3); };
  auto sink = init(o);
  auto file = *o.folder / "norvane.2026-03-04.log";
  // Polls up to 100 times at 50 ms, about five seconds, and returns as soon as the text is there.
  auto appears = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (slurp(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // The error goes first and is awaited; written after the info line, its immediate flush could
  // carry that line along and hide a missing periodic flush.
  log::error(kLogTarget, "an error line");
  EXPECT_TRUE(appears("ERROR norvane_app_lib::logging: an error line"));
  log::info(kLogTarget, "an info line");
  EXPECT_TRUE(appears("INFO norvane_app_lib::logging: an info line"));
  log::set_sink(nullptr);
}

TEST(PageText, ControlCharactersAreEscapedAndLongTextIsCut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"TypeError: x is undefined", "TypeError: x is undefined"},
      {"line\n2026-01-01T00:00:00Z ERROR forged", "line\\n2026-01-01T00:00:00Z ERROR forged"},
      {"a\rb\tc\x1b[31md\x7f", "a\\rb\\tc\\u{1b}[31md\\u{7f}"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},       // text stays text
      {"bad \xff byte", "bad \\u{fffd} byte"},                          // invalid UTF-8
      {"c1 \xc2\x85 next", "c1 \\u{85} next"},                         // NEL, a C1 control
  };
  for (const Case& c : cases) EXPECT_EQ(page_text_for_log(c.in), c.out) << c.in;

  std::string long_text(kMaxPageTextChars + 50, 'x');
  // All characters here are one byte long, so 50 characters over the limit are also 50 bytes.
  EXPECT_EQ(page_text_for_log(long_text), std::string(kMaxPageTextChars, 'x') + "\u2026 (50 more bytes)");
  // Each character takes two bytes and there is one too many, so the limit keeps twice as many
  // bytes as characters and the note reports 2 bytes left.
  std::string wide;
  for (size_t i = 0; i < kMaxPageTextChars + 1; ++i) wide += "\xc3\xa9";
  std::string cut = page_text_for_log(wide);
  EXPECT_TRUE(cut.starts_with(wide.substr(0, kMaxPageTextChars * 2)));  // cut after characters, not bytes
  EXPECT_TRUE(cut.ends_with("\u2026 (2 more bytes)"));
}

}  // namespace
}  // namespace nv::logging
