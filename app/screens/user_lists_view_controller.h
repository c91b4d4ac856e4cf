// The collections tab's root: a three-segment control over one table: the listener's own book lists
// (0, "My Collections", with the add button), the public lists of all listeners (1, "Public
// Collections", searched and paged by 40 from the catalogue server until an empty page), and the
// catalogue's genres (2, fetched once per screen and filtered here by the search text, case-sensitively).
// The search text is kept across segments. A row opens the one-list screen ("ShowList") or the genre
// screen ("ShowGenre"); an own list can be swiped away (marked deleted and saved, which sends it to the
// server). A change of the language filter or of a list ("PLBooklistChangedNotification") reloads; the
// rows shown are drawn again each time the screen appears, so a list's covers follow the books it holds.
//
// Fetches run on a global queue (blocking catalogue and store calls); the rows, the page, the query and
// the loading flag are main-thread state. A result for an older segment or text is dropped and the load
// restarted. A failed fetch ends the paging with the rows kept; when it leaves the listing with no rows
// the table says "Unable to contact server" (not that there are no collections), and choosing the
// segment or changing the text asks again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_genre.h"
#include "app/screens/table_screen.h"
#include "platform/uikit/controls.h"

namespace app {

inline constexpr const char* kUserListsScene = "PLUserListsViewController";
inline constexpr const char* kCollectionsNullState = "Collections null state";
inline constexpr const char* kPublicCollectionsNullState = "Public collections null state";
inline constexpr const char* kMyCollectionsTitle = "My Collections";
inline constexpr const char* kPublicCollectionsTitle = "Public Collections";
inline constexpr const char* kGenresSegmentTitle = "Genres";
inline constexpr const char* kUserListsSegmentsIdentifier = "collectionsListing";
inline constexpr const char* kAddListIdentifier = "addList";

enum UserListsListing : std::int32_t { kListingOwnLists = 0, kListingPublicLists = 1, kListingGenres = 2 };

class PLUserListsViewController : public PLTableViewController {
 public:
  PLUserListsViewController() = default;
  ~PLUserListsViewController() override;

  std::int32_t listingType() const { return listingType_; }
  const std::vector<std::shared_ptr<PLBookList>>& lists() const { return lists_; }
  const std::vector<std::shared_ptr<PLGenre>>& filteredGenres() const { return filteredGenres_; }
  std::int32_t page() const { return page_; }
  const std::string& query() const { return query_; }
  bool loading() const { return loading_; }
  // The last load of the current listing did not reach the server (cleared by `reset`).
  bool loadFailed() const { return loadFailed_; }
  const std::shared_ptr<platform::BarButtonItem>& addButton() const { return addButton_; }
  void setAddButton(std::shared_ptr<platform::BarButtonItem> button) { addButton_ = std::move(button); }
  const std::shared_ptr<platform::SegmentedControl>& segmentedControl() const { return segments_; }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void selectListing(platform::SegmentedControl& control);
  // The search bar's delegate (Return ends the typing, as in every search field): the text arrives
  // as the delegate's change, so the results updater has nothing more to do.
  void searchBarTextDidChange(platform::SearchBar& bar, const std::string& text) override;
  void updateSearchResultsForSearchController(platform::SearchController&) override {}
  void reset();
  void loadLists();
  void onEndLoad(bool more);
  void openCollection(const std::string& key);
  void createList(platform::BarButtonItem& sender);

  std::int64_t numberOfRowsInSection(platform::TableView& table, std::int64_t section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 platform::IndexPath indexPath) override;
  bool canEditRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  void commitEditingStyle(platform::TableView& table, platform::TableViewCellEditingStyle style,
                          platform::IndexPath indexPath) override;
  void didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  void prepareForSegue(platform::StoryboardSegue& segue, const std::any& sender) override;

 private:
  std::int32_t listingType_ = kListingOwnLists;
  std::vector<std::shared_ptr<PLBookList>> lists_;
  // Written by the background step of a genre load only; `loading_` keeps loads from overlapping.
  std::shared_ptr<std::optional<std::vector<std::shared_ptr<PLGenre>>>> allGenres_ =
      std::make_shared<std::optional<std::vector<std::shared_ptr<PLGenre>>>>();
  std::vector<std::shared_ptr<PLGenre>> filteredGenres_;
  std::int32_t page_ = 0;
  std::string query_;
  bool loading_ = false;
  bool loadFailed_ = false;
  std::shared_ptr<platform::BarButtonItem> addButton_;
  std::shared_ptr<platform::SegmentedControl> segments_;
};

// The scene "PLUserListsViewController" with "ShowList" and "ShowGenre".
void addUserListsScene(platform::Storyboard& storyboard);

}  // namespace app
