// FFTW's planner is not thread-safe: every plan creation and destruction in the process takes this lock.
// Executing a plan needs no lock.
#pragma once

#include <mutex>

namespace nv {

std::mutex& fftw_planner_mutex();

}  // namespace nv
