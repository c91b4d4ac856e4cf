/*
 * Builds the native objects a script can call: `require` with its table of module creators, the
 * platform version module, a key-value lookup and the logger family. Each callable checks how many
 * arguments it got, evaluates them in the caller's scope, converts them and returns undefined at
 * the first error, which travels in the error parameter. The static `make` functions assemble a
 * module by attaching member functions to a native object, so they need a run state installed.
 * `require` caches what the provider hands out, while log calls share a line counter held in the
 * run state.
 */
#include "analytics/script/modules.h"

#include <cmath>
#include <limits>

#include "analytics/base/monitor.h"
#include "analytics/script/runtime.h"
#include "platform/foundation/utf16.h"

namespace analytics {

namespace {

constexpr const char* kLogLinesDropped = "Script log lines dropped for the rest of this run";

MSRPValue fail(platform::Error& error, std::int64_t code) {
  MSRPSetError(error, code);
  return MSRPUndefined();
}

// Sets a member; members are set while the runtime's run state is installed, within its bounds.
void setMember(MSRPFunctionValue& object, const MSRPText& name, MSRPValue value) {
  // The outcome is dropped, so a `make` function returns its object even when a member could not
  // be set.
  platform::Error ignored;
  object.setValue(name, std::move(value), ignored);
}

// The script level as a 64-bit integer: clamped to the range first, so no conversion overflows.
std::int64_t levelFrom(double d) {
  if (std::isnan(d)) return 0;
  // The literal has no exact double and rounds up to 2^63, so this test catches the first value
  // the cast could not hold.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // Rounds toward zero: 2.9 gives level 2, and -0.5 gives 0.
  return static_cast<std::int64_t>(std::trunc(d));
}

// A logged text: at most `kMSRPLogTextUnits` units, not ending in the first half of a surrogate pair.
std::string logText(MSRPText text) {
  if (text.size() > kMSRPLogTextUnits) {
    std::size_t keep = kMSRPLogTextUnits;
    // The cut would separate this lead surrogate from its second half, so one unit fewer is kept
    // and toUTF8 gets no broken pair.
    if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
    text.resize(keep);
  }
  return platform::toUTF8(text);
}

}  // namespace

// ---- registry and require ----

void MSRPDynamicProvider::setModuleCreator(MSRPModuleCreator creator, const MSRPText& name) {
  // An empty creator unregisters the name; any other replaces the one held before.
  if (!creator) {
    creators_.erase(name);
    return;
  }
  creators_[name] = std::move(creator);
}

// Runs the creator on every call; keeping one module per name is left to MSRPRequire. An unknown
// name gives undefined without an error, while a creator that returns null is an error.
MSRPValue MSRPDynamicProvider::moduleForName(const MSRPText& name, platform::Error& error) const {
  auto it = creators_.find(name);
  if (it == creators_.end()) return MSRPUndefined();
  MSRPValue module = it->second();
  if (!module) return fail(error, kMSRPErrorNoModule);
  return module;
}

MSRPRequire::MSRPRequire(std::shared_ptr<MSRPDynamicProvider> provider)
    : MSRPFunctionValue(u"require", {}, {}, MSRPScope::make()), provider_(std::move(provider)) {}

MSRPValue MSRPRequire::invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope,
                                           platform::Error& error) {
  if (!MSRPCheckArgumentCount(arguments, 1, error)) return MSRPUndefined();
  // On success there is one value per argument, so after the error check `values[0]` exists.
  MSRPValues values = MSRPEvaluateStatementList(arguments, scope, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  MSRPText name = values[0]->stringValueOrError(error);
  if (MSRPFailed(error)) return MSRPUndefined();
  // Repeated calls with one name get the same object, so whatever a script stored on a module is
  // still there.
  if (auto it = modules_.find(name); it != modules_.end()) return it->second;
  MSRPValue module = provider_ ? provider_->moduleForName(name, error) : MSRPUndefined();
  // A failure leaves before the cache is written, so the next `require` of that name asks the
  // provider again.
  if (MSRPFailed(error)) return MSRPUndefined();
  // Undefined is cached too: a name required before its creator exists stays undefined.
  modules_[name] = module;
  return module;
}

// Estimates the cache's own memory: a pointer per bucket, then for each entry a block holding a
// link, a hash and the pair, plus the name's text. The module objects themselves are not added
// here.
std::int64_t MSRPRequire::ownBytes() const {
  std::int64_t total = MSRPFunctionValue::ownBytes() +
                       static_cast<std::int64_t>(modules_.bucket_count() * sizeof(void*));
  for (const auto& [name, module] : modules_) {
    total += MSRPBlockBytes(sizeof(void*) + sizeof(std::size_t) + sizeof(std::pair<const MSRPText, MSRPValue>)) +
             MSRPTextStorageBytes(name);
  }
  return total;
}

// The cache holds owning references, so it must be emptied too, or a cycle running through a
// module would stay alive.
void MSRPRequire::clearReferences() {
  MSRPFunctionValue::clearReferences();
  modules_.clear();
}

// ---- platform ----

MSRPFunctionGetVersion::MSRPFunctionGetVersion() : MSRPFunctionValue(u"getVersion", {}, {}, MSRPScope::make()) {}

// Arguments are neither counted nor evaluated, so extra ones have no effect.
MSRPValue MSRPFunctionGetVersion::invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, platform::Error&) {
  return MSRPNumber(MSRPRuntime::runtimeVersion());
}

MSRPRuntimePlatform::MSRPRuntimePlatform() : MSRPFunctionValue(u"internal.platform", {}, {}, MSRPScope::make()) {}

std::shared_ptr<MSRPRuntimePlatform> MSRPRuntimePlatform::make() {
  auto module = MSRPMakeNative<MSRPRuntimePlatform>();
  setMember(*module, u"getVersion", MSRPMakeNative<MSRPFunctionGetVersion>());
  return module;
}

// ---- key-value store ----

MSRPKeyValueStoreGetValue::MSRPKeyValueStoreGetValue(MSRPGetValueBlock block)
    : MSRPFunctionValue(u"getValue", {}, {}, MSRPScope::make()), getValueBlock_(std::move(block)) {}

MSRPValue MSRPKeyValueStoreGetValue::invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope,
                                                         platform::Error& error) {
  if (!MSRPCheckArgumentCount(arguments, 2, error)) return MSRPUndefined();
  // The fallback is evaluated together with the key, so its side effects happen even when a stored
  // value is found.
  MSRPValues values = MSRPEvaluateStatementList(arguments, scope, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  MSRPText key = values[0]->stringValueOrError(error);
  if (MSRPFailed(error)) return MSRPUndefined();
  // Without a block every key counts as missing.
  std::optional<std::string> stored = getValueBlock_ ? getValueBlock_(platform::toUTF8(key)) : std::nullopt;
  // The fallback is returned as the script gave it, without conversion to text.
  if (!stored) return values[1];
  return MSRPString(platform::toUTF16(*stored), error);
}

MSRPKeyValueStore::MSRPKeyValueStore(MSRPText name) : MSRPFunctionValue(std::move(name), {}, {}, MSRPScope::make()) {}

std::shared_ptr<MSRPKeyValueStore> MSRPKeyValueStore::make(MSRPText name, MSRPGetValueBlock block) {
  auto store = MSRPMakeNative<MSRPKeyValueStore>(std::move(name));
  setMember(*store, u"getValue", MSRPMakeNative<MSRPKeyValueStoreGetValue>(std::move(block)));
  return store;
}

// ---- logger ----

std::int64_t MSRPixieLogger::monitorLevel(std::int64_t level, bool silent, bool monitored) {
  // Only levels 5 and 6 look at the flags, and `silent` is tested before `monitored`. Level 5
  // gives 5 when silent, 4 when just monitored and 3 with neither; level 4 and unknown levels give
  // 6.
  switch (level) {
    case 2: return 8;
    case 3: return 7;
    case 5: return silent ? 5 : monitored ? 4 : 3;
    case 6: return silent ? 2 : monitored ? 1 : 0;
    default: return 6;
  }
}

void MSRPixieLogger::logWithLevel(std::int64_t level, const std::string& message,
                                  const std::vector<std::string>& context, bool silent, bool monitored) {
  platform::Array contexts;
  for (const std::string& c : context) contexts.push_back(platform::Value(c));
  MSRMonitor::shared().logWithLevelContexts(monitorLevel(level, silent, monitored), kMSRPLogMessageCode, message,
                                            std::move(contexts));
}

MSRPFunctionLog::MSRPFunctionLog(std::shared_ptr<MSRPLoggerDelegate> logger, bool silent, bool monitored)
    : MSRPFunctionValue(u"log", {}, {}, MSRPScope::make()), logger_(std::move(logger)), silent_(silent),
      monitored_(monitored) {}

MSRPValue MSRPFunctionLog::invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope,
                                               platform::Error& error) {
  if (!MSRPCheckMinimumArgumentCount(arguments, 1, error)) return MSRPUndefined();
  MSRPValues values = MSRPEvaluateStatementList(arguments, scope, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  // With a single argument this level stays and the argument is the message; with more, the first
  // is the level and the second the message.
  std::int64_t level = 4;
  MSRPText message;
  std::vector<std::string> context;
  if (values.size() == 1) {
    message = values[0]->stringValueOrError(error);
    if (MSRPFailed(error)) return MSRPUndefined();
  } else {
    double d = values[0]->doubleValueOrError(error);
    if (MSRPFailed(error)) return MSRPUndefined();
    level = levelFrom(d);
    message = values[1]->stringValueOrError(error);
    if (MSRPFailed(error)) return MSRPUndefined();
    // Takes at most three context texts, from indexes 2 to 4. Later arguments were already
    // evaluated but are not converted, so they cannot raise a conversion error.
    for (std::size_t i = 2; i < values.size() && i < 5; ++i) {
      MSRPText text = values[i]->stringValueOrError(error);
      if (MSRPFailed(error)) return MSRPUndefined();
      context.push_back(logText(std::move(text)));
    }
  }
  MSRPRunState& state = MSRPCurrentRunState();
  // Counted after the arguments are evaluated, so a log call nested in an argument takes the
  // earlier number. A call that failed above is not counted, but one without a logger is.
  std::int64_t line = state.logLines++;
  if (line == kMSRPLogLinesPerRun) {
    MSRMonitor::shared().logWithLevel(4, kMSRPLogMessageCode, kLogLinesDropped);
  } else if (line < kMSRPLogLinesPerRun && logger_) {
    logger_->logWithLevel(level, logText(std::move(message)), context, silent_, monitored_);
  }
  return MSRPUndefined();
}

MSRPFunctionLogSilent::MSRPFunctionLogSilent() : MSRPFunctionValue(u"silent", {}, {}, MSRPScope::make()) {}

std::shared_ptr<MSRPFunctionLogSilent> MSRPFunctionLogSilent::make(std::shared_ptr<MSRPLoggerDelegate> logger) {
  auto object = MSRPMakeNative<MSRPFunctionLogSilent>();
  // Both flags are set, but `silent` wins in MSRPixieLogger::monitorLevel.
  setMember(*object, u"log", MSRPMakeNative<MSRPFunctionLog>(std::move(logger), true, true));
  return object;
}

MSRPValue MSRPFunctionLogSilent::invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, platform::Error&) {
  // Calling the object gives the object itself, so `log` is reached with or without the call.
  return shared_from_this();
}

MSRPFunctionLogUnmonitored::MSRPFunctionLogUnmonitored()
    : MSRPFunctionValue(u"unmonitored", {}, {}, MSRPScope::make()) {}

std::shared_ptr<MSRPFunctionLogUnmonitored> MSRPFunctionLogUnmonitored::make(
    std::shared_ptr<MSRPLoggerDelegate> logger) {
  auto object = MSRPMakeNative<MSRPFunctionLogUnmonitored>();
  // With both flags off, MSRPixieLogger maps level 5 to 3 and level 6 to 0.
  setMember(*object, u"log", MSRPMakeNative<MSRPFunctionLog>(std::move(logger), false, false));
  return object;
}

MSRPValue MSRPFunctionLogUnmonitored::invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, platform::Error&) {
  return shared_from_this();
}

MSRPMessageLogger::MSRPMessageLogger() : MSRPFunctionValue(u"internal.logger", {}, {}, MSRPScope::make()) {}

std::shared_ptr<MSRPMessageLogger> MSRPMessageLogger::make(std::shared_ptr<MSRPLoggerDelegate> logger) {
  auto object = MSRPMakeNative<MSRPMessageLogger>();
  // The three variants share one logger and differ only in their flags; this plain one maps level
  // 5 to 4 and level 6 to 1.
  setMember(*object, u"log", MSRPMakeNative<MSRPFunctionLog>(logger, false, true));
  setMember(*object, u"silent", MSRPFunctionLogSilent::make(logger));
  setMember(*object, u"unmonitored", MSRPFunctionLogUnmonitored::make(logger));
  return object;
}

MSRPValue MSRPMessageLogger::invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, platform::Error&) {
  return MSRPUndefined();
}

}  // namespace analytics
