// The books of one genre, paged by 40 as the listener scrolls, with a favourite toggle ("Favorite" /
// "Forget", favourite type 3) and a share button with the genre's link ("genre/<system name>" on the web
// host). A change of the language filter ("PLBookLanguagesDidChangedNotification") empties the list and
// asks for the first page again after 0.3 seconds; a page asked for before that change is dropped on
// arrival (neither shown nor counted), so the new list starts at offset 0 with no page skipped.
// A failed page ends the paging with the rows kept and no alert; a first page that failed leaves the
// list saying "Unable to contact server". Main thread only, except the catalogue call on a global queue.
#pragma once

#include <cstdint>
#include <memory>

#include "app/data/records/pl_genre.h"
#include "app/screens/book_list_view_controller.h"

namespace app {

inline constexpr const char* kBookLanguagesDidChangeNotification = "PLBookLanguagesDidChangedNotification";
inline constexpr const char* kFavoriteTitle = "Favorite";
inline constexpr const char* kForgetTitle = "Forget";
inline constexpr int kFavoriteTypeAuthor = 2;
inline constexpr int kFavoriteTypeGenre = 3;
inline constexpr int kFavoriteTypeReader = 4;
inline constexpr double kLanguageReloadSeconds = 0.3;

// The favourite toggle of the genre, author and reader screens: the bar button item on the right of the
// navigation item (what the storyboard puts there), titled by whether the store holds a favourite for
// the object.
void installFavoriteButton(platform::ViewController& screen, std::weak_ptr<platform::BarButtonItem>& outlet,
                           std::function<void()> action);
void updateFavoriteButton(platform::BarButtonItem* button, const std::shared_ptr<platform::Object>& object, int type);
void toggleFavorite(const std::shared_ptr<platform::Object>& object, int type);

class PLGenreViewController : public PLBookListViewController {
 public:
  PLGenreViewController() = default;
  ~PLGenreViewController() override;

  const std::shared_ptr<PLGenre>& genre() const { return genre_; }
  void setGenre(std::shared_ptr<PLGenre> genre) { genre_ = std::move(genre); }
  std::int64_t queryOffset() const { return queryOffset_; }
  void setQueryOffset(std::int64_t offset) { queryOffset_ = offset; }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  void updateFavoriteButton();
  void favorite(platform::BarButtonItem& sender);
  void loadTitles();
  void onStartLoad();
  void onEndLoad(bool more);
  void languageDidChange();
  // The link shared for the genre.
  std::string shareLink() const;

  std::weak_ptr<platform::BarButtonItem> favoriteButton;

 private:
  std::shared_ptr<PLGenre> genre_;
  std::int64_t queryOffset_ = 0;
  // Bumped by a language change: a page of an older list is dropped on arrival.
  std::uint64_t listGeneration_ = 0;
  // A page of the current list is on its way.
  bool loadingCurrentList_ = false;
};

}  // namespace app
