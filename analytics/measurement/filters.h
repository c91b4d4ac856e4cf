// Audience filter rows and their tables. `MSREventFilter` and `MSRPropertyFilter` are immutable rows
// (audience and filter ID, the event or property name, the encoded filter message and three flags)
// behind the `MSRAudienceFilter` interface. The tables "event_filters", "property_filters" and
// "audience_filter_values" store them and each audience's encoded result bit sets. Reads take the flags
// from the stored message (a message that does not decode gives all three NO), never from the column.
//
// Writes check the elements one by one: a bad element ends the call and leaves the earlier rows
// written, for the caller's transaction to roll back. Deletes write the numbers into the condition
// (they are integers of this code, never outside text).
//
// Table operations are `MSRDatabase` operations written as free functions; worker queue only. Rows
// are immutable and may be shared between threads. Failures: nullopt / false with an error in the
// measurement domain; nothing is logged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/database/database.h"
#include "analytics/values/value.h"

namespace analytics {

// EventFilter / PropertyFilter flag field IDs.
inline constexpr int kMSRPBEventFilterDynamic = 5, kMSRPBEventFilterSequence = 6, kMSRPBEventFilterSessionScoped = 7;
inline constexpr int kMSRPBPropertyFilterDynamic = 3, kMSRPBPropertyFilterSequence = 4,
                     kMSRPBPropertyFilterSessionScoped = 5;

class MSRAudienceFilter {
 public:
  virtual ~MSRAudienceFilter() = default;
  virtual std::int32_t audienceID() const = 0;
  virtual std::int32_t filterID() const = 0;
  virtual bool isSessionScoped() const = 0;
  virtual bool isDynamic() const = 0;
  virtual bool isSequence() const = 0;
};

// The common row; the two kinds differ in the name they carry.
class MSRFilterRow : public MSRAudienceFilter {
 public:
  std::int32_t audienceID() const override { return audienceID_; }
  std::int32_t filterID() const override { return filterID_; }
  bool isSessionScoped() const override { return sessionScoped_; }
  bool isDynamic() const override { return dynamic_; }
  bool isSequence() const override { return sequence_; }
  const platform::Data& data() const { return data_; }

 protected:
  MSRFilterRow(std::int32_t audienceID, std::int32_t filterID, std::string name, platform::Data data,
               bool sessionScoped, bool dynamic, bool sequence)
      : sessionScoped_(sessionScoped), dynamic_(dynamic), sequence_(sequence), audienceID_(audienceID),
        filterID_(filterID), name_(std::move(name)), data_(std::move(data)) {}
  const std::string& name() const { return name_; }

 private:
  const bool sessionScoped_;
  const bool dynamic_;
  const bool sequence_;
  const std::int32_t audienceID_;
  const std::int32_t filterID_;
  const std::string name_;
  const platform::Data data_;
};

class MSREventFilter final : public MSRFilterRow {
 public:
  MSREventFilter(std::int32_t audienceID, std::int32_t filterID, std::string eventName, platform::Data data,
                 bool sessionScoped, bool dynamic, bool sequence)
      : MSRFilterRow(audienceID, filterID, std::move(eventName), std::move(data), sessionScoped, dynamic, sequence) {}
  const std::string& eventName() const { return name(); }
};

class MSRPropertyFilter final : public MSRFilterRow {
 public:
  MSRPropertyFilter(std::int32_t audienceID, std::int32_t filterID, std::string propertyName, platform::Data data,
                    bool sessionScoped, bool dynamic, bool sequence)
      : MSRFilterRow(audienceID, filterID, std::move(propertyName), std::move(data), sessionScoped, dynamic,
                     sequence) {}
  const std::string& propertyName() const { return name(); }
};

using MSREventFilters = std::vector<std::shared_ptr<MSREventFilter>>;
using MSRPropertyFilters = std::vector<std::shared_ptr<MSRPropertyFilter>>;
using MSRFilterResults = std::vector<std::shared_ptr<MSRFilterResult>>;

// Reads.
std::optional<MSREventFilters> eventFiltersForEventName(MSRDatabase& database, const std::string& eventName,
                                                        platform::Error* error);
std::optional<MSRPropertyFilters> propertyFiltersForPropertyName(MSRDatabase& database,
                                                                 const std::string& propertyName,
                                                                 platform::Error* error);
// Each audience ID once, ascending.
std::optional<std::vector<std::int32_t>> allAudienceIDs(MSRDatabase& database, platform::Error* error);
// Audience → filter IDs in row order, from the session_scoped columns.
std::optional<std::map<std::int32_t, std::vector<std::int32_t>>> allSessionScopedFilters(MSRDatabase& database,
                                                                                        platform::Error* error);
// nullptr without an error when there is no row.
std::shared_ptr<MSRFilterResult> filterResultForAudienceID(MSRDatabase& database, std::int32_t audienceID,
                                                           platform::Error* error);
// Every row; a failed read gives an empty map with the error set.
std::map<std::int32_t, std::shared_ptr<MSRFilterResult>> allFilterResults(MSRDatabase& database,
                                                                         platform::Error* error);

// Writes.
[[nodiscard]] bool updateEventFilters(MSRDatabase& database, const MSREventFilters& filters, platform::Error* error);
[[nodiscard]] bool updatePropertyFilters(MSRDatabase& database, const MSRPropertyFilters& filters,
                                         platform::Error* error);
// Empty previous results are stored as NULL.
[[nodiscard]] bool updateFilterResults(MSRDatabase& database, const MSRFilterResults& results, platform::Error* error);
[[nodiscard]] bool deleteEventFilters(MSRDatabase& database, const MSREventFilters& filters, platform::Error* error);
[[nodiscard]] bool deletePropertyFilters(MSRDatabase& database, const MSRPropertyFilters& filters,
                                         platform::Error* error);
[[nodiscard]] bool deleteAllEventFilters(MSRDatabase& database, platform::Error* error);
[[nodiscard]] bool deleteAllPropertyFilters(MSRDatabase& database, platform::Error* error);
[[nodiscard]] bool deleteFilterResults(MSRDatabase& database, const MSRFilterResults& results, platform::Error* error);

std::shared_ptr<MSREventFilter> MSREventFilterFromDictionary(const MSRRecord* row, platform::Error* error);
std::shared_ptr<MSRPropertyFilter> MSRPropertyFilterFromDictionary(const MSRRecord* row, platform::Error* error);
std::shared_ptr<MSRFilterResult> MSRFilterResultFromDictionary(const MSRRecord* row, platform::Error* error);

}  // namespace analytics
