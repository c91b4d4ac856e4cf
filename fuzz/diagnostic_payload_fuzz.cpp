// Diagnostic payloads arrive from the system with call-stack trees as JSON text: the tree is parsed,
// flattened and turned into both thread forms the report files carry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "services/crash/metrickit/metric_kit_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  crash::DiagnosticCallStackTree tree;
  tree.json.assign(reinterpret_cast<const char*>(data), size);
  (void)crash::CRSMetricKitManager::convertThreadsToArray(tree).dump();
  (void)crash::CRSMetricKitManager::convertThreadsToArrayForNonfatal(tree).dump();
  return 0;
}
