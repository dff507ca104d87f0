// Failed internal checks: an exception that carries where it was raised, so the handler for
// unrecoverable errors can name the location.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace nv {

class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Raises a failed internal check; in a thread run through the guarded runner it is logged as a panic.
[[noreturn]] inline void panic(const std::string& message,
                               std::source_location where = std::source_location::current()) {
  throw PanicError(message, where);
}

}  // namespace nv
