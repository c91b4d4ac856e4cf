// The raw events that make one bundle: the rows of one metadata fingerprint in row-ID order, taken
// while they share the first row's hour, follow each other without a gap in row IDs, stay within the
// events-per-bundle limit and keep the accumulated encoded size below the batch-size limit. The first
// row is always taken, whatever its size, so an event larger than the limit leaves in a bundle of its
// own instead of blocking every later event; nothing is deleted because of the limit (it is a server
// setting that may be as low as 0).
//
// Free function over the caller's store; worker queue, inside the bundling transaction. Failures:
// nullopt with the store's error (23097) when the read failed before any row was taken; an undecodable
// row (23096) ends the group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/values/value.h"

namespace analytics {

// The acceptance rule on its own: offered rows in order, answers whether each joins the group.
class MSRBundleRowFilter {
 public:
  MSRBundleRowFilter(std::int64_t maxEventsPerBundle, std::int64_t maxBatchSizeBytes)
      : maxEvents_(maxEventsPerBundle), maxBytes_(maxBatchSizeBytes) {}
  bool accept(std::int64_t rowID, double timestampSeconds, std::size_t encodedSize);
  std::int64_t acceptedCount() const { return accepted_; }

 private:
  std::int64_t maxEvents_;
  std::int64_t maxBytes_;
  std::int64_t accepted_ = 0;
  std::int64_t hour_ = 0;
  std::int64_t lastRowID_ = 0;
  std::int64_t bytes_ = 0;
};

std::optional<std::vector<std::shared_ptr<MSRRawEventData>>> MSRRawEventsOfBundleGroup(MSRDatabase& database,
                                                                                       MSRRemoteConfig& remoteConfig,
                                                                                       std::int64_t fingerprint,
                                                                                       platform::Error* error);

}  // namespace analytics
