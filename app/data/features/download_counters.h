// The per-run count of each book's chapters still to complete: set when the book's download starts,
// lowered by every completion or cancellation of one of its chapters. Created empty at each launch and
// never stored. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace app {

class DownloadCounters {
 public:
  std::optional<std::int64_t> count(std::int64_t bookID) const {
    auto found = counts_.find(bookID);
    if (found == counts_.end()) return std::nullopt;
    return found->second;
  }
  void setCount(std::int64_t bookID, std::int64_t count) { counts_[bookID] = count; }
  // One chapter of the book completed or was cancelled: a count below 2 goes, a larger one drops by one.
  void chapterFinished(std::int64_t bookID) {
    auto found = counts_.find(bookID);
    if (found == counts_.end()) return;
    if (found->second < 2) {
      counts_.erase(found);
    } else {
      --found->second;
    }
  }

 private:
  std::map<std::int64_t, std::int64_t> counts_;
};

}  // namespace app
