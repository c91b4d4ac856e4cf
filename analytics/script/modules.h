// Native functions and modules of the event-editing script runtime: the module registry
// (`MSRPDynamicProvider`), the global "require" with its per-runtime cache, the "internal.platform"
// module, the key-value store of remote settings, and the logger module with its three logging
// functions over an `MSRPLoggerDelegate` (`MSRPixieLogger` writes to the measurement monitor).
//
// Every native is a function value with its own parent-less scope that overrides
// `invokeWithArguments`; module members are function-valued properties, so scripts call them as methods.
// Script text reaches the monitor only as the message and context arguments, never as a format. The
// logger writes at most `kMSRPLogLinesPerRun` lines per run (a run ends at the run state's reset); the
// next call writes one level-4 line saying so and later calls are dropped. Each message and context
// is cut to `kMSRPLogTextUnits` units, so a line cannot carry a whole megabyte of script text.
//
// Ownership: natives are made inside a run (the runtime's run state installed) and registered with it,
// so the runtime's teardown ends their cycles. Threads: the thread that runs the script; creators are
// called there. Failures: script errors through the error out-parameter (9, 15 and conversions);
// nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/script/value.h"

namespace analytics {

// A creator returns the module, or null for "nothing" (error 15).
using MSRPModuleCreator = std::function<MSRPValue()>;

inline constexpr std::int64_t kMSRPLogLinesPerRun = 100;
// Longer messages and contexts are cut to this many UTF-16 units (never inside a surrogate pair).
inline constexpr std::size_t kMSRPLogTextUnits = 1024;
inline constexpr std::int64_t kMSRPLogMessageCode = 24005;

class MSRPDynamicProvider {
 public:
  // A null creator removes the name; a later registration replaces an earlier one.
  void setModuleCreator(MSRPModuleCreator creator, const MSRPText& name);
  // No creator: undefined without error. A creator that returns nothing: error 15.
  MSRPValue moduleForName(const MSRPText& name, platform::Error& error) const;

 private:
  std::unordered_map<MSRPText, MSRPModuleCreator> creators_;
};

// Makes a native of type T and registers it with the current run state.
template <class T, class... A>
std::shared_ptr<T> MSRPMakeNative(A&&... args) {
  auto native = std::make_shared<T>(std::forward<A>(args)...);
  MSRPCurrentRunState().track(native);
  return native;
}

class MSRPRequire final : public MSRPFunctionValue {
 public:
  explicit MSRPRequire(std::shared_ptr<MSRPDynamicProvider> provider);
  MSRPValue invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) override;
  void clearReferences() override;
  // With the cache: every name asked for is kept, so the cache is measured as kept state (and each new
  // name is made inside a run, where the allocation meter counts it against the run's bounds).
  std::int64_t ownBytes() const override;

 private:
  std::shared_ptr<MSRPDynamicProvider> provider_;
  std::unordered_map<MSRPText, MSRPValue> modules_;
};

class MSRPFunctionGetVersion final : public MSRPFunctionValue {
 public:
  MSRPFunctionGetVersion();
  MSRPValue invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) override;
};

// "internal.platform": calling it gives undefined; its "getVersion" gives the runtime version.
class MSRPRuntimePlatform final : public MSRPFunctionValue {
 public:
  MSRPRuntimePlatform();
  static std::shared_ptr<MSRPRuntimePlatform> make();
};

using MSRPGetValueBlock = std::function<std::optional<std::string>(const std::string& key)>;

class MSRPKeyValueStoreGetValue final : public MSRPFunctionValue {
 public:
  explicit MSRPKeyValueStoreGetValue(MSRPGetValueBlock block);
  // (key, default): the stored text as a string, else the default exactly as given.
  MSRPValue invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) override;

 private:
  MSRPGetValueBlock getValueBlock_;
};

class MSRPKeyValueStore final : public MSRPFunctionValue {
 public:
  MSRPKeyValueStore(MSRPText name);
  static std::shared_ptr<MSRPKeyValueStore> make(MSRPText name, MSRPGetValueBlock block);
};

class MSRPLoggerDelegate {
 public:
  virtual ~MSRPLoggerDelegate() = default;
  virtual void logWithLevel(std::int64_t level, const std::string& message, const std::vector<std::string>& context,
                            bool silent, bool monitored) = 0;
};

// Maps script levels to monitor levels and logs with code 24005 through the shared monitor.
class MSRPixieLogger final : public MSRPLoggerDelegate {
 public:
  void logWithLevel(std::int64_t level, const std::string& message, const std::vector<std::string>& context,
                    bool silent, bool monitored) override;
  // 2 -> 8, 3 -> 7, 5 -> 5/4/3 and 6 -> 2/1/0 (silent / monitored / neither), any other level 6.
  static std::int64_t monitorLevel(std::int64_t level, bool silent, bool monitored);
};

class MSRPFunctionLog final : public MSRPFunctionValue {
 public:
  MSRPFunctionLog(std::shared_ptr<MSRPLoggerDelegate> logger, bool silent, bool monitored);
  // (message) at level 4, or (level, message, up to three contexts; more are evaluated and ignored).
  MSRPValue invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) override;

 private:
  std::shared_ptr<MSRPLoggerDelegate> logger_;
  bool silent_;
  bool monitored_;
};

// "silent" and "unmonitored": calling one gives itself back; its "log" logs with its flags.
class MSRPFunctionLogSilent final : public MSRPFunctionValue {
 public:
  MSRPFunctionLogSilent();
  static std::shared_ptr<MSRPFunctionLogSilent> make(std::shared_ptr<MSRPLoggerDelegate> logger);
  MSRPValue invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) override;
};

class MSRPFunctionLogUnmonitored final : public MSRPFunctionValue {
 public:
  MSRPFunctionLogUnmonitored();
  static std::shared_ptr<MSRPFunctionLogUnmonitored> make(std::shared_ptr<MSRPLoggerDelegate> logger);
  MSRPValue invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) override;
};

// "internal.logger": calling it gives undefined without evaluating its arguments.
class MSRPMessageLogger final : public MSRPFunctionValue {
 public:
  MSRPMessageLogger();
  static std::shared_ptr<MSRPMessageLogger> make(std::shared_ptr<MSRPLoggerDelegate> logger);
  MSRPValue invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) override;
};

}  // namespace analytics
