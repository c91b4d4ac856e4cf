/*
 * Selects the raw events that go into one bundle: a run of consecutive rows with the same metadata
 * fingerprint, within one hour and, after the first row, under the event and byte limits. The
 * database read calls back with rows, and the filter, which remembers what it has accepted so far,
 * decides whether a row joins.
 */
#include "analytics/engine/bundle_group.h"

#include <cmath>

#include "analytics/base/monitor.h"
#include "analytics/measurement/raw_events.h"

namespace analytics {
namespace {

constexpr const char* kFilterFailed = "Failed to filter raw event. Error";
constexpr const char* kInconsistent = "Inconsistent state, raw event is expected. Error";

// Counts whole hours, so 7199.9 gives 1 and 7200 gives 2. The range check keeps the cast within
// int64 and also catches NaN, which fails the comparisons and maps to 0.
std::int64_t hourIndex(double seconds) {
  const double whole = std::floor(seconds);
  if (!(whole > -9.2e18 && whole < 9.2e18)) return 0;
  return static_cast<std::int64_t>(whole) / 3600;
}

}  // namespace

// A refused row changes no state, so a gap closes the group for later rows too: after row 11, a
// refused 12 leaves 12 as the expected id and 13 is refused as well. Unbroken ids matter because
// raw rows are later deleted by highest row id, without the fingerprint.
bool MSRBundleRowFilter::accept(std::int64_t rowID, double timestampSeconds, std::size_t encodedSize) {
  const auto size = static_cast<std::int64_t>(encodedSize);
  if (accepted_ == 0) {
    // The first row always starts the group (see the header).
    hour_ = hourIndex(timestampSeconds);
  } else {
    if (accepted_ >= maxEvents_) return false;
    if (hourIndex(timestampSeconds) != hour_) return false;
    if (rowID != lastRowID_ + 1) return false;
    // Reaching the limit exactly is too much: with 600 bytes held and a limit of 1000, a row of
    // 399 fits and one of 400 does not.
    if (bytes_ + size >= maxBytes_) return false;
  }
  ++accepted_;
  lastRowID_ = rowID;
  bytes_ += size;
  return true;
}

std::optional<std::vector<std::shared_ptr<MSRRawEventData>>> MSRRawEventsOfBundleGroup(MSRDatabase& database,
                                                                                       MSRRemoteConfig& remoteConfig,
                                                                                       std::int64_t fingerprint,
                                                                                       platform::Error* error) {
  MSRBundleRowFilter filter(remoteConfig.uploadMaxEventsPerBundle(), remoteConfig.uploadMaxSizeLimitBytes());
  platform::Error readError;
  auto rows = rawEventsWithMetadataFingerprint(
      database, fingerprint, &readError, [&filter](std::int64_t, const MSRRecord& row) {
        platform::Error rowError;
        auto data = rawEventDataFromDictionary(&row, &rowError);
        std::optional<std::vector<std::uint8_t>> bytes;
        if (data && data->rawEvent()) {
          if (auto proto = data->rawEvent()->protoEvent()) bytes = proto->protoBuffer();
        }
        // A row that cannot be decoded is skipped without reaching the filter, yet once the group
        // has begun its id still breaks the run for the rows after it.
        if (!bytes) {
          MSRMonitor::shared().logWithLevel(4, 23096, kFilterFailed, platform::Value(rowError.description()));
          return false;
        }
        return filter.accept(data->rowID(), data->rawEvent()->timestamp(), bytes->size());
      });
  if (!rows && filter.acceptedCount() == 0) {
    MSRMonitor::shared().logWithLevel(1, 23097, kInconsistent, platform::Value(readError.description()));
    if (error) *error = readError;
    return std::nullopt;
  }
  return rows.value_or(std::vector<std::shared_ptr<MSRRawEventData>>{});
}

}  // namespace analytics
