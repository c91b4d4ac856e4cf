// The listener's history both ways. Upward, books whose listening changed since their last upload are
// posted as one history message, at most once a minute. Downward, the server's history newer than the
// version this device holds is pulled page by page and applied to the stored books on the main queue.
//
// History is not lost: "history_version" moves forward only when a pull fetched every page and every
// entry was applied and saved; a book is marked synced only when its listen time still equals what
// was sent, so listening recorded during an upload goes up with the next one. Bookmark changes are not
// lost either: a book keeps `bookmarksPendingUpload` until its bookmarks went up, and a pull leaves its
// bookmarks alone meanwhile. One pull at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/data/features/bookmarks.h"
#include "app/data/import/pl_parser.h"
#include "app/data/wire/catalogue_calls.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {
class ManagedObjectContext;
class UserDefaults;
}  // namespace platform

namespace app {

class CatalogueQueries;
class HistorySync;
class PLBook;

class ListeningHistory final : public std::enable_shared_from_this<ListeningHistory>,
                               public ParserHistorySink,
                               public BookHistorySender {
 public:
  using Completion = CatalogueCalls::Completion;
  using Books = std::vector<std::shared_ptr<PLBook>>;

  static constexpr const char* kLastSyncDateKey = "lastSyncDate";
  static constexpr const char* kHistoryVersionKey = "history_version";
  static constexpr double kMinimumSyncIntervalSeconds = 60;

  // `calls` and `queries` must outlive the history.
  ListeningHistory(const CatalogueCalls& calls, std::shared_ptr<platform::ManagedObjectContext> mainContext,
                   std::shared_ptr<platform::UserDefaults> defaults, const CatalogueQueries& queries);
  ~ListeningHistory() override;

  // Posts the unsynced books without bookmarks, unless the last successful upload is less than 60 s
  // old. Returns once the post has started.
  void syncBooks();
  std::int64_t getHistoryVersion() const;
  // Forgets the synced version and the last upload, so the whole history comes again (the store that
  // held it was replaced by an empty one).
  void forgetSyncState();
  void setHistoryVersion(std::int64_t version);
  // Pulls every page newer than `version`, blocking the calling thread (not the main thread: the
  // entries are applied there) until the pages are applied. Whether every page came and was applied.
  bool getHistoryFromVersion(std::int64_t version);
  // One page; the next page's token, or nothing on the last page or a failure (`answered` tells).
  std::optional<std::string> getHistoryFromVersion(std::int64_t version, const std::optional<std::string>& page,
                                                   bool* answered);
  void sendHistoryForBook(const std::shared_ptr<PLBook>& book) override;
  // Posts, with their bookmarks, the books whose bookmark changes the server has not taken yet; nothing
  // when there are none. Returns once the post has started.
  void sendPendingBookmarks();
  // Builds the request and the body on the calling thread and returns once the post has started. When
  // the post is taken, a book whose bookmarks went with it and are still as sent is no longer marked
  // `bookmarksPendingUpload`.
  void sendHistoryForBooks(const Books& books, bool includeBookmarks, Completion completion);

  // The answer parser's side: a "histories" answer's entries, applied on the main queue in order
  // against the import context, and the history versions that answers carry.
  void applyHistoryEntries(platform::Array entries,
                           std::shared_ptr<platform::ManagedObjectContext> importContext) override;
  void versionFromAnswer(std::int64_t version) override;

  // The launch step's view (the account's launch data): the server's version is stored only after a
  // pull that completed.
  std::shared_ptr<HistorySync> launchSteps();

 private:
  class LaunchSteps;
  // What the pull in progress has seen; guarded by mutex_.
  struct Pull {
    bool answered = false;  // the current page came
    bool complete = true;   // every page came and every entry was applied
    std::optional<std::int64_t> version;
    int applying = 0;  // batches of entries not yet applied
  };

  void entriesApplied(bool applied);
  bool loadDetails(std::int64_t bookID) const;

  const CatalogueCalls& calls_;
  std::shared_ptr<platform::ManagedObjectContext> context_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  const CatalogueQueries& queries_;
  std::mutex mutex_;
  std::condition_variable applied_;
  std::optional<Pull> pull_;
};

}  // namespace app
