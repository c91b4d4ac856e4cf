// A stand-in of the platform's diagnostic payloads about earlier runs (crashes, hangs, CPU and disk
// write exceptions), with their metadata and call-stack trees as JSON, and the metric manager that
// hands payloads to its subscribers. Nothing on this system produces payloads: tests (and a host that
// gains a source) call `deliverDiagnosticPayloads`. Whether the system offers them at all is the
// configured OS version (15.0 or later). Any thread; subscribers are held weakly and called on the
// delivering thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace crash {

struct MXCallStackTree {
  // The tree's JSON text ("callStackPerThread", "callStacks" with "threadAttributed" and
  // "callStackRootFrames" of frames with "subFrames").
  std::string json;
  const std::string& JSONRepresentation() const { return json; }
};

struct MXMetaData {
  nlohmann::json dictionary = nlohmann::json::object();
  const nlohmann::json& dictionaryRepresentation() const { return dictionary; }
};

struct MXDiagnostic {
  MXMetaData metaData;
  std::string applicationVersion;
  MXCallStackTree callStackTree;
};

struct MXCrashDiagnostic : MXDiagnostic {
  std::optional<std::string> terminationReason;
  std::optional<std::string> virtualMemoryRegionInfo;
  std::int64_t exceptionType = 0;
  std::int64_t exceptionCode = 0;
  std::int64_t signal = 0;
};

struct MXHangDiagnostic : MXDiagnostic {
  double hangDuration = 0;
};

struct MXCPUExceptionDiagnostic : MXDiagnostic {
  double totalCPUTime = 0;
  double totalSampledTime = 0;
};

struct MXDiskWriteExceptionDiagnostic : MXDiagnostic {
  double totalWritesCaused = 0;
};

struct MXDiagnosticPayload {
  std::vector<MXCrashDiagnostic> crashDiagnostics;
  std::vector<MXHangDiagnostic> hangDiagnostics;
  std::vector<MXCPUExceptionDiagnostic> cpuExceptionDiagnostics;
  std::vector<MXDiskWriteExceptionDiagnostic> diskWriteExceptionDiagnostics;
  double timeStampEnd = 0;  // seconds since 1970
};

class MXMetricManagerSubscriber {
 public:
  virtual ~MXMetricManagerSubscriber() = default;
  virtual void didReceiveDiagnosticPayloads(const std::vector<std::shared_ptr<MXDiagnosticPayload>>& payloads) = 0;
  virtual void didReceiveMetricPayloads() {}
};

class MXMetricManager {
 public:
  static MXMetricManager& sharedManager();
  // Whether the configured OS version (platform::DeviceInfo) offers diagnostic payloads (15.0 or later).
  static bool isAvailable();

  void addSubscriber(const std::shared_ptr<MXMetricManagerSubscriber>& subscriber);
  void removeSubscriber(const std::shared_ptr<MXMetricManagerSubscriber>& subscriber);
  // Hands the payloads to every live subscriber on the calling thread.
  void deliverDiagnosticPayloads(const std::vector<std::shared_ptr<MXDiagnosticPayload>>& payloads);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<MXMetricManagerSubscriber>> subscribers_;  // guarded by mutex_
};

}  // namespace crash
