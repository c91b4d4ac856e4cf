// What the records ask of the data controller. `BooksDataController` implements it and installs itself
// as the shared one when it is created; tests install their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/data/records/pl_chapter.h"
#include "platform/foundation/value.h"

namespace app {

class PLBook;
class PLBookList;
class PLChapter;
class PLFavorite;

class BooksDataControllerInterface : public ChapterFileSource {
 public:
  virtual ~BooksDataControllerInterface() = default;

  // Null until a controller is installed.
  static std::shared_ptr<BooksDataControllerInterface> shared();
  static void setShared(std::shared_ptr<BooksDataControllerInterface> controller);

  // The downloaded fraction of the book's chapters, 0 to 1.
  virtual float downloadPercentage(const std::shared_ptr<PLBook>& book) = 0;
  // The favourite whose token is the object's token for the favourite type.
  virtual std::shared_ptr<PLFavorite> fetchFavoriteForObject(const std::shared_ptr<platform::Object>& object,
                                                             int type) = 0;
  virtual std::shared_ptr<PLBook> localBookForId(std::int64_t bookID) = 0;
  virtual std::shared_ptr<PLBookList> localBookListForKey(const std::string& key) = 0;
  // Posts the list to the server.
  virtual void sendBookList(const std::shared_ptr<PLBookList>& list) = 0;
  // The list is being saved with a change of the listener's: its pending change is written within the
  // same save. On the main context's queue, inside the save.
  virtual void bookListWillSave(const std::shared_ptr<PLBookList>& /*list*/) {}
};

}  // namespace app
