// A window scene of the application and its delegate. Scenes exist only when the application connects
// them (`Application::connectScene`); the application connects none on its own. Like the application,
// a scene has an interposer slot bound to one delegate object: while that object is the scene's
// delegate, the scene's calls and `respondsTo` go to the interposer, and `delegate()` still answers the
// real object. Main thread only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

inline constexpr const char* kSceneWillEnterForegroundNotification = "UISceneWillEnterForegroundNotification";
inline constexpr const char* kSceneWillDeactivateNotification = "UISceneWillDeactivateNotification";

class Scene;

struct OpenURLContext {
  std::string url;
  std::string sourceApplication;
};

enum class SceneDelegateMethod { openURLContexts };

class SceneDelegate {
 public:
  virtual ~SceneDelegate() = default;
  // Yes by default; a delegate without its own `openURLContexts` answers no.
  virtual bool respondsTo(SceneDelegateMethod) const { return true; }
  virtual void openURLContexts(Scene&, const std::vector<OpenURLContext>& /*contexts*/) {}
};

class Scene : public Object, public std::enable_shared_from_this<Scene> {
 public:
  explicit Scene(std::shared_ptr<SceneDelegate> delegate);

  std::shared_ptr<SceneDelegate> delegate() const;
  void setDelegate(std::shared_ptr<SceneDelegate> delegate);
  void setDelegateInterposer(std::shared_ptr<SceneDelegate> interposer, const std::shared_ptr<SceneDelegate>& boundTo);
  std::shared_ptr<SceneDelegate> delegateInterposer() const;
  std::shared_ptr<SceneDelegate> effectiveDelegate() const;

  // The system handing URLs to the scene: to the delegate when it responds.
  void openURLContexts(const std::vector<OpenURLContext>& contexts);
  // Posts "UISceneWillEnterForegroundNotification" / "UISceneWillDeactivateNotification" with the scene.
  void enterForeground();
  void deactivate();

  std::string description() const override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SceneDelegate> delegate_;         // guarded by mutex_
  std::shared_ptr<SceneDelegate> interposer_;       // guarded by mutex_
  std::weak_ptr<SceneDelegate> interposerBoundTo_;  // guarded by mutex_
};

}  // namespace platform
