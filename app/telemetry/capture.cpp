// The capture seam over the process-wide analytics context: nothing happens until it has started.
#include "app/telemetry/capture.h"

#include <chrono>
#include <cmath>

#include "app/telemetry/telemetry.h"
#include "core/json_reader.h"

namespace nv::telemetry {
namespace {

// Forwards events, flushes and failure reports to the shared telemetry context, doing nothing
// while there is none, and turns limits in seconds into milliseconds: zero, negative and NaN
// become 0, and anything above 3600 seconds is cut to that, which keeps the cast to int64_t in
// range.
std::chrono::milliseconds limit_ms(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 3600.0) * 1000.0));
}

}  // namespace

void capture_event(std::string_view event, Json properties) {
  if (auto c = telemetry_context()) c->capture(event, properties);
}

void flush_telemetry_blocking(double limit_seconds) {
  if (auto c = telemetry_context()) c->flush_blocking(limit_ms(limit_seconds));
}

void report_panic(std::string_view message, double limit_seconds) {
  auto c = telemetry_context();
  if (!c) return;
  Json properties = Json::object();
  properties["kind"] = "panic";
  properties["message"] = std::string(message);
  // Queued before the flush, so that the batch sent below can carry this event.
  c->capture("app_error", properties, TelemetryContext::Mode::Try);
  c->flush_blocking(limit_ms(limit_seconds), TelemetryContext::Mode::Try);
}

}  // namespace nv::telemetry
