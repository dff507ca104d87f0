// Analytics capture before the analytics context exists: nothing is queued or sent.
#include "app/telemetry/capture.h"

namespace nv::telemetry {

void capture_event(std::string_view, Json) {}
void flush_telemetry_blocking(double) {}

}  // namespace nv::telemetry
