// A fresh container root for one test, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/system/container.h"

namespace platform::testing {

class TemporaryContainer {
 public:
  TemporaryContainer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelloran-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    Container::setRoot(root_);
  }
  ~TemporaryContainer() {
    Container::setRoot({});
    std::filesystem::remove_all(root_);
  }
  TemporaryContainer(const TemporaryContainer&) = delete;
  TemporaryContainer& operator=(const TemporaryContainer&) = delete;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace platform::testing
