/*
 * Turns dlopen and dlsym failures into error values; open resolves the library's undefined
 * functions at once, so a missing one fails there and not at a later call.
 */
#include "core/dynamic_library.h"

#include <dlfcn.h>

namespace nv {

Result<DynamicLibrary> DynamicLibrary::open(std::string soname) {
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return failf("cannot load {}: {}", soname, dlerror());
  return DynamicLibrary(std::move(soname), handle);
}

Result<void*> DynamicLibrary::symbol(const char* name) const {
  void* address = dlsym(handle_, name);
  if (!address) return failf("{} lacks {}", soname_, name);
  return address;
}

}  // namespace nv
