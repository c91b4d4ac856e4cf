/*
 * Writes log entries to the console and keeps one randomly chosen entry, with a count of the
 * entries it stands for, until a caller collects it. A log call builds its texts on the calling
 * thread, then hands output and sampling to a serial queue, which owns the sample and its saved
 * copy. Flags, level and tag are shared between threads and sit behind mutex_. Backends are made
 * through create, because start queues the migration and loading of saved data ahead of any entry
 * logged later.
 */
#include "analytics/support/monitor_backend.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>

#include "analytics/base/errors.h"
#include "foundation/utilities/console_logger.h"
#include "platform/dispatch/clock.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/device.h"

using utilities::UTLLoggerLevelIsLoggable;
using utilities::UTLLoggerSetLevel;

namespace analytics {
namespace {

constexpr const char* kQueueLabel = "MSRMonitorQueue";
constexpr const char* kSuiteName = "com.zuderu.vov.measurement.monitor";
constexpr const char* kDebugModeKey = "/zuderu/measurement/debug_mode";
constexpr const char* kVerboseLoggingKey = "/zuderu/measurement/verbose_logging";
constexpr const char* kHealthMonitorKey = "/zuderu/measurement/health_monitor";
constexpr const char* kMigrationStateKey = "/zuderu/measurement/monitor_migration_state";
constexpr const char* kCoreLoggerClass = "ZURUvuzarudovuzu";
constexpr const char* kNilMessage = "(Message was nil)";
constexpr const char* kEmptyMessage = "(Message was empty)";
constexpr const char* kRandomFailed = "Unable to generate random integer";
constexpr const char* kDebugOn = "Debug mode is on";
constexpr const char* kDebugOff = "Debug mode is off";
constexpr const char* kVerboseOn = "Verbose logging is on";
constexpr const char* kVerboseOff = "Verbose logging is off";
// An exception's own frames (the raise and the throw) come first; its framework symbol is looked for
// from the third frame on, in lower case.
constexpr std::size_t kFirstExceptionFrame = 2;
constexpr const char* kFrameworkSymbolMark = "msr";

constexpr const char* kDebugDisablingArguments[] = {"-noMSRAnalyticsDebugEnabled", "-noVUROzudoridiDebugEnabled",
                                                    "-DZDebugDisabled"};
constexpr const char* kDebugEnablingArguments[] = {"-MSRAnalyticsDebugEnabled", "-VUROzudoridiDebugEnabled",
                                                   "-DZDebugEnabled"};
constexpr const char* kVerboseDisablingArguments[] = {"-MSRAnalyticsVerboseLoggingDisabled",
                                                      "-VUROzudoridiVerboseLoggingDisabled"};
constexpr const char* kVerboseEnablingArguments[] = {"-MSRAnalyticsVerboseLoggingEnabled",
                                                     "-VUROzudoridiVerboseLoggingEnabled"};

template <std::size_t N>
bool containsAny(const std::vector<std::string>& arguments, const char* const (&names)[N]) {
  for (const std::string& a : arguments) {
    for (const char* n : names) {
      if (a == n) return true;
    }
  }
  return false;
}

double now() { return platform::Clock::current()->now(); }

// Uniform integer below `bound` (> 0) from the secure generator.
std::uint64_t uniformBelow(std::uint64_t bound) {
  // The limit is a multiple of the bound, so each remainder is equally likely below it. For a
  // bound of 10 the maximum ends in 5, the limit is five lower, and the few draws from there up
  // are thrown away and repeated.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::uint64_t r = static_cast<std::uint64_t>(MSRNumericUtil::randomInt64());
    if (r < limit) return r % bound;
  }
}

}  // namespace

std::int64_t MSRNumericUtil::randomInt64() {
  std::int64_t value = 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // runs until all eight are filled. Any other error is logged and gives 0, which a caller cannot
  // tell from a drawn 0.
  while (got < sizeof value) {
    ssize_t n = ::getrandom(p + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      MSRMonitor::shared().logWithLevel(5, 26004, kRandomFailed, platform::Value(std::string(std::strerror(errno))));
      return 0;
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

// ---- sample ----

MSRMonitoringSampledData::MSRMonitoringSampledData(const platform::Array& array) {
  if (isValidUserDefaultsArrayEntry(array)) data_ = array;
}

// An entry holds context, population, key and date, in that order. Saved defaults can have any
// shape, so the constructor checks them here and leaves data_ empty on a mismatch; the other
// methods can then index 0 to 3 once data_ is not empty.
bool MSRMonitoringSampledData::isValidUserDefaultsArrayEntry(const platform::Array& a) {
  return a.size() == 4 && a[0].isString() && a[1].isNumber() && a[2].isString() && a[3].isDate();
}

void MSRMonitoringSampledData::insertOrUpdateSampledData(const std::string& key, const std::string& encodedContext,
                                                        platform::Date loggedAt) {
  // The first entry of a period also fixes the date. Later entries leave it alone, so the period
  // runs from the first one even if another entry takes its place.
  if (data_.empty()) {
    data_ = sampledDataEntry(key, loggedAt, encodedContext, 1);
    return;
  }
  std::int64_t population = data_[1].longLongValue() + 1;
  // The count stops at the 32-bit maximum instead of wrapping to a negative number, which would
  // break both the draw below and the reported population.
  if (population > std::numeric_limits<std::int32_t>::max()) population = std::numeric_limits<std::int32_t>::max();
  data_[1] = platform::Value(static_cast<std::int64_t>(static_cast<std::int32_t>(population)));
  // The nth entry replaces the kept one with a chance of 1 in n, which gives all entries so far an
  // equal chance. With three entries, the third is kept with 1/3, and each earlier one survives
  // with 1/2 times 2/3, also 1/3.
  if (uniformBelow(static_cast<std::uint64_t>(population)) == 0) {
    data_[0] = platform::Value(encodedContext);
    data_[2] = platform::Value(key);
  }
}

std::optional<std::string> MSRMonitoringSampledData::monitoringDataForDispatch(double samplePeriod,
                                                                             double lastSampledTimestamp) {
  double t = now();
  if (data_.empty()) {
    // With nothing sampled, a caller still gets "0:" once the period has passed since the last
    // dispatch, but not if there has been no dispatch yet. The absolute difference means a clock
    // set far back also counts as passed.
    if (lastSampledTimestamp > 0 && std::abs(lastSampledTimestamp - t) > samplePeriod) return std::string("0:");
    return std::nullopt;
  }
  // The sample is handed out once, when its first entry is older than the period, and then cleared
  // so that counting starts again. With a period of 100 and a first entry at 1000, it is released
  // after 1100, not at it.
  if (data_[3].asDate().secondsSince1970 < t - samplePeriod) {
    std::string result = monitoringURLParam(data_[2].asString(), data_[1].intValue(), data_[0].asString());
    data_.clear();
    return result;
  }
  return std::nullopt;
}

platform::Array MSRMonitoringSampledData::sampledDataEntry(const std::string& key, platform::Date timestamp,
                                                           const std::string& context, std::int32_t population) {
  return {platform::Value(context), platform::Value(static_cast<std::int64_t>(population)), platform::Value(key),
          platform::Value(timestamp)};
}

// The parts are joined as population, key and context: 3, "k" and "-" give "3:k:-". An empty
// context drops its colon as well, leaving "3:k".
std::string MSRMonitoringSampledData::monitoringURLParam(const std::string& key, std::int32_t population,
                                                        const std::string& context) {
  std::string out = std::to_string(population) + ":" + key;
  if (!context.empty()) out += ":" + context;
  return out;
}

// ---- backend ----

std::shared_ptr<MSRMonitorBackend> MSRMonitorBackend::create(std::int64_t libraryVersion) {
  return create(6, std::make_shared<MSRASLLogger>(), libraryVersion);
}

std::shared_ptr<MSRMonitorBackend> MSRMonitorBackend::create(std::int64_t logLevel,
                                                             std::shared_ptr<MSRASLLogger> logger,
                                                             std::int64_t libraryVersion) {
  // A null logger is replaced by a new default one, so the queued console block can use logger_
  // without a check.
  std::shared_ptr<MSRMonitorBackend> backend(
      new MSRMonitorBackend(logLevel, logger ? std::move(logger) : std::make_shared<MSRASLLogger>(), libraryVersion));
  // start relies on weak_from_this, which is empty until a shared_ptr owns the object, so this
  // work cannot move into the constructor.
  backend->start();
  return backend;
}

MSRMonitorBackend::MSRMonitorBackend(std::int64_t logLevel, std::shared_ptr<MSRASLLogger> logger,
                                     std::int64_t libraryVersion)
    : logger_(std::move(logger)),
      libraryVersion_(libraryVersion),
      monitorQueue_(platform::DispatchQueue::serial(kQueueLabel)),
      monitorUserDefaults_(std::make_shared<MSRUserDefaults>(kSuiteName)),
      logLevel_(logLevel) {}

MSRMonitorBackend::~MSRMonitorBackend() = default;

void MSRMonitorBackend::start() {
  std::weak_ptr<MSRMonitorBackend> weak = weak_from_this();
  // This goes on the queue before the setters below can log. Otherwise loading the saved sample
  // would overwrite entries already added.
  monitorQueue_->async([weak] {
    if (auto self = weak.lock()) {
      self->migrateMonitorDataOnMonitorQueue();
      self->loadMonitoringDataOnMonitorQueue();
    }
  });
  if (MSRAEU::isFAS()) return;
  const std::vector<std::string> arguments = platform::ProcessInfo::current().arguments;
  {
    // This has to be settled before the setters below run, because applyConsoleLevel reads the
    // flag to decide whether it may touch the console level.
    bool defer = (containsAny(arguments, {"-DZDebugDisabled"}) || containsAny(arguments, {"-DZDebugEnabled"})) &&
                 platform::ClassRegistry::shared().exists(kCoreLoggerClass);
    platform::MutexLock lock(mutex_);
    deferToDZLogger_ = defer;
  }
  auto standard = MSRUserDefaults::standardUserDefaults();
  bool storedDebug = standard->objectForKey(kDebugModeKey).boolValue();
  // A disabling argument wins over both the stored setting and an enabling argument. With none of
  // them present no setter runs, and the level given to create stays in force.
  if (containsAny(arguments, kDebugDisablingArguments)) {
    setDebugModeEnabled(false);
  } else if (storedDebug || containsAny(arguments, kDebugEnablingArguments)) {
    setDebugModeEnabled(true);
  }
  // Verbose comes after debug because both set the log level. With both on, the level ends at 8;
  // the other order would pull it back to 7.
  bool storedVerbose = standard->objectForKey(kVerboseLoggingKey).boolValue();
  if (containsAny(arguments, kVerboseDisablingArguments)) {
    setVerboseLoggingEnabled(false);
  } else if (storedVerbose || containsAny(arguments, kVerboseEnablingArguments)) {
    setVerboseLoggingEnabled(true);
  }
}

bool MSRMonitorBackend::isDebugModeEnabled() const {
  platform::MutexLock lock(mutex_);
  return debugModeEnabled_;
}
bool MSRMonitorBackend::isVerboseLoggingEnabled() const {
  platform::MutexLock lock(mutex_);
  return verboseLoggingEnabled_;
}
bool MSRMonitorBackend::deferToDZLogger() const {
  platform::MutexLock lock(mutex_);
  return deferToDZLogger_;
}
std::int64_t MSRMonitorBackend::logLevel() const {
  platform::MutexLock lock(mutex_);
  return logLevel_;
}
void MSRMonitorBackend::setLogLevel(std::int64_t level) {
  platform::MutexLock lock(mutex_);
  logLevel_ = level;
}
void MSRMonitorBackend::setEncodeContexts(bool encode) {
  platform::MutexLock lock(mutex_);
  encodeContexts_ = encode;
}
bool MSRMonitorBackend::encodeContexts() const {
  platform::MutexLock lock(mutex_);
  return encodeContexts_;
}
void MSRMonitorBackend::setLogTag(std::string tag) {
  platform::MutexLock lock(mutex_);
  logTag_ = std::move(tag);
}
std::string MSRMonitorBackend::logTag() const {
  platform::MutexLock lock(mutex_);
  return logTag_;
}

void MSRMonitorBackend::applyConsoleLevel(std::int64_t consoleLevel) {
  // While output is deferred to the other logger, the console level is left alone, though
  // logLevel_ still changes.
  if (!deferToDZLogger()) UTLLoggerSetLevel(consoleLevel);
}

void MSRMonitorBackend::setDebugModeEnabled(bool enabled) {
  auto standard = MSRUserDefaults::standardUserDefaults();
  // While isFAS() holds, a request to enable takes the other branch, which also removes the stored
  // key.
  if (enabled && !MSRAEU::isFAS()) {
    setLogLevel(7);
    applyConsoleLevel(7);
    // The stored key makes the next start enable the mode again without an argument. The mutex is
    // taken only after the message is logged, because logging takes mutex_ itself to read the tag
    // and flags.
    standard->setObject(platform::Value(true), kDebugModeKey);
    logWithLevel(7, 24000, kDebugOn);
    platform::MutexLock lock(mutex_);
    debugModeEnabled_ = true;
  } else {
    setLogLevel(6);
    applyConsoleLevel(5);
    standard->removeObjectForKey(kDebugModeKey);
    logWithLevel(7, 24001, kDebugOff);
    platform::MutexLock lock(mutex_);
    debugModeEnabled_ = false;
  }
}

void MSRMonitorBackend::setVerboseLoggingEnabled(bool enabled) {
  auto standard = MSRUserDefaults::standardUserDefaults();
  if (enabled && !MSRAEU::isFAS()) {
    setLogLevel(8);
    applyConsoleLevel(7);
    standard->setObject(platform::Value(true), kVerboseLoggingKey);
    logWithLevel(8, 24003, kVerboseOn);
    platform::MutexLock lock(mutex_);
    verboseLoggingEnabled_ = true;
  } else {
    // Leaving verbose mode must not undo debug mode, so the level drops to 7 while debug is on and
    // to 6 otherwise.
    std::int64_t level = isDebugModeEnabled() ? 7 : 6;
    setLogLevel(level);
    applyConsoleLevel(MSRASLLogger::UTLLoggerLevelFromLogLevel(level));
    standard->removeObjectForKey(kVerboseLoggingKey);
    logWithLevel(8, 24004, kVerboseOff);
    platform::MutexLock lock(mutex_);
    verboseLoggingEnabled_ = false;
  }
}

bool MSRMonitorBackend::isLoggableLevel(std::int64_t level) const {
  return UTLLoggerLevelIsLoggable(MSRASLLogger::UTLLoggerLevelFromLogLevel(level)) && !MSRMonitor::isSilent(level);
}

void MSRMonitorBackend::logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                                     platform::Array contexts) {
  // The array is taken by value so that nil entries can be turned into null objects without
  // changing the caller's copy.
  for (platform::Value& c : contexts) {
    if (c.isNil()) c = platform::Value::null();
  }
  log(level, code, message, contexts, !MSRMonitor::isSilent(level), MSRMonitor::isMonitorable(level));
}

void MSRMonitorBackend::log(std::int64_t level, std::int64_t code, const std::string& message,
                            const platform::Array& contexts, bool, bool) {
  // Both decisions are made again from the level, and the two flags passed in are ignored. An
  // entry can go to the console, to the sample, to both or to neither.
  const bool loggable = isLoggableLevel(level);
  const bool monitorable = MSRMonitor::isMonitorable(level);
  if (!loggable && !monitorable) return;
  // Levels from 8 up need the verbose flag as well, whatever the console level allows, and are
  // then kept out of the sample too.
  if (level >= 8 && !isVerboseLoggingEnabled()) return;
  if (loggable) logToConsole(code, stringWithLogMessage(message, level, contexts, encodeContexts()), level);
  if (monitorable) {
    // The sampled context is always in encoded form, whatever encodeContexts() says, so strings
    // and exact large numbers stay out of it. That setting affects only the console text.
    std::string encoded = encodedStringWithContextArray(contexts, false);
    std::string errorContexts = MSRJoinErrorMonitorContexts(contexts);
    if (!errorContexts.empty()) encoded += "," + errorContexts;
    std::string key = monitoringDataKey(message, level, libraryVersion_);
    std::weak_ptr<MSRMonitorBackend> weak = weak_from_this();
    // The time is taken at the call, not when the block runs, so a busy queue does not shift the
    // start of the sample period. The weak pointer keeps waiting blocks from extending the
    // backend's life.
    const platform::Date loggedAt{now()};
    monitorQueue_->async([weak, key = std::move(key), encoded = std::move(encoded), loggedAt] {
      auto self = weak.lock();
      if (!self) return;
      self->sampledData_.insertOrUpdateSampledData(key, encoded, loggedAt);
      self->saveMonitoringDataOnMonitorQueue();
    });
  }
}

void MSRMonitorBackend::logToConsole(std::int64_t code, std::string text, std::int64_t level) {
  std::weak_ptr<MSRMonitorBackend> weak = weak_from_this();
  std::string tag = logTag();
  monitorQueue_->async([weak, code, text = std::move(text), tag = std::move(tag), level] {
    if (auto self = weak.lock()) self->logger_->logMessage(text, tag, code, level);
  });
}

std::optional<std::string> MSRMonitorBackend::monitoringDataForDispatch(double samplePeriod,
                                                                        double lastSampledTimestamp) {
  // Running on the monitor queue places this after entries already queued and keeps the sample
  // from changing during the read. A handed-out sample is saved as cleared at once, so a restart
  // does not bring it back.
  return monitorQueue_->sync([&]() -> std::optional<std::string> {
    std::optional<std::string> result = sampledData_.monitoringDataForDispatch(samplePeriod, lastSampledTimestamp);
    if (result) saveMonitoringDataOnMonitorQueue();
    return result;
  });
}

void MSRMonitorBackend::clearMonitoringData() {
  monitorQueue_->sync([&] {
    auto standard = MSRUserDefaults::standardUserDefaults();
    standard->removeObjectForKey(kDebugModeKey);
    standard->removeObjectForKey(kHealthMonitorKey);
    monitorUserDefaults_->removeObjectForKey(kHealthMonitorKey);
    // With the saved copy gone, reloading empties the sample in memory. The debug mode flag itself
    // is not changed here, only its stored key.
    loadMonitoringDataOnMonitorQueue();
  });
}

void MSRMonitorBackend::flush() {
  // The queue is serial, so an empty synchronous block returns only after the blocks queued before
  // it have run.
  monitorQueue_->sync([] {});
}

void MSRMonitorBackend::loadMonitoringDataOnMonitorQueue() {
  platform::Value stored = monitorUserDefaults_->objectForKey(kHealthMonitorKey);
  // A value that is not an array loads as an empty sample, and the sample's constructor drops
  // arrays of the wrong shape.
  sampledData_ = MSRMonitoringSampledData(stored.isArray() ? stored.asArray() : platform::Array{});
}

void MSRMonitorBackend::saveMonitoringDataOnMonitorQueue() {
  platform::Array data = sampledData_.sampledData();
  // An empty sample is saved by removing the key, which reads back as empty on the next load.
  if (data.empty()) {
    monitorUserDefaults_->removeObjectForKey(kHealthMonitorKey);
  } else {
    monitorUserDefaults_->setObject(platform::Value(data), kHealthMonitorKey);
  }
  (void)monitorUserDefaults_->synchronize();
}

void MSRMonitorBackend::migrateMonitorDataOnMonitorQueue() {
  std::int64_t state = monitorUserDefaults_->objectForKey(kMigrationStateKey).integerValue();
  auto standard = MSRUserDefaults::standardUserDefaults();
  // The move has two recorded steps. State 0 copies the old sample, unless the new store already
  // has one, and state 1 deletes the old copy. If the process stops between them, the next start
  // resumes with the deletion, and state 2 does nothing.
  if (state == 0) {
    platform::Value old = standard->objectForKey(kHealthMonitorKey);
    if (old.isArray() && !monitorUserDefaults_->objectForKey(kHealthMonitorKey).isArray()) {
      monitorUserDefaults_->setObject(old, kHealthMonitorKey);
    }
    monitorUserDefaults_->setObject(platform::Value(std::int64_t{1}), kMigrationStateKey);
    (void)monitorUserDefaults_->synchronize();
    state = 1;
  }
  if (state == 1) {
    standard->removeObjectForKey(kHealthMonitorKey);
    (void)standard->synchronize();
    monitorUserDefaults_->setObject(platform::Value(std::int64_t{2}), kMigrationStateKey);
    (void)monitorUserDefaults_->synchronize();
  }
}

// ---- texts ----

const char* MSRMonitorBackend::logLevelDescription(std::int64_t level) {
  // Level 8, used for verbose entries, has no description here and gives a null pointer, as do
  // negative levels.
  if (level < 0 || level > 7) return nullptr;
  return MSRMonitor::levelName(level);
}

std::string MSRMonitorBackend::encodedStringWithContextArray(const platform::Array& contexts, bool insertSpaces) {
  std::string out;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) out += insertSpaces ? ", " : ",";
    out += encodedStringWithContextObject(contexts[i]);
  }
  return out;
}

// Contexts are reduced to coarse forms: nothing for nil, "-" for a string, a range for a large
// number, a symbol for an exception, a domain for an error and "?" for the rest.
std::string MSRMonitorBackend::encodedStringWithContextObject(const platform::Value& context) {
  if (context.isNil() || context.isNullObject()) return "";
  if (context.isString()) return "-";
  if (context.isNumber()) {
    const std::int64_t v = context.longLongValue();
    // Work on the magnitude as unsigned so that the most negative value has one.
    const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    // Numbers of up to two digits are kept exact; longer ones show only sign and digit count. 1234
    // becomes "1000...9999", and -250 becomes "-999...-100", with the lower bound first.
    if (magnitude <= 99) return std::to_string(v);
    std::uint64_t m = 1;
    while (magnitude / m >= 10) m *= 10;  // 10^floor(log10 |v|)
    const std::uint64_t top = m * 10 - 1;  // at most 9999999999999999999, within 64 unsigned bits
    if (v > 0) return std::to_string(m) + "..." + std::to_string(top);
    return "-" + std::to_string(top) + "...-" + std::to_string(m);
  }
  if (auto exception = context.objectAs<MSRExceptionContext>()) {
    std::optional<std::string> symbol = lastMSRSymbolFromException(exception.get());
    return symbol && !symbol->empty() ? *symbol : "-";
  }
  if (context.isError()) {
    const platform::Error* e = context.asError();
    return e && e->isSet() ? e->domain : "-";
  }
  return "?";
}

// Returns the matching symbol nearest to the throw, or the exception's name when no frame from the
// third on contains the mark. A null exception gives no value.
std::optional<std::string> MSRMonitorBackend::lastMSRSymbolFromException(const MSRExceptionContext* exception) {
  if (!exception) return std::nullopt;
  const std::vector<std::string>& frames = exception->callStackSymbols();
  if (frames.size() >= kFirstExceptionFrame + 1) {
    for (std::size_t i = kFirstExceptionFrame; i < frames.size(); ++i) {
      // "<index> <image> <address> <symbol> + <offset>": the symbol is the fourth piece, or the fourth and
      // fifth when the method name itself holds a space.
      std::vector<std::string> pieces;
      std::istringstream words(frames[i]);
      for (std::string word; words >> word;) pieces.push_back(word);
      if (pieces.size() < 5) continue;
      // A plus sign as the fifth piece means that the symbol has no space, as in "msrRun + 8".
      // Otherwise two pieces are joined, so "-[MSRFoo" and "bar]" become "-[MSRFoo bar]".
      std::string symbol = pieces[4] == "+" ? pieces[3] : pieces[3] + " " + pieces[4];
      std::string lower = symbol;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // The comparison uses the lower-case copy, but the symbol is returned with its original
      // case.
      if (lower.find(kFrameworkSymbolMark) != std::string::npos) return symbol;
    }
  }
  return exception->name();
}

// The level is not used. A missing and an empty message get different placeholders, and the colon
// appears only when there are contexts: "Bad value" with 57 and a string reads "Bad value: 57, -"
// when encoded.
std::string MSRMonitorBackend::stringWithLogMessage(const std::optional<std::string>& message, std::int64_t,
                                                    const platform::Array& contexts, bool encodeContexts) {
  std::string text = !message ? kNilMessage : message->empty() ? kEmptyMessage : *message;
  if (contexts.empty()) return text;
  text += ": ";
  if (encodeContexts) return text + encodedStringWithContextArray(contexts, true);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) text += ", ";
    const platform::Value& c = contexts[i];
    if (auto exception = c.objectAs<MSRExceptionContext>()) {
      std::optional<std::string> symbol = lastMSRSymbolFromException(exception.get());
      // The symbol is put before the exception's description, so the console line shows where it
      // was raised as well as what it says.
      text += symbol && !symbol->empty() ? *symbol + ": " + exception->description() : exception->description();
      continue;
    }
    text += (c.isNil() || c.isNullObject()) ? std::string("(nil)") : c.description();
  }
  return text;
}

std::string MSRMonitorBackend::monitoringDataKey(const std::string& message, std::int64_t level,
                                                 std::int64_t libraryVersion) {
  // Levels 0 to 2 give E, 3 to 5 give W and the rest give a question mark. Level 2 with library
  // version 100 and message "Failed" becomes "1E_100:Failed".
  char letter = level >= 0 && level <= 2 ? 'E' : level >= 3 && level <= 5 ? 'W' : '?';
  return std::string("1") + letter + "_" + std::to_string(libraryVersion) + ":" + message;
}

}  // namespace analytics
