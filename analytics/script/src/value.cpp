#include "analytics/script/value.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <pthread.h>
#include <time.h>

#include "analytics/script/runtime.h"
#include "analytics/script/src/thread_state.h"
#include "platform/foundation/utf16.h"

namespace analytics {

// ---- the thread's state ----

namespace {
// The thread's state lives in its static storage, made in place on first use: reaching it allocates
// nothing, so no first use anywhere in a run can fail.
alignas(MSRPThreadState) constinit thread_local unsigned char threadStateStorage[sizeof(MSRPThreadState)]
    __attribute__((tls_model("initial-exec"))) = {};
constinit thread_local bool threadStateMade __attribute__((tls_model("initial-exec"))) = false;
// Whether the thread's end will free it (the key holds it).
constinit thread_local bool threadStateRegistered __attribute__((tls_model("initial-exec"))) = false;
// Set when the thread's end freed it: from then on nothing is made again, releases happen at once.
constinit thread_local bool threadStateEnded __attribute__((tls_model("initial-exec"))) = false;

MSRPThreadState* storedThreadState() noexcept {
  return std::launder(reinterpret_cast<MSRPThreadState*>(threadStateStorage));
}

void endThreadState(void*) noexcept {
  if (!threadStateMade) return;
  MSRPThreadState* state = storedThreadState();
  // What may still hold values goes first, while the release queue takes what that frees.
  state->defaultRunState.clearHeap();
  state->argumentBuffers.clear();
  state->patternCache.patterns.clear();
  // From here nothing is made again, and what is released later is released at once.
  threadStateEnded = true;
  threadStateMade = false;
  threadStateRegistered = false;
  state->~MSRPThreadState();
}

// The key whose destructor frees a thread's state at the thread's end. Making it allocates nothing;
// without one (the process ran out of keys) the states of threads that end are not freed.
struct ThreadStateKey {
  ThreadStateKey() noexcept : made(pthread_key_create(&key, endThreadState) == 0) {}
  pthread_key_t key{};
  bool made;
};

// Has the thread's end free its state; false when that could not be arranged (no memory for the
// thread's block of keys).
bool registerThreadState() noexcept {
  static const ThreadStateKey key;
  if (!key.made) return true;  // nothing more can be done
  if (!threadStateRegistered) threadStateRegistered = pthread_setspecific(key.key, threadStateStorage) == 0;
  return threadStateRegistered;
}

// Room for the first containers a run releases (most releases queue a few values at a time).
constexpr std::size_t kReleaseQueueReserve = 64;
}  // namespace

MSRPThreadState* MSRPThisThreadState() noexcept {
  if (threadStateMade) return storedThreadState();
  if (threadStateEnded) return nullptr;
  // Every member starts empty: nothing here allocates or throws.
  ::new (static_cast<void*>(threadStateStorage)) MSRPThreadState();
  threadStateMade = true;
  (void)registerThreadState();
  return storedThreadState();
}

void MSRPPrepareThread() {
  MSRPThreadState* state = MSRPThisThreadState();
  if (!state || !registerThreadState()) throw std::bad_alloc();
  if (state->spareDomain.size() != std::char_traits<char>::length(kMSRPixieErrorDomain)) {
    state->spareDomain = kMSRPixieErrorDomain;
  }
  if (state->releaseQueue.pending.capacity() < kReleaseQueueReserve) {
    state->releaseQueue.pending.reserve(kReleaseQueueReserve);
  }
}

void MSRPSetError(platform::Error& error, std::int64_t code) noexcept {
  const std::string_view domain(kMSRPixieErrorDomain);
  error.code = code;
  error.userInfo.clear();
  MSRPThreadState* state = MSRPThisThreadState();
  if (error.domain.capacity() >= domain.size()) {
    error.domain.assign(domain);  // fits: no allocation
  } else if (state && state->spareDomain.size() == domain.size()) {
    // The spare made when the run was set up: handed over when the allocator is refusing.
    error.domain.swap(state->spareDomain);
    state->spareDomain.clear();
  } else {
    try {
      error.domain.assign(domain);
    } catch (...) {
      // The code alone still tells a failure apart; the domain is left as it was.
    }
  }
}

// ---- the run's CPU time ----

namespace {
std::int64_t threadCPUMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
}  // namespace

// ---- releasing without recursion ----

namespace {
bool isContainer(MSRPKind kind) {
  return kind == MSRPKind::Array || kind == MSRPKind::Map || kind == MSRPKind::Function ||
         kind == MSRPKind::Control;
}

// Hands `value` to the queue when this is its last reference and it may hold others.
void releaseValue(MSRPValue& value) {
  if (value && value.use_count() == 1 && isContainer(value->kind())) MSRPReleaseLater(std::move(value));
}
}  // namespace

void MSRPReleaseLater(std::shared_ptr<const void> held) noexcept {
  if (!held) return;
  MSRPThreadState* state = MSRPThisThreadState();
  if (!state) return;  // the thread's end freed its state: released here
  MSRPReleaseQueue& queue = state->releaseQueue;
  try {
    queue.pending.push_back(std::move(held));
  } catch (...) {
    // No room to queue it (the push left it in place): released here, recursing this once.
    held.reset();
    return;
  }
  if (queue.draining) return;
  // The outermost release drains: each object freed here only adds its contents to the queue.
  queue.draining = true;
  while (!queue.pending.empty()) {
    std::shared_ptr<const void> next = std::move(queue.pending.back());
    queue.pending.pop_back();
    next.reset();
  }
  queue.draining = false;
}

// ---- run state ----

namespace {
std::atomic<std::uint64_t> nextRunNumber{1};
}  // namespace

MSRPRunState::MSRPRunState(MSRPLimits limits) : limits(limits), runNumber_(nextRunNumber++) {}

void MSRPRunState::resetRun() {
  readMeter();
  keptBytes_ += bytes;
  // A collection walks what it measures, so it waits until what was made since the last one pays for
  // it. After a quarter of the bound made, always: a run then has at least three quarters of the bound
  // less what is really kept. Near the bound, after a sixteenth of what the last one found (at least
  // 64 KiB): a program living there with garbage gets its garbage freed, at a cost that stays
  // proportional to what it makes, and one that is over the bound is not measured again and again.
  const std::int64_t quarter = limits.maxLiveBytes / 4;
  const std::int64_t made = keptBytes_ - measuredBytes_;
  if (made > quarter ||
      (keptBytes_ > 3 * quarter && made >= std::max<std::int64_t>(measuredBytes_ / 16, 64 * 1024))) {
    keptBytes_ = measuredBytes_ = collect();
  }
  instructions = steps = bytes = logLines = 0;
  // What the collection made and freed is not the next run's.
  allocatedRead_ = meter_.allocated;
  netAtReset_ = meter_.allocated - meter_.freed;
  cpuUsed_ = 0;
  untilMeter_ = 0;
  untilClock_ = 0;
  clockAtSteps_ = 0;
  lastTick_ = -1;
  if (installed_ > 0) cpuStart_ = threadCPUMicroseconds();
  runNumber_ = nextRunNumber++;
}

std::int64_t MSRPRunState::collect() {
  // Everything registered and alive, held here for the duration.
  std::vector<std::shared_ptr<MSRPHeapObject>> live;
  live.reserve(heap_.size());
  for (const auto& weak : heap_) {
    if (auto object = weak.lock()) live.push_back(std::move(object));
  }
  std::unordered_map<const MSRPHeapObject*, std::size_t> index;
  index.reserve(live.size());
  for (std::size_t i = 0; i < live.size(); ++i) index.emplace(live[i].get(), i);
  // References among registered objects; an object held more often than that is held from outside
  // (the engine, a caller, a native) and is a root.
  std::vector<MSRPHeapReferences> held(live.size());
  std::vector<long> inside(live.size(), 0);
  for (std::size_t i = 0; i < live.size(); ++i) {
    live[i]->collectReferences(held[i]);
    for (const MSRPHeapObject* target : held[i].objects) {
      auto it = index.find(target);
      if (it != index.end()) ++inside[it->second];
    }
  }
  std::vector<bool> reached(live.size(), false);
  std::vector<std::size_t> work;
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (live[i].use_count() - 1 > inside[i]) {
      reached[i] = true;
      work.push_back(i);
    }
  }
  while (!work.empty()) {
    std::size_t i = work.back();
    work.pop_back();
    for (const MSRPHeapObject* target : held[i].objects) {
      auto it = index.find(target);
      if (it != index.end() && !reached[it->second]) {
        reached[it->second] = true;
        work.push_back(it->second);
      }
    }
  }
  // Measure what stays (values held by several holders once); break the cycles of the rest (freed
  // when `live` goes). The registry is made anew at the size of what stays.
  // The new registry is made in full before it replaces the old one: a refused allocation on the way
  // leaves the registry as it was.
  ++collections_;
  std::int64_t total = 0;
  std::unordered_set<const MSRPRuntimeValue*> shared;
  std::vector<std::weak_ptr<MSRPHeapObject>> kept;
  kept.reserve(static_cast<std::size_t>(std::count(reached.begin(), reached.end(), true)));
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (!reached[i]) continue;
    total += live[i]->ownBytes() + held[i].ownedValueBytes;
    for (const auto& [value, size] : held[i].sharedValues) {
      if (shared.insert(value).second) total += size;
    }
    kept.push_back(live[i]);
  }
  heap_.swap(kept);
  kept = {};
  // The registry itself, and the reference blocks of objects that died since it was last pruned.
  total += static_cast<std::int64_t>(heap_.capacity() * sizeof(std::weak_ptr<MSRPHeapObject>));
  if (keptMeasure_) total += keptMeasure_();
  held.clear();
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (!reached[i]) live[i]->clearReferences();
  }
  for (auto& object : live) MSRPReleaseLater(std::move(object));
  pruneAt_ = std::max<std::size_t>(1024, heap_.size() * 2);
  return total;
}

std::int64_t MSRPTextStorageBytes(const std::u16string& text) {
  static const std::size_t inPlace = std::u16string().capacity();
  return text.capacity() > inPlace ? MSRPBlockBytes((text.capacity() + 1) * sizeof(char16_t)) : 0;
}

namespace {
std::int64_t textStorageBytes(std::size_t capacity) {
  static const std::size_t inPlace = std::u16string().capacity();
  return capacity > inPlace ? MSRPBlockBytes((capacity + 1) * sizeof(char16_t)) : 0;
}
std::int64_t stringValueBytes(std::size_t capacity) {
  return MSRPSharedBlockBytes<MSRPStringValue>() + textStorageBytes(capacity);
}
}  // namespace

void MSRPHeapReferences::add(const std::shared_ptr<MSRPRuntimeValue>& value) {
  // A chain of markers is walked, not recursed: a marker may carry a marker.
  const MSRPValue* current = &value;
  while (*current) {
    const MSRPValue& v = *current;
    std::int64_t size = 0;
    switch (v->kind()) {
      case MSRPKind::String:
        size = stringValueBytes(static_cast<const MSRPStringValue&>(*v).value.capacity());
        break;
      case MSRPKind::Number:
        size = MSRPSharedBlockBytes<MSRPNumberValue>();
        break;
      case MSRPKind::Control:
        // The shared break and continue markers are not the program's.
        if (v.get() != MSRPControlValue::breakValue().get() && v.get() != MSRPControlValue::continueValue().get()) {
          size = MSRPSharedBlockBytes<MSRPControlValue>();
        }
        break;
      case MSRPKind::Map:
      case MSRPKind::Function:
      case MSRPKind::Array:
        if (auto* object = dynamic_cast<const MSRPHeapObject*>(v.get())) objects.push_back(object);
        return;
      default:
        // Shared instances (undefined, null, booleans, the hole) and the program's own statements.
        return;
    }
    if (v.use_count() == 1) {
      ownedValueBytes += size;
    } else {
      sharedValues.emplace_back(v.get(), size);
    }
    if (v->kind() != MSRPKind::Control) return;
    // What a marker carries is held through it (a container it carries stays a root: the marker is
    // outside the registry).
    current = &static_cast<const MSRPControlValue&>(*v).data;
  }
}

void MSRPHeapReferences::add(const std::shared_ptr<MSRPScope>& scope) {
  if (scope) objects.push_back(scope.get());
}

bool MSRPRunState::allocate(std::int64_t size, platform::Error& error) {
  readMeter();
  if (bytes + size > limits.maxBytes || keptBytes_ + bytes + size > limits.maxLiveBytes) {
    MSRPSetError(error, kMSRPErrorResourceLimit);
    return false;
  }
  return true;
}

std::int64_t MSRPRunState::cpuMicroseconds() const {
  return cpuUsed_ + (cpuStart_ < 0 ? 0 : threadCPUMicroseconds() - cpuStart_);
}

std::int64_t MSRPRunState::stepsForMicroseconds(std::int64_t microseconds) const {
  if (microseconds <= 0) return 0;
  const double steps = static_cast<double>(microseconds) * static_cast<double>(limits.maxSteps) /
                       static_cast<double>(std::max<std::int64_t>(limits.maxCPUMicroseconds, 1));
  // Far past any budget already; kept clear of overflow where steps add up.
  return static_cast<std::int64_t>(std::min(steps, 1e15));
}

bool MSRPRunState::timeLeftFor(std::int64_t microseconds, platform::Error& error) const {
  if (cpuMicroseconds() + microseconds <= limits.maxCPUMicroseconds) return true;
  MSRPSetError(error, kMSRPErrorResourceLimit);
  return false;
}

bool MSRPRunState::checkNow(platform::Error& error) {
  readMeter();
  if (steps > limits.maxSteps || overMemory() || cpuMicroseconds() > limits.maxCPUMicroseconds) {
    MSRPSetError(error, kMSRPErrorResourceLimit);
    return false;
  }
  return true;
}

bool MSRPRunState::overTime() {
  untilClock_ = kChecksPerClockRead;
  clockAtSteps_ = steps + kStepsPerClockRead;
  if (cpuStart_ < 0) return false;
  // The thread's CPU clock is a system call: read it only once the coarse wall clock (a few
  // nanoseconds to read, one tick of resolution) has moved since it was last read.
  timespec wall{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &wall);
  const std::int64_t tick = static_cast<std::int64_t>(wall.tv_sec) * 1000000000 + wall.tv_nsec;
  if (tick == lastTick_) return false;
  lastTick_ = tick;
  return cpuUsed_ + (threadCPUMicroseconds() - cpuStart_) > limits.maxCPUMicroseconds;
}

void MSRPRunState::track(const std::shared_ptr<MSRPHeapObject>& object) {
  if (heap_.size() >= pruneAt_) {
    std::erase_if(heap_, [](const auto& weak) { return weak.expired(); });
    pruneAt_ = std::max<std::size_t>(1024, heap_.size() * 2);
  }
  heap_.push_back(object);
}

void MSRPRunState::clearHeap() {
  // Clearing may free objects whose destructors touch nothing here; take the list first.
  auto heap = std::move(heap_);
  heap_.clear();
  for (auto& weak : heap) {
    if (auto object = weak.lock()) object->clearReferences();
  }
  keptBytes_ = measuredBytes_ = 0;
}

constinit thread_local MSRPRunState* MSRPInstalledRunState __attribute__((tls_model("initial-exec"))) = nullptr;

MSRPRunState& MSRPDefaultRunState() {
  MSRPThreadState* state = MSRPThisThreadState();
  if (!state) throw std::bad_alloc();  // only after the thread's end
  return state->defaultRunState;
}

namespace {

// The meter counts the object; the operations that make values check the bound.
template <class T>
std::shared_ptr<T> tracked(std::shared_ptr<T> object) {
  MSRPCurrentRunState().track(object);
  return object;
}
}  // namespace

std::int64_t MSRPTrackedObjectBytes(std::size_t objectSize) {
  // The object, its reference block (a registered object is made apart from it, so that the registry's
  // weak reference keeps only the small block of a dead one) and its registry slot (with room to grow).
  return MSRPBlockBytes(objectSize) + MSRPBlockBytes(3 * sizeof(void*)) + 2 * static_cast<std::int64_t>(sizeof(std::weak_ptr<MSRPHeapObject>));
}


MSRPRunStateScope::MSRPRunStateScope(MSRPRunState& state)
    : state_(&state), previous_(MSRPInstalledRunState), previousMeter_(MSRPInstallAllocationMeter(&state.meter_)) {
  MSRPInstalledRunState = &state;
  if (state.installed_++ == 0) state.cpuStart_ = threadCPUMicroseconds();
}
MSRPRunStateScope::~MSRPRunStateScope() {
  if (--state_->installed_ == 0) {
    state_->cpuUsed_ += threadCPUMicroseconds() - state_->cpuStart_;
    state_->cpuStart_ = -1;
  }
  MSRPInstalledRunState = previous_;
  MSRPInstallAllocationMeter(previousMeter_);
}

MSRPValueDepthGuard::MSRPValueDepthGuard(platform::Error& error) {
  MSRPRunState& state = MSRPCurrentRunState();
  ++state.valueDepth;
  ok_ = state.valueDepth <= state.limits.valueDepth;
  if (!ok_) MSRPSetError(error, kMSRPErrorNestingDepth);
}
MSRPValueDepthGuard::~MSRPValueDepthGuard() { --MSRPCurrentRunState().valueDepth; }

bool MSRPChargeText(std::size_t units, platform::Error& error) {
  MSRPRunState& state = MSRPCurrentRunState();
  if (units > state.limits.maxTextUnits) {
    MSRPSetError(error, kMSRPErrorResourceLimit);
    return false;
  }
  return state.charge(static_cast<std::int64_t>(units / 64 + 1), error) &&
         state.allocate(stringValueBytes(units), error);
}

bool MSRPChargeName(const MSRPText& name, platform::Error& error) {
  // Short names are covered by the instruction that uses them.
  if (name.size() < 64) return true;
  return MSRPCurrentRunState().charge(static_cast<std::int64_t>(name.size() / 64 + 1), error);
}

// ---- shared instances ----

namespace {
class MSRPUndefinedValue final : public MSRPRuntimeValue {
 public:
  MSRPKind kind() const override { return MSRPKind::Undefined; }
  MSRPText stringValueOrError(platform::Error&) const override { return u"undefined"; }
  double doubleValueOrError(platform::Error&) const override { return std::nan(""); }
  bool booleanValueOrError(platform::Error&) const override { return false; }
  MSRPValue applyWithName(const MSRPText&, const MSRPValues&, const MSRPScopePtr&, platform::Error& error) override {
    MSRPSetError(error, kMSRPErrorCallOnNull);
    return MSRPUndefined();
  }
  bool isEqualToRuntimeValue(const MSRPValue& other) const override { return other && other->kind() == kind(); }
};

class MSRPNullValue final : public MSRPRuntimeValue {
 public:
  MSRPKind kind() const override { return MSRPKind::Null; }
  MSRPText stringValueOrError(platform::Error&) const override { return u"null"; }
  double doubleValueOrError(platform::Error&) const override { return 0; }
  bool booleanValueOrError(platform::Error&) const override { return false; }
  MSRPValue applyWithName(const MSRPText&, const MSRPValues&, const MSRPScopePtr&, platform::Error& error) override {
    MSRPSetError(error, kMSRPErrorCallOnNull);
    return MSRPUndefined();
  }
  bool isEqualToRuntimeValue(const MSRPValue& other) const override { return other && other->kind() == kind(); }
};

class MSRPHoleValue final : public MSRPRuntimeValue {
 public:
  MSRPKind kind() const override { return MSRPKind::Hole; }
};
}  // namespace

MSRPValue MSRPUndefined() {
  static const MSRPValue value = std::make_shared<MSRPUndefinedValue>();
  return value;
}
MSRPValue MSRPNull() {
  static const MSRPValue value = std::make_shared<MSRPNullValue>();
  return value;
}
MSRPValue MSRPBoolean(bool v) {
  static const MSRPValue yes = std::make_shared<MSRPBooleanValue>(true);
  static const MSRPValue no = std::make_shared<MSRPBooleanValue>(false);
  return v ? yes : no;
}
MSRPValue MSRPNumber(double v) {
  return std::make_shared<MSRPNumberValue>(v);
}
MSRPValue MSRPString(MSRPText v, platform::Error& error) {
  MSRPRunState& state = MSRPCurrentRunState();
  if (v.size() > state.limits.maxTextUnits) {
    MSRPSetError(error, kMSRPErrorResourceLimit);
    return MSRPUndefined();
  }
  // A text built by appending may hold up to twice its length: give the rest back before keeping it.
  if (v.capacity() > v.size() + v.size() / 16 + 8) v.shrink_to_fit();
  if (!state.charge(static_cast<std::int64_t>(v.size() / 64 + 1), error) ||
      !state.allocate(stringValueBytes(v.capacity()), error)) {
    return MSRPUndefined();
  }
  return std::make_shared<MSRPStringValue>(std::move(v));
}
MSRPValue MSRPString(MSRPText v) {
  return std::make_shared<MSRPStringValue>(std::move(v));
}
MSRPValue MSRPStringUTF8(const std::string& v) { return MSRPString(platform::toUTF16(v)); }

const MSRPValue& MSRPArrayValue::emptyValue() {
  static const MSRPValue hole = std::make_shared<MSRPHoleValue>();
  return hole;
}

MSRPValue MSRPControlValue::breakValue() {
  static const MSRPValue value = std::make_shared<MSRPControlValue>(Type::Break, MSRPUndefined());
  return value;
}
MSRPValue MSRPControlValue::continueValue() {
  static const MSRPValue value = std::make_shared<MSRPControlValue>(Type::Continue, MSRPUndefined());
  return value;
}
MSRPValue MSRPControlValue::returnValueWithData(MSRPValue data) {
  return std::make_shared<MSRPControlValue>(Type::Return, data ? std::move(data) : MSRPUndefined());
}

// ---- base behaviour ----

MSRPText MSRPRuntimeValue::stringValueOrError(platform::Error& error) const {
  MSRPSetError(error, kMSRPErrorNoString);
  return {};
}
double MSRPRuntimeValue::doubleValueOrError(platform::Error& error) const {
  MSRPSetError(error, kMSRPErrorNoNumber);
  return std::nan("");
}
bool MSRPRuntimeValue::booleanValueOrError(platform::Error& error) const {
  MSRPSetError(error, kMSRPErrorNoBoolean);
  return false;
}
MSRPValue MSRPRuntimeValue::applyWithName(const MSRPText& name, const MSRPValues&, const MSRPScopePtr&,
                                          platform::Error& error) {
  if (name == u"toString") {
    platform::Error local;
    MSRPText text = stringValueOrError(local);
    if (MSRPFailed(local)) return MSRPUndefined();
    return MSRPString(std::move(text), error);
  }
  MSRPSetError(error, kMSRPErrorNoMethod);
  return MSRPUndefined();
}
bool MSRPRuntimeValue::isEqualToRuntimeValue(const MSRPValue& other) const { return other.get() == this; }

bool MSRPNumberValue::booleanValueOrError(platform::Error&) const { return value != 0 && !std::isnan(value); }
bool MSRPNumberValue::isEqualToRuntimeValue(const MSRPValue& other) const {
  auto n = MSRPAs<MSRPNumberValue>(other);
  return n && (n->value == value || (std::isnan(n->value) && std::isnan(value)));
}
bool MSRPStringValue::isEqualToRuntimeValue(const MSRPValue& other) const {
  auto s = MSRPAs<MSRPStringValue>(other);
  return s && s->value == value;
}
bool MSRPBooleanValue::isEqualToRuntimeValue(const MSRPValue& other) const {
  auto b = MSRPAs<MSRPBooleanValue>(other);
  return b && b->value == value;
}
bool MSRPControlValue::isEqualToRuntimeValue(const MSRPValue& other) const {
  auto c = MSRPAs<MSRPControlValue>(other);
  if (!c) return false;
  if (c.get() == this) return true;
  platform::Error error;
  MSRPValueDepthGuard guard(error);
  return guard.ok() && c->type == type && data->isEqualToRuntimeValue(c->data);
}

MSRPStatementValue::MSRPStatementValue(MSRPText name, MSRPValues args)
    : functionName(std::move(name)),
      arguments(std::move(args)),
      handler(MSRPCommandRegistrar::sharedInstance().resolve(functionName)) {}

bool MSRPStatementValue::isEqualToRuntimeValue(const MSRPValue& other) const {
  auto s = MSRPAs<MSRPStatementValue>(other);
  if (!s) return false;
  if (s.get() == this) return true;
  if (s->functionName != functionName || s->arguments.size() != arguments.size()) return false;
  platform::Error error;
  MSRPValueDepthGuard guard(error);
  if (!guard.ok()) return false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (!arguments[i]->isEqualToRuntimeValue(s->arguments[i])) return false;
  }
  return true;
}

// ---- nesting ----

int MSRPValueNesting(const MSRPValue& value) {
  switch (value->kind()) {
    case MSRPKind::Array:
      return 1 + static_cast<const MSRPArrayValue&>(*value).childNesting();
    case MSRPKind::Map:
    case MSRPKind::Function:
      return 1 + static_cast<const MSRPPropertyHolder&>(*value).propertyMap().childNesting();
    default:
      return 0;
  }
}

bool MSRPCheckNesting(const MSRPValue& value, platform::Error& error) {
  if (MSRPValueNesting(value) + 1 <= MSRPCurrentRunState().limits.valueDepth) return true;
  MSRPSetError(error, kMSRPErrorNestingDepth);
  return false;
}

// ---- property maps and scopes ----

MSRPName::MSRPName(std::u16string_view name) : text(name), hash(std::hash<std::u16string_view>()(name)) {}

MSRPPropertyMap::~MSRPPropertyMap() {
  for (auto& entry : entries_) releaseValue(entry.value);
}

void MSRPPropertyMap::collectReferences(MSRPHeapReferences& references) const {
  for (const auto& entry : entries_) references.add(entry.value);
}

namespace {
// A name's text as made for an entry (`std::make_shared`), with its buffer.
std::int64_t nameBytes(std::size_t capacity) {
  return MSRPSharedBlockBytes<MSRPText>() + textStorageBytes(capacity);
}
// An index node: the link, the key and the entry number, and the cached hash when there is one.
constexpr std::size_t kIndexNodeSize = sizeof(void*) + sizeof(MSRPName) + 2 * sizeof(std::size_t);
}  // namespace

std::int64_t MSRPPropertyMap::entryBytes(std::size_t nameUnits) {
  // Room for the entry (the list at most doubles), its index node, two buckets, its name.
  return 2 * static_cast<std::int64_t>(sizeof(Entry)) + MSRPBlockBytes(kIndexNodeSize) +
         2 * static_cast<std::int64_t>(sizeof(void*)) + nameBytes(nameUnits);
}

std::int64_t MSRPPropertyMap::ownBytes() const {
  std::int64_t total = static_cast<std::int64_t>(entries_.capacity() * sizeof(Entry));
  if (index_.bucket_count() > 1) total += static_cast<std::int64_t>(index_.bucket_count() * sizeof(void*));
  total += static_cast<std::int64_t>(index_.size()) * MSRPBlockBytes(kIndexNodeSize);
  for (const auto& entry : entries_) {
    if (entry.name) total += nameBytes(entry.name->capacity());
  }
  return total;
}

void MSRPPropertyMap::setValue(const MSRPName& name, MSRPValue value, platform::Error& error, bool constant) {
  if (immutable_) return;
  auto it = index_.find(name);
  if (it != index_.end() && entries_[it->second].constant) return;
  if (nests_) {
    int nesting = MSRPValueNesting(value);
    if (nesting + 1 > MSRPCurrentRunState().limits.valueDepth) {
      MSRPSetError(error, kMSRPErrorNestingDepth);
      return;
    }
    childNesting_ = std::max(childNesting_, nesting);
  }
  if (it != index_.end()) {
    Entry& entry = entries_[it->second];
    entry.value = std::move(value);
    entry.constant = constant;
    return;
  }
  MSRPRunState& state = MSRPCurrentRunState();
  if (index_.size() >= state.limits.maxMapEntries) {
    MSRPSetError(error, kMSRPErrorResourceLimit);
    return;
  }
  if (!state.allocate(entryBytes(name.text.size()), error)) return;
  auto text = std::make_shared<const MSRPText>(name.text);
  // The entry goes in first and comes out again when its index entry cannot be made, so a refused
  // allocation leaves the map as it was (the index never holds a name whose entry is not there).
  const MSRPName key(*text, name.hash);
  entries_.push_back(Entry{std::move(text), name.hash, std::move(value), constant});
  try {
    index_.emplace(key, entries_.size() - 1);
  } catch (...) {
    entries_.pop_back();
    throw;
  }
}

const MSRPValue* MSRPPropertyMap::find(const MSRPName& name) const {
  // A few entries (most scopes) are scanned: no bucket to compute, no node to follow.
  if (entries_.size() <= kScannedEntries) {
    for (const Entry& entry : entries_) {
      if (entry.hash == name.hash && entry.value && sameText(*entry.name, name.text)) return &entry.value;
    }
    return nullptr;
  }
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second].value;
}

MSRPValue MSRPPropertyMap::valueForName(const MSRPText& name) const {
  const MSRPValue* value = find(MSRPName(name));
  return value ? *value : MSRPUndefined();
}

void MSRPPropertyMap::removeValueForName(const MSRPText& name) {
  if (immutable_) return;
  auto it = index_.find(MSRPName(name));
  if (it == index_.end()) return;
  Entry& entry = entries_[it->second];
  if (entry.constant) return;
  // The index's key views the entry's name: it goes first.
  index_.erase(it);
  releaseValue(entry.value);
  entry.value = nullptr;
  entry.name = nullptr;
  if (entries_.size() > 16 && index_.size() * 2 < entries_.size()) compact();
}

void MSRPPropertyMap::compact() {
  // The new index is made before anything changes, so a refused allocation leaves the map as it was.
  // The names do not move (they are shared texts); only their places do.
  decltype(index_) index;
  index.reserve(index_.size());
  std::size_t place = 0;
  for (const Entry& entry : entries_) {
    if (entry.value) index.emplace(MSRPName(*entry.name, entry.hash), place++);
  }
  std::erase_if(entries_, [](const Entry& e) { return !e.value; });
  entries_.shrink_to_fit();
  index_.swap(index);
}

std::vector<MSRPText> MSRPPropertyMap::allNames() const {
  std::vector<MSRPText> names;
  names.reserve(index_.size());
  for (const Entry& entry : entries_) {
    if (entry.value) names.push_back(*entry.name);
  }
  return names;
}

std::vector<MSRPPropertyMap::SharedName> MSRPPropertyMap::sharedNames() const {
  std::vector<SharedName> names;
  names.reserve(index_.size());
  for (const Entry& entry : entries_) {
    if (entry.value) names.push_back(entry.name);
  }
  return names;
}

void MSRPPropertyMap::clear() {
  index_.clear();
  for (auto& entry : entries_) releaseValue(entry.value);
  entries_.clear();
}

MSRPScopePtr MSRPScope::make(MSRPScopePtr parent) {
  auto scope = std::shared_ptr<MSRPScope>(new MSRPScope());
  scope->parent_ = std::move(parent);
  return tracked(scope);
}
MSRPScopePtr MSRPScope::createChildScope() { return make(shared_from_this()); }

MSRPScope::~MSRPScope() {
  if (parent_ && parent_.use_count() == 1) MSRPReleaseLater(std::move(parent_));
}

void MSRPScope::collectReferences(MSRPHeapReferences& references) const {
  references.add(parent_);
  contents_.collectReferences(references);
}

std::int64_t MSRPScope::ownBytes() const { return MSRPTrackedObjectBytes(sizeof(MSRPScope)) + contents_.ownBytes(); }

const MSRPScope* MSRPScope::holder(const MSRPName& name) const {
  for (const MSRPScope* s = this; s; s = s->parent_.get()) {
    if (s->contents_.hasName(name)) return s;
  }
  return nullptr;
}

bool MSRPScope::hasName(const MSRPText& name, platform::Error& error) const {
  return MSRPChargeName(name, error) && hasName(name);
}

MSRPValue MSRPScope::valueForName(const MSRPText& name) const {
  const MSRPName key(name);
  for (const MSRPScope* s = this; s; s = s->parent_.get()) {
    if (const MSRPValue* value = s->contents_.find(key)) return *value;
  }
  return MSRPUndefined();
}

MSRPValue MSRPScope::valueForName(const MSRPText& name, platform::Error& error) const {
  if (!MSRPChargeName(name, error)) return MSRPUndefined();
  return valueForName(name);
}

bool MSRPScope::hasName(const MSRPName& name, platform::Error& error) const {
  return chargeName(name, error) && holder(name) != nullptr;
}

MSRPValue MSRPScope::valueForName(const MSRPName& name, platform::Error& error) const {
  if (!chargeName(name, error)) return MSRPUndefined();
  for (const MSRPScope* s = this; s; s = s->parent_.get()) {
    if (const MSRPValue* value = s->contents_.find(name)) return *value;
  }
  return MSRPUndefined();
}

void MSRPScope::addValue(const MSRPText& name, MSRPValue value, platform::Error& error) {
  if (!MSRPChargeName(name, error)) return;
  contents_.setValue(MSRPName(name), std::move(value), error);
}
void MSRPScope::addImmutableValue(const MSRPText& name, MSRPValue value, platform::Error& error) {
  if (!MSRPChargeName(name, error)) return;
  contents_.setValue(MSRPName(name), std::move(value), error, true);
}

void MSRPScope::setValue(const MSRPText& name, MSRPValue value, platform::Error& error) {
  setValue(MSRPName(name), std::move(value), error);
}

void MSRPScope::setValue(const MSRPName& key, MSRPValue value, platform::Error& error) {
  if (!chargeName(key, error)) return;
  auto* target = const_cast<MSRPScope*>(holder(key));
  if (!target) target = this;
  // A frozen scope between here and the one assigned ignores the assignment.
  for (const MSRPScope* s = this;; s = s->parent_.get()) {
    if (s->contents_.isImmutable()) return;
    if (s == target) break;
  }
  target->contents_.setValue(key, std::move(value), error);
}

void MSRPScope::clearReferences() {
  contents_.clear();
  if (parent_ && parent_.use_count() == 1) MSRPReleaseLater(std::move(parent_));
  parent_.reset();
}

// ---- maps and functions ----

double MSRPPropertyHolder::doubleValueOrError(platform::Error&) const { return std::nan(""); }

MSRPValue MSRPPropertyHolder::applyWithName(const MSRPText& name, const MSRPValues& arguments,
                                            const MSRPScopePtr& scope, platform::Error& error) {
  if (properties_.hasName(name)) {
    auto function = MSRPAs<MSRPFunctionValue>(properties_.valueForName(name));
    if (!function) {
      MSRPSetError(error, kMSRPErrorNoMethod);
      return MSRPUndefined();
    }
    return function->invokeWithArguments(arguments, scope, error);
  }
  if (name == u"hasOwnProperty") {
    MSRPValues values = MSRPEvaluateStatementList(arguments, scope, error);
    if (MSRPFailed(error)) return MSRPUndefined();
    if (!MSRPCheckArgumentCount(values, 1, error)) return MSRPUndefined();
    MSRPText key = values[0]->stringValueOrError(error);
    if (MSRPFailed(error)) return MSRPUndefined();
    return MSRPBoolean(properties_.hasName(key));
  }
  return MSRPRuntimeValue::applyWithName(name, arguments, scope, error);
}

std::shared_ptr<MSRPMapValue> MSRPMapValue::make() {
  return tracked(std::shared_ptr<MSRPMapValue>(new MSRPMapValue()));
}

void MSRPMapValue::collectReferences(MSRPHeapReferences& references) const { properties_.collectReferences(references); }
std::int64_t MSRPMapValue::ownBytes() const {
  return MSRPTrackedObjectBytes(sizeof(MSRPMapValue)) + properties_.ownBytes();
}

bool MSRPMapValue::isEqualToRuntimeValue(const MSRPValue& other) const {
  if (other.get() == this) return true;
  auto map = MSRPAs<MSRPMapValue>(other);
  if (!map || map->properties_.size() != properties_.size()) return false;
  platform::Error error;
  MSRPValueDepthGuard guard(error);
  if (!guard.ok()) return false;
  bool equal = true;
  properties_.forEach([&](const MSRPText& name, const MSRPValue& value) {
    if (!equal) return;
    const MSRPValue* theirs = map->properties_.find(name);
    equal = theirs && value->isEqualToRuntimeValue(*theirs);
  });
  return equal;
}

MSRPFunctionValue::MSRPFunctionValue(MSRPText name, std::vector<MSRPText> parameters, MSRPValues statements,
                                     MSRPScopePtr definingScope)
    : functionName_(std::move(name)),
      parameters_(std::move(parameters)),
      statements_(std::move(statements)),
      definingScope_(std::move(definingScope)) {}

std::shared_ptr<MSRPFunctionValue> MSRPFunctionValue::make(MSRPText name, std::vector<MSRPText> parameters,
                                                           MSRPValues statements, MSRPScopePtr definingScope) {
  auto function = std::shared_ptr<MSRPFunctionValue>(
      new MSRPFunctionValue(std::move(name), std::move(parameters), std::move(statements), std::move(definingScope)));
  return tracked(function);
}

bool MSRPFunctionValue::isEqualToRuntimeValue(const MSRPValue& other) const {
  if (other.get() == this) return true;
  auto function = MSRPAs<MSRPFunctionValue>(other);
  return function && !functionName_.empty() && function->functionName_ == functionName_;
}

MSRPValue MSRPFunctionValue::invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope,
                                                 platform::Error& error) {
  MSRPValues values = MSRPEvaluateStatementList(arguments, scope, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  return invokeWithEvaluatedArguments(values, error);
}

MSRPValue MSRPFunctionValue::invokeWithEvaluatedArguments(const MSRPValues& values, platform::Error& error) {
  MSRPScopePtr callScope = MSRPScope::make(definingScope_);
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    callScope->addValue(parameters_[i], i < values.size() ? values[i] : MSRPUndefined(), error);
    if (MSRPFailed(error)) return MSRPUndefined();
  }
  MSRPValue result = MSRPExecuteStatements(statements_, callScope, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  if (auto control = MSRPAs<MSRPControlValue>(result); control && control->type == MSRPControlValue::Type::Return) {
    return control->data;
  }
  return result;
}

MSRPFunctionValue::~MSRPFunctionValue() {
  if (definingScope_ && definingScope_.use_count() == 1) MSRPReleaseLater(std::move(definingScope_));
}

void MSRPFunctionValue::clearReferences() {
  properties_.clear();
  statements_.clear();
  if (definingScope_ && definingScope_.use_count() == 1) MSRPReleaseLater(std::move(definingScope_));
  definingScope_.reset();
}

void MSRPFunctionValue::collectReferences(MSRPHeapReferences& references) const {
  references.add(definingScope_);
  properties_.collectReferences(references);
}

std::int64_t MSRPFunctionValue::ownBytes() const {
  std::int64_t total = MSRPTrackedObjectBytes(sizeof(MSRPFunctionValue)) + MSRPTextStorageBytes(functionName_) +
                       static_cast<std::int64_t>(parameters_.capacity() * sizeof(MSRPText)) +
                       static_cast<std::int64_t>(statements_.capacity() * sizeof(MSRPValue)) + properties_.ownBytes();
  for (const MSRPText& parameter : parameters_) total += MSRPTextStorageBytes(parameter);
  return total;
}

MSRPObjectProvider::MSRPObjectProvider(MSRPText name, std::function<platform::Value()> block)
    : MSRPFunctionValue(std::move(name), {}, {}, MSRPScope::make()), block_(std::move(block)) {}

MSRPValue MSRPObjectProvider::invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, platform::Error& error) {
  return invokeWithEvaluatedArguments({}, error);
}
MSRPValue MSRPObjectProvider::invokeWithEvaluatedArguments(const MSRPValues&, platform::Error& error) {
  platform::Value object = block_ ? block_() : platform::Value();
  return MSRPRuntimeEntityConverter::runtimeValueFromNSObject(object, error);
}

// ---- number and text ----

MSRPText MSRPNumberToText(double value) {
  if (std::isnan(value)) return u"NaN";
  if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";
  if (value == 0) return u"0";
  // The shortest digits that read back as the same double, then laid out by magnitude.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, result.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exponent = std::stoi(sci.substr(e + 1));
  std::string out = negative ? "-" : "";
  double magnitude = std::fabs(value);
  if (magnitude >= 1e21 || magnitude < 1e-6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  } else if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
           digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return MSRPText(out.begin(), out.end());
}

namespace {
bool isBlank(char16_t c) {
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
}  // namespace

double MSRPTextToNumber(const MSRPText& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  if (begin == end) return 0;
  MSRPText t = text.substr(begin, end - begin);
  if (t == u"NaN") return std::nan("");
  if (t == u"Infinity") return std::numeric_limits<double>::infinity();
  if (t == u"-Infinity") return -std::numeric_limits<double>::infinity();
  // Optional sign, digits with an optional fraction, an optional exponent; nothing else.
  std::size_t i = 0;
  bool negative = false;
  if (t[i] == u'+' || t[i] == u'-') negative = t[i++] == u'-';
  std::string ascii;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < t.size() && isDigit(t[i])) ascii += static_cast<char>(t[i++]), ++intDigits;
  if (i < t.size() && t[i] == u'.') {
    ascii += '.';
    ++i;
    while (i < t.size() && isDigit(t[i])) ascii += static_cast<char>(t[i++]), ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return std::nan("");
  if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
    std::string exp = "e";
    std::size_t j = i + 1;
    if (j < t.size() && (t[j] == u'+' || t[j] == u'-')) exp += static_cast<char>(t[j++]);
    std::size_t expDigits = 0;
    while (j < t.size() && isDigit(t[j])) exp += static_cast<char>(t[j++]), ++expDigits;
    if (expDigits == 0) return std::nan("");
    ascii += exp;
    i = j;
  }
  if (i != t.size()) return std::nan("");
  double value = 0;
  auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the exponent's sign decides.
    std::size_t e = ascii.find('e');
    bool hugeExponent = e != std::string::npos && ascii[e + 1] != '-';
    bool allZero = ascii.find_first_of("123456789") == std::string::npos ||
                   (e != std::string::npos && ascii.substr(0, e).find_first_of("123456789") == std::string::npos);
    value = (hugeExponent && !allZero) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size()) {
    return std::nan("");
  }
  return negative ? -value : value;
}

MSRPText MSRPNumberValue::stringValueOrError(platform::Error&) const { return MSRPNumberToText(value); }

MSRPText MSRPStringValue::stringValueOrError(platform::Error& error) const {
  // Short copies are covered by the instruction that asked for them.
  if (value.size() >= 256) (void)MSRPCurrentRunState().charge(static_cast<std::int64_t>(value.size() / 64), error);
  return value;
}
double MSRPStringValue::doubleValueOrError(platform::Error& error) const {
  // Reading a long text as a number walks (and copies) it.
  if (value.size() >= 256) (void)MSRPCurrentRunState().charge(static_cast<std::int64_t>(value.size() / 64), error);
  return MSRPTextToNumber(value);
}

std::uint32_t MSRPToUint32(double value) {
  if (std::isnan(value) || std::isinf(value)) return 0;
  double m = std::fmod(std::trunc(value), 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return static_cast<std::uint32_t>(m);
}
std::int32_t MSRPToInt32(double value) {
  std::uint32_t u = MSRPToUint32(value);
  return u >= 0x80000000u ? static_cast<std::int32_t>(static_cast<std::int64_t>(u) - 4294967296LL)
                          : static_cast<std::int32_t>(u);
}
double MSRPToInteger(double value) {
  if (std::isnan(value)) return 0;
  if (value == 0 || std::isinf(value)) return value;
  return std::trunc(value);
}

bool MSRPIsArrayIndexValue(const MSRPValue& value) {
  if (!value || (value->kind() != MSRPKind::Number && value->kind() != MSRPKind::String)) return false;
  platform::Error error;
  double d = value->doubleValueOrError(error);
  return !MSRPFailed(error) && std::isfinite(d) && d >= 0 && std::trunc(d) == d;
}

bool MSRPArrayIndex(const MSRPValue& value, std::uint64_t bound, std::uint64_t* index) {
  if (!MSRPIsArrayIndexValue(value)) return false;
  platform::Error error;
  double d = value->doubleValueOrError(error);
  if (!(d < static_cast<double>(bound))) return false;
  *index = static_cast<std::uint64_t>(d);
  return true;
}

bool MSRPIsStringComparable(const MSRPValue& value) {
  MSRPKind k = value->kind();
  return k == MSRPKind::Array || k == MSRPKind::Function || k == MSRPKind::Map || k == MSRPKind::String;
}

const MSRPText* MSRPTextOf(const MSRPValue& value, MSRPText& storage, platform::Error& error) {
  if (value->kind() == MSRPKind::String) return &static_cast<const MSRPStringValue&>(*value).value;
  storage = value->stringValueOrError(error);
  return &storage;
}

bool MSRPChargeComparison(std::size_t a, std::size_t b, platform::Error& error) {
  return MSRPCurrentRunState().charge(static_cast<std::int64_t>(std::min(a, b) / 64 + 1), error);
}

bool MSRPStringValuesEqual(const MSRPValue& a, const MSRPValue& b, platform::Error& error) {
  MSRPText ownX, ownY;
  const MSRPText* x = MSRPTextOf(a, ownX, error);
  if (MSRPFailed(error)) return false;
  const MSRPText* y = MSRPTextOf(b, ownY, error);
  if (MSRPFailed(error)) return false;
  if (x->size() != y->size()) return false;
  if (!MSRPChargeComparison(x->size(), y->size(), error)) return false;
  return std::memcmp(x->data(), y->data(), x->size() * sizeof(char16_t)) == 0;
}

bool MSRPNumberValuesEqual(const MSRPValue& a, const MSRPValue& b, platform::Error& error) {
  double x = a->doubleValueOrError(error);
  if (MSRPFailed(error)) return false;
  double y = b->doubleValueOrError(error);
  if (MSRPFailed(error)) return false;
  return x == y;
}

bool MSRPStrictEquals(const MSRPValue& a, const MSRPValue& b, platform::Error& error) {
  if (a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case MSRPKind::Number:
    case MSRPKind::Boolean:
      return MSRPNumberValuesEqual(a, b, error);
    case MSRPKind::String:
      return MSRPStringValuesEqual(a, b, error);
    default:
      return a.get() == b.get();
  }
}

int MSRPCompareTexts(const MSRPText& a, const MSRPText& b) {
  // Skip the common prefix in blocks with memcmp (bytes of equal units are equal whatever their order),
  // then order by the first differing unit, as an unsigned code unit.
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  constexpr std::size_t kBlock = 256;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock * sizeof(char16_t)) == 0) i += kBlock;
  for (; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

MSRPValue MSRPConcatTexts(const MSRPText& a, const MSRPText& b, platform::Error& error) {
  if (a.size() + b.size() > MSRPCurrentRunState().limits.maxTextUnits) {
    MSRPSetError(error, kMSRPErrorResourceLimit);
    return MSRPUndefined();
  }
  // Made to its length: `a + b` would keep room for twice the first text.
  MSRPText text;
  text.reserve(a.size() + b.size());
  text.append(a).append(b);
  return MSRPString(std::move(text), error);
}

}  // namespace analytics
