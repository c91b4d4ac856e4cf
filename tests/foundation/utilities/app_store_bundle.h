// A main bundle that makes this process an App Store installation: it holds "SC_Info".
#pragma once

#include <filesystem>
#include <string>

#include "platform/system/bundle.h"

namespace utilities_test {

class AppStoreBundle {
 public:
  // The bundle lies in `directory`, which must be new to the process (bundles are read once per path).
  explicit AppStoreBundle(const std::string& directory) {
    std::filesystem::create_directories(std::filesystem::path(directory) / "SC_Info");
    platform::Bundle::setMainBundlePath(directory);
  }
  ~AppStoreBundle() { platform::Bundle::setMainBundlePath({}); }
  AppStoreBundle(const AppStoreBundle&) = delete;
  AppStoreBundle& operator=(const AppStoreBundle&) = delete;
};

}  // namespace utilities_test
