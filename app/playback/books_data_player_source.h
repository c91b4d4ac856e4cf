// The player's catalogue data, answered by the process's data controller.
#pragma once

#include "app/playback/player_collaborators.h"

namespace app {

class BooksDataController;

class BooksDataPlayerSource : public PLPlayerDataSource {
 public:
  // `controller` must outlive this source.
  explicit BooksDataPlayerSource(BooksDataController& controller) : controller_(controller) {}

  std::shared_ptr<PLBook> getDetailsForBookId(std::int64_t bookID) override;
  void saveData() override;
  void syncBooks() override;

 private:
  BooksDataController& controller_;
};

}  // namespace app
