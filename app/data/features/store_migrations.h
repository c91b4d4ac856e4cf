// The one-time data migrations that bring stores of older versions up to date, each run until it
// succeeds once: chapter numbers, download status, favourites from starred books. Each key of the
// user defaults holds the date on which its step completed; a step that fails is tried again at the
// next launch. Main thread only.
#pragma once

#include <memory>

namespace platform {
class UserDefaults;
}  // namespace platform

namespace app {

class DataStore;
class Favorites;

class StoreMigrations {
 public:
  static constexpr const char* kChapterNumbersKey = "v2Migration";
  static constexpr const char* kDownloadDataKey = "v3Migration";
  static constexpr const char* kFavoritesKey = "v11Migration";

  StoreMigrations(DataStore& store, std::shared_ptr<platform::UserDefaults> defaults, Favorites& favorites);

  // The steps whose key holds nothing, in order.
  void runMigrations();
  // Deletes chapters without a book and numbers every book's chapters from 0 in their order.
  bool addChapterNumbers();
  // Every book's download status from its downloaded chapters.
  bool addDownloadData();
  // One book favourite per starred book.
  bool addFavorites();

 private:
  DataStore& store_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  Favorites& favorites_;
};

}  // namespace app
