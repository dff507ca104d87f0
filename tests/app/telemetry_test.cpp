// Analytics: the identity file, the event records, and batches sent to a capture server on 127.0.0.1.
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/telemetry/capture.h"
#include "app/telemetry/telemetry.h"
#include "core/json_reader.h"
#include "core/util.h"
#include "tests/support/local_http.h"
#include "tests/support/temp_dir.h"

namespace nv::telemetry {
namespace {

using nv::testing::LocalServer;
using nv::testing::SilentListener;
using nv::testing::TempDir;
using namespace std::chrono_literals;

// Follows analytics from the identity file to the request a server receives. A TelemetryContext
// loads or creates its identity, capture() puts events in a queue, and a send takes the whole
// queue and posts it as one JSON batch. The tests point the endpoint at a local server, read the
// posted bodies back through received_events() and use queued() to see what is still waiting.
// TelemetryTicker adds played time and triggers the periodic sends. The last test goes through the
// process-wide functions, which share one context that is set once.
constexpr const char* kKey = "phc_0123456789abcdefghijABCDEFGHIJ0123456789abcde";

// Two calls with the same folder read the same telemetry.json, which is how a test plays a second
// start. An empty host gives a context that queues events but contacts no server.
std::shared_ptr<TelemetryContext> context_for(const std::string& host, const TempDir& dir,
                                              std::chrono::milliseconds send_timeout = kSendTimeout) {
  TelemetryEndpoint endpoint{host, kKey, send_timeout, ""};
  return TelemetryContext::load(dir / "telemetry.json", endpoint);
}

// Every event of every batch the server received, in arrival order.
std::vector<nlohmann::json> received_events(LocalServer& server) {
  std::vector<nlohmann::json> events;
  for (const auto& r : server.requests()) {
    auto body = nlohmann::json::parse(r.body);
    // Events from separate requests are joined into one list, so tests that care how events were
    // split into batches count the requests as well.
    for (const auto& e : body["batch"]) events.push_back(e);
  }
  return events;
}

TEST(TelemetrySettingsFile, WrittenPrettyInTableOrderWithoutFinalLineBreak) {
  // The switch is set to false because a fresh identity has it on; a parser that fell back to the
  // default would fail the round trip.
  TelemetrySettings s{"0b5e1f0e-8d7c-4c39-9b0e-6f7c1d2e3a4b", "2026-03-01T09:30:00.123456+00:00", false};
  EXPECT_EQ(serialize_telemetry_settings(s),
            "{\n  \"install_id\": \"0b5e1f0e-8d7c-4c39-9b0e-6f7c1d2e3a4b\",\n"
            "  \"installed_at\": \"2026-03-01T09:30:00.123456+00:00\",\n  \"enabled\": false\n}");
  EXPECT_EQ(parse_telemetry_settings(serialize_telemetry_settings(s)).value(), s);
}

// The file is taken as a whole or not at all: a missing or wrongly typed field discards the id as
// well, while an unknown extra key does no harm.
TEST(TelemetrySettingsFile, AFileThatCannotBeUsedIsReplacedByANewIdentity) {
  const std::string good =
      R"({"install_id": "0b5e1f0e-8d7c-4c39-9b0e-6f7c1d2e3a4b", "installed_at": "2026-03-01T09:30:00+00:00",
          "enabled": false, "extra": 1})";
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: no file
    bool kept;
  } cases[] = {
      {"valid with an extra key", good, true},
      {"missing", std::nullopt, false},
      {"not JSON", std::string("{\"install_id\": "), false},
      {"without enabled", std::string(R"({"install_id": "a", "installed_at": "b"})"), false},
      {"enabled of the wrong type", std::string(R"({"install_id": "a", "installed_at": "b", "enabled": 1})"),
       false},
      {"not an object", std::string("[1, 2]"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "sub" / "telemetry.json";  // the folder is made when missing
    if (c.contents) {
      std::filesystem::create_directories(path.parent_path());
      ASSERT_TRUE(write_file_atomic(path, *c.contents));
    }
    // Loading alone reads or writes the file, so an endpoint without a host is enough here.
    auto ctx = TelemetryContext::load(path, TelemetryEndpoint{});
    auto s = ctx->settings();
    if (c.kept) {
      EXPECT_EQ(s.install_id, "0b5e1f0e-8d7c-4c39-9b0e-6f7c1d2e3a4b");
      EXPECT_FALSE(s.enabled);
      EXPECT_EQ(read_file(path).value(), *c.contents);  // a readable file is left as it is
    } else {
      // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
      EXPECT_EQ(s.install_id.size(), 36u);
      // The unusable files carry the id "a", which must not be carried over into the new identity.
      EXPECT_NE(s.install_id, "a");
      EXPECT_TRUE(s.enabled);
      // The new identity is already on disk once load returns, so the next start finds the same
      // one.
      EXPECT_EQ(parse_telemetry_settings(read_file(path).value()).value(), s);
    }
    // Only telemetry.json in the folder: the atomic write leaves no temporary file behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++files;
    EXPECT_EQ(files, 1u);
  }
}

TEST(TelemetrySettingsFile, TheIdentityIsKeptAcrossStartsAndTheSwitchIsSaved) {
  TempDir dir;
  auto first = context_for("", dir);
  // Saved at once, since the second context reads the file while the first is still alive.
  first->set_enabled(false);
  auto second = context_for("", dir);
  EXPECT_EQ(second->install_id(), first->install_id());
  EXPECT_FALSE(second->is_enabled());
}

// The difference is cut toward zero, not rounded down: thirty hours ahead is -1.25 days and gives
// -1, and ten hours ahead gives 0. A text that is no valid time with an offset counts as 0 days.
TEST(InstallAge, WholeDaysTruncatedTowardZero) {
  const SystemTime now = SystemTime(std::chrono::seconds(1772357400));  // 2026-03-01T09:30:00Z
  struct Case {
    const char* installed_at;
    int64_t days;
  } cases[] = {
      {"2026-03-01T09:30:00+00:00", 0},
      {"2026-02-27T09:30:00.5+00:00", 1},  // 1.99999 days
      {"2026-02-27T09:30:00Z", 2},
      {"2026-02-27T09:30:00z", 2},
      {"2026-02-27T11:30:00+02:00", 2},  // the same instant in another offset
      {"2026-03-01T19:30:00+00:00", 0},  // ten hours in the future
      {"2026-03-02T15:30:00+00:00", -1},  // thirty hours in the future
      {"2025-03-01T09:30:00+00:00", 365},
      {"2024-02-29T00:00:00+00:00", 731},
      {"2026-02-30T09:30:00+00:00", 0},  // no such day
      {"yesterday", 0},
      {"", 0},
      {"2026-03-01T09:30:00", 0},  // no offset
  };
  for (const auto& c : cases) EXPECT_EQ(install_age_days(c.installed_at, now), c.days) << c.installed_at;
}

// Both events are captured before one batch is built, so the second shows that properties given to
// the first do not stay in the context.
TEST(TelemetryEvents, EventRecordsHaveTheCommonPropertiesAndKeysInByteOrder) {
  TempDir dir;
  auto ctx = context_for("", dir);
  Json props = Json::object();
  props["songs"] = 3;
  props["version"] = "custom";  // replaces the common "version" for this event only
  props["$set"] = {{"version", "0.1.5"}, {"os", "Linux"}};
  ctx->capture("app_opened", props);
  // The event itself is still queued with the common properties; only the array is left out.
  ctx->capture("app_closed", Json::array({1, 2}));  // not an object: ignored
  // Takes the events out of the queue, so a second call has nothing to build and returns no body.
  auto body = ctx->build_batch_body();
  ASSERT_TRUE(body);
  EXPECT_FALSE(ctx->build_batch_body()) << "the queue is taken whole";
  // Looks at the raw text, because parsing it would lose the order in which the keys were written.
  EXPECT_EQ(body->rfind("{\"api_key\":\"" + std::string(kKey) + "\",\"batch\":[{\"distinct_id\":", 0), 0u) << *body;
  // None of the captured values contains a space or a line break, so one found here could only
  // come from the formatting.
  EXPECT_EQ(body->find_first_of(" \n"), std::string::npos) << "compact";

  auto parsed = nlohmann::json::parse(*body);
  ASSERT_EQ(parsed["batch"].size(), 2u);
  const auto& opened = parsed["batch"][0];
  EXPECT_EQ(opened["event"], "app_opened");
  EXPECT_EQ(opened["distinct_id"], ctx->install_id());
  EXPECT_TRUE(parse_telemetry_settings(R"({"install_id":"","installed_at":"","enabled":true})"));
  const auto& p = opened["properties"];
  // The expected text is parsed and dumped again, so both sides have the same key order and
  // spacing and only the contents are compared.
  EXPECT_EQ(p.dump(),
            nlohmann::json::parse(R"({"$lib":"norvane-app","$lib_version":"0.1.5","$os":"Linux",
              "$set":{"os":"Linux","version":"0.1.5"},"arch":"x86_64","build":"release",
              "install_age_days":0,"songs":3,"version":"custom"})")
                .dump());
  // Keys of the event and its properties are written in ascending byte order.
  auto text = opened.dump();
  EXPECT_LT(text.find("\"distinct_id\""), text.find("\"event\""));
  EXPECT_LT(text.find("\"event\""), text.find("\"properties\""));
  EXPECT_LT(text.find("\"properties\""), text.find("\"timestamp\""));
  EXPECT_LT(text.find("\"$os\""), text.find("\"arch\""));
  // The last six characters are the offset, which must be written as +00:00 and not as Z.
  EXPECT_EQ(opened["timestamp"].get<std::string>().substr(opened["timestamp"].get<std::string>().size() - 6),
            "+00:00");

  const auto& closed = parsed["batch"][1];
  EXPECT_EQ(closed["properties"]["version"], "0.1.5");
  EXPECT_FALSE(closed["properties"].contains("songs"));
}

// Covers the direct send, the blocking flush, the ticker and the plain flush.
TEST(TelemetrySending, AnEmptyQueueSendsNothingByAnyPath) {
  LocalServer server;
  TempDir dir;
  auto ctx = context_for(server.url(), dir);
  ctx->send_batch();
  ctx->flush_blocking(2s);
  TelemetryTicker ticker;
  // Exactly enough ticks to reach the point where the ticker sends.
  for (int i = 0; i < kTicksPerSend; ++i) ticker.tick(false, ctx.get());
  ctx->flush();
  // Gives a request started in the background time to arrive before the count is taken.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(TelemetrySending, ABatchIsOnePostToBatchWithJsonContent) {
  LocalServer server;
  TempDir dir;
  auto ctx = context_for(server.url() + "/", dir);  // a trailing slash on the host changes nothing
  ctx->capture("song_loaded", {{"source_kind", "audio"}, {"has_audio", true}});
  ctx->send_batch();
  // Read without waiting, because send_batch() returns only after the request is done.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/batch/");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["batch"][0]["event"], "song_loaded");
}

TEST(TelemetrySending, ABurstOf45EventsIsSentExactlyOnceEach) {
  LocalServer server;
  TempDir dir;
  auto ctx = context_for(server.url(), dir);
  // Each event carries its own number, so a lost or repeated one can be told apart later.
  for (int i = 0; i < 45; ++i) ctx->capture("midi_connected", {{"name", std::to_string(i)}});
  // The sends started at 20 queued events took part of the burst; the rest waits for the next send.
  ctx->flush_blocking(5s);
  std::vector<nlohmann::json> events;
  // The blocking flush sends what is still queued, but a send started earlier may be under way
  // when it returns. The loop waits up to 500 x 10 ms = 5 s for those events.
  for (int tries = 0; tries < 500; ++tries) {
    events = received_events(server);
    if (events.size() >= 45) break;
    std::this_thread::sleep_for(10ms);
  }
  // Reaching 45 ends the loop above, so this pause lets a repeated batch arrive and spoil the
  // count.
  std::this_thread::sleep_for(100ms);
  events = received_events(server);
  // A multiset keeps duplicates, so a number that was sent twice shows up with a count of 2.
  std::multiset<std::string> names;
  for (const auto& e : events) names.insert(e["properties"]["name"].get<std::string>());
  EXPECT_EQ(events.size(), 45u);
  for (int i = 0; i < 45; ++i) EXPECT_EQ(names.count(std::to_string(i)), 1u) << i;
  EXPECT_GE(server.requests().size(), 2u) << "the 20th capture started a send";
  for (const auto& r : server.requests()) EXPECT_FALSE(nlohmann::json::parse(r.body)["batch"].empty());
}

TEST(TelemetrySending, TheTwentiethEventStartsASendAndNineteenWait) {
  LocalServer server;
  TempDir dir;
  auto ctx = context_for(server.url(), dir);
  for (int i = 0; i < 19; ++i) ctx->capture("import_started", {{"kind", "audio"}});
  // Long enough for a send started too early to reach the server.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(ctx->queued(), 19u);
  // The 20th event reaches the threshold. The send runs in the background, so the test waits for
  // the request instead of reading at once.
  ctx->capture("import_started", {{"kind", "audio"}});
  ASSERT_EQ(server.wait_for_requests(1), 1u);
  EXPECT_EQ(received_events(server).size(), 20u);
}

// The first send takes the event out of the queue for good, so the second send and the flush find
// nothing and the server sees one request.
TEST(TelemetrySending, AnErrorAnswerIsNotRetriedAndTheBatchIsDropped) {
  LocalServer server;
  server.set_handler([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  TempDir dir;
  auto ctx = context_for(server.url(), dir);
  ctx->capture("app_closed", {{"session_min", 1}, {"played_min", 0}});
  ctx->send_batch();
  ctx->send_batch();
  ctx->flush_blocking(2s);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(ctx->queued(), 0u);
}

TEST(TelemetrySending, EventsQueuedBeforeTheSwitchGoesOffAreStillSent) {
  LocalServer server;
  TempDir dir;
  auto ctx = context_for(server.url(), dir);
  for (int i = 0; i < 5; ++i) ctx->capture("before", {});
  // The switch stops new events from entering the queue; it neither empties the queue nor blocks a
  // send.
  ctx->set_enabled(false);
  for (int i = 0; i < 3; ++i) ctx->capture("after", {});
  ctx->send_batch();
  auto events = received_events(server);
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) EXPECT_EQ(e["event"], "before");
  EXPECT_FALSE(parse_telemetry_settings(read_file(dir / "telemetry.json").value())->enabled);
}

TEST(TelemetrySending, AnEmptyHostSendsNothingButDrainsTheQueue) {
  TempDir dir;
  auto ctx = context_for("", dir);
  ctx->capture("app_opened", {});
  // The queue is emptied even when there is nowhere to post, so it does not grow without end.
  ctx->send_batch();
  EXPECT_EQ(ctx->queued(), 0u);
}

// The listener never answers, so each wait can end only through a limit: 1 s for the flush and 1 s
// for the request. The wider bounds of 3 s and 4 s leave room for a slow machine.
TEST(TelemetrySending, AServerThatNeverAnswersHoldsNeitherTheFlushNorTheQueue) {
  SilentListener silent;
  TempDir dir;
  auto ctx = context_for(silent.url(), dir, 1s);
  ctx->capture("app_closed", {});
  auto start = std::chrono::steady_clock::now();
  ctx->flush_blocking(1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the blocking flush returns at its limit";

  // The asynchronous send gives up at the endpoint's time-out; capturing meanwhile never waits.
  ctx->capture("app_closed", {});
  // Runs on its own thread because send_batch() blocks until the time-out, and the test has to
  // capture in the meantime.
  std::thread sender([&] { ctx->send_batch(); });
  while (ctx->queued() != 0) std::this_thread::sleep_for(1ms);  // the sender took the queue
  start = std::chrono::steady_clock::now();
  // Returns quickly only if the send does not hold the queue lock while it waits for the server.
  ctx->capture("play_started", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The event captured during the send was not part of that batch and stays for the next one.
  EXPECT_EQ(ctx->queued(), 1u);
}

TEST(TelemetryTicker, PlayedTimeGrowsOnlyWhilePlayingAndEveryThirtiethTickSends) {
  LocalServer server;
  TempDir dir;
  auto ctx = context_for(server.url(), dir);
  TelemetryTicker ticker;
  ctx->capture("play_started", {});
  // A tick counts as one second of playing: 10 of these 29 are playing, which gives 10,000 ms.
  for (int i = 0; i < 29; ++i) ticker.tick(i < 10, ctx.get());
  EXPECT_EQ(ctx->played_ms(), 10'000u);
  EXPECT_EQ(server.requests().size(), 0u);
  ticker.tick(true, ctx.get());  // the 30th tick sends before it returns
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(ticker.ticks_since_send(), 0);
  // Sixty more playing ticks bring the total to 10 + 1 + 60 = 71 s and pass two more sending
  // points.
  for (int i = 0; i < 60; ++i) ticker.tick(true, ctx.get());
  EXPECT_EQ(ctx->played_ms(), 71'000u);
  EXPECT_EQ(server.requests().size(), 1u) << "the later sends found the queue empty";

  TelemetryTicker without_context;
  without_context.tick(true, nullptr);  // before analytics start: nothing to count
}

// A failure can be reported from code that already holds one of these locks, where waiting would
// hang the program. Only the event queued at the start may survive; the ones captured under a lock
// are dropped.
TEST(TelemetryFailureHandler, NeverWaitsForALockItsOwnThreadHolds) {
  LocalServer server;
  TempDir dir;
  auto ctx = context_for(server.url(), dir);
  ctx->capture("queued", {});
  {
    auto queue = ctx->lock_telemetry_queue();
    ASSERT_TRUE(queue.held());
    // Capturing or flushing on the thread that holds the queue lock drops instead of hanging.
    ctx->capture("app_error", {{"kind", "panic"}}, TelemetryContext::Mode::Try);
    // The default mode must also notice that its own thread holds the lock, not only Try.
    ctx->capture("app_error", {{"kind", "panic"}});
    ctx->flush_blocking(1s, TelemetryContext::Mode::Try);
  }
  {
    // The same rule holds for the state lock, which guards something other than the queue.
    auto state = ctx->lock_telemetry_state();
    ctx->capture("app_error", {{"kind", "panic"}});
  }
  // Another thread holding a lock: the failure handler gives up after a short try.
  std::atomic<bool> locked{false}, release{false};
  // Here the lock belongs to another thread that keeps it until release is set, so waiting for it
  // would not end by itself.
  std::thread holder([&] {
    auto q = ctx->lock_telemetry_queue();
    locked = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!locked) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  ctx->capture("app_error", {{"kind", "panic"}}, TelemetryContext::Mode::Try);
  ctx->flush_blocking(1s, TelemetryContext::Mode::Try);
  // Covers the capture and the flush together, so each must give up well before the flush's own
  // limit of 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  release = true;
  holder.join();
  EXPECT_EQ(server.requests().size(), 0u);
  // Once the locks are free a normal send works, and it still finds the event that the Try flushes
  // left in the queue.
  ctx->send_batch();
  auto events = received_events(server);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "queued");
}

// The process-wide context is set once; this is the only test that sets it.
TEST(TelemetryProcessContext, ThePanicReportReachesTheServerWithinItsLimit) {
  LocalServer server;
  TempDir dir;
  // Without a context the process-wide functions report analytics as off and return quietly.
  EXPECT_FALSE(telemetry_is_enabled());
  capture_event("before_start", Json::object());  // dropped: no context yet
  flush_telemetry_blocking(1);
  init_telemetry(dir / "telemetry.json", TelemetryEndpoint{server.url(), kKey, kSendTimeout, ""});
  init_telemetry(dir / "other.json");  // a second start changes nothing
  EXPECT_TRUE(telemetry_is_enabled());
  EXPECT_EQ(telemetry_install_id(), telemetry_context()->install_id());
  // A second context would have written its own identity file, so its absence shows that the call
  // was ignored.
  EXPECT_FALSE(std::filesystem::exists(dir / "other.json"));

  // The report is sent before the call returns, since the process may end right after it; the
  // events are read below without waiting.
  report_panic("app/run.cpp:10: panicked at app/run.cpp:10:5:\nboom");
  auto events = received_events(server);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "app_error");
  EXPECT_EQ(events[0]["properties"]["kind"], "panic");
  EXPECT_EQ(events[0]["properties"]["message"], "app/run.cpp:10: panicked at app/run.cpp:10:5:\nboom");

  capture_event("app_closed", {{"session_min", 0}});
  flush_telemetry_blocking(2);
  // The server's list still holds the panic event, so 2 means that the flush added exactly one.
  EXPECT_EQ(received_events(server).size(), 2u);
}

}  // namespace
}  // namespace nv::telemetry
