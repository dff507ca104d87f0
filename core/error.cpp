// Formatting of error chains.
#include "core/error.h"

namespace nv {

std::string error_text(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace nv
