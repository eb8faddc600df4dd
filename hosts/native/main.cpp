// A small native host, laid out inside an application folder as a game is:
//
//   Game.app/Contents/Info.plist, Entitlements.plist
//   Game.app/Contents/Linux/Game                       this program
//   Game.app/Contents/PlugIns/libiCloud.so             the plug-in, loaded by path with dlopen
//   Game.app/Contents/PlugIns/KavoMonoBridgeMac.bundle the bridge, which hands host messages to us
//
// It resolves the plug-in's functions by name as a script engine does, registers a receiver with
// the bridge, posts the launch notification and drains the main queue as a game loop would, then
// sets and reads values, lists the document folder and adds a save file to it. Values and
// documents persist in the cloud account folder, so each run shows what the previous one stored.
//
//   Game [path/to/libiCloud.so]

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "binding/iCloudBinding.h"
#include "platform/CloudPlatform.h"

namespace {

void* plugin = nullptr;
int documentLists = 0;

template <class F>
F resolve(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (!symbol) {
    std::fprintf(stderr, "Game: the plug-in has no function %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F>(symbol);
}

void printAndFree(const char* label, char* text) {
  std::printf("%-30s %s\n", label, text ? text : "(null)");
  std::free(text);
}

// What the scripts would receive: the bridge calls this on the main thread.
void receive(const char* target, const char* method, const char* param) {
  std::printf("host message -> %s.%s(%s)\n", target ? target : "", method ? method : "", param ? param : "");
  if (method && std::string(method) == "documentStoreUpdated") ++documentLists;
  std::fflush(stdout);
}

std::string executableFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// Runs the main queue, as a game loop does each frame, until `done` or the time is up.
template <class Done>
void runFrames(Done done, int milliseconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done() && std::chrono::steady_clock::now() < end) {
    PlatformRunMainQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  PlatformRunMainQueue();
}

// An exported function of the plug-in, by name, with the type its header declares.
#define EXPORTED(function) resolve<decltype(&function)>(plugin, #function)

}  // namespace

int main(int argc, char** argv) {
  const std::string plugIns = executableFolder() + "/../PlugIns";
  const std::string path = argc > 1 ? argv[1] : plugIns + "/libiCloud.so";
  plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    std::fprintf(stderr, "Game: cannot load %s: %s\n", path.c_str(), dlerror());
    return 2;
  }
  if (void* bridge = dlopen((plugIns + "/KavoMonoBridgeMac.bundle").c_str(), RTLD_NOW | RTLD_LOCAL)) {
    resolve<void (*)(void (*)(const char*, const char*, const char*))>(bridge, "KavoMonoBridgeSetReceiver")(&receive);
  } else {
    std::fprintf(stderr, "Game: no bridge, host messages will not arrive: %s\n", dlerror());
  }

  PlatformPostApplicationDidFinishLaunching();
  PlatformRunMainQueue();

  auto isAvailable = EXPORTED(_iCloudIsiCloudAvailable);
  auto synchronize = EXPORTED(_iCloudSynchronize);
  auto allKeys = EXPORTED(_iCloudAllKeys);
  auto stringForKey = EXPORTED(_iCloudStringForKey);
  auto setString = EXPORTED(_iCloudSetString);
  auto intForKey = EXPORTED(_iCloudIntForKey);
  auto setInt = EXPORTED(_iCloudSetInt);
  auto doubleForKey = EXPORTED(_iCloudDoubleForKey);
  auto setDouble = EXPORTED(_iCloudSetDouble);
  auto boolForKey = EXPORTED(_iCloudBoolForKey);
  auto setBool = EXPORTED(_iCloudSetBool);
  auto dictionaryForKey = EXPORTED(_iCloudDictionaryForKey);
  auto setDictionary = EXPORTED(_iCloudSetDictionary);
  auto hasKey = EXPORTED(_iCloudHasKey);
  auto documentStoreAvailable = EXPORTED(_iCloudDocumentStoreAvailable);
  auto documentsDirectory = EXPORTED(_iCloudDocumentsDirectory);
  auto addFile = EXPORTED(_iCloudAddFile);
  auto isFileInCloud = EXPORTED(_iCloudIsFileInCloud);

  std::printf("key-value store available:     %d\n", isAvailable());
  const int launches = intForKey("launches");
  std::printf("launches before this one:      %d\n", launches);
  printAndFree("last launch:", stringForKey("lastLaunch"));

  char stamp[64];
  std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  setInt(launches + 1, "launches");
  setString(stamp, "lastLaunch");
  setDouble(0.1, "volume");
  setBool(true, "tutorialDone");
  setDictionary("{\"level\":3,\"name\":\"Ada\",\"items\":[\"sword\",\"map\"],\"hp\":97.5}", "player");

  std::printf("launches now:                  %d\n", intForKey("launches"));
  std::printf("volume (a float result):       %.9g\n", static_cast<double>(doubleForKey("volume")));
  std::printf("tutorialDone:                  %d\n", boolForKey("tutorialDone"));
  std::printf("hasKey(\"player\"):              %d\n", hasKey("player"));
  printAndFree("player:", dictionaryForKey("player"));
  printAndFree("all keys:", allKeys());
  std::printf("synchronize:                   %d\n", synchronize());

  // The document folder is found on a background thread; the list arrives as a host message.
  runFrames([&] { return documentLists > 0; }, 3000);
  std::printf("document store available:      %d\n", documentStoreAvailable());
  printAndFree("documents folder:", documentsDirectory());
  if (documentStoreAvailable()) {
    std::string save = "save-" + std::to_string(launches + 1) + ".txt";
    std::ofstream(save) << "progress of launch " << launches + 1 << "\n";
    std::printf("add %s to the cloud:      %d\n", save.c_str(), addFile(save.c_str()));
    int before = documentLists;
    runFrames([&] { return documentLists > before; }, 3000);
    std::printf("%s is in the cloud:       %d\n", save.c_str(), isFileInCloud(save.c_str()));
  }
  PlatformRunMainQueue();
  return 0;
}
