// The signed-in listener as the server knows them: identifier and session token.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace app {

class PLUser : public platform::Object {
 public:
  std::int64_t uid() const { return uid_; }
  void setUid(std::int64_t v) { uid_ = v; }
  // Read and written from any thread.
  std::optional<std::string> token() const {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void setToken(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    token_ = std::move(v);
  }

  std::string description() const override { return std::to_string(uid_); }

 private:
  std::int64_t uid_ = 0;
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

}  // namespace app
