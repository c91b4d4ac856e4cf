// The crash reporter's public face as the application calls it: breadcrumb lines, recorded non-fatal
// errors and the user identifier. Until the crash reporter itself is built, everything goes to a
// replaceable sink (standard error by default); tests install a capturing sink and read the exact lines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/format.h"

class DZVadizeridar {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void log(const std::string& line) = 0;
    virtual void recordError(const platform::Error& error) = 0;
    virtual void setUserID(const std::string& userID) = 0;
  };

  // The process's crash reporter.
  static std::shared_ptr<DZVadizeridar> vadizeridar();
  // Replaces where calls go; null restores standard error.
  static void setSink(std::shared_ptr<Sink> sink);

  // Formats like a string with format, then `log`.
  template <class... Args>
  void logWithFormat(std::string_view fmt, const Args&... args) {
    log(platform::format(fmt, args...));
  }
  void log(const std::string& line);
  // A missing error is ignored.
  void recordError(const std::optional<platform::Error>& error);
  void setUserID(const std::string& userID);

 private:
  static std::shared_ptr<Sink> sink();
};
