/*
 * Loads shared objects with dlopen and finds symbols in them by name.
 */
#include "../src/SharedObject.h"

#include <dlfcn.h>

namespace platform::os {

void* OpenSharedObject(const std::string& path, std::string* reason) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message once read, so one call's result is kept.
    const char* text = ::dlerror();
    *reason = text ? text : "unknown reason";
  }
  return handle;
}

void* FindSymbol(void* handle, const std::string& name) noexcept { return ::dlsym(handle, name.c_str()); }

}  // namespace platform::os
