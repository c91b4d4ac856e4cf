/*
 * Implements the stored book's accessors and the actions built on them. Values live in the managed
 * object's fields under the Key names, so the getters read storage afresh and the class keeps no
 * copies. Download status, favourites and covers come from shared services looked up at the moment
 * of use; when a service is absent, the work is skipped or an empty result is returned. Methods
 * that change the book only set its fields, leaving the save to the caller.
 */
#include "app/data/records/pl_book.h"

#include <algorithm>

#include "app/data/records/books_data_controller_interface.h"
#include "app/data/records/content_data_source_interface.h"
#include "app/data/records/image_loader_interface.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_genre.h"
#include "app/data/records/pl_review.h"
#include "app/data/records/src/record_fields.h"
#include "platform/foundation/format.h"

namespace app {

namespace {

constexpr const char* kDescriptionFormat = "Book %@ (%@ by %@)";
constexpr const char* kDefaultCoverLarge = "default_cover_large";
constexpr const char* kDefaultCover = "default_cover";
// Views taller than this get the large placeholder.
constexpr double kLargeCoverMinHeight = 100;
constexpr double kArtworkSide = 300;
constexpr int kArtworkPixels = 300;

// A vector of derived pointers does not convert to a vector of base pointers, so a new one is
// built element by element. Order is kept and the records are shared, not copied.
template <class T>
std::vector<std::shared_ptr<platform::ManagedObject>> asObjects(const std::vector<std::shared_ptr<T>>& records) {
  return {records.begin(), records.end()};
}

}  // namespace

// Getter and setter of a pair must name the same key, or a written value is not the one read back.
std::optional<std::string> PLBook::title() const { return record_fields::text(*this, Key::title); }
void PLBook::setTitle(const std::optional<std::string>& v) { record_fields::setText(*this, Key::title, v); }
std::optional<std::string> PLBook::author() const { return record_fields::text(*this, Key::author); }
void PLBook::setAuthor(const std::optional<std::string>& v) { record_fields::setText(*this, Key::author, v); }
std::optional<std::string> PLBook::reader() const { return record_fields::text(*this, Key::reader); }
void PLBook::setReader(const std::optional<std::string>& v) { record_fields::setText(*this, Key::reader, v); }
std::optional<std::string> PLBook::coverURL() const { return record_fields::text(*this, Key::coverURL); }
void PLBook::setCoverURL(const std::optional<std::string>& v) { record_fields::setText(*this, Key::coverURL, v); }
std::optional<std::string> PLBook::bookDescription() const { return record_fields::text(*this, Key::bookDescription); }
void PLBook::setBookDescription(const std::optional<std::string>& v) {
  record_fields::setText(*this, Key::bookDescription, v);
}
std::optional<platform::Date> PLBook::lastLoadTime() const { return record_fields::date(*this, Key::lastLoadTime); }
void PLBook::setLastLoadTime(const std::optional<platform::Date>& v) {
  record_fields::setDate(*this, Key::lastLoadTime, v);
}

std::vector<std::shared_ptr<PLChapter>> PLBook::chapters() const { return orderedObjectsAs<PLChapter>(Key::chapters); }
void PLBook::setChapters(const std::vector<std::shared_ptr<PLChapter>>& v) {
  setOrderedObjects(Key::chapters, asObjects(v));
}
std::vector<std::shared_ptr<PLBookmark>> PLBook::bookmarks() const { return orderedObjectsAs<PLBookmark>(Key::bookmarks); }
void PLBook::setBookmarks(const std::vector<std::shared_ptr<PLBookmark>>& v) {
  setOrderedObjects(Key::bookmarks, asObjects(v));
}
std::vector<std::shared_ptr<PLReview>> PLBook::reviews() const { return orderedObjectsAs<PLReview>(Key::reviews); }
void PLBook::setReviews(const std::vector<std::shared_ptr<PLReview>>& v) { setOrderedObjects(Key::reviews, asObjects(v)); }

std::vector<std::string> PLBook::genres() const {
  std::vector<std::string> out;
  for (const auto& g : value(Key::genres).asArray()) {
    // Entries that are not strings are skipped, so the result can be shorter than the stored
    // array.
    if (g.isString()) out.push_back(g.asString());
  }
  return out;
}

void PLBook::setGenres(const std::vector<std::string>& genres) {
  platform::Array ordered;
  for (const auto& g : genres) {
    // Keeps the first occurrence and drops later ones: drama, horror, drama is stored as drama,
    // horror. The search compares whole values, so names differing in case both stay.
    if (std::find(ordered.begin(), ordered.end(), platform::Value(g)) == ordered.end()) ordered.emplace_back(g);
  }
  setValue(Key::genres, std::move(ordered));
}

void PLBook::updateDownloadStatus() {
  // With no shared controller the stored status stays as it was; it is not reset to 0.
  if (auto controller = BooksDataControllerInterface::shared()) updateDownloadStatusWithDataController(*controller);
}

void PLBook::updateDownloadStatusWithDataController(BooksDataControllerInterface& controller) {
  // shared_from_this needs the book to be owned by a shared_ptr already, so this must not run on a
  // book built on the stack or from a constructor.
  const float fraction = controller.downloadPercentage(std::static_pointer_cast<PLBook>(shared_from_this()));
  // The comparisons are exact on purpose of the three states: 0.999 still gives 1, so a complete
  // book needs a fraction of exactly 1.
  setDownloadStatus(fraction == 0.0f ? 0 : (fraction == 1.0f ? 2 : 1));
  // The new status is already set here, so whatever the refresh reads from this book is current.
  if (auto dataSource = PLContentDataSourceInterface::shared()) {
    dataSource->invalidateCategoryIfNeeded(PLContentCategoryDownloaded);
  }
}

void PLBook::loadImageInView(const std::shared_ptr<PLImageViewing>& view) const {
  auto loader = PLImageLoaderInterface::shared();
  if (!loader) return;
  // The view must not be null, as its height is read here. The limit is exclusive: a height of 100
  // gets the small placeholder, 101 the large one.
  loader->loadImageOrDefault(view, coverURL(),
                             view->frameHeight() > kLargeCoverMinHeight ? kDefaultCoverLarge : kDefaultCover);
}

std::shared_ptr<platform::MediaItemArtwork> PLBook::mediaItemArtwork() const {
  // The handler runs on the media framework's threads: it holds the address, not the record.
  return platform::MediaItemArtwork::create({kArtworkSide, kArtworkSide},
                                            [cover = coverURL()](platform::MediaItemArtwork::Size) {
                                              // Looked up on each request rather than captured, so
                                              // the handler uses whichever loader is shared at
                                              // that time.
                                              auto loader = PLImageLoaderInterface::shared();
                                              // The null result is spelled with its type because
                                              // the lambda declares no return type and its returns
                                              // must all deduce the same one.
                                              if (!loader) return std::shared_ptr<platform::Object>();
                                              // Missing data and data that yields no image both
                                              // fall through to the default cover.
                                              if (auto data = loader->getImageData(cover, kArtworkPixels)) {
                                                if (auto image = loader->imageWithData(*data)) return image;
                                              }
                                              return loader->imageNamed(kDefaultCover);
                                            });
}

bool PLBook::isExplicit() const {
  auto names = genres();
  // One explicit genre is enough; a book without genres is not explicit.
  return std::any_of(names.begin(), names.end(), [](const auto& g) { return PLGenre::isSystemNameExplicit(g); });
}

bool PLBook::hasFavorite() {
  auto controller = BooksDataControllerInterface::shared();
  // The controller is tested first, so without one the answer is false and no lookup is made.
  return controller && controller->fetchFavoriteForObject(shared_from_this(), PLFavorite::kTypeBook) != nullptr;
}

void PLBook::recordListenTime(double seconds) {
  // Adds to the stored total: 120 plus 30 gives 150. Clearing the synced flag goes with it, or the
  // new total would still count as synced.
  setListenTime(listenTime().doubleValue() + seconds);
  setListenTimeSynced(false);
}

std::string PLBook::description() const {
  // The arguments fill the placeholders by position, so their order must follow the format string.
  return platform::format(kDescriptionFormat, bookID(), platform::Value(title()), platform::Value(author()));
}

}  // namespace app
