// The process-wide log sink slot.
#include "core/log.h"

#include <atomic>

namespace nv::log {
namespace {
// Keeps the current sink in one atomic slot, created on first use. Each call loads its own shared
// reference, so replacing the sink cannot destroy one that is still writing.
std::atomic<std::shared_ptr<Sink>>& slot() {
  static std::atomic<std::shared_ptr<Sink>> s;
  return s;
}
}  // namespace

void set_sink(std::shared_ptr<Sink> s) { slot().store(std::move(s)); }
std::shared_ptr<Sink> sink() { return slot().load(); }

bool enabled(Level level, std::string_view target) {
  auto s = sink();
  return s && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto s = sink()) s->write(level, target, message);
}

}  // namespace nv::log
