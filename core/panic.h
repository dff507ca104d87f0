// Failed internal checks: an exception that carries where it was raised, so the handler for
// unrecoverable errors can name the location.
#pragma once

#include <stdexcept>
#include <string>
#include <version>
#ifdef __cpp_lib_source_location
#include <source_location>
#endif

namespace nv {

// Where a check failed. Clang 14 with libstdc++ 12 has no std::source_location; its builtins serve there.
#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) {
    return SourceLocation{file, line, column};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  constexpr unsigned column() const { return column_; }

  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& message, SourceLocation where) : std::runtime_error(message), where_(where) {}
  const SourceLocation& where() const { return where_; }

 private:
  SourceLocation where_;
};

// Raises a failed internal check; in a thread run through the guarded runner it is logged as a panic.
[[noreturn]] inline void panic(const std::string& message, SourceLocation where = SourceLocation::current()) {
  throw PanicError(message, where);
}

}  // namespace nv
