// Programming errors raised as named exceptions ("IllegalStateException", "RuntimeException", ...).
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/foundation/format.h"
#include "platform/foundation/value.h"

namespace platform {

class Exception : public std::exception {
 public:
  Exception(std::string_view name, std::string reason, Dictionary userInfo = {});

  const std::string& name() const noexcept { return name_; }
  const std::string& reason() const noexcept { return reason_; }
  const Dictionary& userInfo() const noexcept { return userInfo_; }
  // "<name>: <reason>"
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
  Dictionary userInfo_;
  std::string what_;
};

// Throws an Exception named `name` whose reason is `format(fmt, args...)`.
template <class... Args>
[[noreturn]] void raise(std::string_view name, std::string_view fmt, const Args&... args) {
  throw Exception(name, format(fmt, args...));
}

}  // namespace platform
