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

struct DiagnosticCallStackTree {
  // The tree's JSON text ("callStackPerThread", "callStacks" with "threadAttributed" and
  // "callStackRootFrames" of frames with "subFrames").
  std::string json;
  const std::string& JSONRepresentation() const { return json; }
};

struct DiagnosticMetadata {
  nlohmann::json dictionary = nlohmann::json::object();
  const nlohmann::json& dictionaryRepresentation() const { return dictionary; }
};

struct Diagnostic {
  DiagnosticMetadata metaData;
  std::string applicationVersion;
  DiagnosticCallStackTree callStackTree;
};

struct CrashDiagnostic : Diagnostic {
  std::optional<std::string> terminationReason;
  std::optional<std::string> virtualMemoryRegionInfo;
  std::int64_t exceptionType = 0;
  std::int64_t exceptionCode = 0;
  std::int64_t signal = 0;
};

struct HangDiagnostic : Diagnostic {
  double hangDuration = 0;
};

struct CPUExceptionDiagnostic : Diagnostic {
  double totalCPUTime = 0;
  double totalSampledTime = 0;
};

struct DiskWriteExceptionDiagnostic : Diagnostic {
  double totalWritesCaused = 0;
};

struct DiagnosticPayload {
  std::vector<CrashDiagnostic> crashDiagnostics;
  std::vector<HangDiagnostic> hangDiagnostics;
  std::vector<CPUExceptionDiagnostic> cpuExceptionDiagnostics;
  std::vector<DiskWriteExceptionDiagnostic> diskWriteExceptionDiagnostics;
  double timeStampEnd = 0;  // seconds since 1970
};

class MetricManagerSubscriber {
 public:
  virtual ~MetricManagerSubscriber() = default;
  virtual void didReceiveDiagnosticPayloads(const std::vector<std::shared_ptr<DiagnosticPayload>>& payloads) = 0;
  virtual void didReceiveMetricPayloads() {}
};

class MetricManager {
 public:
  static MetricManager& sharedManager();
  // Whether the configured OS version (platform::DeviceInfo) offers diagnostic payloads (15.0 or later).
  static bool isAvailable();

  void addSubscriber(const std::shared_ptr<MetricManagerSubscriber>& subscriber);
  void removeSubscriber(const std::shared_ptr<MetricManagerSubscriber>& subscriber);
  // Hands the payloads to every live subscriber on the calling thread.
  void deliverDiagnosticPayloads(const std::vector<std::shared_ptr<DiagnosticPayload>>& payloads);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<MetricManagerSubscriber>> subscribers_;  // guarded by mutex_
};

}  // namespace crash
