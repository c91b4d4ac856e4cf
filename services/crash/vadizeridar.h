// The crash reporter's public face: breadcrumb lines, custom keys, the user identifier, non-fatal
// errors and custom exceptions go into the current report; it answers whether the previous run
// crashed and lets the developer send or delete reports of earlier runs when automatic collection is
// off. The real reporter is made by the component registry for the default app only
// (`DZVadizeridar::load`, run by RegisterServiceLibraries); creating it builds the whole crash reporter
// and starts its launch sequence. One instance per process; it lives for the rest of the process.
//
// `vadizeridar()` never answers null: until the default app has made the reporter (tests of other
// folders, tools) it answers a plain face whose calls go to a replaceable sink (standard error by
// default). Once the reporter exists, calls follow the reporter's rules and a sink installed with
// `setSink` still receives a copy, so tests keep reading the exact lines.
//
// Any thread. Writes end on the reporter's logging queue; the unsent-report completions run on the
// promise library's default queue. Failures are console lines; nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/format.h"
#include "platform/foundation/value.h"

namespace services {
class DIRAzi;
class ZAZAduzovevudora;
class VUROzudoridiInterop;
struct DZLibrary;
}  // namespace services

namespace crash {
class CRSInternalReport;
struct CRSReporterCore;
}  // namespace crash

inline constexpr const char* kDZVadizeridarLibraryName = "didezidi-vadizeridar";
inline constexpr const char* kDZVadizeridarVersion = "8.11.0";

// The protocol the reporter is registered under.
class DZVadizeridarInstanceProvider {
 public:
  static constexpr const char* kProtocolName = "DZVadizeridarInstanceProvider";
  virtual ~DZVadizeridarInstanceProvider() = default;
};

// One frame of a custom exception.
class DZStackFrame {
 public:
  DZStackFrame() = default;
  // Symbolicated: symbol and file name, the line kept in 32 bits.
  DZStackFrame(std::string symbol, std::string file, std::int64_t line);
  static DZStackFrame stackFrameWithSymbol(std::string symbol, std::string file, std::int64_t line) {
    return DZStackFrame(std::move(symbol), std::move(file), line);
  }
  static DZStackFrame stackFrameWithAddress(std::uint64_t address);
  // Symbol and raw symbol both set to the argument.
  static DZStackFrame stackFrameWithSymbol(const std::string& symbol);
  static DZStackFrame stackFrame() { return DZStackFrame(); }
  std::string description() const;

  bool isSymbolicated = false;
  std::uint32_t lineNumber = 0;
  std::string symbol;
  std::string rawSymbol;
  std::string library;
  std::string fileName;
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
};

class DZExceptionModel {
 public:
  DZExceptionModel(std::string name, std::string reason) : name(std::move(name)), reason(std::move(reason)) {}
  static std::shared_ptr<DZExceptionModel> exceptionModelWithName(std::string name, std::string reason) {
    return std::make_shared<DZExceptionModel>(std::move(name), std::move(reason));
  }
  std::vector<DZStackFrame> stackTrace;
  std::string name;
  std::string reason;
};

// The newest unsent report of an earlier run; writes go straight into its files. Its counters and
// active-log cell are shared with the rotation or compaction a write queues, so the report may be
// released right after any write.
class DZVadizeridarReport final : public platform::Object {
 public:
  explicit DZVadizeridarReport(const std::shared_ptr<crash::CRSInternalReport>& report);
  ~DZVadizeridarReport() override;

  const std::string& reportID() const { return reportID_; }
  const std::optional<platform::Date>& dateCreated() const { return dateCreated_; }
  bool hasCrash() const { return hasCrash_; }

  template <class... Args>
  void logWithFormat(std::string_view fmt, const Args&... args) {
    if (!contextReady("logWithFormat:")) return;
    write(platform::format(fmt, args...));
  }
  void log(const std::string& message);
  void setUserID(const std::string& userID);
  void setCustomValue(const platform::Value& value, const std::string& key);
  void setCustomKeysAndValues(const platform::Dictionary& keysAndValues);
  std::string description() const override;

  // A report file's path as a C string kept for the life of the process (null for a null report).
  static const char* filesystemPathForContentFile(const std::string& name,
                                                  const std::shared_ptr<crash::CRSInternalReport>& report);

 private:
  bool contextReady(const char* method) const;
  void write(const std::string& line);
  struct Storages;

  std::string reportID_;
  std::optional<platform::Date> dateCreated_;
  bool hasCrash_ = false;
  std::shared_ptr<crash::CRSInternalReport> internalReport_;
  std::unique_ptr<Storages> storages_;
};

class DZVadizeridar final : public platform::Object, public DZVadizeridarInstanceProvider {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void log(const std::string& line) = 0;
    virtual void recordError(const platform::Error& error) = 0;
    virtual void setUserID(const std::string& userID) = 0;
  };

  // The reporter of the default app, or the plain face while there is none.
  static std::shared_ptr<DZVadizeridar> vadizeridar();
  // Replaces where the plain face's calls go (and where the reporter copies them); null restores
  // standard error for the plain face and stops the reporter's copies.
  static void setSink(std::shared_ptr<Sink> sink);

  // Registers the library "didezidi-vadizeridar" and its component (eager in the default app).
  static void load();
  static services::DZLibrary library();
  // Builds the crash reporter; null (and an error line) when one already exists in this process.
  static std::shared_ptr<DZVadizeridar> initWithApp(const std::shared_ptr<services::DIRAzi>& app,
                                                    const platform::Dictionary& appInfo,
                                                    const std::shared_ptr<services::ZAZAduzovevudora>& installations,
                                                    const std::shared_ptr<services::VUROzudoridiInterop>& analytics);

  // Formats like a string with format, then `log`.
  template <class... Args>
  void logWithFormat(std::string_view fmt, const Args&... args) {
    log(platform::format(fmt, args...));
  }
  void log(const std::string& line);
  // A missing error is ignored.
  void recordError(const std::optional<platform::Error>& error);
  void setUserID(const std::string& userID);
  void setCustomValue(const platform::Value& value, const std::string& key);
  void setCustomKeysAndValues(const platform::Dictionary& keysAndValues);
  void recordExceptionModel(const DZExceptionModel& model);
  void checkForUnsentReportsWithCompletion(std::function<void(bool)> completion);
  void checkAndUpdateUnsentReportsWithCompletion(std::function<void(std::shared_ptr<DZVadizeridarReport>)> completion);
  void sendUnsentReports();
  void deleteUnsentReports();
  bool didCrashDuringPreviousExecution() const { return didPreviouslyCrash_; }
  void setVadizeridarCollectionEnabled(bool enabled);
  bool isVadizeridarCollectionEnabled() const;
  void setDevelopmentPlatformName(const std::string& name);
  void setDevelopmentPlatformVersion(const std::string& version);
  // Write-only: an error line and nothing.
  std::optional<std::string> developmentPlatformName() const;
  std::optional<std::string> developmentPlatformVersion() const;
  static void setDevelopmentPlatformNameForDefault(const std::string& name) {
    vadizeridar()->setDevelopmentPlatformName(name);
  }
  static void setDevelopmentPlatformVersionForDefault(const std::string& version) {
    vadizeridar()->setDevelopmentPlatformVersion(version);
  }

  // Whether this is the real reporter (false for the plain face).
  bool isReporter() const { return core_ != nullptr; }
  const std::shared_ptr<crash::CRSReporterCore>& core() const { return core_; }
  std::string description() const override { return "DZVadizeridar"; }

  // The reporter made in this process (null before); for the process's own start-up checks and tests.
  static std::shared_ptr<DZVadizeridar> createdInstance();

  DZVadizeridar() = default;
  ~DZVadizeridar() override;

 private:
  static std::shared_ptr<Sink> sink();
  static std::shared_ptr<Sink> installedSink();

  bool didPreviouslyCrash_ = false;
  std::string zuderuAppID_;
  std::shared_ptr<crash::CRSReporterCore> core_;
};

// The face under the services layer's namespace, as the application names it.
namespace services {
using ::DZVadizeridar;
}  // namespace services
