// The player's catalogue data, answered by the process's data controller.
#pragma once

#include <memory>

#include "app/playback/player_collaborators.h"

namespace app {

class BooksDataController;

class BooksDataPlayerSource : public PLPlayerDataSource {
 public:
  // `controller` must outlive this source.
  explicit BooksDataPlayerSource(BooksDataController& controller) : controller_(controller) {}
  // A source that keeps its controller alive.
  explicit BooksDataPlayerSource(std::shared_ptr<BooksDataController> controller)
      : owner_(std::move(controller)), controller_(*owner_) {}

  std::shared_ptr<PLBook> getDetailsForBookId(std::int64_t bookID) override;
  void saveData() override;
  void syncBooks() override;
  void placeChanged(const PLBook& book) override;
  void bookPlaying(std::int64_t bookID) override;
  std::optional<std::string> fileForChapter(const std::shared_ptr<PLChapter>& chapter) override;

 private:
  std::shared_ptr<BooksDataController> owner_;  // null when the controller is the caller's
  BooksDataController& controller_;
};

}  // namespace app
