// The crash reporter's subscriber to diagnostic payloads about earlier runs: the first crash (across
// payloads) becomes a line pair in "metric_kit_fatal.crsrecord" of the newest unsent report when its
// directory exists, else of this run's directory; the first hang, CPU and disk-write exception of a
// payload become lines of "metric_kit_nonfatal.crsrecord" in this run's directory. A promise tells the
// start-up sequence when the diagnostics of this launch have arrived or are no longer awaited: at once
// when none can be expected, on the first delivery, or three seconds after registration on the
// injected clock; exactly once.
//
// Payloads arrive on any thread; the promise and its flag are touched only under the manager's lock;
// the timer runs on the given queue. Failures are logged at debug level and the payload dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/promises/promise.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "services/crash/metrickit/diagnostic_payloads.h"

namespace crash {

class CRSFileManager;

inline constexpr double kCRSMetricKitWaitSeconds = 3;

// The platform's call-stack tree as thread lists: per thread only the first root frame and the first
// sub-frame at each level are followed.
class CRSCallStackTree {
 public:
  struct Frame {
    std::int64_t address = 0;
    std::int64_t sampleCount = 0;
    std::int64_t offsetIntoBinaryTextSegment = 0;
    std::string binaryName;
    std::string binaryUUID;
  };
  struct Thread {
    std::string threadName;
    bool threadBlamed = false;
    std::vector<Frame> frames;
  };

  // Null when the tree's JSON is empty or does not parse.
  static std::shared_ptr<CRSCallStackTree> initWithMXCallStackTree(const DiagnosticCallStackTree& tree);
  // {"registers": {}, "stacktrace": [...], "crashed": bool} per thread.
  nlohmann::json getArrayRepresentation() const;
  static nlohmann::json getDictionaryRepresentation(const Thread& thread);
  // {"pc", "offset", "line": 0} per frame of the first blamed thread (else the first thread).
  nlohmann::json getFramesOfBlamedThread() const;
  static std::vector<Frame> convertFramesFor(const nlohmann::json& rootFrames);
  static void flattenSubFrames(const nlohmann::json& frames, std::vector<Frame>& into);

  bool callStackPerThread = false;
  std::vector<Thread> threads;
};

class CRSMetricKitManager : public MetricManagerSubscriber, public std::enable_shared_from_this<CRSMetricKitManager> {
 public:
  // `newestUnsentReportID` answers the identifier of the newest unsent report of an earlier run (or
  // nothing); `executionID` names this run's directory.
  CRSMetricKitManager(std::shared_ptr<platform::DispatchQueue> queue, std::string executionID,
                      std::function<std::optional<std::string>()> newestUnsentReportID,
                      std::shared_ptr<CRSFileManager> fileManager, std::shared_ptr<platform::Clock> clock = nullptr);

  void registerMetricKitManager();
  void didReceiveDiagnosticPayloads(const std::vector<std::shared_ptr<DiagnosticPayload>>& payloads) override;
  void didReceiveMetricPayloads() override {}
  bool processMetricKitPayload(const DiagnosticPayload& payload, bool skipCrashEvent);
  std::shared_ptr<promises::PRMPromise> waitForMetricKitDataAvailable() const;

  static std::string getExceptionName(std::int64_t exceptionType);
  static nlohmann::json convertThreadsToArray(const DiagnosticCallStackTree& tree);
  static nlohmann::json convertThreadsToArrayForNonfatal(const DiagnosticCallStackTree& tree);

 private:
  void fulfillMetricKitPromiseLocked() PL_REQUIRES(mutex_);
  static bool writeDictionaryToFile(const nlohmann::json& object, const std::string& path);

  std::shared_ptr<platform::DispatchQueue> queue_;
  std::string executionID_;
  std::function<std::optional<std::string>()> newestUnsentReportID_;
  std::shared_ptr<CRSFileManager> fileManager_;
  std::shared_ptr<platform::Clock> clock_;

  mutable platform::Mutex mutex_;
  std::shared_ptr<promises::PRMPromise> metricKitDataAvailable_ PL_GUARDED_BY(mutex_);
  bool metricKitPromiseFulfilled_ PL_GUARDED_BY(mutex_) = false;
};

}  // namespace crash
