#pragma once

#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/dispatch/clock.h"

namespace platform::detail {

// Scheduled callbacks ordered by due time, then by scheduling order. Not locked: its clock locks it.
class DeadlineTable {
 public:
  Clock::Deadline add(double time, Clock::Callback callback) {
    const Clock::Deadline id = nextId_++;
    byTime_.emplace(Key{time, id}, std::move(callback));
    times_.emplace(id, time);
    return id;
  }

  bool remove(Clock::Deadline id) {
    const auto found = times_.find(id);
    if (found == times_.end()) return false;
    byTime_.erase(Key{found->second, id});
    times_.erase(found);
    return true;
  }

  std::optional<double> earliest() const {
    if (byTime_.empty()) return std::nullopt;
    return byTime_.begin()->first.first;
  }

  // Removes and returns the earliest callback due at `time` or before.
  std::optional<Clock::Callback> takeDue(double time) {
    if (byTime_.empty() || byTime_.begin()->first.first > time) return std::nullopt;
    auto node = byTime_.extract(byTime_.begin());
    times_.erase(node.key().second);
    return std::move(node.mapped());
  }

  std::size_t size() const { return byTime_.size(); }

 private:
  using Key = std::pair<double, Clock::Deadline>;
  std::map<Key, Clock::Callback> byTime_;
  std::unordered_map<Clock::Deadline, double> times_;
  Clock::Deadline nextId_ = 1;
};

}  // namespace platform::detail
