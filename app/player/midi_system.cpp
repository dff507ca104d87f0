// The system's MIDI layer: the ALSA sequencer through RtMidi, or a JACK server's MIDI ports through
// JACK's own client calls. (RtMidi's JACK input ignores a failed activation or connection, which leaves
// an input that looks open and never receives; here each step is checked.)
#include "app/player/midi_system.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <RtMidi.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/log.h"

namespace nv::app {

namespace {

constexpr std::string_view kTarget = "norvane_app_lib::midi";
constexpr const char* kAlsaDevice = "/dev/snd/seq";

// JACK's library prints every failed connection attempt; they go to the log instead.
void quiet_jack() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function([](const char* text) { log::debug(kTarget, "jack: {}", text); });
    jack_set_info_function([](const char* text) { log::trace(kTarget, "jack: {}", text); });
  });
}

// What RtMidi reports through its error callback while one call runs.
struct ErrorSlot {
  std::string text;
  static void record(RtMidiError::Type type, const std::string& text, void* user) {
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
    static_cast<ErrorSlot*>(user)->text = text;
  }
};

class RtMidiInput final : public MidiInput {
 public:
  RtMidiInput(std::unique_ptr<RtMidiIn> in, std::unique_ptr<MidiMessageCallback> on_message,
              std::unique_ptr<ErrorSlot> errors)
      : in_(std::move(in)), on_message_(std::move(on_message)), errors_(std::move(errors)) {}
  // RtMidi closes the port and its client here; the client's thread ends with it.
  ~RtMidiInput() override { in_.reset(); }

  // Called by RtMidi on the system's MIDI thread.
  static void deliver(double, std::vector<unsigned char>* message, void* user) {
    if (message == nullptr || message->empty()) return;
    (*static_cast<MidiMessageCallback*>(user))(std::span<const uint8_t>(message->data(), message->size()));
  }

 private:
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<MidiMessageCallback> on_message_;
  std::unique_ptr<ErrorSlot> errors_;
};

// One JACK client with the input port, connected to one source.
class JackInput final : public MidiInput {
 public:
  explicit JackInput(MidiMessageCallback on_message) : on_message_(std::move(on_message)) {}
  // Closing the client deactivates it: its process callback has returned for good.
  ~JackInput() override {
    if (client_ != nullptr) jack_client_close(client_);
  }

  Status open(const std::string& source) {
    client_ = jack_client_open(kMidiClientName, JackNoStartServer, nullptr);
    if (client_ == nullptr) return fail_as("error creating MIDI input port", "no JACK server is running");
    port_ = jack_port_register(client_, kMidiPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port_ == nullptr) return fail_as("error creating MIDI input port", "JACK refused the port");
    if (jack_set_process_callback(client_, &JackInput::process, this) != 0 || jack_activate(client_) != 0)
      return fail_as("error creating MIDI input port", "JACK did not activate the client");
    if (jack_port_by_name(client_, source.c_str()) == nullptr)
      return fail_as("error connecting MIDI input port", "the source is gone");
    const int rc = jack_connect(client_, source.c_str(), jack_port_name(port_));
    if (rc != 0 && rc != EEXIST) return fail_as("error connecting MIDI input port", "JACK refused the connection");
    return {};
  }

 private:
  static tl::unexpected<Error> fail_as(const char* outer, const char* cause) {
    return tl::unexpected(Error(cause).context(outer));
  }

  // JACK's process thread: every event of this cycle, in order.
  static int process(jack_nframes_t frames, void* self_ptr) {
    auto* self = static_cast<JackInput*>(self_ptr);
    void* buffer = jack_port_get_buffer(self->port_, frames);
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) == 0 && event.size > 0)
        self->on_message_(std::span<const uint8_t>(event.buffer, event.size));
    }
    return 0;
  }

  MidiMessageCallback on_message_;
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
};

Result<std::unique_ptr<MidiInput>> open_jack(const std::string& source, MidiMessageCallback on_message) {
  quiet_jack();
  auto input = std::make_unique<JackInput>(std::move(on_message));
  if (auto opened = input->open(source); !opened) return tl::unexpected(opened.error());
  return std::unique_ptr<MidiInput>(std::move(input));
}

Result<std::vector<std::string>> list_alsa() {
  try {
    RtMidiIn client(RtMidi::LINUX_ALSA, kMidiClientName);
    ErrorSlot errors;
    client.setErrorCallback(&ErrorSlot::record, &errors);
    std::vector<std::string> names;
    const unsigned count = client.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
      std::string name = client.getPortName(i);
      if (!name.empty()) names.push_back(std::move(name));  // a source without a readable name is left out
    }
    return names;
  } catch (const RtMidiError& e) {
    return fail(e.getMessage());
  }
}

Result<std::vector<std::string>> list_jack() {
  quiet_jack();
  jack_status_t status{};
  jack_client_t* client = jack_client_open(kMidiClientName, JackNoStartServer, &status);
  if (client == nullptr) return fail("no JACK server is running");
  std::vector<std::string> names;
  if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput)) {
    for (const char** p = ports; *p != nullptr; ++p) names.emplace_back(*p);
    jack_free(ports);
  }
  jack_client_close(client);
  return names;
}

Result<std::unique_ptr<MidiInput>> open_alsa(const std::string& source, MidiMessageCallback on_message) {
  std::unique_ptr<RtMidiIn> in;
  auto errors = std::make_unique<ErrorSlot>();
  try {
    in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kMidiClientName);
  } catch (const RtMidiError& e) {
    return tl::unexpected(Error(e.getMessage()).context("error creating MIDI input port"));
  }
  in->setErrorCallback(&ErrorSlot::record, errors.get());
  if (!errors->text.empty()) return tl::unexpected(Error(errors->text).context("error creating MIDI input port"));
  // The source is found by its name again: the numbering may have changed since the listing.
  const unsigned count = in->getPortCount();
  unsigned index = count;
  for (unsigned i = 0; i < count && index == count; ++i)
    if (in->getPortName(i) == source) index = i;
  if (index == count) return tl::unexpected(Error("the source is gone").context("error connecting MIDI input port"));
  auto callback = std::make_unique<MidiMessageCallback>(std::move(on_message));
  in->setCallback(&RtMidiInput::deliver, callback.get());
  in->openPort(index, kMidiPortName);
  if (!errors->text.empty() || !in->isPortOpen()) {
    std::string cause = errors->text.empty() ? "the port did not open" : errors->text;
    return tl::unexpected(Error(cause).context("error connecting MIDI input port"));
  }
  return std::unique_ptr<MidiInput>(new RtMidiInput(std::move(in), std::move(callback), std::move(errors)));
}

class SystemMidi final : public MidiSystem {
 public:
  explicit SystemMidi(MidiBackend backend) : backend_(backend) {}

  Result<std::vector<std::string>> list_sources() override {
    current_ = backend_;
    if (current_ == MidiBackend::Auto) {
      std::error_code ec;
      current_ = std::filesystem::exists(kAlsaDevice, ec) ? MidiBackend::Alsa : MidiBackend::Jack;
    }
    return current_ == MidiBackend::Alsa ? list_alsa() : list_jack();
  }

  Result<std::unique_ptr<MidiInput>> open(const std::string& source, MidiMessageCallback on_message) override {
    return current_ == MidiBackend::Alsa ? open_alsa(source, std::move(on_message))
                                         : open_jack(source, std::move(on_message));
  }

  std::string describe() const override {
    switch (current_) {
      case MidiBackend::Alsa:
        return "the ALSA sequencer";
      case MidiBackend::Jack:
        return "JACK";
      case MidiBackend::Auto:
        break;
    }
    return "no MIDI system";
  }

 private:
  MidiBackend backend_;
  MidiBackend current_ = MidiBackend::Auto;  // the system of the last listing
};

}  // namespace

std::unique_ptr<MidiSystem> make_system_midi(MidiBackend backend) { return std::make_unique<SystemMidi>(backend); }

}  // namespace nv::app
