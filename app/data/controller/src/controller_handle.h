// What the records hold of a data controller that installed itself as the shared one: a handle that
// the slot owns, so that a copy taken on any thread stays valid after the controller is gone. Calls
// made while the controller lives are forwarded; once `close` has run (the controller's destructor),
// calls answer nothing. `close` waits for calls already forwarded, turning the main run loop while it
// waits on the main thread (as the controller's other in-flight work does).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/data/controller/books_data_controller.h"
#include "app/data/features/in_flight_gate.h"

namespace app {

class ControllerHandle final : public BooksDataControllerInterface {
 public:
  explicit ControllerHandle(BooksDataController& controller) : controller_(&controller) {}

  // Refuses new calls and waits for the running ones. The owning controller's destructor calls it.
  void close() {
    gate_.closeAndWait();
    controller_ = nullptr;  // no call reads it any more: the gate refuses them
  }

  float downloadPercentage(const std::shared_ptr<PLBook>& book) override {
    return call(0.0f, [&](BooksDataController& c) { return c.downloadPercentage(book); });
  }
  std::optional<std::string> fileForChapter(const std::shared_ptr<PLChapter>& chapter) override {
    return call(std::optional<std::string>(), [&](BooksDataController& c) { return c.fileForChapter(chapter); });
  }
  std::shared_ptr<PLFavorite> fetchFavoriteForObject(const std::shared_ptr<platform::Object>& object,
                                                     int type) override {
    return call(std::shared_ptr<PLFavorite>(),
                [&](BooksDataController& c) { return c.fetchFavoriteForObject(object, type); });
  }
  std::shared_ptr<PLBook> localBookForId(std::int64_t bookID) override {
    return call(std::shared_ptr<PLBook>(), [&](BooksDataController& c) { return c.localBookForId(bookID); });
  }
  std::shared_ptr<PLBookList> localBookListForKey(const std::string& key) override {
    return call(std::shared_ptr<PLBookList>(), [&](BooksDataController& c) { return c.localBookListForKey(key); });
  }
  void sendBookList(const std::shared_ptr<PLBookList>& list) override {
    call(0, [&](BooksDataController& c) {
      c.sendBookList(list);
      return 0;
    });
  }
  void bookListWillSave(const std::shared_ptr<PLBookList>& list) override {
    call(0, [&](BooksDataController& c) {
      c.bookListWillSave(list);
      return 0;
    });
  }

 private:
  template <class R, class F>
  R call(R closed, F&& forward) {
    if (!gate_.enter()) return closed;
    struct Leave {
      InFlightGate& gate;
      ~Leave() { gate.leave(); }
    } leave{gate_};
    return forward(*controller_);
  }

  InFlightGate gate_;
  BooksDataController* controller_;
};

}  // namespace app
