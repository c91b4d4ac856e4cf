/*
 * Keeps filter outcomes as two parallel bit sets, one telling whether a filter is decided and the
 * other how, and moves them in and out of result messages. Setting a result grows both sets as
 * needed, while clearing and reading leave their size alone and take a missing word as undecided.
 * A separate helper turns a floating-point time into whole seconds.
 */
#include "analytics/bundle/audience.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/base/monitor.h"
#include "analytics/messages/accessors.h"

namespace analytics {
namespace {

constexpr const char* kNegativeFilterID = "Refused a negative filter ID for the result bit set. Filter ID";

bool checkID(std::int32_t filterID) {
  if (filterID >= 0) return true;
  MSRMonitor::shared().logWithLevel(1, kMSRCodeNegativeFilterID, kNegativeFilterID, platform::Value(filterID));
  return false;
}

void growTo(MSRFilterBits& bits, std::size_t words) {
  if (bits.status.size() < words) bits.status.resize(words, 0);
  if (bits.results.size() < words) bits.results.resize(words, 0);
}

// An absent field reads as an empty set.
std::vector<std::uint64_t> words(const MSRPBResultData& data, int fieldID) {
  std::vector<std::uint64_t> out;
  for (const auto& v : MSRPBGetArray(data, fieldID).value_or(platform::Array{})) {
    out.push_back(v.unsignedLongLongValue());
  }
  return out;
}

void setWords(MSRPBResultData& data, int fieldID, const std::vector<std::uint64_t>& w) {
  platform::Array items;
  for (std::uint64_t x : w) items.push_back(platform::Value(static_cast<unsigned long long>(x)));
  MSRPBSetArray(data, fieldID, items);
}

}  // namespace

bool MSRSetFilterResult(MSRFilterBits& bits, std::int32_t filterID, bool result) {
  if (!checkID(filterID)) return false;
  auto f = static_cast<std::uint32_t>(filterID);
  // Filter 70 lands in word 1 at bit 6 (mask 64), so both sets grow to two words. The one being
  // shifted must be 64 bits wide, since shifting a 32-bit int by 32 or more is undefined.
  std::size_t word = f / 64;
  std::uint64_t mask = std::uint64_t{1} << (f % 64);
  growTo(bits, word + 1);
  bits.status[word] |= mask;
  if (result) {
    bits.results[word] |= mask;
  } else {
    bits.results[word] &= ~mask;
  }
  return true;
}

bool MSRClearFilterResult(MSRFilterBits& bits, std::int32_t filterID) {
  if (!checkID(filterID)) return false;
  auto f = static_cast<std::uint32_t>(filterID);
  std::size_t word = f / 64;
  std::uint64_t mask = std::uint64_t{1} << (f % 64);
  // A word past the end already means undecided, so nothing is added and the call still succeeds.
  if (word < bits.status.size()) bits.status[word] &= ~mask;
  if (word < bits.results.size()) bits.results[word] &= ~mask;
  return true;
}

std::optional<bool> MSRFilterResultOf(const MSRFilterBits& bits, std::int32_t filterID) {
  if (!checkID(filterID)) return std::nullopt;
  auto f = static_cast<std::uint32_t>(filterID);
  std::size_t word = f / 64;
  std::uint64_t mask = std::uint64_t{1} << (f % 64);
  // Without the status bit the results bit is ignored, so "undecided" and "false" stay distinct.
  if (word >= bits.status.size() || !(bits.status[word] & mask)) return std::nullopt;
  return word < bits.results.size() && (bits.results[word] & mask) != 0;
}

MSRFilterBits MSRFilterBitsFromResultData(const MSRPBResultData& data) {
  MSRFilterBits bits{words(data, kMSRPBResultStatus), words(data, kMSRPBResultResults)};
  // Both sets always hold the same number of words.
  std::size_t n = std::max(bits.status.size(), bits.results.size());
  // With three status words and one results word, the results get two zero words.
  growTo(bits, n);
  return bits;
}

void MSRSetFilterBitsInResultData(MSRPBResultData& data, const MSRFilterBits& bits) {
  setWords(data, kMSRPBResultStatus, bits.status);
  setWords(data, kMSRPBResultResults, bits.results);
}

std::int64_t MSRResultTimestampSeconds(double seconds) {
  // NaN has to go first: it fails both comparisons below, and converting it to an integer is
  // undefined.
  if (std::isnan(seconds)) return 0;
  double s = std::trunc(seconds);
  // This is 2^63, one above the largest int64, so reaching it already overflows (>=), while −2^63
  // itself still fits (<). Within the range 1.9 gives 1 and −1.9 gives −1.
  constexpr double kLimit = 9223372036854775808.0;
  if (s >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (s < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(s);
}

}  // namespace analytics
