// The experiment client's values: `MSREExperiment` (a numbered set of flags), `MSRESnapshot` (the
// experiments the server assigned to one SDK, with the time it was made and whether its SDK activates it
// itself), `MSRESDKProperty` (how an SDK describes itself in the request) and `MSREMonitor`, through
// which every class of the experiment client logs (it forwards to `MSRMonitor::shared()`).
//
// Snapshots and experiments are held by shared pointers and copied explicitly with `copy()`; a copy of a
// snapshot carries the time of copying and is not marked manual. Refused arguments are logged (codes
// 840000-840004, 860000, 870000-870007) and answered with nullptr; nothing throws. Not thread-safe: one
// queue at a time per object (the manager's serial queue or the task manager's worker queue).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/messages/message.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace analytics {

class MSRMonitorBackend;

// The experiment client's log: level, six-digit code, message and up to three context values.
class MSREMonitor {
 public:
  void logWithLevel(std::int64_t level, std::int64_t code, const std::string& message);
  void logWithLevel(std::int64_t level, std::int64_t code, const std::string& message, const platform::Value& c1);
  void logWithLevel(std::int64_t level, std::int64_t code, const std::string& message, const platform::Value& c1,
                    const platform::Value& c2);
  void logWithLevel(std::int64_t level, std::int64_t code, const std::string& message, const platform::Value& c1,
                    const platform::Value& c2, const platform::Value& c3);
  // Clears the health sample of the monitor backend the engine installed (nothing without one).
  void clearMonitoringData();
  void setBackend(std::weak_ptr<MSRMonitorBackend> backend);

 private:
  std::weak_ptr<MSRMonitorBackend> backend_;
};

class MSREExperiment final : public platform::Object {
 public:
  // `experimentID` must be a number (870000 nil, 870001 not a number); `flags` an array (870002) of
  // `MSRPBFlag` objects (870003). A later flag replaces an earlier one of the same name.
  static std::shared_ptr<MSREExperiment> initWithExperimentID(const platform::Value& experimentID,
                                                              const platform::Value& flags);
  // ID from field 0 (0 when absent), flags from field 1.
  static std::shared_ptr<MSREExperiment> initWithProtobuf(const MSRPBExperiment& proto);

  std::vector<std::shared_ptr<MSRPBFlag>> flags() const;
  std::size_t flagCount() const { return flagsByName_.size(); }
  // nil (870004), not a flag (870005) or nameless (870006) flags are refused with a log line.
  void addFlag(const platform::Value& flag);
  // nullptr for an empty name (870007) or an unknown one.
  std::shared_ptr<MSRPBFlag> flagWithName(const std::string& name) const;
  std::int32_t experimentID() const { return experimentID_; }
  std::shared_ptr<MSRPBExperiment> proto() const;
  // The bytes of `proto()` (for an experiment read from bytes, the stretch it was read from, which reads
  // back the same), encoded on first use and kept (with copies of this experiment) until a flag is
  // added; nullptr when encoding fails. Flags are not changed once added. Any thread.
  std::shared_ptr<const platform::Data> encodedProto() const;
  std::shared_ptr<MSREExperiment> copy() const;
  std::string description() const override;

 private:
  friend class MSRESnapshot;  // hands a decoded experiment the bytes it was decoded from
  using FlagEntry = std::pair<std::string, std::shared_ptr<MSRPBFlag>>;
  explicit MSREExperiment(std::int32_t experimentID) : experimentID_(experimentID) {}
  MSREExperiment(const MSREExperiment& other);
  // Sorted by name, one entry per name; `entries` in arrival order, a later name replacing an earlier.
  void setFlags(std::vector<FlagEntry> entries);
  // Flags by name, in name order: one block rather than a node per flag, since a snapshot's flags
  // are copied and freed as a whole whenever a snapshot is loaded, activated or replaced.
  std::vector<FlagEntry> flagsByName_;
  std::int32_t experimentID_;
  mutable platform::Mutex encodedMutex_;
  mutable std::shared_ptr<const platform::Data> encoded_ PL_GUARDED_BY(encodedMutex_);
};

class MSRESnapshot final : public platform::Object {
 public:
  // `sdkName` a non-empty string (840000), `experiments` an array (840001) of `MSREExperiment` objects
  // (840002). Time = now, not manual; each experiment is copied, a later one replacing an earlier one of
  // the same ID.
  static std::shared_ptr<MSRESnapshot> initWithSDKName(const platform::Value& sdkName,
                                                       const platform::Value& experiments);
  // Name from field 0, experiments from field 1.
  static std::shared_ptr<MSRESnapshot> initWithProtobuf(const MSRPBSnapshot& proto);
  // As `initWithProtobuf` over the decoded `bytes` (nullptr when they do not decode); each experiment
  // keeps its own stretch of `bytes` as its encoding, so writing it again encodes nothing.
  static std::shared_ptr<MSRESnapshot> initWithEncodedProtobuf(const platform::Data& bytes);

  // The first flag of that name, visiting experiments in ascending ID.
  std::shared_ptr<MSRPBFlag> flagByName(const std::string& name) const;
  // A nil ID (840003) or a flag that is not an `MSRPBFlag` (840004) is refused with a log line.
  void addFlag(const platform::Value& flag, const platform::Value& experimentID);
  void addFlags(const platform::Array& flags, const platform::Value& experimentID);
  // In ascending ID.
  std::vector<std::shared_ptr<MSREExperiment>> experiments() const;
  std::shared_ptr<MSRPBSnapshot> proto() const;
  // The bytes `proto()` of a snapshot named `sdkName` holding `experiments` (in ascending ID) would
  // encode to, put together from the experiments' kept encodings; nullopt when one cannot be encoded.
  static std::optional<platform::Data> encodedProto(const std::string& sdkName,
                                                    const std::vector<std::shared_ptr<MSREExperiment>>& experiments);
  const std::string& SDKName() const { return SDKName_; }
  double timestamp() const { return timestamp_; }
  void setTimestamp(double timestamp) { timestamp_ = timestamp; }
  bool manuallyActivated() const { return manuallyActivated_; }
  void setManuallyActivated(bool manual) { manuallyActivated_ = manual; }
  std::shared_ptr<MSRESnapshot> copy() const;
  // The snapshots an activation of this one leaves: `launched` holds experiment 0 (nullptr without it),
  // `activated` every other experiment (one without flags too), both named like this one, timed `timestamp`, not
  // manual. Unlike `initWithSDKName` the experiments are shared with this snapshot, not copied: the
  // caller changes none of the three afterwards (they are read from any thread).
  struct Activation {
    std::shared_ptr<MSRESnapshot> launched;
    std::shared_ptr<MSRESnapshot> activated;
  };
  Activation activationSharingExperiments(double timestamp) const;
  std::string description() const override;

 private:
  explicit MSRESnapshot(std::string sdkName) : SDKName_(std::move(sdkName)) {}
  std::map<std::int32_t, std::shared_ptr<MSREExperiment>> experimentsByExperimentID_;
  bool manuallyActivated_ = false;
  std::string SDKName_;
  double timestamp_ = 0;
};

class MSRESDKProperty;

class MSRESDKPropertyProviderDelegate {
 public:
  virtual ~MSRESDKPropertyProviderDelegate() = default;
  // Entries that replace the static custom properties of the same name (string values).
  virtual platform::Dictionary dynamicCustomPropertiesForSDKProperty(const MSRESDKProperty& property) = 0;
};

class MSRESDKProperty {
 public:
  // Any string, empty included; anything else logs 860000 and gives nullptr.
  static std::shared_ptr<MSRESDKProperty> initWithName(const platform::Value& name);

  // Where the app instance ID for the diversion of an SDK without diversion key comes from; nullptr
  // restores the default, the identifiers' `appInstanceID`. While it answers nothing such SDKs are left
  // out of the request (860001).
  static void setAppInstanceIDProvider(std::function<std::optional<std::string>()> provider);

  const std::string& name() const { return name_; }
  std::int64_t version() const { return version_; }
  void setVersion(std::int64_t version) { version_ = version; }
  const std::optional<std::string>& appID() const { return appID_; }
  void setAppID(std::optional<std::string> appID) { appID_ = std::move(appID); }
  const std::string& diversionKey() const { return diversionKey_; }
  void setDiversionKey(std::string key) { diversionKey_ = std::move(key); }
  const platform::Dictionary& customProperties() const { return customProperties_; }
  void setCustomProperties(platform::Dictionary properties) { customProperties_ = std::move(properties); }
  std::shared_ptr<MSRESDKPropertyProviderDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<MSRESDKPropertyProviderDelegate> delegate) { delegate_ = std::move(delegate); }

  // The client property of the request; nullptr without a diversion text (860001).
  std::shared_ptr<MSRPBClientProperty> proto() const;

 private:
  explicit MSRESDKProperty(std::string name) : name_(std::move(name)) {}
  std::string name_;
  std::int64_t version_ = 0;
  std::optional<std::string> appID_;
  std::string diversionKey_;
  platform::Dictionary customProperties_;
  std::weak_ptr<MSRESDKPropertyProviderDelegate> delegate_;
};

// The one monitor of the experiment client (`MSREManager::monitor()`), created once.
MSREMonitor& MSREMonitorShared();

// Current time of the injectable clock, seconds since 1970.
double MSRENow();

}  // namespace analytics
