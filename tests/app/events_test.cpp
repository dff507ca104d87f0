// The change notification: payload form and emit failures.
#include <gtest/gtest.h>

#include "app/events.h"
#include "core/log.h"

namespace nv {
namespace {

// The payload is compared as exact text: domains are neither sorted nor regrouped, and the JSON
// has no spaces.
TEST(Invalidate, EmitsOneEventWithTheDomainsInTheGivenOrder) {
  RecordingEventSink sink;
  invalidate(sink, {Domain::Songs, Domain::SongNotes});
  // The expected list below follows the order of kAllDomains, so adding or moving a domain there
  // changes this test.
  invalidate(sink, kAllDomains);
  invalidate(sink, {Domain::SongNotes, Domain::Songs});
  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "db:invalidated");
  EXPECT_EQ(events[0].second, R"({"domains":["songs","song-notes"]})");
  EXPECT_EQ(events[1].second,
            R"({"domains":["songs","song-notes","midi-inputs","mic","api","api-devices","telemetry"]})");
  EXPECT_EQ(events[2].second, R"({"domains":["song-notes","songs"]})");
}

struct FailingSink : EventSink {
  Status emit(std::string_view, std::string_view) override { return fail("window closed"); }
};

struct LinesSink : log::Sink {
  std::vector<std::string> lines;
  // Accepts every level, so a message logged at the wrong one is still recorded and shows up as a
  // wrong number.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    lines.push_back(fmt::format("{} {} {}", static_cast<int>(level), target, message));
  }
};

TEST(Invalidate, EmitFailureIsLoggedAtWarnAndSwallowed) {
  auto lines = std::make_shared<LinesSink>();
  log::set_sink(lines);
  FailingSink sink;
  invalidate(sink, {Domain::Mic});
  // The sink is removed before the checks, so a failing ASSERT cannot leave it installed for later
  // tests.
  log::set_sink(nullptr);
  ASSERT_EQ(lines->lines.size(), 1u);
  EXPECT_EQ(lines->lines[0], "3 norvane_app_lib::invalidate db:invalidated emit failed: window closed");
}

}  // namespace
}  // namespace nv
