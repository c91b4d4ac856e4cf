/*
 * Routes scene events: URLs go to the object effectiveDelegate picks at that moment, lifecycle
 * events to the default notification center. The mutex guards the delegate slots and is held only
 * while they are read or changed. Posting needs a scene owned by a shared_ptr, because of
 * shared_from_this.
 */
#include "platform/system/scene.h"

#include <cstdio>

#include "platform/notifications/notification_center.h"

namespace platform {

Scene::Scene(std::shared_ptr<SceneDelegate> delegate) : delegate_(std::move(delegate)) {}

std::shared_ptr<SceneDelegate> Scene::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void Scene::setDelegate(std::shared_ptr<SceneDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void Scene::setDelegateInterposer(std::shared_ptr<SceneDelegate> interposer,
                                  const std::shared_ptr<SceneDelegate>& boundTo) {
  std::lock_guard lock(mutex_);
  interposer_ = std::move(interposer);
  // The binding is weak, so it does not keep the bound delegate alive.
  interposerBoundTo_ = interposer_ ? boundTo : nullptr;
}

std::shared_ptr<SceneDelegate> Scene::delegateInterposer() const {
  std::lock_guard lock(mutex_);
  return interposer_;
}

std::shared_ptr<SceneDelegate> Scene::effectiveDelegate() const {
  std::lock_guard lock(mutex_);
  // Without the delegate_ test, an expired binding would lock to null and equal a null delegate,
  // picking the interposer for a scene that has no delegate.
  if (interposer_ && delegate_ && interposerBoundTo_.lock() == delegate_) return interposer_;
  return delegate_;
}

void Scene::openURLContexts(const std::vector<OpenURLContext>& contexts) {
  // The lock is released again by now, so the delegate may call setDelegate on this scene without
  // deadlocking.
  auto d = effectiveDelegate();
  if (d && d->respondsTo(SceneDelegateMethod::openURLContexts)) d->openURLContexts(*this, contexts);
}

void Scene::enterForeground() {
  NotificationCenter::defaultCenter().post(kSceneWillEnterForegroundNotification,
                                           shared_from_this());
}

void Scene::deactivate() {
  NotificationCenter::defaultCenter().post(kSceneWillDeactivateNotification,
                                           shared_from_this());
}

std::string Scene::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "<UIWindowScene: %p>", static_cast<const void*>(this));
  return text;
}

}  // namespace platform
