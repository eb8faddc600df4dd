// A small native host: loads the plug-in by path as a game engine does (dlopen, functions
// resolved by name), runs the launch and the main queue, sets and reads values and prints them.
//
//   icloud-host [path/to/libiCloud.so]
//
// Values persist in the cloud account folder, so a second run shows what the first one stored.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/CloudPlatform.h"

namespace {

void* bundle = nullptr;

template <class F>
F resolve(const char* name) {
  void* symbol = dlsym(bundle, name);
  if (!symbol) {
    std::fprintf(stderr, "icloud-host: the bundle has no function %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F>(symbol);
}

void printAndFree(const char* label, char* text) {
  std::printf("%-28s %s\n", label, text ? text : "(null)");
  std::free(text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "libiCloud.so";
  bundle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!bundle) {
    std::fprintf(stderr, "icloud-host: cannot load %s: %s\n", path.c_str(), dlerror());
    return 2;
  }

  PlatformPostApplicationDidFinishLaunching();
  PlatformRunMainQueue();

  auto isAvailable = resolve<std::int32_t (*)()>("_iCloudIsiCloudAvailable");
  auto synchronize = resolve<std::int32_t (*)()>("_iCloudSynchronize");
  auto allKeys = resolve<char* (*)()>("_iCloudAllKeys");
  auto stringForKey = resolve<char* (*)(const char*)>("_iCloudStringForKey");
  auto setString = resolve<void (*)(const char*, const char*)>("_iCloudSetString");
  auto intForKey = resolve<std::int32_t (*)(const char*)>("_iCloudIntForKey");
  auto setInt = resolve<void (*)(std::int32_t, const char*)>("_iCloudSetInt");
  auto doubleForKey = resolve<float (*)(const char*)>("_iCloudDoubleForKey");
  auto setDouble = resolve<void (*)(double, const char*)>("_iCloudSetDouble");
  auto boolForKey = resolve<std::int32_t (*)(const char*)>("_iCloudBoolForKey");
  auto setBool = resolve<void (*)(bool, const char*)>("_iCloudSetBool");
  auto dictionaryForKey = resolve<char* (*)(const char*)>("_iCloudDictionaryForKey");
  auto setDictionary = resolve<void (*)(const char*, const char*)>("_iCloudSetDictionary");
  auto hasKey = resolve<std::int32_t (*)(const char*)>("_iCloudHasKey");

  std::printf("key-value store available:   %d\n", isAvailable());
  std::printf("launches before this one:    %d\n", intForKey("launches"));
  printAndFree("last launch:", stringForKey("lastLaunch"));

  char stamp[64];
  std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  setInt(intForKey("launches") + 1, "launches");
  setString(stamp, "lastLaunch");
  setDouble(0.1, "volume");
  setBool(true, "tutorialDone");
  setDictionary("{\"level\":3,\"name\":\"Ada\",\"items\":[\"sword\",\"map\"],\"hp\":97.5}", "player");

  std::printf("launches now:                %d\n", intForKey("launches"));
  std::printf("volume (float result):       %.9g\n", static_cast<double>(doubleForKey("volume")));
  std::printf("tutorialDone:                %d\n", boolForKey("tutorialDone"));
  std::printf("hasKey(\"player\"):            %d\n", hasKey("player"));
  printAndFree("player:", dictionaryForKey("player"));
  printAndFree("all keys:", allKeys());
  std::printf("synchronize:                 %d\n", synchronize());

  PlatformRunMainQueue();
  return 0;
}
