#pragma once

// What the test host processes share (tests/fixtures/ExitChild.cpp, SyncDevice.cpp): the plug-in
// loaded by path, as a script engine loads it, its functions resolved by name, and the values of
// ExitValues.h set and read back through them. The processes do not link the platform library.

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "binding/iCloudBinding.h"
#include "support/ExitValues.h"

namespace pluginhost {

// The plug-in's handle, set by the process's main once it has loaded it.
inline void* plugin = nullptr;

// A function of the plug-in (or of a library it brought in) by name; the process ends with
// status 3 when there is none.
template <class F>
F fn(const char* name) {
  void* symbol = plugin ? dlsym(plugin, name) : nullptr;
  if (!symbol) {
    std::fprintf(stderr, "no function %s in the plug-in\n", name);
    std::_Exit(3);
  }
  return reinterpret_cast<F>(symbol);
}

// An exported function resolved by name, with the type its header declares (the header only
// lends its types: these processes do not link the plug-in).
#define EXPORTED(function) pluginhost::fn<decltype(&function)>(#function)

// A returned text, released as a script engine releases it; "(null)" for no text.
inline std::string take(char* text) {
  std::string out = text ? text : "(null)";
  std::free(text);
  return out;
}

// Runs the main queue as a game loop does, until `done` or the time is up.
template <class Done>
bool runFrames(Done done, int milliseconds) {
  auto runQueue = fn<int (*)()>("PlatformRunMainQueue");
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    runQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runQueue();
  return true;
}

// Sets the values in order through the exported setters.
inline void writeValues(const std::vector<exitvalues::Entry>& values) {
  using exitvalues::Kind;
  auto setString = EXPORTED(_iCloudSetString);
  auto setDictionary = EXPORTED(_iCloudSetDictionary);
  auto setInt = EXPORTED(_iCloudSetInt);
  auto setDouble = EXPORTED(_iCloudSetDouble);
  auto setBool = EXPORTED(_iCloudSetBool);
  for (const auto& v : values) {
    switch (v.kind) {
      case Kind::String: setString(v.text.c_str(), v.key.c_str()); break;
      case Kind::Dictionary: setDictionary(v.text.c_str(), v.key.c_str()); break;
      case Kind::Int: setInt(static_cast<std::int32_t>(v.number), v.key.c_str()); break;
      case Kind::Double: setDouble(v.number, v.key.c_str()); break;
      case Kind::Bool: setBool(v.number != 0, v.key.c_str()); break;
    }
  }
}

// The number of values that do not read back exactly through the exported getters (one entry
// per key); each is printed.
inline int checkValues(const std::vector<exitvalues::Entry>& values) {
  using exitvalues::Kind;
  auto stringForKey = EXPORTED(_iCloudStringForKey);
  auto dictionaryForKey = EXPORTED(_iCloudDictionaryForKey);
  auto intForKey = EXPORTED(_iCloudIntForKey);
  auto doubleForKey = EXPORTED(_iCloudDoubleForKey);
  auto boolForKey = EXPORTED(_iCloudBoolForKey);
  int faults = 0;
  for (const auto& v : values) {
    std::string got, want;
    switch (v.kind) {
      case Kind::String:
        got = take(stringForKey(v.key.c_str()));
        want = v.text;
        break;
      case Kind::Dictionary:
        got = take(dictionaryForKey(v.key.c_str()));
        want = v.canonical;
        break;
      case Kind::Int:
        got = std::to_string(intForKey(v.key.c_str()));
        want = std::to_string(static_cast<std::int32_t>(v.number));
        break;
      case Kind::Double:
        got = std::to_string(doubleForKey(v.key.c_str()));
        want = std::to_string(static_cast<float>(v.number));
        break;
      case Kind::Bool:
        got = std::to_string(boolForKey(v.key.c_str()));
        want = v.number != 0 ? "1" : "0";
        break;
    }
    if (got != want) {
      ++faults;
      std::printf("value of \"%s\": got %.80s%s (%zu bytes), want %.80s (%zu bytes)\n", v.key.c_str(), got.c_str(),
                  got.size() > 80 ? "..." : "", got.size(), want.c_str(), want.size());
    }
  }
  return faults;
}

}  // namespace pluginhost
