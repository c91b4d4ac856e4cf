/*
 * Serves the car head unit's browsing tree from tables keyed by index path and fills them from the
 * data controller on demand. A question about a path not yet loaded answers 0 and begins a load:
 * the fetch is chosen on the main thread, run on the global queue and merged back on the main
 * thread. The completions then have the head unit reload, and its repeated question finds the
 * list. The tables have no lock and belong to the main thread. A parent's list must be loaded
 * before its children can be opened, because entries are looked up in it.
 */
#include "app/playback/pl_content_data_source.h"

#include <cassert>
#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/crash_log.h"
#include "app/data/records/person.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_genre.h"
#include "app/playback/index_path_text.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/system/bundle.h"

namespace app {

namespace {

constexpr const char* kRuntimeException = "RuntimeException";
constexpr const char* kUnexpectedObjectType = "Unexpected object type %@";
constexpr const char* kUnexpectedCategory = "Unexpected category %ld";
constexpr const char* kUnsupportedCategoryType = "Unsupported category type %@";
constexpr const char* kInvalidatingCategory = "Invalidating category %ld";
constexpr const char* kTitleQueryPrefix = "title:";
// The position is the category number, which is the first index of a path, so reordering the
// titles would put a name on another category's list.
constexpr std::array<const char*, 8> kCategoryTitles = {"Recent", "Favorites", "Downloaded", "Titles",
                                                        "New",    "Authors",   "Genres",     "Readers"};
// Search types of the catalogue's book request.
constexpr std::int64_t kSearchAll = 0;
constexpr std::int64_t kSearchText = 1;
constexpr std::int64_t kSearchNew = 2;

// The class an exception names: the entry's own type without its namespace, "(null)" for none.
std::string className(const platform::Object* object) {
  if (!object) return "(null)";
  const char* mangled = typeid(*object).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  // The demangled text is allocated with malloc and belongs to the caller; freeing null after a
  // failed demangling does nothing.
  std::free(demangled);
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// A favourite stands for what it marks.
ContentEntry resolved(const ContentEntry& entry) {
  // getObject can raise for a favourite of an unknown type. merge leaves such favourites out of
  // the Favorites list by asking hasCarItem first.
  if (auto favorite = std::dynamic_pointer_cast<PLFavorite>(entry)) return favorite->getObject();
  return entry;
}

// Whether a favourite marks something the car tree can show (a stored book, an author, a reader or a
// genre); lists and books that are not stored have no item.
bool hasCarItem(const ContentEntry& entry) {
  auto favorite = std::dynamic_pointer_cast<PLFavorite>(entry);
  if (!favorite) return true;
  ContentEntry object;
  try {
    object = favorite->getObject();
  } catch (const platform::Exception&) {
    return false;  // a favourite of an unknown type
  }
  return std::dynamic_pointer_cast<PLBook>(object) || std::dynamic_pointer_cast<Person>(object) ||
         std::dynamic_pointer_cast<PLGenre>(object);
}

// Keeps a missing list apart from an empty one: merge takes nullopt as a failed load and an empty
// list as the end of the pages.
template <class T>
std::optional<ContentEntries> entries(const std::optional<std::vector<std::shared_ptr<T>>>& list) {
  if (!list) return std::nullopt;
  return ContentEntries(list->begin(), list->end());
}

struct InstalledDataSource {
  platform::Mutex mutex;
  std::shared_ptr<PLContentDataSource> dataSource PL_GUARDED_BY(mutex);
};

InstalledDataSource& installedDataSource() {
  static InstalledDataSource installed;
  return installed;
}

}  // namespace

PLContentDataSource::PLContentDataSource(std::shared_ptr<BooksDataController> owner, BooksDataController& controller,
                                         platform::PlayableContentManager& manager)
    : owner_(std::move(owner)), controller_(controller), manager_(manager) {}

// With no owner held, the caller must keep the controller alive for as long as this source, and
// any fetch still running on the global queue, may use it.
std::shared_ptr<PLContentDataSource> PLContentDataSource::create(BooksDataController& controller,
                                                                 platform::PlayableContentManager& manager) {
  return std::shared_ptr<PLContentDataSource>(new PLContentDataSource(nullptr, controller, manager));
}

std::shared_ptr<PLContentDataSource> PLContentDataSource::create(std::shared_ptr<BooksDataController> controller,
                                                                 platform::PlayableContentManager& manager) {
  // Taken before the call below because the order in which arguments are evaluated is not fixed:
  // the pointer could already be moved from when it is dereferenced. The controller must not be
  // null.
  BooksDataController& reference = *controller;
  return std::shared_ptr<PLContentDataSource>(new PLContentDataSource(std::move(controller), reference, manager));
}

std::shared_ptr<PLContentDataSource> PLContentDataSource::installed() {
  auto& slot = installedDataSource();
  platform::MutexLock lock(slot.mutex);
  return slot.dataSource;
}

void PLContentDataSource::installShared(std::shared_ptr<PLContentDataSource> dataSource) {
  {
    auto& slot = installedDataSource();
    platform::MutexLock lock(slot.mutex);
    slot.dataSource = dataSource;
  }
  // Called after the lock is released, so code reached from setShared could ask for installed()
  // without blocking on the same mutex.
  PLContentDataSourceInterface::setShared(std::move(dataSource));
}

// An installed source takes precedence on each call, even after the default one has been made. The
// default is made once and becomes the interface's shared source only if there is none yet. Should
// making it throw, call_once lets the next call try again.
std::shared_ptr<PLContentDataSource> PLContentDataSource::sharedInstance() {
  if (auto dataSource = installed()) return dataSource;
  static std::once_flag once;
  static std::shared_ptr<PLContentDataSource> made;
  std::call_once(once, [] {
    made = create(BooksDataController::sharedInstance(), platform::PlayableContentManager::sharedContentManager());
    if (!PLContentDataSourceInterface::shared()) PLContentDataSourceInterface::setShared(made);
  });
  return made;
}

// The head unit's questions.

std::int64_t PLContentDataSource::numberOfChildItemsAtIndexPath(const IndexPath& indexPath) {
  assert(platform::isMainThread());
  if (indexPath.empty()) return kContentRootChildCount;
  // A list that loaded empty is found here too and answers 0 without another load.
  if (auto found = itemsByPath_.find(indexPath); found != itemsByPath_.end()) {
    return static_cast<std::int64_t>(found->second.size());
  }
  // A path whose last load failed stays empty until it is invalidated or reloaded: asking again here
  // would have the head unit and this source ask each other twice a second while the network is down.
  if (failedPaths_.contains(indexPath)) return 0;
  // The answer is 0 for now. The completion ignores the error and reloads the head unit after a
  // failure as well; the check of failedPaths_ above is what then ends the exchange.
  const double began = platform::Clock::current()->monotonic();
  std::weak_ptr<PLContentDataSource> weakSelf = weak_from_this();
  beginLoadingChildItemsAtIndexPath(indexPath, [weakSelf, began](std::optional<platform::Error>) {
    if (auto self = weakSelf.lock()) self->reloadHeadUnitAfterLoadBegan(began);
  });
  return 0;
}

void PLContentDataSource::reloadHeadUnitAfterLoadBegan(double began) {
  // The delay counts from the start of the load, not its end. If a load took a quarter of the
  // delay, the reload waits the other three quarters; if it took longer than the delay, the reload
  // is immediate.
  const double wait = began + kContentReloadDelaySeconds - platform::Clock::current()->monotonic();
  // The delayed block holds only the manager, so this source may be gone when it runs, but the
  // manager must still exist.
  platform::PlayableContentManager* manager = &manager_;
  if (wait <= 0) {
    manager->reloadData();
    return;
  }
  platform::DispatchQueue::main()->after(wait, [manager] { manager->reloadData(); });
}

std::shared_ptr<platform::ContentItem> PLContentDataSource::contentItemAtIndexPath(const IndexPath& indexPath) {
  assert(platform::isMainThread());
  const platform::Value entry = objectAtIndexPath(indexPath);
  // Nil covers the root, an index out of range and a parent whose list is not loaded; this method
  // does not start a load for them.
  if (entry.isNil()) return nullptr;
  auto item = platform::ContentItem::create(toString(indexPath));
  // Only categories are strings. Deeper paths yield objects.
  if (entry.isString()) {
    item->setTitle(entry.asString());
    item->setContainer(true);
    return item;
  }
  const ContentEntry object = resolved(entry.asObject());
  if (auto genre = std::dynamic_pointer_cast<PLGenre>(object)) {
    item->setTitle(genre->uiName().value_or(""));
    item->setContainer(true);
    item->setExplicitContent(genre->isExplicit());
  } else if (auto person = std::dynamic_pointer_cast<Person>(object)) {
    item->setTitle(person->name());
    item->setContainer(true);
  } else if (auto book = std::dynamic_pointer_cast<PLBook>(object)) {
    item->setTitle(book->title().value_or(""));
    item->setPlayable(true);
    item->setExplicitContent(book->isExplicit());
    item->setStreamingContent(book->downloadStatus() != 2);
    item->setArtwork(book->mediaItemArtwork());
  } else if (auto chapter = std::dynamic_pointer_cast<PLChapter>(object)) {
    item->setTitle(chapter->title().value_or(""));
    item->setPlayable(true);
    // A chapter takes the explicit mark from its book, and counts as not explicit when the book is
    // gone.
    auto owner = chapter->book();
    item->setExplicitContent(owner && owner->isExplicit());
  } else {
    platform::raise(kRuntimeException, kUnexpectedObjectType, className(object.get()));
  }
  return item;
}

void PLContentDataSource::beginLoadingChildItemsAtIndexPath(const IndexPath& indexPath, Completion completionHandler) {
  // The root's children are the fixed categories, so there is nothing to fetch.
  if (indexPath.empty()) {
    completionHandler(std::nullopt);
    return;
  }
  loadChildItemsAtIndexPath(indexPath, std::move(completionHandler), false);
}

bool PLContentDataSource::childItemsDisplayPlaybackProgressAtIndexPath(const IndexPath& indexPath) {
  const ContentEntry entry = objectAtIndexPath(indexPath).asObject();
  return std::dynamic_pointer_cast<PLBook>(entry) || std::dynamic_pointer_cast<PLChapter>(entry);
}

// Entries and categories.

platform::Value PLContentDataSource::objectAtIndexPath(const IndexPath& indexPath) const {
  if (indexPath.empty()) return {};
  if (indexPath.size() == 1) {
    if (indexPath[0] >= kCategoryTitles.size()) return {};
    return platform::Value(titleForCategory(static_cast<unsigned>(indexPath[0])));
  }
  // The last index picks from the list stored under the rest: [3, 12] takes the thirteenth entry
  // of the list at [3], and [3, 12, 1] the second entry of the list at [3, 12].
  const IndexPath parent(indexPath.begin(), indexPath.end() - 1);
  const auto found = itemsByPath_.find(parent);
  if (found == itemsByPath_.end() || indexPath.back() >= found->second.size()) return {};
  return platform::Value(found->second[indexPath.back()]);
}

std::string PLContentDataSource::titleForCategory(unsigned category) const {
  if (category >= kCategoryTitles.size()) return {};
  return platform::Bundle::mainBundle()->localizedStringForKey(kCategoryTitles[category], "");
}

ContentEntries PLContentDataSource::itemsForCategory(unsigned category) const {
  const auto found = itemsByPath_.find(IndexPath{category});
  return found == itemsByPath_.end() ? ContentEntries{} : found->second;
}

// True for a category not loaded yet as well. False after a failed load, because onResults marks
// that path completed too.
bool PLContentDataSource::moreItemsInCategory(unsigned category) const {
  return !completedPaths_.contains(IndexPath{category});
}

std::optional<std::string> PLContentDataSource::filterForCategory(unsigned category) const {
  return filterForPath(IndexPath{category});
}

std::optional<std::string> PLContentDataSource::filterForPath(const IndexPath& indexPath) const {
  const auto found = filterByPath_.find(indexPath);
  return found == filterByPath_.end() ? std::nullopt : found->second;
}

// Creating the list is what makes a path count as loaded for numberOfChildItemsAtIndexPath, so
// call this only once a result has arrived.
ContentEntries& PLContentDataSource::dataForIndexPath(const IndexPath& indexPath) {
  auto found = itemsByPath_.find(indexPath);
  if (found == itemsByPath_.end()) {
    found = itemsByPath_.emplace(indexPath, ContentEntries{}).first;
    found->second.reserve(kContentPageSize);
  }
  return found->second;
}

void PLContentDataSource::applyFilter(const std::optional<std::string>& filter, unsigned category) {
  assert(platform::isMainThread());
  // Dropping the list and offset makes the next load start at 0. The new filter has to be stored
  // before reloadData, which leads the head unit to ask again. A load already under way carries
  // the old filter, and merge notices the difference.
  invalidateCategory(category);
  if (filter) {
    filterByPath_[IndexPath{category}] = filter;
  } else {
    filterByPath_.erase(IndexPath{category});
  }
  manager_.reloadData();
}

void PLContentDataSource::invalidateCategory(unsigned category) {
  assert(platform::isMainThread());
  logLine(__func__, __LINE__, kInvalidatingCategory, static_cast<std::int64_t>(category));
  // The filter and the waiting completions are left in place, so the next load uses the same
  // filter and a load under way still answers its callers.
  const IndexPath path{category};
  itemsByPath_.erase(path);
  nextOffsetByPath_.erase(path);
  completedPaths_.erase(path);
  failedPaths_.erase(path);
}

void PLContentDataSource::invalidateCategoryIfNeeded(unsigned category) {
  if (!platform::isMainThread()) {
    // The records report from whichever thread changed them; the tables are the main thread's.
    std::weak_ptr<PLContentDataSource> weakSelf = weak_from_this();
    platform::DispatchQueue::main()->async([weakSelf, category] {
      if (auto self = weakSelf.lock()) self->invalidateCategoryIfNeeded(category);
    });
    return;
  }
  // A category with no stored list has nothing out of date to show, so the head unit is spared a
  // reload.
  if (!itemsByPath_.contains(IndexPath{category})) return;
  invalidateCategory(category);
  manager_.reloadData();
}

void PLContentDataSource::reinitialize() {
  assert(platform::isMainThread());
  // Loads under way carry the number they began with: one begun at 4 finds 5 on its return and is
  // dropped before it can touch the cleared tables.
  ++generation_;
  // Moved out before the tables are cleared and the completions run, so a completion that begins a
  // new load registers in the fresh table and not in the one being walked.
  auto waiting = std::move(completionsByPath_);
  itemsByPath_.clear();
  nextOffsetByPath_.clear();
  completionsByPath_.clear();
  filterByPath_.clear();
  completedPaths_.clear();
  failedPaths_.clear();
  // A head unit or screen waiting on a load that will never be merged hears so now.
  const platform::Error error(kPLContentDataSourceErrorDomain, kPLContentDataSourceErrorCode);
  for (auto& [path, completions] : waiting) {
    for (auto& completion : completions) completion(error);
  }
}

// Loading.

void PLContentDataSource::loadChildItemsAtIndexPath(const IndexPath& indexPath, Completion completionHandler,
                                                    bool reset) {
  if (!platform::isMainThread()) {
    // A strong reference, unlike the weak ones elsewhere, keeps the source alive until the block
    // has taken over the completion.
    auto self = shared_from_this();
    platform::DispatchQueue::main()->async([self, indexPath, completionHandler = std::move(completionHandler), reset] {
      self->loadChildItemsAtIndexPath(indexPath, completionHandler, reset);
    });
    return;
  }
  // Failed paths are in completedPaths_ as well, so without `reset` they are not asked for again
  // until they are invalidated.
  if (indexPath.empty() || (completedPaths_.contains(indexPath) && !reset)) {
    completionHandler(std::nullopt);
    return;
  }
  // A load of this path is already running and its answer will serve this caller too. A second
  // load at the same offset would append the same page twice.
  if (auto waiting = completionsByPath_.find(indexPath); waiting != completionsByPath_.end()) {
    waiting->second.push_back(std::move(completionHandler));
    return;
  }
  // Registered before the load begins, since an entry in this table is what marks the path as
  // loading.
  completionsByPath_[indexPath].push_back(std::move(completionHandler));
  // Choosing the fetch can raise before anything is queued. An entry left behind would make later
  // callers wait for a load that never began.
  try {
    loadChildItemsAtIndexPath(indexPath, reset);
  } catch (...) {
    completionsByPath_.erase(indexPath);
    throw;
  }
}

// Does the loading without registering a completion, so merge can restart a load while the earlier
// callers keep waiting. Needs the main thread and a path that is not empty, as it reads the first
// index.
void PLContentDataSource::loadChildItemsAtIndexPath(const IndexPath& indexPath, bool reset) {
  const std::optional<std::string> filter = filterForPath(indexPath);
  const std::int64_t offset = [&]() -> std::int64_t {
    if (reset) return 0;
    const auto found = nextOffsetByPath_.find(indexPath);
    return found == nextOffsetByPath_.end() ? 0 : found->second;
  }();
  // What to ask is settled here, on the main thread: the category, its filter and offset, or the entry.
  const Fetch fetch = indexPath.size() < 2
                          ? categoryFetch(static_cast<unsigned>(std::min<std::size_t>(indexPath[0], 1u << 30)), filter, offset)
                          : entryFetch(indexPath);
  // Cleared only after the fetch was chosen, so a raise above leaves the marks as they were. The
  // old entries stay visible until merge has new ones to replace them.
  if (reset) {
    completedPaths_.erase(indexPath);
    failedPaths_.erase(indexPath);
    nextOffsetByPath_.erase(indexPath);
  }
  std::weak_ptr<PLContentDataSource> weakSelf = weak_from_this();
  const std::uint64_t generation = generation_;
  // The controller's owner (when this source holds one) stays alive until the call returns, and is let
  // go on the main thread, where the controller is made and ended.
  platform::DispatchQueue::global()->async([fetch, owner = owner_, weakSelf, generation, indexPath, reset, filter,
                                            offset]() mutable {
    std::optional<ContentEntries> result = fetch();
    // The filter and offset travel with the result, so merge judges the page by what was asked,
    // not by what is set by then.
    platform::DispatchQueue::main()->async([weakSelf, generation, indexPath, reset, filter, offset,
                                            owner = std::move(owner), result = std::move(result)]() mutable {
      (void)owner;
      auto self = weakSelf.lock();
      // Loads begun before a re-initialisation were answered by it; their pages belong to old settings.
      if (!self || self->generation_ != generation) return;
      self->merge(indexPath, reset, filter, offset, std::move(result));
    });
  });
}

PLContentDataSource::Fetch PLContentDataSource::categoryFetch(unsigned category,
                                                              const std::optional<std::string>& filter,
                                                              std::int64_t offset) const {
  BooksDataController& data = controller_;
  // Recent, Favorites, Downloaded and Genres are fetched whole, with no offset. A request past the
  // first page answers with an empty list, which merge takes as the end.
  const bool first = offset == 0;
  switch (category) {
    case PLContentCategoryRecent:
      return [&data, first]() -> std::optional<ContentEntries> {
        return first ? entries(data.getRecent()) : ContentEntries{};
      };
    case PLContentCategoryFavorites:
      return [&data, first]() -> std::optional<ContentEntries> {
        if (!first) return ContentEntries{};
        const auto favorites = data.getFavorites();
        return ContentEntries(favorites.begin(), favorites.end());
      };
    case PLContentCategoryDownloaded:
      return [&data, first]() -> std::optional<ContentEntries> {
        return first ? entries(data.getDownloaded()) : ContentEntries{};
      };
    case PLContentCategoryTitles:
      return [&data, filter, offset] {
        // An empty filter counts as none and lists all titles; the filter "sea" becomes a text
        // search for "title:sea".
        if (!filter || filter->empty()) return entries(data.getBooks(offset, kSearchAll, platform::Value()));
        return entries(data.getBooks(offset, kSearchText, platform::Value(kTitleQueryPrefix + *filter)));
      };
    case PLContentCategoryNew:
      return [&data, offset] { return entries(data.getBooks(offset, kSearchNew, platform::Value())); };
    case PLContentCategoryAuthors:
      return [&data, filter, offset] { return entries(data.getAuthorsWithFilter(filter.value_or(""), offset)); };
    case PLContentCategoryGenres:
      return [&data, filter, first]() -> std::optional<ContentEntries> {
        return first ? entries(data.getGenresWithFilter(filter)) : ContentEntries{};
      };
    case PLContentCategoryReaders:
      return [&data, filter, offset] { return entries(data.getReadersWithFilter(filter.value_or(""), offset)); };
    default:
      // Raised on the main thread while the fetch is being chosen, so the completion's entry is
      // taken back by the caller's catch.
      platform::raise(kRuntimeException, kUnexpectedCategory, static_cast<std::int64_t>(category));
  }
}

PLContentDataSource::Fetch PLContentDataSource::entryFetch(const IndexPath& indexPath) const {
  BooksDataController& data = controller_;
  const platform::Value found = objectAtIndexPath(indexPath);
  // The head unit may open a node whose list was dropped meanwhile: that load fails (no entry to list).
  if (found.isNil()) return [] { return std::optional<ContentEntries>(); };
  const ContentEntry entry = resolved(found.asObject());
  if (auto author = std::dynamic_pointer_cast<Author>(entry)) {
    // The name is copied now, so the fetch on the global queue does not touch the record.
    return [&data, name = author->name()] { return entries(data.getBooksForAuthor(name)); };
  }
  if (auto reader = std::dynamic_pointer_cast<Reader>(entry)) {
    return [&data, name = reader->name()] { return entries(data.getBooksForReader(name)); };
  }
  if (auto genre = std::dynamic_pointer_cast<PLGenre>(entry)) {
    // The request uses the system name, not the uiName shown as the item's title.
    return [&data, name = genre->systemName().value_or("")] { return entries(data.getBooksInGenre(name, 0)); };
  }
  // Reached for entries that have no list below them, such as books and chapters.
  platform::raise(kRuntimeException, kUnsupportedCategoryType, className(entry.get()));
}

void PLContentDataSource::merge(const IndexPath& indexPath, bool reset, const std::optional<std::string>& filter,
                                std::int64_t offset, std::optional<ContentEntries> result) {
  if (result) {
    if (filterForPath(indexPath) != filter) {
      // The filter changed while the page was on its way: the first page of the new list, the
      // completions still waiting for it.
      loadChildItemsAtIndexPath(indexPath, true);
      return;
    }
    ContentEntries& list = dataForIndexPath(indexPath);
    // Old entries go only when the new page is at hand; a failed reload leaves them in place.
    if (reset) list.clear();
    const bool favorites = indexPath == IndexPath{PLContentCategoryFavorites};
    // Moving the entries out does not change the size of `result`, so the test for an empty page
    // below sees what the controller sent, even if no favourite was kept.
    for (auto& entry : *result) {
      if (!favorites || hasCarItem(entry)) list.push_back(std::move(entry));
    }
    // Advances by the page size asked for, not by the entries received or kept: after offset 0
    // comes kContentPageSize, then twice that, even when a page was short.
    nextOffsetByPath_[indexPath] = offset + kContentPageSize;
    // An empty page ends the list. An entry's own list comes whole in one answer (its requests take no
    // offset), so asking again would only append the same books once more.
    if (result->empty() || indexPath.size() >= 2) completedPaths_.insert(indexPath);
  }
  onResults(!result.has_value(), indexPath);
}

void PLContentDataSource::onResults(bool failed, const IndexPath& indexPath) {
  std::optional<platform::Error> error;
  if (failed) {
    error = platform::Error(kPLContentDataSourceErrorDomain, kPLContentDataSourceErrorCode);
    // Marking a failed path completed as well stops further pages from being requested.
    // invalidateCategory, a reset load or reinitialize clears both marks.
    completedPaths_.insert(indexPath);
    failedPaths_.insert(indexPath);
  }
  auto found = completionsByPath_.find(indexPath);
  if (found == completionsByPath_.end()) return;
  // Taken out of the table before the calls: a completion may load the same path again, and would
  // otherwise join this finished load and change the list being walked.
  auto waiting = std::move(found->second);
  completionsByPath_.erase(found);
  for (auto& completion : waiting) completion(error);
}

}  // namespace app
