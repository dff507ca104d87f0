// The goals a benchmark prints, checked on its figures: the summary line names each one missed, and
// the program exits non-zero when any is.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace nv::bench {

class Goals {
 public:
  // Records `what` (the goal as printed) as missed unless `met`.
  void check(bool met, std::string what) {
    if (!met) missed_.push_back(std::move(what));
  }
  // Prints "goals: met" or each goal missed; the program's exit status.
  int report() const {
    if (missed_.empty()) {
      std::printf("goals: met\n");
      return 0;
    }
    for (const auto& m : missed_) std::printf("goal NOT met: %s\n", m.c_str());
    return 1;
  }

 private:
  std::vector<std::string> missed_;
};

}  // namespace nv::bench
