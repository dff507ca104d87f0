// The process-wide lock around FFTW's planner.
#include "core/fftw_planner.h"

namespace nv {

std::mutex& fftw_planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace nv
