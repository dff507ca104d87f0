// Analytics capture: every subsystem that reports a usage event calls capture_event. It queues the
// event and never waits for the network.
#pragma once

#include <string_view>

#include "core/json_reader.h"

namespace nv::telemetry {

// Queues one analytics event with the common properties added; dropped while analytics are off.
void capture_event(std::string_view event, Json properties = Json::object());

// Sends the queue and waits at most `limit_seconds`; the sending thread is abandoned, not joined.
void flush_telemetry_blocking(double limit_seconds);

}  // namespace nv::telemetry
