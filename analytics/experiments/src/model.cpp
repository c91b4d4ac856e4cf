/*
 * Holds experiments and snapshots in memory and turns them into and out of protobuf messages. The
 * factories that take loosely typed values check them, log a numbered error and return nullptr on
 * bad input; the protobuf factories skip elements they cannot use. A snapshot maps experiment IDs
 * to experiments, and an experiment keeps its flags in a vector sorted by name, which lookup and
 * insertion depend on. Encoded bytes are cached per experiment, taken either from the first
 * encoding or from the wire bytes a snapshot was read from, and adding a flag drops them. SDK
 * properties gather the facts that go into a fetch request.
 */
#include "analytics/experiments/model.h"

#include <algorithm>
#include <mutex>

#include "analytics/base/monitor.h"
#include "analytics/bundle/experiments.h"
#include "analytics/messages/accessors.h"
#include "analytics/support/identity.h"
#include "analytics/support/monitor_backend.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/thread_annotations.h"

namespace analytics {
namespace {

constexpr const char* kSnapshotInvalidName = "Cannot create snapshot with an invalid SDK name";
constexpr const char* kSnapshotNilList = "Cannot create snapshot with an experiment list of nil";
constexpr const char* kSnapshotInvalidExperiment = "Cannot create snapshot with an invalid experiment";
constexpr const char* kSnapshotNilExperimentID = "Cannot add flag into empty experiment ID";
constexpr const char* kSnapshotInvalidFlag = "Cannot add an invalid flag into a snapshot";
constexpr const char* kPropertyInvalidName = "Cannot init SDK property with invalid name";
constexpr const char* kExperimentNoID = "Cannot create an experiment without ID";
constexpr const char* kExperimentIDNotNumber = "Experiment ID must be a number. ID";
constexpr const char* kExperimentInvalidFlags = "Cannot create an experiment with invalid flags";
constexpr const char* kExperimentNonFlag = "Cannot add non-flag into the experiment. Flag";
constexpr const char* kExperimentNilFlag = "Cannot add empty flag into an experiment. ID";
constexpr const char* kExperimentNonFlagObject = "Cannot add non-flag object into the experiment. Flag";
constexpr const char* kExperimentNamelessFlag = "Cannot add a flag without name into an experiment. ID";
constexpr const char* kExperimentEmptyFlagName = "Cannot retrieve a flag without a flag name";

platform::Mutex gProviderMutex;
std::function<std::optional<std::string>()> gAppInstanceIDProvider PL_GUARDED_BY(gProviderMutex);

std::shared_ptr<MSRPBFlag> flagObject(const platform::Value& value) {
  auto object = value.asObject();
  return object ? std::dynamic_pointer_cast<MSRPBFlag>(object) : nullptr;
}

// Writes a base-128 varint, low seven bits first, with the top bit set on every byte but the last.
// For 300 the loop writes 0xAC (0x2C with the top bit) and shifts the value to 2, which ends as
// 0x02. Zero still writes one byte, because the last push is outside the loop.
void appendVarint(platform::Data& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

constexpr std::uint32_t kVarintWireType = 0;
constexpr std::uint32_t kFixed64WireType = 1;
constexpr std::uint32_t kLengthDelimitedWireType = 2;
constexpr std::uint32_t kFixed32WireType = 5;

// Moves `at` past the bytes read even when it fails, so callers give up on false instead of going
// on. It fails when the bytes run out before one with a clear top bit, or after ten bytes (shifts
// 0 to 63) that all announce another.
bool readVarint(const platform::Data& bytes, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    const std::uint8_t byte = bytes[at++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Where the payloads of the length-delimited fields numbered `tag` lie in one message's bytes (offset,
// size), in wire order; nullopt when the bytes are not a plain sequence of fields.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> lengthDelimitedFields(const platform::Data& bytes,
                                                                                      std::uint32_t tag) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint64_t key = 0;
    if (!readVarint(bytes, at, key)) return std::nullopt;
    // A key is the field number shifted left by three plus the wire type: 0x12 is field 2 with
    // type 2.
    const auto wireType = static_cast<std::uint32_t>(key & 7);
    std::uint64_t skip = 0;
    if (wireType == kVarintWireType) {
      std::uint64_t ignored = 0;
      if (!readVarint(bytes, at, ignored)) return std::nullopt;
      continue;
    }
    if (wireType == kFixed64WireType) {
      skip = 8;
    } else if (wireType == kFixed32WireType) {
      skip = 4;
    } else if (wireType == kLengthDelimitedWireType) {
      if (!readVarint(bytes, at, skip)) return std::nullopt;
      // The payload starts right after its length, so `at` is already its offset here. The length
      // is compared with the bytes left rather than added to `at`, because the sum could wrap
      // round for a huge length and pass. `at` never exceeds the size, so the subtraction cannot
      // go below zero.
      if ((key >> 3) == tag && skip <= bytes.size() - at) found.emplace_back(at, static_cast<std::size_t>(skip));
    } else {
      return std::nullopt;  // groups
    }
    if (skip > bytes.size() - at) return std::nullopt;
    at += static_cast<std::size_t>(skip);
  }
  return found;
}

// Writes key, length and payload: field 2 with a 3-byte payload becomes 0x12, 0x03 and the three
// bytes. An empty payload still gets its key and a zero length.
void appendLengthDelimited(platform::Data& out, std::uint32_t tag, const std::uint8_t* bytes, std::size_t size) {
  appendVarint(out, (static_cast<std::uint64_t>(tag) << 3) | kLengthDelimitedWireType);
  appendVarint(out, size);
  out.insert(out.end(), bytes, bytes + size);
}

}  // namespace

// ---- monitor ----

void MSREMonitor::logWithLevel(std::int64_t level, std::int64_t code, const std::string& message) {
  MSRMonitor::shared().logWithLevel(level, code, message);
}
void MSREMonitor::logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                               const platform::Value& c1) {
  MSRMonitor::shared().logWithLevel(level, code, message, c1);
}
void MSREMonitor::logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                               const platform::Value& c1, const platform::Value& c2) {
  MSRMonitor::shared().logWithLevel(level, code, message, c1, c2);
}
void MSREMonitor::logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                               const platform::Value& c1, const platform::Value& c2, const platform::Value& c3) {
  MSRMonitor::shared().logWithLevel(level, code, message, c1, c2, c3);
}
void MSREMonitor::clearMonitoringData() {
  if (auto backend = backend_.lock()) backend->clearMonitoringData();
}
void MSREMonitor::setBackend(std::weak_ptr<MSRMonitorBackend> backend) { backend_ = std::move(backend); }

// Allocated on first use and not deleted, so code that logs while static objects are being
// destroyed still finds it.
MSREMonitor& MSREMonitorShared() {
  static MSREMonitor* monitor = new MSREMonitor();  // lives for the process
  return *monitor;
}

double MSRENow() { return platform::Clock::current()->now(); }

// ---- experiment ----

std::shared_ptr<MSREExperiment> MSREExperiment::initWithExperimentID(const platform::Value& experimentID,
                                                                     const platform::Value& flags) {
  // The checks go from ID to list to elements and stop at the first failure, so one bad call logs
  // one error. A single element that is not a flag refuses the whole experiment, whereas
  // initWithProtobuf skips it.
  MSREMonitor& monitor = MSREMonitorShared();
  if (experimentID.isNil()) {
    monitor.logWithLevel(2, 870000, kExperimentNoID);
    return nullptr;
  }
  if (!experimentID.isNumber()) {
    monitor.logWithLevel(2, 870001, kExperimentIDNotNumber, experimentID);
    return nullptr;
  }
  if (!flags.isArray()) {
    monitor.logWithLevel(2, 870002, kExperimentInvalidFlags);
    return nullptr;
  }
  std::shared_ptr<MSREExperiment> experiment(new MSREExperiment(experimentID.intValue()));
  std::vector<FlagEntry> entries;
  entries.reserve(flags.asArray().size());
  for (const auto& f : flags.asArray()) {
    auto flag = flagObject(f);
    if (!flag) {
      monitor.logWithLevel(2, 870003, kExperimentNonFlag, f);
      return nullptr;
    }
    // std::move is only a cast here: the name is read from the flag before emplace_back builds the
    // pair and takes the pointer. A flag without a name is filed under the empty string.
    entries.emplace_back(MSRPBGetString(*flag, kMSRPBFlagName).value_or(""), std::move(flag));
  }
  experiment->setFlags(std::move(entries));
  return experiment;
}

std::shared_ptr<MSREExperiment> MSREExperiment::initWithProtobuf(const MSRPBExperiment& proto) {
  // A message without an ID yields experiment 0, the ID that activationSharingExperiments puts in
  // the launched part.
  std::int32_t id = MSRPBHasField(proto, kMSRPBExperimentID) ? MSRPBGetInt32(proto, kMSRPBExperimentID) : 0;
  std::shared_ptr<MSREExperiment> experiment(new MSREExperiment(id));
  auto flags = MSRPBGetArray<MSRPBFlag>(proto, kMSRPBExperimentFlags).value_or(platform::Array{});
  std::vector<FlagEntry> entries;
  entries.reserve(flags.size());
  for (const auto& f : flags) {
    if (auto flag = f.objectAs<MSRPBFlag>()) {
      entries.emplace_back(MSRPBGetString(*flag, kMSRPBFlagName).value_or(""), std::move(flag));
    }
  }
  experiment->setFlags(std::move(entries));
  return experiment;
}

// Sorts the flags and keeps one per name, giving the order that lower_bound needs in addFlag and
// flagWithName. For b(1), a(1), b(2) the sort gives a(1), b(1), b(2), and b(2) then overwrites
// b(1). The factories call this on a new experiment, before any bytes are cached, which is why
// encoded_ is not reset here.
void MSREExperiment::setFlags(std::vector<FlagEntry> entries) {
  // Stable, so that among equal names the last one given comes last and is the one kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FlagEntry& a, const FlagEntry& b) { return a.first < b.first; });
  std::vector<FlagEntry> unique;
  unique.reserve(entries.size());
  for (auto& entry : entries) {
    if (!unique.empty() && unique.back().first == entry.first) {
      unique.back() = std::move(entry);
    } else {
      unique.push_back(std::move(entry));
    }
  }
  flagsByName_ = std::move(unique);
}

std::vector<std::shared_ptr<MSRPBFlag>> MSREExperiment::flags() const {
  std::vector<std::shared_ptr<MSRPBFlag>> out;
  out.reserve(flagsByName_.size());
  for (const auto& entry : flagsByName_) out.push_back(entry.second);
  return out;
}

// Inserts at the sorted position, or replaces the flag already stored under that name. The name
// field must be present, which the factories do not ask for. encodedMutex_ covers only the cached
// bytes, so callers must keep this from overlapping with reads of the flags.
void MSREExperiment::addFlag(const platform::Value& flagValue) {
  MSREMonitor& monitor = MSREMonitorShared();
  if (flagValue.isNil()) {
    monitor.logWithLevel(2, 870004, kExperimentNilFlag, platform::Value(experimentID_));
    return;
  }
  auto flag = flagObject(flagValue);
  if (!flag) {
    monitor.logWithLevel(2, 870005, kExperimentNonFlagObject, flagValue);
    return;
  }
  if (!MSRPBHasField(*flag, kMSRPBFlagName)) {
    monitor.logWithLevel(2, 870006, kExperimentNamelessFlag, platform::Value(experimentID_));
    return;
  }
  std::string name = MSRPBGetString(*flag, kMSRPBFlagName).value_or("");
  auto at = std::lower_bound(flagsByName_.begin(), flagsByName_.end(), name,
                             [](const FlagEntry& entry, const std::string& key) { return entry.first < key; });
  if (at != flagsByName_.end() && at->first == name) {
    at->second = std::move(flag);
  } else {
    flagsByName_.emplace(at, std::move(name), std::move(flag));
  }
  // The cached bytes describe the old flags. Only the pointer is dropped, so a reader that already
  // holds the buffer can go on using it.
  platform::MutexLock lock(encodedMutex_);
  encoded_.reset();
}

std::shared_ptr<MSRPBFlag> MSREExperiment::flagWithName(const std::string& name) const {
  if (name.empty()) {
    MSREMonitorShared().logWithLevel(2, 870007, kExperimentEmptyFlagName);
    return nullptr;
  }
  auto found = std::lower_bound(flagsByName_.begin(), flagsByName_.end(), name,
                                [](const FlagEntry& entry, const std::string& key) { return entry.first < key; });
  return found == flagsByName_.end() || found->first != name ? nullptr : found->second;
}

std::shared_ptr<MSRPBExperiment> MSREExperiment::proto() const {
  auto message = MSRPBExperiment::initWithMessageInfo();
  MSRPBSetInt32(*message, kMSRPBExperimentID, experimentID_);
  platform::Array flags;
  flags.reserve(flagsByName_.size());
  for (const auto& entry : flagsByName_) flags.push_back(platform::Value(entry.second));
  MSRPBSetArray(*message, kMSRPBExperimentFlags, flags);
  return message;
}

// Copies the flag vector but shares the flag objects and the encoded bytes; a later addFlag
// changes the vector and cache of one experiment alone. The lock is the source's, whose cache
// another thread may be filling. The new object is not visible to others yet and needs none.
MSREExperiment::MSREExperiment(const MSREExperiment& other)
    : platform::Object(), flagsByName_(other.flagsByName_), experimentID_(other.experimentID_) {
  platform::MutexLock lock(other.encodedMutex_);
  encoded_ = other.encoded_;
}

// Encodes on first use and then returns the same buffer until addFlag drops it. When encoding
// fails nothing is cached, so the next call tries again.
std::shared_ptr<const platform::Data> MSREExperiment::encodedProto() const {
  {
    platform::MutexLock lock(encodedMutex_);
    if (encoded_) return encoded_;
  }
  // Encoded outside the lock: two first readers may both encode, and the bytes are the same.
  auto bytes = proto()->protoBuffer();
  if (!bytes) return nullptr;
  auto encoded = std::make_shared<const platform::Data>(std::move(*bytes));
  platform::MutexLock lock(encodedMutex_);
  if (!encoded_) encoded_ = std::move(encoded);
  return encoded_;
}

std::shared_ptr<MSREExperiment> MSREExperiment::copy() const {
  return std::shared_ptr<MSREExperiment>(new MSREExperiment(*this));
}

std::string MSREExperiment::description() const {
  std::string text = "<MSREExperiment " + std::to_string(experimentID_) + ":";
  for (const auto& entry : flagsByName_) {
    text += " " + entry.first + "=" + MSRPBFlagValue(entry.second.get()).description();
  }
  return text + ">";
}

// ---- snapshot ----

std::shared_ptr<MSRESnapshot> MSRESnapshot::initWithSDKName(const platform::Value& sdkName,
                                                            const platform::Value& experiments) {
  // One element that is not an experiment refuses the whole snapshot. The protobuf factories and
  // copy() end here too, so the name check and the new timestamp apply to them as well.
  MSREMonitor& monitor = MSREMonitorShared();
  if (!sdkName.isString() || sdkName.asString().empty()) {
    monitor.logWithLevel(2, 840000, kSnapshotInvalidName);
    return nullptr;
  }
  if (!experiments.isArray()) {
    monitor.logWithLevel(2, 840001, kSnapshotNilList);
    return nullptr;
  }
  std::shared_ptr<MSRESnapshot> snapshot(new MSRESnapshot(sdkName.asString()));
  for (const auto& e : experiments.asArray()) {
    auto object = e.asObject();
    auto experiment = object ? std::dynamic_pointer_cast<MSREExperiment>(object) : nullptr;
    if (!experiment) {
      monitor.logWithLevel(2, 840002, kSnapshotInvalidExperiment);
      return nullptr;
    }
    // Copied so that a later addFlag on the caller's experiment does not reach into the snapshot.
    // Of two experiments with the same ID, the later one stays.
    snapshot->experimentsByExperimentID_[experiment->experimentID()] = experiment->copy();
  }
  snapshot->timestamp_ = MSRENow();
  return snapshot;
}

std::shared_ptr<MSRESnapshot> MSRESnapshot::initWithProtobuf(const MSRPBSnapshot& proto) {
  platform::Array experiments;
  for (const auto& e : MSRPBGetArray<MSRPBExperiment>(proto, kMSRPBSnapshotExperiments).value_or(platform::Array{})) {
    auto message = e.objectAs<MSRPBExperiment>();
    if (!message) continue;
    if (auto experiment = MSREExperiment::initWithProtobuf(*message)) experiments.push_back(platform::Value(experiment));
  }
  return initWithSDKName(platform::Value(MSRPBGetString(proto, kMSRPBSnapshotSdkName)), platform::Value(experiments));
}

std::shared_ptr<MSRESnapshot> MSRESnapshot::initWithEncodedProtobuf(const platform::Data& bytes) {
  // Builds the same snapshot as initWithProtobuf, but where the bytes can be matched it also gives
  // the experiments the exact bytes they arrived in, so encodedProto need not encode again. Those
  // bytes keep the sender's flag order, whereas proto() writes flags by name.
  auto proto = MSRPBSnapshot::initWithBuffer(bytes);
  if (!proto) return nullptr;
  auto messages = MSRPBGetArray<MSRPBExperiment>(*proto, kMSRPBSnapshotExperiments).value_or(platform::Array{});
  auto stretches = lengthDelimitedFields(bytes, MSRPBSnapshot::schema().fields[kMSRPBSnapshotExperiments].tag);
  // The decoded list holds one message per occurrence on the wire, in wire order; anything else and the
  // experiments simply encode themselves when needed.
  const bool paired = stretches && stretches->size() == messages.size();
  platform::Array experiments;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto message = messages[i].objectAs<MSRPBExperiment>();
    if (!message) continue;
    auto experiment = MSREExperiment::initWithProtobuf(*message);
    if (!experiment) continue;
    if (paired) {
      // Indexed by the message's position, not by the number of experiments kept, so a skipped
      // message does not shift the pairing.
      const auto [offset, size] = (*stretches)[i];
      // Not shared yet: no other thread can see it.
      platform::MutexLock lock(experiment->encodedMutex_);
      // The bytes are copied out, so the experiment does not depend on the caller's buffer. They
      // outlast the copy made in initWithSDKName because the copy constructor carries encoded_
      // over.
      experiment->encoded_ = std::make_shared<const platform::Data>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                                                    bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
    experiments.push_back(platform::Value(experiment));
  }
  return initWithSDKName(platform::Value(MSRPBGetString(*proto, kMSRPBSnapshotSdkName)), platform::Value(experiments));
}

std::shared_ptr<MSRPBFlag> MSRESnapshot::flagByName(const std::string& name) const {
  for (const auto& entry : experimentsByExperimentID_) {
    // Tested here because flagWithName would log an error for the empty name once per experiment.
    if (name.empty()) break;
    if (auto flag = entry.second->flagWithName(name)) return flag;
  }
  return nullptr;
}

void MSRESnapshot::addFlag(const platform::Value& flagValue, const platform::Value& experimentID) {
  MSREMonitor& monitor = MSREMonitorShared();
  if (experimentID.isNil() || !experimentID.isNumber()) {
    monitor.logWithLevel(2, 840003, kSnapshotNilExperimentID);
    return;
  }
  auto flag = flagObject(flagValue);
  if (!flag) {
    monitor.logWithLevel(2, 840004, kSnapshotInvalidFlag);
    return;
  }
  // For a new ID, operator[] has just inserted a null entry, which must be filled before use. The
  // factory cannot return nullptr here: the ID is known to be a number and the flag list is an
  // empty array. The experiment stays in the snapshot even if its addFlag then refuses a flag
  // without a name.
  auto& experiment = experimentsByExperimentID_[experimentID.intValue()];
  if (!experiment) experiment = MSREExperiment::initWithExperimentID(experimentID, platform::Value(platform::Array{}));
  experiment->addFlag(flagValue);
}

void MSRESnapshot::addFlags(const platform::Array& flags, const platform::Value& experimentID) {
  for (const auto& flag : flags) addFlag(flag, experimentID);
}

std::vector<std::shared_ptr<MSREExperiment>> MSRESnapshot::experiments() const {
  std::vector<std::shared_ptr<MSREExperiment>> out;
  out.reserve(experimentsByExperimentID_.size());
  for (const auto& entry : experimentsByExperimentID_) out.push_back(entry.second);
  return out;
}

// Splits the snapshot by experiment ID: IDs 0, 5 and 9 give an activated part with 5 and 9 and a
// launched part with 0. launched is created only when experiment 0 exists, activated even when it
// ends up empty. Both parts share the experiment objects with this snapshot, so a flag added
// through one shows in the other.
MSRESnapshot::Activation MSRESnapshot::activationSharingExperiments(double timestamp) const {
  Activation result;
  result.activated.reset(new MSRESnapshot(SDKName_));
  result.activated->timestamp_ = timestamp;
  for (const auto& [id, experiment] : experimentsByExperimentID_) {
    if (id != 0) {
      // An experiment without flags stays too: the stored activation keeps it, and the experiment IDs
      // reported must not change when the next process loads that activation.
      result.activated->experimentsByExperimentID_.emplace(id, experiment);
    } else {
      result.launched.reset(new MSRESnapshot(SDKName_));
      result.launched->timestamp_ = timestamp;
      result.launched->experimentsByExperimentID_.emplace(id, experiment);
    }
  }
  return result;
}

// Carries only the name and the experiments. The timestamp and the manual mark are not written, so
// a snapshot read back gets a new timestamp.
std::shared_ptr<MSRPBSnapshot> MSRESnapshot::proto() const {
  auto message = MSRPBSnapshot::initWithMessageInfo();
  MSRPBSetString(*message, kMSRPBSnapshotSdkName, SDKName_);
  platform::Array experiments;
  experiments.reserve(experimentsByExperimentID_.size());
  for (const auto& entry : experimentsByExperimentID_) experiments.push_back(platform::Value(entry.second->proto()));
  // The experiment messages are fresh: moved in, not copied again.
  MSRPBMoveArray(*message, kMSRPBSnapshotExperiments, std::move(experiments));
  return message;
}

std::optional<platform::Data> MSRESnapshot::encodedProto(
    const std::string& sdkName, const std::vector<std::shared_ptr<MSREExperiment>>& experiments) {
  // The wire form of the snapshot message: its name, then each experiment as a length-delimited field,
  // in field order, as the message runtime writes it.
  const MSRPBSchema& schema = MSRPBSnapshot::schema();
  const std::uint32_t nameTag = schema.fields[kMSRPBSnapshotSdkName].tag;
  const std::uint32_t experimentTag = schema.fields[kMSRPBSnapshotExperiments].tag;
  std::vector<std::shared_ptr<const platform::Data>> parts;
  parts.reserve(experiments.size());
  // The 16 extra bytes leave room for a key (at most 5 bytes) and a length (at most 10), so `out`
  // is filled without growing again.
  std::size_t size = sdkName.size() + 16;
  for (const auto& experiment : experiments) {
    auto bytes = experiment ? experiment->encodedProto() : nullptr;
    // A null experiment or a failed encoding gives up altogether, since bytes that lack one
    // experiment would still read as a complete snapshot.
    if (!bytes) return std::nullopt;
    size += bytes->size() + 16;
    parts.push_back(std::move(bytes));
  }
  platform::Data out;
  out.reserve(size);
  appendLengthDelimited(out, nameTag, reinterpret_cast<const std::uint8_t*>(sdkName.data()), sdkName.size());
  for (const auto& part : parts) appendLengthDelimited(out, experimentTag, part->data(), part->size());
  return out;
}

std::shared_ptr<MSRESnapshot> MSRESnapshot::copy() const {
  platform::Array experiments;
  for (const auto& entry : experimentsByExperimentID_) experiments.push_back(platform::Value(entry.second));
  return initWithSDKName(platform::Value(SDKName_), platform::Value(experiments));
}

std::string MSRESnapshot::description() const {
  std::string text = "<MSRESnapshot " + SDKName_ + " t=" + std::to_string(timestamp_) +
                     (manuallyActivated_ ? " manual" : "") + ":";
  for (const auto& entry : experimentsByExperimentID_) text += " " + entry.second->description();
  return text + ">";
}

// ---- SDK property ----

std::shared_ptr<MSRESDKProperty> MSRESDKProperty::initWithName(const platform::Value& name) {
  if (!name.isString()) {
    MSREMonitorShared().logWithLevel(1, 860000, kPropertyInvalidName);
    return nullptr;
  }
  return std::shared_ptr<MSRESDKProperty>(new MSRESDKProperty(name.asString()));
}

// The provider is shared by all SDK properties in the process. An empty function brings back the
// default source, MSRIdentifiers.
void MSRESDKProperty::setAppInstanceIDProvider(std::function<std::optional<std::string>()> provider) {
  platform::MutexLock lock(gProviderMutex);
  gAppInstanceIDProvider = std::move(provider);
}

// Collects the facts as they stand at the call. The app instance ID is looked up only when there
// is no diversion key, and a missing ID becomes an empty string.
std::shared_ptr<MSRPBClientProperty> MSRESDKProperty::proto() const {
  MSRSDKPropertyFacts facts;
  facts.sdkName = name_;
  facts.sdkVersion = version_;
  facts.appID = appID_;
  facts.diversionKey = diversionKey_;
  if (diversionKey_.empty()) {
    std::function<std::optional<std::string>()> provider;
    {
      platform::MutexLock lock(gProviderMutex);
      // Copied so that the lock is released before the call: a provider that itself calls
      // setAppInstanceIDProvider would otherwise wait for a mutex its own thread holds.
      provider = gAppInstanceIDProvider;
    }
    facts.appInstanceID = (provider ? provider() : MSRIdentifiers::sharedInstance().appInstanceID()).value_or("");
  }
  facts.customProperties = customProperties_;
  if (auto delegate = delegate_.lock()) facts.dynamicProperties = delegate->dynamicCustomPropertiesForSDKProperty(*this);
  return MSRMakeClientProperty(facts);
}

}  // namespace analytics
