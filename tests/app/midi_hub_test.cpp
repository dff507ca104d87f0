// The MIDI input hub: reading keyboard bytes into key changes, and the thread's passes over a fake
// system's sources (plugging, unplugging, failures, no MIDI system at all, the answer time-out).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/player/midi_hub.h"
#include "app/player/midi_messages.h"
#include "app/state.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/fake_app.h"
#include "tests/support/models.h"

namespace nv::app {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Tests MIDI input in two layers: the byte reader alone, then the hub thread over a fake system.
// read_packets passes all packets of a case through one reader state, so a status byte can carry
// over from one packet to the next. For the hub, tests change the fake's shared state under its
// mutex, wait for the thread to complete passes, and then look at the connected names, the
// player's pressed keys, the log lines and the announcements. The last test starts the hub over a
// real AppState.
std::vector<KeyChange> read_packets(const std::vector<Bytes>& packets) {
  MidiReaderState state;
  std::vector<KeyChange> out;
  for (const Bytes& p : packets) read_midi_packet(state, p, [&](KeyChange k) { out.push_back(k); });
  return out;
}

// A packet without a status byte goes on under the previous one: after {0x90, 60, 100}, the packet
// {62, 100} presses 62 and {60, 0} releases 60, as velocity 0 means up. The low half of the status
// byte is the channel and is ignored, so 0x99 acts like 0x90. Real-time bytes from 0xF8 up may
// stand inside a message without disturbing it, while sysex and system common messages cancel the
// running status.
TEST(MidiMessages, NotesOnEveryChannelBecomeKeyChangesAndNothingElseDoes) {
  const KeyChange down60{60, true}, up60{60, false}, down62{62, true}, up62{62, false}, down64{64, true};
  struct Case {
    const char* what;
    std::vector<Bytes> packets;
    std::vector<KeyChange> expected;
  } cases[] = {
      {"note on", {{0x90, 60, 100}}, {down60}},
      {"velocity 1 presses", {{0x90, 60, 1}}, {down60}},
      {"velocity 0 releases", {{0x90, 60, 0}}, {up60}},
      {"note off", {{0x80, 60, 64}}, {up60}},
      {"channel 10", {{0x99, 60, 100}, {0x89, 60, 0}}, {down60, up60}},
      {"several in one packet", {{0x90, 60, 100, 0x90, 64, 90, 0x80, 60, 0}}, {down60, down64, up60}},
      {"running status in the same packet", {{0x90, 60, 100, 62, 100, 60, 0}}, {down60, down62, up60}},
      {"running status in the next packets", {{0x90, 60, 100}, {62, 100}, {60, 0}, {62, 0}},
       {down60, down62, up60, up62}},
      {"real-time bytes between data bytes", {{0x90, 0xF8, 60, 0xFE, 100}, {0xFA, 0x80, 60, 0xFF, 0}},
       {down60, up60}},
      {"a truncated message is dropped", {{0x90, 60}, {0x90, 62, 100}}, {down62}},
      {"a truncated note off is dropped", {{0x80, 60}}, {}},
      {"a lone real-time byte", {{0xF8}}, {}},
      {"empty packet", {{}}, {}},
      {"data without any status", {{60, 100}}, {}},
      {"controllers and their running status", {{0xB0, 64, 127}, {64, 0}, {0xE0, 0, 64}}, {}},
      {"program change takes one data byte", {{0xC0, 5, 0x90, 60, 100}}, {down60}},
      {"sysex payload is not notes", {{0xF0, 60, 100}, {60, 0}, {0xF7}, {60, 0}}, {}},
      {"sysex ends the running status", {{0x90, 60, 100, 0xF0, 1, 2, 0xF7, 60, 0}}, {down60}},
      {"system common data is not notes", {{0x90, 60, 100, 0xF2, 1, 2, 60, 0}}, {down60}},
      {"a status byte ends an unfinished message", {{0x90, 60, 0x80, 62, 0}}, {up62}},
  };
  // Each case starts with a fresh reader state, so no running status leaks into the next one.
  for (const auto& c : cases) EXPECT_EQ(read_packets(c.packets), c.expected) << c.what;
}

// A MIDI system whose sources the test plugs and unplugs; it delivers bytes to the open inputs.
class FakeMidi final : public MidiSystem {
 public:
  // Shared by the test, the fake and its open inputs, because the hub takes ownership of the
  // FakeMidi itself. Both threads use the fields, so access goes through the mutex; cv is
  // signalled when either counter grows.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> sources;
    bool running = true;                  // false: no MIDI system
    std::map<std::string, int> failures;  // opens of that name still to fail
    // Callbacks by source name; an entry exists exactly as long as the input opened for it.
    std::map<std::string, MidiMessageCallback> open;
    std::chrono::milliseconds list_delay{0};
    int passes = 0;   // listings done
    int entered = 0;  // listings begun
  };

  explicit FakeMidi(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Counts entered before the delay and passes after it, so a test can tell a slow listing under
  // way from a finished one. A failed listing counts as a pass too, which keeps waiting possible
  // with no MIDI system.
  Result<std::vector<std::string>> list_sources() override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(state_->mutex);
      delay = state_->list_delay;
      state_->entered += 1;
      state_->cv.notify_all();
    }
    // Sleeps without the lock, so the test can still read and change the state during a slow pass.
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(state_->mutex);
    state_->passes += 1;
    state_->cv.notify_all();
    if (!state_->running) return fail("no server");
    return state_->sources;
  }

  Result<std::unique_ptr<MidiInput>> open(const std::string& source, MidiMessageCallback on_message) override {
    std::lock_guard lock(state_->mutex);
    // A name without an entry gets a count of 0 and opens normally. Each refusal uses up one
    // failure, so a count of 2 means two refusals and then success.
    if (state_->failures[source] > 0) {
      state_->failures[source] -= 1;
      // The context is put in front of the cause, giving "error creating MIDI input port: refused"
      // in the log.
      return tl::unexpected(Error("refused").context("error creating MIDI input port"));
    }
    state_->open[source] = std::move(on_message);
    return std::unique_ptr<MidiInput>(new Input(state_, source));
  }

  std::string describe() const override { return "the fake system"; }

 private:
  // Stands for an open connection: destroying it removes the callback. It holds the state itself,
  // so it may outlive the FakeMidi. The destructor takes the mutex, so an input must not be
  // destroyed by a thread that already holds it.
  struct Input final : MidiInput {
    Input(std::shared_ptr<State> s, std::string n) : state(std::move(s)), name(std::move(n)) {}
    ~Input() override {
      std::lock_guard lock(state->mutex);
      state->open.erase(name);
    }
    std::shared_ptr<State> state;
    std::string name;
  };
  std::shared_ptr<State> state_;
};

// Keeps the hub's own log lines and ignores other targets. The hub thread writes while the test
// reads, hence the mutex.
class MidiLog : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view) const override { return level >= log::Level::Debug; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    if (target != kMidiLogTarget) return;
    std::lock_guard lock(mutex_);
    // Only warnings and infos get a prefix; lines of other levels are kept bare.
    lines_.push_back(std::string(level == log::Level::Warn ? "WARN " : level == log::Level::Info ? "INFO " : "") +
                     std::string(message));
  }
  // Empties the list as it returns it, so each check sees only the lines since the previous one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct HubFixture : ::testing::Test {
  // Installed before start(), so the hub's very first line is caught.
  void SetUp() override { log::set_sink(log); }
  void TearDown() override {
    // Lets go of the hub while the sink, the app and the player are still in place.
    hub.reset();
    log::set_sink(nullptr);
  }

  // The first duration is the pause between passes, the second how long a caller waits for the
  // hub's answer.
  void start(MidiHubOptions options = {50ms, 1000ms}) {
    hub = MidiHub::start(app, player, std::make_unique<FakeMidi>(midi), options);
  }
  // Waits for `n` more passes of the thread.
  void passes(int n) {
    std::unique_lock lock(midi->mutex);
    // A pass is counted when its listing ends, before the hub has acted on it. After a change
    // tests therefore wait for two: the first returns the new sources, and the second can end only
    // once the first has been dealt with.
    const int target = midi->passes + n;
    ASSERT_TRUE(midi->cv.wait_for(lock, 5s, [&] { return midi->passes >= target; }));
  }
  void set_sources(std::vector<std::string> names) {
    std::lock_guard lock(midi->mutex);
    midi->sources = std::move(names);
  }
  // Sends bytes from a connected source as its keyboard would.
  void send(const std::string& source, Bytes bytes) {
    // Copied under the lock but called after it is released, so hub code never runs while the test
    // holds the fake's mutex.
    MidiMessageCallback callback;
    {
      std::lock_guard lock(midi->mutex);
      // Checked first because operator[] would add an empty callback for a source that is not
      // open.
      ASSERT_TRUE(midi->open.count(source)) << source;
      callback = midi->open[source];
    }
    callback(bytes);
  }
  // Gives the total since the fixture was made, so tests compare running totals and not
  // differences.
  int announcements() {
    int n = 0;
    for (const auto& [event, payload] : app->recorder->events())
      if (event == "db:invalidated" && payload == R"({"domains":["midi-inputs"]})") n += 1;
    return n;
  }
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::shared_ptr<MidiLog> log = std::make_shared<MidiLog>();
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  std::shared_ptr<player::Player> player = std::make_shared<player::Player>(nullptr);
  std::shared_ptr<FakeMidi::State> midi = std::make_shared<FakeMidi::State>();
  std::shared_ptr<MidiHub> hub;
};

TEST_F(HubFixture, PluggingAndUnpluggingAreNoticedAnnouncedAndLogged) {
  start();
  passes(1);
  EXPECT_EQ(hub->connected(), std::vector<std::string>{});
  EXPECT_EQ(log->take(), std::vector<std::string>{"INFO midi: using the fake system"});

  set_sources({"Keys A", "Keys B", "Keys A"});  // a second source of a name already seen is ignored
  passes(2);
  EXPECT_EQ(sorted(hub->connected()), (std::vector<std::string>{"Keys A", "Keys B"}));
  EXPECT_EQ(sorted(log->take()),
            (std::vector<std::string>{"INFO midi: listening to Keys A", "INFO midi: listening to Keys B"}));
  // Two keyboards that appear in the same pass make one announcement, not two.
  EXPECT_EQ(announcements(), 1);
  EXPECT_EQ(list_midi_inputs(*hub)["connected"].size(), 2u);

  // Keys pressed on a keyboard reach the player without sounding; unplugging releases what it held.
  send("Keys A", {0x90, 60, 100, 0x90, 64, 100});
  send("Keys B", {0x90, 67, 100});
  send("Keys A", {64, 0});  // running status
  // Key 64 was pressed and released again, leaving 60 held on Keys A and 67 on Keys B.
  EXPECT_EQ(player->state().pressed, (std::vector<uint8_t>{60, 67}));
  set_sources({"Keys B"});
  passes(2);
  EXPECT_EQ(hub->connected(), std::vector<std::string>{"Keys B"});
  EXPECT_EQ(log->take(), std::vector<std::string>{"INFO midi: Keys A unplugged"});
  // Unplugging Keys A releases its key 60 and leaves 67, which Keys B still holds.
  EXPECT_EQ(player->state().pressed, std::vector<uint8_t>{67});
  EXPECT_EQ(announcements(), 2);

  // One keyboard replaced by another within one pass: the count stays, nothing is announced.
  set_sources({"Keys C"});
  passes(2);
  EXPECT_EQ(hub->connected(), std::vector<std::string>{"Keys C"});
  EXPECT_EQ(announcements(), 2);
  // Key 67 went with Keys B, so held keys are released even when no announcement is made.
  EXPECT_EQ(player->state().pressed, std::vector<uint8_t>{});
}

TEST_F(HubFixture, ASourceThatFailsToOpenIsTriedAgainAtTheNextPass) {
  midi->failures["Keys"] = 2;
  set_sources({"Keys"});
  start();
  // Two passes are refused and the third opens the source; the end of the fourth shows that the
  // third has been handled.
  passes(4);
  EXPECT_EQ(hub->connected(), std::vector<std::string>{"Keys"});
  auto lines = log->take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN midi: could not open Keys: error creating MIDI input port: refused"),
            2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO midi: listening to Keys"), 1);
  // Refused attempts are logged but not announced; only the successful one is.
  EXPECT_EQ(announcements(), 1);
}

TEST_F(HubFixture, WithoutAMidiSystemTheHubListsNothingSaysSoOnceAndKeepsLooking) {
  {
    std::lock_guard lock(midi->mutex);
    midi->running = false;
  }
  set_sources({"Keys"});
  start();
  passes(5);
  EXPECT_EQ(hub->connected(), std::vector<std::string>{});
  // Five passes without a system still log a single warning. The 0.05 s is the 50 ms pause given
  // to start().
  EXPECT_EQ(log->take(), std::vector<std::string>{"WARN midi: no MIDI system (no server); looking again every 0.05 s"});
  {
    std::lock_guard lock(midi->mutex);
    midi->running = true;
  }
  passes(2);
  EXPECT_EQ(hub->connected(), std::vector<std::string>{"Keys"});
  // The system is named again on its return, and the source present all along is opened in the
  // same pass.
  EXPECT_EQ(log->take(),
            (std::vector<std::string>{"INFO midi: using the fake system", "INFO midi: listening to Keys"}));
  // The system goes away: its sources count as unplugged.
  {
    std::lock_guard lock(midi->mutex);
    midi->running = false;
  }
  passes(2);
  EXPECT_EQ(hub->connected(), std::vector<std::string>{});
  // One for the source appearing and one for it vanishing; the passes before the system came up
  // announced nothing.
  EXPECT_EQ(announcements(), 2);
}

TEST_F(HubFixture, AnAnswerThatTakesLongerThanTheTimeOutIsAnEmptyList) {
  set_sources({"Keys"});
  start({50ms, 100ms});
  passes(2);
  ASSERT_EQ(hub->connected(), std::vector<std::string>{"Keys"});
  {
    std::lock_guard lock(midi->mutex);
    // Four times the 100 ms time-out, so a question asked early in such a pass cannot be answered
    // in time.
    midi->list_delay = 400ms;
  }
  {
    std::unique_lock lock(midi->mutex);
    // The delay is read under the same lock that counts entered, so the next listing to begin is
    // certain to use 400 ms.
    const int target = midi->entered + 1;
    ASSERT_TRUE(midi->cv.wait_for(lock, 5s, [&] { return midi->entered >= target; }));
  }  // the thread is now inside a slow pass
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(list_midi_inputs(*hub), Json::parse(R"({"connected":[]})"));
  // The limit lies between the 100 ms time-out and the 400 ms delay, which shows that the call
  // gave up and did not wait for the pass to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 350ms);
}

// The variable names a JACK server that is not running, so keyboards attached to the machine
// cannot affect the result. It has to be set before the hub starts.
TEST(MidiHubSetup, StartsOverTheManagedPlayerEvenWithNoMidiSystemRunning) {
  ::setenv("JACK_DEFAULT_SERVER", "norvane-test-no-such-server", 1);
  auto app = std::make_shared<testing::FakeApp>();
  // The hub needs the player from the managed AppState, so starting before one is managed returns
  // an error.
  auto missing = start_midi_hub(app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "state not managed");

  nv::testing::TempDir dir;
  auto state = AppState::create(app->recorder, testing::empty_library_options(dir.path()));
  ASSERT_TRUE(state) << error_text(state.error());
  app->managed().manage(*state);
  ASSERT_TRUE(start_midi_hub(app));
  // A successful start leaves the hub among the managed objects, where it can be fetched by type.
  auto hub = app->managed().get<MidiHub>();
  ASSERT_TRUE(hub);
  EXPECT_EQ(list_midi_inputs(*hub), Json::parse(R"({"connected":[]})"));
}

}  // namespace
}  // namespace nv::app
