// Values and scopes of the event-editing script runtime: the value kinds with their conversions to text,
// number and truth, equality, insertion-ordered property maps, scopes, function values with closures,
// arrays with holes. Downloaded programs build these values, so every growth is checked against the
// run state's bounds (`MSRPRunState`): text length, slots, entries, work steps, bytes made in one run,
// bytes a program's state keeps across runs, the nesting of the containers it builds, and the depth of
// value recursion (cycles end with an error, never unbounded recursion).
// Ownership: values are shared by reference (`MSRPValue`); maps, arrays, functions and scopes are
// registered with the run state that made them, which frees their unreachable cycles between runs and
// breaks all of them when it is cleared. Containers release what they hold without recursion, so no
// nesting or chain of values can overflow the stack when it is freed.
// Threads: a run state, its values and scopes are used by one thread at a time (the thread that runs the
// program); shared instances (undefined, null, booleans, markers, the hole) are immutable.
// Failures: operations take an error out-parameter (`platform::Error`, domain `kMSRPixieErrorDomain`),
// set it and return undefined; nothing throws.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analytics/messages/program.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace analytics {

using MSRPText = std::u16string;

// The error codes of the runtime.
enum MSRPErrorCode : std::int64_t {
  kMSRPErrorUndeclared = 2,
  kMSRPErrorNoBoolean = 3,
  kMSRPErrorNoNumber = 4,
  kMSRPErrorNoString = 5,
  kMSRPErrorSetOnNull = 6,
  kMSRPErrorCallOnNull = 7,
  kMSRPErrorReduceEmpty = 8,
  kMSRPErrorArgumentCount = 9,
  kMSRPErrorArgumentKind = 10,
  kMSRPErrorBadLength = 11,
  kMSRPErrorEntityType = kMSRPixieErrorUnknownType,
  kMSRPErrorUnsupportedObject = 13,
  kMSRPErrorNoFunctionName = kMSRPixieErrorNoFunctionName,
  kMSRPErrorNoModule = 15,
  kMSRPErrorNotIterable = 16,
  kMSRPErrorNoMethod = 17,
  kMSRPErrorInstructionLimit = 18,
  kMSRPErrorEvaluationDepth = 19,  // nested evaluations and calls
  kMSRPErrorNestingDepth = 20,     // instruction trees and value recursion
  kMSRPErrorResourceLimit = 21,    // text, slots, entries, work steps or bytes
  kMSRPErrorRegexLimit = 22,       // a regular expression too long, too slow or too deep
};

// What the allocator takes for a block of `size` bytes: a header word and 16-byte granules, at least 32.
// Memory is counted in these terms, so the bounds follow what a program really holds.
constexpr std::int64_t MSRPBlockBytes(std::size_t size) {
  return size == 0 ? 0 : std::max<std::int64_t>(32, static_cast<std::int64_t>((size + 8 + 15) / 16 * 16));
}
// The block of an object made with its reference count (`std::make_shared`).
template <class T>
constexpr std::int64_t MSRPSharedBlockBytes() {
  return MSRPBlockBytes(sizeof(T) + 16);
}
// The storage a text holds beyond its own object: none while it fits in place, else its buffer.
std::int64_t MSRPTextStorageBytes(const std::u16string& text);
// A registered object of `objectSize` bytes as allocated, with its reference block and registry slot.
std::int64_t MSRPTrackedObjectBytes(std::size_t objectSize);

// Sets `error` to the runtime's error `code`. Allocates nothing once `MSRPPrepareThread` ran on the
// thread (or the error's text has room), so ending a run for exhausted memory cannot fail itself.
void MSRPSetError(platform::Error& error, std::int64_t code) noexcept;
// Sets up the calling thread for a run: makes the runtime's state kept on the thread (the release
// queue, the argument buffers, the compiled patterns, the default run state) and what `MSRPSetError`
// and the first releases need, so that nothing a run reaches is first made in the middle of it, where
// running out of memory could not end the run softly. Cheap once done; may throw `std::bad_alloc`.
void MSRPPrepareThread();
inline bool MSRPFailed(const platform::Error& error) { return error.code != 0; }

// What a thread allocated and freed through `new` and `delete` while a run state was installed on it
// (`MSRPRunStateScope`), in the allocator's block sizes. Every container, text and copy a run makes,
// in the runtime or in what it calls, passes through here, so no allocation escapes the run's bounds.
// In sanitizer builds the sizes are those asked for (the sanitizer's allocator reports them), elsewhere
// the allocator's usable sizes.
struct MSRPAllocationMeter {
  std::int64_t allocated = 0;
  std::int64_t freed = 0;
  // For tests of exhaustion: when positive, counts down at each `new` while this meter is installed,
  // and the one that brings it to 0 is refused (`std::bad_alloc`). `refused` counts refusals.
  std::int64_t refuseAfter = 0;
  std::int64_t refused = 0;
};
// Makes `meter` (or none) the one the calling thread's allocations go to; returns the one it replaces.
MSRPAllocationMeter* MSRPInstallAllocationMeter(MSRPAllocationMeter* meter) noexcept;
// Whether the allocation being made now is to be refused (see `refuseAfter`); counts it down. The
// process's `operator new` asks it; a test's own replacement of `new` (sanitizer builds keep the
// sanitizer's) may ask it too.
bool MSRPAllocationRefused() noexcept;

// Bytes allocated per work step: allocation pays for the work of making and filling what it made,
// whether or not a step count names it.
inline constexpr std::uint64_t kMSRPBytesPerStep = 32;

// The thread CPU time a run may use, whatever its steps say: in an optimised build, more than twice
// what the slowest run that stays within its steps and bytes takes (about 0.8 s), and below the 2 s a
// hostile program may cost. Builds with the sanitizers or without optimisation run the same programs
// up to some fifteen times slower, so their backstop stretches with them and catches the same programs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
inline constexpr std::int64_t kMSRPDefaultCPUMicroseconds = 30 * 1800000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::int64_t kMSRPDefaultCPUMicroseconds = 30 * 1800000;
#else
inline constexpr std::int64_t kMSRPDefaultCPUMicroseconds = 1800000;
#endif
#else
inline constexpr std::int64_t kMSRPDefaultCPUMicroseconds = 1800000;
#endif

// Bounds on one run of downloaded code.
struct MSRPLimits {
  std::int64_t instructionLimit = 1000000;
  int evaluationDepth = 512;
  int treeDepth = 128;
  int valueDepth = 128;
  std::size_t maxTextUnits = 1048576;
  std::size_t maxArraySlots = 100000;
  std::size_t maxMapEntries = 100000;
  std::int64_t maxSteps = 50000000;
  std::int64_t maxBytes = 64LL * 1024 * 1024;
  // What a program's state may keep across runs (globals, closures, rules), plus what one run makes.
  std::int64_t maxLiveBytes = 64LL * 1024 * 1024;
  // The thread CPU time one run may use before it ends with error 21, whatever its steps say.
  std::int64_t maxCPUMicroseconds = kMSRPDefaultCPUMicroseconds;
};

class MSRPHeapObject;
class MSRPRuntimeValue;
class MSRPStringValue;
class MSRPScope;
struct MSRPName;

// What one registered object holds: the registered objects it refers to (once per reference held) and
// the values without references of their own that it keeps (strings, numbers, markers with what they
// carry). A value held only here is counted at once; one shared with other holders is listed, to be
// counted once however many hold it.
struct MSRPHeapReferences {
  void add(const std::shared_ptr<MSRPRuntimeValue>& value);
  void add(const std::shared_ptr<MSRPScope>& scope);
  std::vector<const MSRPHeapObject*> objects;
  std::vector<std::pair<const MSRPRuntimeValue*, std::int64_t>> sharedValues;  // value, its bytes
  std::int64_t ownedValueBytes = 0;
};

class MSRPHeapObject {
 public:
  virtual ~MSRPHeapObject() = default;
  // Drops every reference this object holds, so cycles through it end.
  virtual void clearReferences() = 0;
  // Reports every value and scope held (never more references than the object really holds).
  virtual void collectReferences(MSRPHeapReferences& references) const = 0;
  // The bytes of the object itself (its slots and entries), as charged when it grew.
  virtual std::int64_t ownBytes() const = 0;
};

// Native state of a runtime that no script can name: the instruction counter, the depth counters and
// the work and memory charged since the last reset, the bytes the state kept from earlier runs, plus
// the registry of made objects.
class MSRPRunState {
 public:
  explicit MSRPRunState(MSRPLimits limits = {});
  ~MSRPRunState() { clearHeap(); }
  MSRPRunState(const MSRPRunState&) = delete;
  MSRPRunState& operator=(const MSRPRunState&) = delete;

  MSRPLimits limits;
  std::int64_t instructions = 0;
  int evaluationDepth = 0;
  int valueDepth = 0;
  std::int64_t steps = 0;
  // The bytes this run made so far, net of what it freed, as the allocation meter read them at the
  // last check (`charge`, `allocate`, `check`).
  std::int64_t bytes = 0;
  std::int64_t logLines = 0;  // lines the script logger wrote (or dropped) in this run

  // Ends a run and starts the next: the bytes made so far count as kept (an upper bound) until a
  // collection measures them. A collection frees unreachable cycles and measures what is left; its work
  // follows what it measures, so it runs only once enough was made since the last one to pay for it: a
  // quarter of `maxLiveBytes`, or near the bound a sixteenth of what the last one measured. Then the
  // per-run counters (instructions, steps, bytes, log lines) start again. Call between runs only (no
  // run of this state on the stack).
  void resetRun();
  // One step per element, slot or 64 code units walked, then the meter's reading checked (`check`);
  // false with error 21 past a bound.
  [[nodiscard]] bool charge(std::int64_t work, platform::Error& error) {
    steps += work;
    return check(error);
  }
  // Reads the allocation meter (the bytes made, and a step per `bytesPerStep` allocated) and the
  // thread's CPU time every few dozen checks, or at once when a native call charged enough work since
  // it was last read; false with error 21 past the work budget, the CPU time, the run's bytes or what
  // the state may keep.
  [[nodiscard]] bool check(platform::Error& error) {
    readMeter();
    if (steps > limits.maxSteps || overMemory() || ((--untilClock_ <= 0 || steps >= clockAtSteps_) && overTime())) {
      MSRPSetError(error, kMSRPErrorResourceLimit);
      return false;
    }
    return true;
  }
  // Once per instruction: the step count every time, the meter every few instructions (and at every
  // charge), so an instruction that only makes a value or two costs no more than a countdown.
  [[nodiscard]] bool checkInstruction(platform::Error& error) {
    if (--untilMeter_ > 0 && steps <= limits.maxSteps) return true;
    untilMeter_ = kInstructionsPerMeterRead;
    return check(error);
  }
  // Before making `size` bytes at once: false with error 21 when they would pass a bound (the meter
  // counts them once made).
  [[nodiscard]] bool allocate(std::int64_t size, platform::Error& error);
  // The thread CPU time this run has used so far, read now (0 outside an installed run state).
  std::int64_t cpuMicroseconds() const;
  // What native work of `microseconds` of CPU time is worth in work steps at the run's rate (its work
  // budget over its CPU time), so work that no step counts while it runs costs the budget what it
  // costs the clock.
  std::int64_t stepsForMicroseconds(std::int64_t microseconds) const;
  // Before native work that cannot be stopped once started and is judged to take `microseconds`:
  // false with error 21 when that is more than the run's CPU time has left, read now.
  [[nodiscard]] bool timeLeftFor(std::int64_t microseconds, platform::Error& error) const;
  // Reads the meter and the thread's CPU clock now, whatever the countdowns say (after native work
  // that ran long): false with error 21 past the work budget, the memory or the CPU time.
  [[nodiscard]] bool checkNow(platform::Error& error);
  // Whether the bytes made are past either bound.
  bool overMemory() const { return bytes > limits.maxBytes || keptBytes_ + bytes > limits.maxLiveBytes; }
  // Kept state that lives outside the registered objects (the event a program edits, say), measured
  // with them by every collection.
  void setKeptMeasure(std::function<std::int64_t()> measure) { keptMeasure_ = std::move(measure); }
  // The bytes counted as kept from earlier runs.
  std::int64_t keptBytes() const { return keptBytes_; }
  // Frees the registered objects that nothing outside the registry reaches (cycles left behind by
  // earlier runs) and returns the bytes of the rest as the allocator holds them: the objects, their
  // slots, entries and names, and each value they keep (counted once), plus the registry. Between runs
  // only.
  std::int64_t collect();
  // The meter of this state's allocations (tests of exhaustion arm its refusals).
  MSRPAllocationMeter& allocationMeter() { return meter_; }
  // How many collections ran (for tests of their cost).
  std::int64_t collections() const { return collections_; }
  // Tells runs apart: a new number at every `resetRun`, unique in the process.
  std::uint64_t runNumber() const { return runNumber_; }
  void track(const std::shared_ptr<MSRPHeapObject>& object);
  void clearHeap();

 private:
  friend class MSRPRunStateScope;
  void readMeter() {
    const std::int64_t allocated = meter_.allocated;
    const auto fresh = static_cast<std::uint64_t>(allocated - allocatedRead_);
    steps += static_cast<std::int64_t>(fresh / kMSRPBytesPerStep);
    allocatedRead_ = allocated - static_cast<std::int64_t>(fresh % kMSRPBytesPerStep);
    bytes = allocated - meter_.freed - netAtReset_;
  }
  // Looks at the clocks (every few dozen checks): true past the run's CPU time.
  bool overTime();
  MSRPAllocationMeter meter_;
  std::int64_t allocatedRead_ = 0;
  std::int64_t netAtReset_ = 0;
  // The meter is read at least every this many instructions; the clocks every this many checks.
  static constexpr int kInstructionsPerMeterRead = 8;
  static constexpr int kChecksPerClockRead = 64;
  // Work charged since the clocks were read that has them read again at the next check: a native
  // call that charges this much (a join, a sort, a conversion, a search) is timed when it returns.
  static constexpr std::int64_t kStepsPerClockRead = 16384;
  int untilMeter_ = 0;
  int untilClock_ = 0;
  std::int64_t clockAtSteps_ = 0;
  std::int64_t lastTick_ = -1;
  // CPU time used by this run on the threads it ran on before, and where the current stretch began.
  std::int64_t cpuUsed_ = 0;
  std::int64_t cpuStart_ = -1;
  int installed_ = 0;
  std::function<std::int64_t()> keptMeasure_;
  std::vector<std::weak_ptr<MSRPHeapObject>> heap_;
  std::size_t pruneAt_ = 1024;
  std::int64_t keptBytes_ = 0;
  std::int64_t measuredBytes_ = 0;  // what the last collection measured
  std::int64_t collections_ = 0;
  std::uint64_t runNumber_ = 0;
};

// The run state of the calling thread: the one a runtime installed with `MSRPRunStateScope`, else a
// thread-wide default with the default limits.
// (Read on every instruction, so inline: the run state installed on this thread, null when none, and
// the thread's default.)
extern constinit thread_local MSRPRunState* MSRPInstalledRunState __attribute__((tls_model("initial-exec")));
MSRPRunState& MSRPDefaultRunState();
inline MSRPRunState& MSRPCurrentRunState() {
  MSRPRunState* state = MSRPInstalledRunState;
  return state ? *state : MSRPDefaultRunState();
}

// Installs a run state on the calling thread: from here until the scope ends, the thread's
// allocations are metered into that state, and its CPU time counts against the state's run.
class MSRPRunStateScope {
 public:
  explicit MSRPRunStateScope(MSRPRunState& state);
  ~MSRPRunStateScope();
  MSRPRunStateScope(const MSRPRunStateScope&) = delete;
  MSRPRunStateScope& operator=(const MSRPRunStateScope&) = delete;

 private:
  MSRPRunState* state_;
  MSRPRunState* previous_;
  MSRPAllocationMeter* previousMeter_;
};

// Holds the values of a container that is being freed and releases them one by one, so freeing a deep
// nesting or a long chain never recurses: containers hand their contents here from their destructors.
// Never throws: with no room to queue, the value is released at once.
void MSRPReleaseLater(std::shared_ptr<const void> held) noexcept;

// Counts one level of value recursion (equality, conversion, text); error 20 past the bound.
class MSRPValueDepthGuard {
 public:
  explicit MSRPValueDepthGuard(platform::Error& error);
  ~MSRPValueDepthGuard();
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

enum class MSRPKind { Undefined, Null, Boolean, Number, String, Map, Function, Array, Control, Statement, Hole };

using MSRPValue = std::shared_ptr<MSRPRuntimeValue>;
using MSRPScopePtr = std::shared_ptr<MSRPScope>;
using MSRPValues = std::vector<MSRPValue>;

class MSRPRuntimeValue : public std::enable_shared_from_this<MSRPRuntimeValue> {
 public:
  virtual ~MSRPRuntimeValue() = default;
  virtual MSRPKind kind() const = 0;
  virtual MSRPText stringValueOrError(platform::Error& error) const;
  virtual double doubleValueOrError(platform::Error& error) const;
  virtual bool booleanValueOrError(platform::Error& error) const;
  // A method call with raw argument statements evaluated in `scope`.
  virtual MSRPValue applyWithName(const MSRPText& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                                  platform::Error& error);
  virtual bool isEqualToRuntimeValue(const MSRPValue& other) const;
};

MSRPValue MSRPUndefined();
MSRPValue MSRPNull();
MSRPValue MSRPBoolean(bool value);
// Every value made is counted in the run's bytes at what it takes (numbers and strings included).
MSRPValue MSRPNumber(double value);
// A string value; error 21 (and undefined) past the text bound. Spare capacity is given back first.
MSRPValue MSRPString(MSRPText value, platform::Error& error);
// For texts known to be short (names, literals of the program, type names): counted, not checked.
MSRPValue MSRPString(MSRPText value);
MSRPValue MSRPStringUTF8(const std::string& value);

class MSRPNumberValue final : public MSRPRuntimeValue {
 public:
  explicit MSRPNumberValue(double v) : value(v) {}
  MSRPKind kind() const override { return MSRPKind::Number; }
  MSRPText stringValueOrError(platform::Error& error) const override;
  double doubleValueOrError(platform::Error&) const override { return value; }
  bool booleanValueOrError(platform::Error&) const override;
  bool isEqualToRuntimeValue(const MSRPValue& other) const override;
  const double value;
};

class MSRPStringValue final : public MSRPRuntimeValue {
 public:
  explicit MSRPStringValue(MSRPText v) : value(std::move(v)) {}
  MSRPKind kind() const override { return MSRPKind::String; }
  // A copy of the text; a long one is charged as work (error 21 past the budget).
  MSRPText stringValueOrError(platform::Error& error) const override;
  double doubleValueOrError(platform::Error&) const override;
  bool booleanValueOrError(platform::Error&) const override { return !value.empty(); }
  // The string methods (`MSRPStringCommandEvaluator`); any other name is error 17.
  MSRPValue applyWithName(const MSRPText& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                          platform::Error& error) override;
  bool isEqualToRuntimeValue(const MSRPValue& other) const override;
  // The text as a name, hashed once: programs look the same names up again and again.
  MSRPName name() const;
  const MSRPText value;

 private:
  mutable std::atomic<std::size_t> nameHash_{0};  // 0: not hashed yet
};

class MSRPBooleanValue final : public MSRPRuntimeValue {
 public:
  explicit MSRPBooleanValue(bool v) : value(v) {}
  MSRPKind kind() const override { return MSRPKind::Boolean; }
  MSRPText stringValueOrError(platform::Error&) const override { return value ? u"true" : u"false"; }
  double doubleValueOrError(platform::Error&) const override { return value ? 1 : 0; }
  bool booleanValueOrError(platform::Error&) const override { return value; }
  bool isEqualToRuntimeValue(const MSRPValue& other) const override;
  const bool value;
};

// Break, continue and return markers.
class MSRPControlValue final : public MSRPRuntimeValue {
 public:
  enum class Type { Break, Continue, Return };
  MSRPControlValue(Type t, MSRPValue d) : type(t), data(std::move(d)) {}
  MSRPKind kind() const override { return MSRPKind::Control; }
  bool isEqualToRuntimeValue(const MSRPValue& other) const override;
  static MSRPValue breakValue();
  static MSRPValue continueValue();
  static MSRPValue returnValueWithData(MSRPValue data);
  const Type type;
  const MSRPValue data;
};

class MSRPCommandEvaluator;
struct MSRPHandlerEntry;

// An unevaluated instruction. The opcode is resolved to its handler once, when the value is made.
class MSRPStatementValue final : public MSRPRuntimeValue {
 public:
  MSRPStatementValue(MSRPText functionName, MSRPValues arguments);
  MSRPKind kind() const override { return MSRPKind::Statement; }
  bool isEqualToRuntimeValue(const MSRPValue& other) const override;
  const MSRPText functionName;
  const MSRPValues arguments;
  const MSRPHandlerEntry* handler;  // null: a call of the function of that name
};

// A name with its hash, worked out once however many maps of a scope chain are asked.
struct MSRPName {
  explicit MSRPName(std::u16string_view name);
  MSRPName(std::u16string_view name, std::size_t hash) : text(name), hash(hash) {}
  std::u16string_view text;
  std::size_t hash;
};

inline MSRPName MSRPStringValue::name() const {
  std::size_t hash = nameHash_.load(std::memory_order_relaxed);
  if (hash == 0) {
    hash = std::hash<std::u16string_view>()(value);
    nameHash_.store(hash, std::memory_order_relaxed);
  }
  return MSRPName(value, hash);
}

// Charges looking `name` up by the units hashing and comparing it touches; false with error 21.
bool MSRPChargeName(const MSRPText& name, platform::Error& error);

// Name -> value in insertion order, with constant names and a frozen state. Each name is stored once
// (the index refers to the entry's text) and may be shared with readers that outlive its entry. A map
// of a value records the deepest nesting stored in it: storing a value that would nest containers
// deeper than the run's value depth is error 20 (scopes hold values without nesting them).
class MSRPPropertyMap {
 public:
  using SharedName = std::shared_ptr<const MSRPText>;
  explicit MSRPPropertyMap(bool nests = true) : nests_(nests) {}
  ~MSRPPropertyMap();
  MSRPPropertyMap(const MSRPPropertyMap&) = delete;
  MSRPPropertyMap& operator=(const MSRPPropertyMap&) = delete;
  bool hasName(const MSRPText& name) const { return find(MSRPName(name)) != nullptr; }
  bool hasName(const MSRPName& name) const { return find(name) != nullptr; }
  // Writes to a constant or a frozen map are ignored; a new name past the entry bound is error 21. A
  // new name is charged as the bytes it makes.
  void setValue(const MSRPText& name, MSRPValue value, platform::Error& error) {
    if (MSRPChargeName(name, error)) setValue(MSRPName(name), std::move(value), error, false);
  }
  void setValue(const MSRPName& name, MSRPValue value, platform::Error& error, bool constant = false);
  void setImmutableValue(const MSRPText& name, MSRPValue value, platform::Error& error) {
    if (MSRPChargeName(name, error)) setValue(MSRPName(name), std::move(value), error, true);
  }
  MSRPValue valueForName(const MSRPText& name) const;
  // The stored value, or null when absent (one lookup).
  const MSRPValue* find(const MSRPName& name) const;
  const MSRPValue* find(const MSRPText& name) const { return find(MSRPName(name)); }
  void removeValueForName(const MSRPText& name);
  void makeImmutable() { immutable_ = true; }
  bool isImmutable() const { return immutable_; }
  std::vector<MSRPText> allNames() const;
  // The names in insertion order, sharing their texts (nothing is copied).
  std::vector<SharedName> sharedNames() const;
  // Calls `visit(name, value)` for each entry in insertion order.
  template <class Visit>
  void forEach(Visit&& visit) const {
    for (const Entry& entry : entries_) {
      if (entry.value) visit(*entry.name, entry.value);
    }
  }
  std::size_t size() const { return index_.size(); }
  void clear();
  // The deepest nesting of a value stored so far (0: none held a container).
  int childNesting() const { return childNesting_; }
  void collectReferences(MSRPHeapReferences& references) const;
  // The entries, the index and the names as allocated (the values are reported as references).
  std::int64_t ownBytes() const;
  // What a new entry of this name may add at most (its entry, index node and buckets, its name).
  static std::int64_t entryBytes(std::size_t nameUnits);

 private:
  struct Entry {
    SharedName name;  // null once removed
    std::size_t hash = 0;
    MSRPValue value;  // null once removed
    bool constant = false;
  };
  static constexpr std::size_t kScannedEntries = 8;
  static bool sameText(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
  }
  struct NameHash {
    std::size_t operator()(const MSRPName& name) const noexcept { return name.hash; }
  };
  struct NameEqual {
    bool operator()(const MSRPName& a, const MSRPName& b) const { return a.hash == b.hash && sameText(a.text, b.text); }
  };
  void compact();
  std::vector<Entry> entries_;
  std::unordered_map<MSRPName, std::size_t, NameHash, NameEqual> index_;  // keys view the entries' names
  bool immutable_ = false;
  bool nests_;
  int childNesting_ = 0;
};

// How deep containers nest in a value: 0 for a value that holds none, a container one more than the
// deepest value it ever stored (a recorded bound; it does not shrink when values are removed).
int MSRPValueNesting(const MSRPValue& value);
// Error 20 when a container holding `value` would nest deeper than the run's value depth.
bool MSRPCheckNesting(const MSRPValue& value, platform::Error& error);

// Variables and constants along a chain of scopes. The operations that take an error charge the work a
// name costs (hashed once for the whole chain, compared where found): error 21 past the budget.
class MSRPScope final : public MSRPHeapObject, public std::enable_shared_from_this<MSRPScope> {
 public:
  MSRPScope() : contents_(false) {}
  ~MSRPScope() override;
  static MSRPScopePtr make(MSRPScopePtr parent = nullptr);
  MSRPScopePtr createChildScope();
  bool hasName(const MSRPText& name) const { return holder(MSRPName(name)) != nullptr; }
  bool hasName(const MSRPText& name, platform::Error& error) const;
  void addValue(const MSRPText& name, MSRPValue value, platform::Error& error);
  void addImmutableValue(const MSRPText& name, MSRPValue value, platform::Error& error);
  // Assigns in the nearest scope that holds the name, else in this one.
  void setValue(const MSRPText& name, MSRPValue value, platform::Error& error);
  void setValue(const MSRPName& name, MSRPValue value, platform::Error& error);
  MSRPValue valueForName(const MSRPText& name) const;
  MSRPValue valueForName(const MSRPText& name, platform::Error& error) const;
  // The same, for a name already hashed.
  bool hasName(const MSRPName& name, platform::Error& error) const;
  MSRPValue valueForName(const MSRPName& name, platform::Error& error) const;
  void makeImmutable() { contents_.makeImmutable(); }
  const MSRPScopePtr& parentScope() const { return parent_; }
  void clearReferences() override;
  void collectReferences(MSRPHeapReferences& references) const override;
  std::int64_t ownBytes() const override;

 private:
  // The nearest scope of the chain whose own map holds `name`, or null.
  const MSRPScope* holder(const MSRPName& name) const;
  static bool chargeName(const MSRPName& name, platform::Error& error) {
    // As MSRPChargeName: a step per 64 units hashed and compared, short names free.
    return name.text.size() < 64 ||
           MSRPCurrentRunState().charge(static_cast<std::int64_t>(name.text.size() / 64 + 1), error);
  }
  MSRPScopePtr parent_;
  MSRPPropertyMap contents_;
};

// Maps and functions: values with an own property map.
class MSRPPropertyHolder : public MSRPRuntimeValue {
 public:
  bool hasProperty(const MSRPText& name) const { return properties_.hasName(name); }
  void setValue(const MSRPText& name, MSRPValue value, platform::Error& error) {
    properties_.setValue(name, std::move(value), error);
  }
  MSRPValue valueForProperty(const MSRPText& name) const { return properties_.valueForName(name); }
  void removeValueForProperty(const MSRPText& name) { properties_.removeValueForName(name); }
  std::vector<MSRPText> allPropertyNames() const { return properties_.allNames(); }
  MSRPPropertyMap& propertyMap() { return properties_; }
  const MSRPPropertyMap& propertyMap() const { return properties_; }
  double doubleValueOrError(platform::Error&) const override;
  bool booleanValueOrError(platform::Error&) const override { return true; }
  MSRPValue applyWithName(const MSRPText& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                          platform::Error& error) override;

 protected:
  MSRPPropertyMap properties_;
};

class MSRPMapValue : public MSRPPropertyHolder, public MSRPHeapObject {
 public:
  static std::shared_ptr<MSRPMapValue> make();
  MSRPKind kind() const override { return MSRPKind::Map; }
  MSRPText stringValueOrError(platform::Error&) const override { return u"[object Object]"; }
  bool isEqualToRuntimeValue(const MSRPValue& other) const override;
  void clearReferences() override { properties_.clear(); }
  void collectReferences(MSRPHeapReferences& references) const override;
  std::int64_t ownBytes() const override;
};

class MSRPFunctionValue : public MSRPPropertyHolder, public MSRPHeapObject {
 public:
  static std::shared_ptr<MSRPFunctionValue> make(MSRPText name, std::vector<MSRPText> parameters,
                                                 MSRPValues statements, MSRPScopePtr definingScope);
  MSRPFunctionValue(MSRPText name, std::vector<MSRPText> parameters, MSRPValues statements,
                    MSRPScopePtr definingScope);
  ~MSRPFunctionValue() override;
  MSRPKind kind() const override { return MSRPKind::Function; }
  MSRPText stringValueOrError(platform::Error&) const override { return functionName_; }
  bool isEqualToRuntimeValue(const MSRPValue& other) const override;
  const MSRPText& functionName() const { return functionName_; }
  // Evaluates the raw arguments in the calling scope, then calls.
  virtual MSRPValue invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error);
  virtual MSRPValue invokeWithEvaluatedArguments(const MSRPValues& values, platform::Error& error);
  void clearReferences() override;
  void collectReferences(MSRPHeapReferences& references) const override;
  std::int64_t ownBytes() const override;

 protected:
  MSRPText functionName_;
  std::vector<MSRPText> parameters_;
  MSRPValues statements_;
  MSRPScopePtr definingScope_;
};

// A native function returning a platform object converted to a value; its arguments are not evaluated.
class MSRPObjectProvider final : public MSRPFunctionValue {
 public:
  MSRPObjectProvider(MSRPText name, std::function<platform::Value()> block);
  MSRPValue invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) override;
  MSRPValue invokeWithEvaluatedArguments(const MSRPValues& values, platform::Error& error) override;

 private:
  std::function<platform::Value()> block_;
};

class MSRPArrayValue final : public MSRPRuntimeValue, public MSRPHeapObject {
 public:
  // The hole marker: compared by identity, never handed to a script by a read.
  static const MSRPValue& emptyValue();
  static std::shared_ptr<MSRPArrayValue> make(MSRPValues elements = {});
  // An array of values that may nest: undefined with error 20 when it would be too deep.
  static MSRPValue makeNesting(MSRPValues elements, platform::Error& error);
  ~MSRPArrayValue() override;
  MSRPKind kind() const override { return MSRPKind::Array; }
  std::size_t count() const { return elements_.size(); }
  const MSRPValues& slots() const { return elements_; }
  MSRPValues allElements() const;
  std::vector<MSRPText> allPropertyNames() const;
  MSRPValue valueForProperty(const MSRPValue& property, platform::Error& error) const;
  void setValue(MSRPValue value, const MSRPValue& property, platform::Error& error);
  void removeValueForProperty(const MSRPValue& property, platform::Error& error);
  bool hasProperty(const MSRPValue& property, platform::Error& error) const;
  // Past the slot bound: error 21 and nothing changes.
  void setLength(std::int64_t length, platform::Error& error);
  MSRPText stringValueWithSeparator(const MSRPText& separator, platform::Error& error) const;
  MSRPText stringValueOrError(platform::Error& error) const override;
  double doubleValueOrError(platform::Error& error) const override;
  bool booleanValueOrError(platform::Error&) const override { return true; }
  MSRPValue applyWithName(const MSRPText& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                          platform::Error& error) override;
  bool isEqualToRuntimeValue(const MSRPValue& other) const override;
  // The element operations of the methods; each checks the slot bound and charges its work.
  MSRPValues subarray(std::int64_t start, std::int64_t length) const;
  MSRPValues splice(std::int64_t start, std::int64_t deleteCount, const MSRPValues& add, platform::Error& error);
  bool appendSlots(const MSRPValues& values, platform::Error& error);
  std::int64_t indexOfValue(const MSRPValue& value, std::int64_t from, platform::Error& error) const;
  std::int64_t lastIndexOfValue(const MSRPValue& value, std::int64_t from, platform::Error& error) const;
  void sortUsingFunctionValue(const std::shared_ptr<MSRPFunctionValue>& comparator, const MSRPScopePtr& scope,
                              platform::Error& error);
  MSRPValues& mutableSlots() { return elements_; }
  MSRPPropertyMap& propertyMap() { return properties_; }
  void clearReferences() override;
  void collectReferences(MSRPHeapReferences& references) const override;
  std::int64_t ownBytes() const override;
  // The deepest nesting of a value the elements or named properties ever held.
  int childNesting() const { return std::max(elementNesting_, properties_.childNesting()); }

 private:
  // Records `value` going into the elements; false with error 20 when it would nest too deep.
  bool noteElement(const MSRPValue& value, platform::Error& error);
  bool mayGrowTo(std::uint64_t n, platform::Error& error);
  MSRPPropertyMap properties_;
  MSRPValues elements_;
  int elementNesting_ = 0;
};

// Value functions shared by the opcodes.
MSRPText MSRPNumberToText(double value);
double MSRPTextToNumber(const MSRPText& text);
std::int32_t MSRPToInt32(double value);
std::uint32_t MSRPToUint32(double value);
double MSRPToInteger(double value);
bool MSRPIsArrayIndexValue(const MSRPValue& value);
// The index of an index-like value when it is below `bound` (range-checked before any cast).
bool MSRPArrayIndex(const MSRPValue& value, std::uint64_t bound, std::uint64_t* index);
bool MSRPIsStringComparable(const MSRPValue& value);
bool MSRPStringValuesEqual(const MSRPValue& a, const MSRPValue& b, platform::Error& error);
bool MSRPNumberValuesEqual(const MSRPValue& a, const MSRPValue& b, platform::Error& error);
bool MSRPStrictEquals(const MSRPValue& a, const MSRPValue& b, platform::Error& error);
// Ordering by UTF-16 code units: -1, 0 or 1.
int MSRPCompareTexts(const MSRPText& a, const MSRPText& b);
// The text of `value`: a string's own text in place, else its conversion kept in `storage`.
const MSRPText* MSRPTextOf(const MSRPValue& value, MSRPText& storage, platform::Error& error);
// Charges a comparison of texts of these lengths by the units it may touch; false with error 21.
bool MSRPChargeComparison(std::size_t a, std::size_t b, platform::Error& error);
// Concatenation checked against the text bound and charged as work.
MSRPValue MSRPConcatTexts(const MSRPText& a, const MSRPText& b, platform::Error& error);
bool MSRPChargeText(std::size_t units, platform::Error& error);

template <class T>
std::shared_ptr<T> MSRPAs(const MSRPValue& value) {
  return std::dynamic_pointer_cast<T>(value);
}

// The final classes are told apart by their kind alone, which is cheaper than a dynamic cast on the
// interpreter's hot paths.
#define PL_MSRP_AS_BY_KIND(Class, Kind)                                                      \
  template <>                                                                                \
  inline std::shared_ptr<Class> MSRPAs<Class>(const MSRPValue& value) {                      \
    return value && value->kind() == MSRPKind::Kind ? std::static_pointer_cast<Class>(value) \
                                                    : std::shared_ptr<Class>();              \
  }
PL_MSRP_AS_BY_KIND(MSRPNumberValue, Number)
PL_MSRP_AS_BY_KIND(MSRPStringValue, String)
PL_MSRP_AS_BY_KIND(MSRPBooleanValue, Boolean)
PL_MSRP_AS_BY_KIND(MSRPControlValue, Control)
PL_MSRP_AS_BY_KIND(MSRPStatementValue, Statement)
PL_MSRP_AS_BY_KIND(MSRPArrayValue, Array)
#undef PL_MSRP_AS_BY_KIND

}  // namespace analytics
