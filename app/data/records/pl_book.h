// A stored book: catalogue details, its ordered chapters, bookmarks and reviews, and the listener's
// state (position, listening time, downloads).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coredata/managed_object.h"
#include "platform/media/media_item_artwork.h"

namespace app {

class BooksDataControllerInterface;
class PLBookmark;
class PLChapter;
class PLImageViewing;
class PLReview;

class PLBook : public platform::ManagedObject {
 public:
  static constexpr const char* kEntityName = "Book";
  // The stored field names, as the model, the accessors and the store's queries use them.
  struct Key {
    static constexpr const char* bookID = "bookID";
    static constexpr const char* title = "title";
    static constexpr const char* author = "author";
    static constexpr const char* reader = "reader";
    static constexpr const char* coverURL = "coverURL";
    static constexpr const char* bookDescription = "bookDescription";
    static constexpr const char* stars = "stars";
    static constexpr const char* starred = "starred";
    static constexpr const char* chapters = "chapters";
    static constexpr const char* bookmarks = "bookmarks";
    static constexpr const char* reviews = "reviews";
    static constexpr const char* genres = "genres";
    static constexpr const char* currentChapter = "currentChapter";
    static constexpr const char* currentPosition = "currentPosition";
    static constexpr const char* lastAccessMillis = "lastAccessMillis";
    static constexpr const char* downloadStatus = "downloadStatus";
    static constexpr const char* listenTime = "listenTime";
    static constexpr const char* listenTimeSynced = "listenTimeSynced";
    static constexpr const char* lastLoadTime = "lastLoadTime";
    static constexpr const char* bookmarksPendingUpload = "bookmarksPendingUpload";
    static constexpr const char* serverPlaces = "serverPlaces";
  };

  // Absent reads as 0.
  std::int64_t bookID() const { return value(Key::bookID).longLongValue(); }
  void setBookID(std::int64_t v) { setValue(Key::bookID, v); }
  std::optional<std::string> title() const;
  void setTitle(const std::optional<std::string>& v);
  std::optional<std::string> author() const;
  void setAuthor(const std::optional<std::string>& v);
  std::optional<std::string> reader() const;
  void setReader(const std::optional<std::string>& v);
  std::optional<std::string> coverURL() const;
  void setCoverURL(const std::optional<std::string>& v);
  std::optional<std::string> bookDescription() const;
  void setBookDescription(const std::optional<std::string>& v);
  platform::Value stars() const { return value(Key::stars); }
  void setStars(platform::Value v) { setValue(Key::stars, std::move(v)); }
  bool starred() const { return value(Key::starred).boolValue(); }
  void setStarred(bool v) { setValue(Key::starred, v); }

  std::vector<std::shared_ptr<PLChapter>> chapters() const;
  void setChapters(const std::vector<std::shared_ptr<PLChapter>>& chapters);
  std::vector<std::shared_ptr<PLBookmark>> bookmarks() const;
  void setBookmarks(const std::vector<std::shared_ptr<PLBookmark>>& bookmarks);
  std::vector<std::shared_ptr<PLReview>> reviews() const;
  void setReviews(const std::vector<std::shared_ptr<PLReview>>& reviews);
  // Genre system names in answer order, each once.
  std::vector<std::string> genres() const;
  void setGenres(const std::vector<std::string>& genres);

  // The index (from 0) of the chapter being listened to; absent reads as 0.
  std::int64_t currentChapter() const { return value(Key::currentChapter).longLongValue(); }
  void setCurrentChapter(std::int64_t v) { setValue(Key::currentChapter, v); }
  double currentPosition() const { return value(Key::currentPosition).doubleValue(); }
  void setCurrentPosition(double v) { setValue(Key::currentPosition, v); }
  platform::Value lastAccessMillis() const { return value(Key::lastAccessMillis); }
  void setLastAccessMillis(platform::Value v) { setValue(Key::lastAccessMillis, std::move(v)); }
  // 0 = no chapter downloaded, 1 = some, 2 = all. Cleared (no value) reads as 0 but is stored apart
  // from 0.
  std::int64_t downloadStatus() const { return value(Key::downloadStatus).longLongValue(); }
  void setDownloadStatus(std::optional<std::int64_t> v) { setValue(Key::downloadStatus, v); }
  platform::Value listenTime() const { return value(Key::listenTime); }
  void setListenTime(platform::Value v) { setValue(Key::listenTime, std::move(v)); }
  bool listenTimeSynced() const { return value(Key::listenTimeSynced).boolValue(); }
  void setListenTimeSynced(bool v) { setValue(Key::listenTimeSynced, v); }
  std::optional<platform::Date> lastLoadTime() const;
  void setLastLoadTime(const std::optional<platform::Date>& v);
  // YES from a change of the book's bookmarks until a history upload with those bookmarks was taken;
  // meanwhile every sync sends them and a history pull leaves them as they are.
  bool bookmarksPendingUpload() const { return value(Key::bookmarksPendingUpload).boolValue(); }
  void setBookmarksPendingUpload(bool v) { setValue(Key::bookmarksPendingUpload, v); }
  // What the history last saw of the book's place on each server user's history (a dictionary keyed
  // by the user's decimal identifier; the history reads and writes its entries). Nil when none.
  platform::Value serverPlaces() const { return value(Key::serverPlaces); }
  void setServerPlaces(platform::Value v) { setValue(Key::serverPlaces, std::move(v)); }

  // downloadStatus from the shared data controller's downloaded fraction.
  void updateDownloadStatus();
  // downloadStatus: 0 when the fraction is exactly 0, 2 when exactly 1, else 1; then the car tree's
  // downloaded category is refreshed. Does not save.
  void updateDownloadStatusWithDataController(BooksDataControllerInterface& controller);
  void loadImageInView(const std::shared_ptr<PLImageViewing>& view) const;
  // The cover for the system's media displays, 300 x 300.
  std::shared_ptr<platform::MediaItemArtwork> mediaItemArtwork() const;
  bool isExplicit() const;
  bool hasFavorite();
  // Adds to listenTime and marks it unsynced. Does not save.
  void recordListenTime(double seconds);

  // "Book <bookID> (<title> by <author>)"
  std::string description() const override;
};

}  // namespace app
