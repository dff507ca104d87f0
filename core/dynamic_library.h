// Shared libraries loaded when first needed rather than with the program. A library the program links
// is loaded, with everything it links in turn, before the program's first line runs: one that only
// some paths use costs every start its loading time.
#pragma once

#include <string>

#include "core/error.h"

namespace nv {

class DynamicLibrary {
 public:
  // Loads `soname` (with its own dependencies) or says why it could not. The library stays loaded for
  // the rest of the process: functions taken from it may be in use anywhere.
  static Result<DynamicLibrary> open(std::string soname);

  // Sets `function` to the library's function `name`; an error names the library and the function.
  template <class F>
  Status bind(const char* name, F*& function) const {
    auto address = symbol(name);
    if (!address) return tl::unexpected(address.error());
    function = reinterpret_cast<F*>(*address);
    return {};
  }

 private:
  DynamicLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  Result<void*> symbol(const char* name) const;

  std::string soname_;
  void* handle_;
};

}  // namespace nv
