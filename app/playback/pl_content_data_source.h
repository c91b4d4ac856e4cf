// The car head unit's browsing tree and the catalogue's shared category lists. `PLContentDataSource`
// answers the head unit (how many children a node has, the item at a node, load a node's children) and
// keeps, per index path, the entries loaded so far, the next page's offset, the completions waiting for
// the load in flight, the filter and whether the list is complete. The catalogue screen pages its
// titles, new books, authors and readers through the same lists, so the car and the phone share one
// set of pages and one filter per category. Nodes: [] the root (categories 0 to 6), [c] a category,
// [c, i] the i-th entry of category c, [c, i, j] an entry of that entry's own list.
//
// Lists are fetched through the data controller on a global queue (the filter, offset and entry are
// taken on the main thread before the load leaves) and merged on the main queue; one load per path at a
// time, its completions answered in the order they came. A failed load answers them with
// "PLContentDataSource" -1 and leaves the path complete until it is invalidated, reset or filtered
// again; counting such a path answers 0 and asks nothing. A category of 8 or more and an entry of an
// unexpected kind are programming errors ("RuntimeException").
//
// Made by the launch's composition (which installs it for the records and the head unit) or once on
// first use. Owned through std::shared_ptr; its tables belong to the main thread: every operation is
// called there, except `invalidateCategoryIfNeeded`, which hops there from other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/data/records/content_data_source_interface.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/media/playable_content_manager.h"

namespace app {

class BooksDataController;

inline constexpr const char* kPLContentDataSourceErrorDomain = "PLContentDataSource";
inline constexpr std::int64_t kPLContentDataSourceErrorCode = -1;
// The head unit sees categories 0 to 6; 7 (readers) is the catalogue screen's only.
inline constexpr std::int64_t kContentRootChildCount = 7;
inline constexpr std::int64_t kContentPageSize = 40;
// After a load that a count request started, the head unit reads the tree again this long after the
// load began.
inline constexpr double kContentReloadDelaySeconds = 0.5;

// The entries of a node's list: books, favourites, authors, readers, genres (chapters are shown too).
using ContentEntry = std::shared_ptr<platform::Object>;
using ContentEntries = std::vector<ContentEntry>;

class PLContentDataSource final : public platform::PlayableContentDataSource,
                                  public PLContentDataSourceInterface,
                                  public std::enable_shared_from_this<PLContentDataSource> {
 public:
  using IndexPath = platform::ContentIndexPath;
  using Completion = platform::ContentCompletionHandler;

  // `controller` must outlive the data source and its loads; the manager is the head unit to reload.
  static std::shared_ptr<PLContentDataSource> create(BooksDataController& controller,
                                                     platform::PlayableContentManager& manager);
  // A data source that keeps its controller alive (loads in flight included).
  static std::shared_ptr<PLContentDataSource> create(std::shared_ptr<BooksDataController> controller,
                                                     platform::PlayableContentManager& manager);

  // The installed data source, else one made once on first use over the shared data controller and
  // the shared content manager (and then given to the records when they have none).
  static std::shared_ptr<PLContentDataSource> sharedInstance();
  // The installed one, or null.
  static std::shared_ptr<PLContentDataSource> installed();
  // Installs (or, with null, removes) the process's data source, also as the records' one. Main thread.
  static void installShared(std::shared_ptr<PLContentDataSource> dataSource);

  PLContentDataSource(const PLContentDataSource&) = delete;
  PLContentDataSource& operator=(const PLContentDataSource&) = delete;

  // The head unit's questions.
  std::int64_t numberOfChildItemsAtIndexPath(const IndexPath& indexPath) override;
  // Null for the root and for a node whose entry is no longer cached.
  std::shared_ptr<platform::ContentItem> contentItemAtIndexPath(const IndexPath& indexPath) override;
  void beginLoadingChildItemsAtIndexPath(const IndexPath& indexPath, Completion completionHandler) override;
  bool childItemsDisplayPlaybackProgressAtIndexPath(const IndexPath& indexPath) override;

  // Nil for the root and for an entry not cached; the category's title (a string) for [c]; else the
  // entry (an object) at the path.
  platform::Value objectAtIndexPath(const IndexPath& indexPath) const;
  // The next page of the path's list (with `reset`, the first page again). The completion runs on the
  // main queue: no error on success and when nothing more can be loaded, the error after a failed load.
  void loadChildItemsAtIndexPath(const IndexPath& indexPath, Completion completionHandler, bool reset);

  std::string titleForCategory(unsigned category) const;
  // The cached list of [c], or an empty one (not stored).
  ContentEntries itemsForCategory(unsigned category) const;
  bool moreItemsInCategory(unsigned category) const;
  std::optional<std::string> filterForCategory(unsigned category) const;
  // Drops the category's pages and keeps the filter for it; the head unit reads the tree again.
  void applyFilter(const std::optional<std::string>& filter, unsigned category);
  // Drops the category's pages, offset and completion mark (filter and waiting completions stay).
  void invalidateCategory(unsigned category);
  void invalidateCategoryIfNeeded(unsigned category) override;
  // The path's list, made empty and stored when absent.
  ContentEntries& dataForIndexPath(const IndexPath& indexPath);

  // Starts over with empty tables (the language filter changed): every waiting completion is answered
  // with the error, and loads begun before are dropped when they come back.
  void reinitialize();
  // Bumped by `reinitialize`: a caller can tell that its load was answered by one.
  std::uint64_t generation() const { return generation_; }

 private:
  using Fetch = std::function<std::optional<ContentEntries>()>;

  PLContentDataSource(std::shared_ptr<BooksDataController> owner, BooksDataController& controller,
                      platform::PlayableContentManager& manager);

  void loadChildItemsAtIndexPath(const IndexPath& indexPath, bool reset);
  // The blocking call for the path's next page (raises for a category or entry it cannot list).
  Fetch categoryFetch(unsigned category, const std::optional<std::string>& filter, std::int64_t offset) const;
  Fetch entryFetch(const IndexPath& indexPath) const;
  void merge(const IndexPath& indexPath, bool reset, const std::optional<std::string>& filter, std::int64_t offset,
             std::optional<ContentEntries> result);
  void onResults(bool failed, const IndexPath& indexPath);
  std::optional<std::string> filterForPath(const IndexPath& indexPath) const;
  // The head unit reads the tree again `kContentReloadDelaySeconds` after `began` (monotonic seconds).
  void reloadHeadUnitAfterLoadBegan(double began);

  std::shared_ptr<BooksDataController> owner_;  // null when the controller is the caller's
  BooksDataController& controller_;
  platform::PlayableContentManager& manager_;

  // Main thread only.
  std::map<IndexPath, ContentEntries> itemsByPath_;
  std::map<IndexPath, std::int64_t> nextOffsetByPath_;
  std::map<IndexPath, std::vector<Completion>> completionsByPath_;
  std::map<IndexPath, std::optional<std::string>> filterByPath_;
  std::set<IndexPath> completedPaths_;
  // Paths whose last load failed: counted as empty without a new load until a reset or invalidation.
  std::set<IndexPath> failedPaths_;
  std::uint64_t generation_ = 0;
};

}  // namespace app
