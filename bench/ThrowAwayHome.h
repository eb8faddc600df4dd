#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A fresh home folder for one benchmark run, with every setting of the Linux platform pointed
// into it, so that a run never touches the user's own data; removed with everything in it.
class ThrowAwayHome {
 public:
  explicit ThrowAwayHome(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path_);
    setenv("HOME", path_.c_str(), 1);
    setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (path_ / "state").c_str(), 1);
    setenv("ICLOUD_ACCOUNT", (path_ / "account").c_str(), 1);
    setenv("ICLOUD_SYSTEM_LOG", (path_ / "system.log").c_str(), 1);
  }
  ~ThrowAwayHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
