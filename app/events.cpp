// The change notification "db:invalidated".
#include "app/events.h"

#include "core/log.h"

namespace nv {

// Tells the interface which kinds of data changed. invalidate builds a JSON payload from the names
// domain_name gives and hands it to the sink; a failed emit ends in a warning, because callers get
// no error to handle.
std::string_view domain_name(Domain d) {
  switch (d) {
    case Domain::Songs:
      return "songs";
    case Domain::SongNotes:
      return "song-notes";
    case Domain::MidiInputs:
      return "midi-inputs";
    case Domain::Mic:
      return "mic";
    case Domain::Api:
      return "api";
    case Domain::ApiDevices:
      return "api-devices";
    case Domain::Telemetry:
      return "telemetry";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "songs";
}

std::string invalidated_payload(std::span<const Domain> domains) {
  // The names are plain ASCII and need no escaping.
  std::string out = R"({"domains":[)";
  // An empty list gives {"domains":[]}.
  for (size_t i = 0; i < domains.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += domain_name(domains[i]);
    out += '"';
  }
  out += "]}";
  return out;
}

void invalidate(EventSink& events, std::span<const Domain> domains) {
  auto sent = events.emit(kDbInvalidatedEvent, invalidated_payload(domains));
  if (!sent) log::warn("norvane_app_lib::invalidate", "db:invalidated emit failed: {}", error_text(sent.error()));
}

}  // namespace nv
