/*
 * Keeps the one shared review editor presenter behind a mutex, so it can be installed and fetched
 * from different threads; each caller gets its own shared_ptr.
 */
#include "app/playback/player_collaborators.h"

#include <mutex>

namespace app {

namespace {

std::mutex presenterMutex;
std::shared_ptr<PLReviewEditorPresenter> presenter;

}  // namespace

std::shared_ptr<PLReviewEditorPresenter> PLReviewEditorPresenter::shared() {
  std::lock_guard lock(presenterMutex);
  return presenter;
}

void PLReviewEditorPresenter::setShared(std::shared_ptr<PLReviewEditorPresenter> installed) {
  std::lock_guard lock(presenterMutex);
  presenter = std::move(installed);
}

}  // namespace app
