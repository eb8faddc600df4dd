#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MainQueue.h"

// Puts the real bridge bundle into <app>/Contents/PlugIns and registers a receiver that records
// every host message the scripts would get. ICLOUD_BRIDGE_BUNDLE names the built bridge.
class BridgeRecorder {
 public:
  struct Message {
    std::string target, method, payload;
    bool onMainThread;
  };

  // Installs the bridge into the application folder; returns false when it could not.
  static bool install(const std::filesystem::path& app) {
    std::filesystem::path plugIns = app / "Contents/PlugIns";
    std::filesystem::create_directories(plugIns);
    std::filesystem::path bundle = plugIns / "KavoMonoBridgeMac.bundle";
    std::error_code ec;
    std::filesystem::copy_file(ICLOUD_BRIDGE_BUNDLE, bundle, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    void* handle = dlopen(bundle.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    auto setReceiver = reinterpret_cast<void (*)(void (*)(const char*, const char*, const char*))>(
        dlsym(handle, "KavoMonoBridgeSetReceiver"));
    if (!setReceiver) return false;
    setReceiver(&receive);
    return true;
  }

  static std::vector<Message> messages() {
    std::lock_guard lock(mutex());
    return store();
  }
  static std::vector<std::string> payloads(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& m : messages())
      if (m.method == method) out.push_back(m.payload);
    return out;
  }

 private:
  static void receive(const char* target, const char* method, const char* payload) {
    std::lock_guard lock(mutex());
    store().push_back({target ? target : "(null)", method ? method : "(null)", payload ? payload : "(null)",
                       platform::IsMainThread()});
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Message>& store() {
    static std::vector<Message> s;
    return s;
  }
};
