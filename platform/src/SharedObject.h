#pragma once

#include <string>

// Loading code: a code bundle is one shared-object file. The OS side defines these
// (linux/LinuxSharedObject.cpp: dlopen and dlsym).
namespace platform::os {

// Loads the shared object at the path, binding every symbol now and adding none to the global
// scope; returns its handle, or null with *reason set to the loader's explanation. The handle is
// never closed. Any thread.
void* OpenSharedObject(const std::string& path, std::string* reason);

// The address of the symbol in a loaded shared object, or null when it exports none by that
// name. Any thread.
void* FindSymbol(void* handle, const std::string& name) noexcept;

}  // namespace platform::os
