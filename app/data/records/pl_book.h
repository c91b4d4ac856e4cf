// A stored book: catalogue details, its ordered chapters, bookmarks and reviews, and the listener's
// state (position, listening time, downloads).
#pragma once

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

  platform::Value bookID() const { return value("bookID"); }
  void setBookID(platform::Value v) { setValue("bookID", std::move(v)); }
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
  platform::Value stars() const { return value("stars"); }
  void setStars(platform::Value v) { setValue("stars", std::move(v)); }
  bool starred() const { return value("starred").boolValue(); }
  void setStarred(bool v) { setValue("starred", v); }

  std::vector<std::shared_ptr<PLChapter>> chapters() const;
  void setChapters(const std::vector<std::shared_ptr<PLChapter>>& chapters);
  std::vector<std::shared_ptr<PLBookmark>> bookmarks() const;
  void setBookmarks(const std::vector<std::shared_ptr<PLBookmark>>& bookmarks);
  std::vector<std::shared_ptr<PLReview>> reviews() const;
  void setReviews(const std::vector<std::shared_ptr<PLReview>>& reviews);
  // Genre system names in answer order, each once.
  std::vector<std::string> genres() const;
  void setGenres(const std::vector<std::string>& genres);

  platform::Value currentChapter() const { return value("currentChapter"); }
  void setCurrentChapter(platform::Value v) { setValue("currentChapter", std::move(v)); }
  double currentPosition() const { return value("currentPosition").doubleValue(); }
  void setCurrentPosition(double v) { setValue("currentPosition", v); }
  platform::Value lastAccessMillis() const { return value("lastAccessMillis"); }
  void setLastAccessMillis(platform::Value v) { setValue("lastAccessMillis", std::move(v)); }
  platform::Value downloadStatus() const { return value("downloadStatus"); }
  void setDownloadStatus(platform::Value v) { setValue("downloadStatus", std::move(v)); }
  platform::Value listenTime() const { return value("listenTime"); }
  void setListenTime(platform::Value v) { setValue("listenTime", std::move(v)); }
  bool listenTimeSynced() const { return value("listenTimeSynced").boolValue(); }
  void setListenTimeSynced(bool v) { setValue("listenTimeSynced", v); }
  std::optional<platform::Date> lastLoadTime() const;
  void setLastLoadTime(const std::optional<platform::Date>& v);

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
