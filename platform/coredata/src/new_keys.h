// New records' permanent keys by their temporary ones, as a save hands them out. Built once, then
// read only; not thread-safe. Temporary keys come from one counter, so the new records of a save
// mostly have keys that run on: a table by number then holds them, and its look-ups land near each
// other; a hash table holds keys spread wider.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/coredata/object_id.h"

namespace platform::coredata {

class NewKeys {
 public:
  NewKeys() = default;
  explicit NewKeys(const std::vector<std::pair<ManagedObjectID, ManagedObjectID>>& keys) {
    if (keys.empty()) return;
    auto [low, high] = std::minmax_element(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      return a.first.number() < b.first.number();
    });
    const std::int64_t first = low->first.number();
    const auto span = static_cast<std::uint64_t>(high->first.number()) - static_cast<std::uint64_t>(first);
    if (span < 2 * keys.size() + 64) {
      first_ = first;
      byNumber_.resize(static_cast<std::size_t>(span) + 1);
      for (const auto& key : keys) {
        auto& entry = byNumber_[static_cast<std::size_t>(key.first.number() - first)];
        if (entry.first) {  // one number, two entities: only the hash table tells them apart
          byNumber_.clear();
          break;
        }
        entry = key;
      }
      if (!byNumber_.empty()) return;
    }
    spread_.reserve(keys.size());
    for (const auto& [from, to] : keys) spread_.emplace(from, to);
  }

  // The permanent key of the record with temporary key `from`, or null.
  const ManagedObjectID* find(const ManagedObjectID& from) const {
    if (!byNumber_.empty()) {
      if (from.number() < first_ || static_cast<std::uint64_t>(from.number() - first_) >= byNumber_.size()) {
        return nullptr;
      }
      const auto& entry = byNumber_[static_cast<std::size_t>(from.number() - first_)];
      return entry.first && entry.first == from ? &entry.second : nullptr;
    }
    auto it = spread_.find(from);
    return it == spread_.end() ? nullptr : &it->second;
  }

 private:
  std::int64_t first_ = 0;
  std::vector<std::pair<ManagedObjectID, ManagedObjectID>> byNumber_;
  std::unordered_map<ManagedObjectID, ManagedObjectID, ManagedObjectIDHash> spread_;
};

}  // namespace platform::coredata
