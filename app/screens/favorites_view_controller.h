// The listener's own library tab: three listings of the on-device store (0 favourites, 1 recently
// played books, 2 downloaded books; it opens on Recent), sorted by the criteria the listener chose last
// (user defaults "favoritesSortOrder", most recent last, [3] when absent), with swipe removal per listing
// and rows that open the book, author, genre, reader or list.
//
// In the Favorites listing `favorites()[n]` and `objects()[n]` belong together; `bookList()[n]` holds the
// book of a book favourite and null on other rows (what the base's book cells and "ShowBookDetails" read).
// A favourite whose object is no longer stored is left out of the listing (and kept in the store).
// A favourite of an unknown type raises "IllegalStateException" when its row is built. Main thread only;
// every store call here is a main-context read or write.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/data/records/pl_favorite.h"
#include "app/screens/book_list_view_controller.h"
#include "platform/uikit/controls.h"

namespace app {

inline constexpr const char* kFavoritesScene = "PLFavoritesViewController";
inline constexpr const char* kShowListSegue = "ShowList";
inline constexpr const char* kFavoritesSortOrderKey = "favoritesSortOrder";
inline constexpr const char* kFavoritesNullState = "Favorites Null State";
inline constexpr const char* kRecentsNullState = "Recents Null State";
inline constexpr const char* kDownloadedNullState = "Downloaded Null State";
inline constexpr const char* kFavoritesTitle = "Favorites";
inline constexpr const char* kRecentTitle = "Recent";
inline constexpr const char* kDownloadedTitle = "Downloaded";
inline constexpr const char* kSortByTitle = "Sort by";
inline constexpr const char* kSortNameTitle = "Name";
inline constexpr const char* kSortTypeTitle = "Type";
inline constexpr const char* kSortRecentTitle = "Recent-Search";
inline constexpr const char* kDeleteDownloadsTitle = "Delete downloaded files";
inline constexpr const char* kDeleteDownloadsMessage = "Remove all downloads for this book?";
inline constexpr const char* kDeleteButton = "Delete";
inline constexpr const char* kCancelButton = "Cancel";
// Accessibility identifiers of the segment control and the sort button.
inline constexpr const char* kFavoritesSegmentsIdentifier = "favoritesListing";
inline constexpr const char* kFavoritesSortIdentifier = "favoritesSort";

enum FavoritesListing : std::int64_t { kListingFavorites = 0, kListingRecent = 1, kListingDownloaded = 2 };
enum FavoritesSort : std::int32_t { kSortName = 1, kSortType = 2, kSortRecent = 3 };

class PLFavoritesViewController : public PLBookListViewController {
 public:
  PLFavoritesViewController() = default;

  std::int64_t listingType() const { return listingType_; }
  void setListingType(std::int64_t type) { listingType_ = type; }
  const std::shared_ptr<platform::SegmentedControl>& catalogSegmentedContol() const { return segments_; }
  void setCatalogSegmentedContol(std::shared_ptr<platform::SegmentedControl> control) { segments_ = std::move(control); }
  const std::vector<std::shared_ptr<PLFavorite>>& favorites() const { return favorites_; }
  const std::vector<std::shared_ptr<platform::Object>>& objects() const { return objects_; }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;

  std::int64_t numberOfSectionsInTableView(platform::TableView& table) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 platform::IndexPath indexPath) override;
  void didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  void prepareForSegue(platform::StoryboardSegue& segue, const std::any& sender) override;
  // Book rows keep the base's height; the other rows are as tall as their cells.
  std::optional<double> heightForRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  bool canEditRowAtIndexPath(platform::TableView&, platform::IndexPath) override { return true; }
  void commitEditingStyle(platform::TableView& table, platform::TableViewCellEditingStyle style,
                          platform::IndexPath indexPath) override;

  void removeDownloadsForBook(const std::shared_ptr<PLBook>& book);
  void loadBooks();
  std::vector<std::int32_t> getSortOrder() const;
  void setSortType(std::int32_t criterion);
  void sortResults();
  void sortFavorites(std::int32_t criterion);
  void sortBooks(std::int32_t criterion);
  void selectListing(platform::SegmentedControl& control);
  void selectSearchOrder(platform::BarButtonItem& sender);

 private:
  void removeFavoriteRow(std::size_t row);

  std::int64_t listingType_ = kListingRecent;
  std::shared_ptr<platform::SegmentedControl> segments_;
  std::shared_ptr<platform::BarButtonItem> sortButton_;
  std::vector<std::shared_ptr<PLFavorite>> favorites_;
  std::vector<std::shared_ptr<platform::Object>> objects_;
};

// The scene "PLFavoritesViewController" with its segues ("ShowAuthor", "ShowGenre", "ShowReader",
// "ShowList", "ShowBookDetails"); the scenes they lead to are registered by their own screens.
void addFavoritesScene(platform::Storyboard& storyboard);

}  // namespace app
