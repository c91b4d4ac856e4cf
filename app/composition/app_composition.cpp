/*
 * Makes the parts in dependency order, the controller first and the car delegate last, and fills
 * the process-wide slots with them. Beside the installations it pushes closures onto restorers_
 * that undo them. The destructor runs those closures from last to first and only then drops its
 * own references, so the slots are put back before the parts go.
 */
#include "app/composition/app_composition.h"

#include <cassert>
#include <utility>

#include "app/data/records/books_data_controller_interface.h"
#include "app/data/records/content_data_source_interface.h"
#include "app/data/features/file_manager.h"
#include "app/data/records/image_loader_interface.h"
#include "app/playback/books_data_player_source.h"
#include "app/playback/pl_content_data_source.h"
#include "app/playback/pl_content_delegate.h"
#include "app/playback/pl_player.h"
#include "app/playback/player_collaborators.h"
#include "app/screens/image_loader.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/run_loop.h"
#include "platform/media/playable_content_manager.h"

namespace app {

AppComposition::AppComposition(Parts parts) {
  assert(platform::isMainThread());
  // The records find the controller through their slot: the owning pointer goes there, so a copy taken
  // on another thread keeps the controller alive.
  restorers_.push_back([previous = BooksDataControllerInterface::shared()] {
    BooksDataControllerInterface::setShared(previous);
  });
  // Copied before parts.data is moved away, because the player needs it further down.
  auto defaults = parts.data.defaults;
  // The slot had to be read before this: the controller's constructor puts a handle of its own
  // into an empty slot, and a later reading would save that handle instead of null.
  dataController_ = std::make_shared<BooksDataController>(std::move(parts.data));
  BooksDataControllerInterface::setShared(dataController_);
  BooksDataController::installShared(dataController_);
  // Goes back to null, not to an earlier controller; sharedInstance() then falls back to its own
  // lazily made one.
  restorers_.push_back([] { BooksDataController::installShared(nullptr); });

  if (parts.imageLoader) {
    imageLoader_ = std::move(parts.imageLoader);
    restorers_.push_back([previous = PLImageLoaderInterface::shared()] {
      ImageLoader::install(nullptr);
      PLImageLoaderInterface::setShared(previous);
    });
    ImageLoader::install(imageLoader_);
  }

  // The car tree over this controller, for the records (before the player, which reaches it too) and
  // the head unit.
  auto& content = platform::PlayableContentManager::sharedContentManager();
  // The head unit's earlier source is held weakly, so this closure does not prolong its life.
  restorers_.push_back([previous = PLContentDataSourceInterface::shared(), installed = PLContentDataSource::installed(),
                        headUnit = std::weak_ptr<platform::PlayableContentDataSource>(content.dataSource())] {
    PLContentDataSource::installShared(installed);
    PLContentDataSourceInterface::setShared(previous);
    platform::PlayableContentManager::sharedContentManager().setDataSource(headUnit);
  });
  carDataSource_ = PLContentDataSource::create(dataController_, content);
  PLContentDataSource::installShared(carDataSource_);
  content.setDataSource(carDataSource_);

  if (parts.makePlayer) {
    player_ = PLPlayer::create(PLPlayer::Services{
        std::make_shared<BooksDataPlayerSource>(dataController_), carDataSource_,
        PLReviewEditorPresenter::shared(), defaults ? defaults : platform::UserDefaults::standardUserDefaults()});
    PLPlayer::installShared(player_);
    restorers_.push_back([] { PLPlayer::installShared(nullptr); });

    restorers_.push_back([installed = PLContentDelegate::installed(), headUnit = std::weak_ptr<platform::PlayableContentDelegate>(content.delegate())] {
      PLContentDelegate::installShared(installed);
      platform::PlayableContentManager::sharedContentManager().setDelegate(headUnit);
    });
    carDelegate_ = PLContentDelegate::create(player_, carDataSource_);
    PLContentDelegate::installShared(carDelegate_);
    content.setDelegate(carDelegate_);
  }
}

AppComposition::~AppComposition() {
  assert(platform::isMainThread());
  for (auto it = restorers_.rbegin(); it != restorers_.rend(); ++it) (*it)();
  // Explicit, because the members' declaration order would let the image loader go first. The
  // delegate was made over the player and the car source, so it goes before both.
  carDelegate_.reset();
  player_.reset();
  imageLoader_.reset();
  carDataSource_.reset();
  dataController_.reset();
}

// The controller makes its file manager on the first request, so this call may create it.
std::shared_ptr<FileManager> AppComposition::fileManager() const { return dataController_->fileManager(); }

}  // namespace app
