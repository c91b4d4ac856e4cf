// A fresh container root for one test, made the process's container root and removed afterwards (with the
// keychain's key folder beside it). Header-only, so tests of the platform use it without the rest of the kit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/system/container.h"

namespace testsupport {

class TemporaryContainer {
 public:
  TemporaryContainer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelloran-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    platform::Container::setRoot(root_);
  }
  ~TemporaryContainer() {
    platform::Container::setRoot({});
    // A background writer of the test (user defaults flushing) may still add or rename a file while
    // the tree is removed; such a race only needs another pass.
    std::error_code error;
    for (int pass = 0; pass < 3 && std::filesystem::exists(root_, error); ++pass) {
      std::filesystem::remove_all(root_, error);
    }
    std::filesystem::remove_all(root_ + ".keys", error);  // the keychain's key folder beside it
  }
  TemporaryContainer(const TemporaryContainer&) = delete;
  TemporaryContainer& operator=(const TemporaryContainer&) = delete;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace testsupport
