// The application's composition root: one object, made at launch, that owns the process-wide parts and
// installs them where the rest of the code finds them. It owns the data controller (which owns its
// download manager), the car head unit's data source (over that controller) and delegate, the player
// (whose data source holds the controller it asks) and the image loader, and installs them as the
// process's controller, the records' data controller, the records' and head unit's car data source,
// the head unit's delegate, the shared player and the shared image loader. The car data source is
// installed before the player is made, so the player reaches it. Its destructor puts every slot back as
// it found it and lets the parts go in the reverse order of making: the car delegate, the player, the
// image loader, the car data source, then the controller (which closes its downloads).
//
// Main thread only: made, used and destroyed there. The launch keeps one for the process's life; tests
// make as many, one after another, as they need.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/data/controller/books_data_controller.h"

namespace app {

class FileManager;
class ImageLoader;
class PLContentDataSource;
class PLContentDelegate;
class PLPlayer;
class PLPlayerDataSource;

class AppComposition {
 public:
  struct Parts {
    BooksDataController::Services data;
    // Whether to make the player (off for launches that show no player, and tests of the data alone).
    bool makePlayer = true;
    // The loader of pictures; null: none installed (the class-level calls make one on first use).
    std::shared_ptr<ImageLoader> imageLoader = nullptr;
  };

  explicit AppComposition(Parts parts);
  ~AppComposition();
  AppComposition(const AppComposition&) = delete;
  AppComposition& operator=(const AppComposition&) = delete;

  BooksDataController& dataController() const { return *dataController_; }
  std::shared_ptr<FileManager> fileManager() const;
  // Null when made without a player.
  const std::shared_ptr<PLPlayer>& player() const { return player_; }
  const std::shared_ptr<PLContentDataSource>& carDataSource() const { return carDataSource_; }
  // Null when made without a player (it plays through the player).
  const std::shared_ptr<PLContentDelegate>& carDelegate() const { return carDelegate_; }

 private:
  std::vector<std::function<void()>> restorers_;
  std::shared_ptr<BooksDataController> dataController_;
  std::shared_ptr<PLContentDataSource> carDataSource_;
  std::shared_ptr<PLPlayer> player_;
  std::shared_ptr<PLContentDelegate> carDelegate_;
  std::shared_ptr<ImageLoader> imageLoader_;
};

}  // namespace app
