// Analytics capture: every subsystem that reports a usage event calls capture_event. It queues the
// event and never waits for the network.
#pragma once

#include <string_view>

#include "core/json_reader.h"

namespace nv::telemetry {

// Queues one analytics event with the common properties added; dropped while analytics are off or
// before the analytics context has started. Never waits for the network.
void capture_event(std::string_view event, Json properties = Json::object());

// Sends the queue and waits at most `limit_seconds`; the sending thread is abandoned, not joined.
void flush_telemetry_blocking(double limit_seconds);

// For the handler of unrecoverable errors: queues "app_error" {"kind": "panic", "message": message} and
// flushes for at most `limit_seconds`. The analytics locks are only tried here, so a failure that
// strikes while some thread holds one of them cannot hang the handler.
void report_panic(std::string_view message, double limit_seconds = 2);

}  // namespace nv::telemetry
