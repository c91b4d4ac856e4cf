// The application delegate. Its launch callback runs the start-up sequence in order (the service layer,
// the first tab by favourites, the per-run download counts, the rating prompt, the registered settings,
// the car head unit's tree, the player, the sign-in library and the silent sign-in rule); it routes the
// web links that open the application while it runs to the tab bar, keeps the background download
// session's completion handler, hands opened URLs to the sign-in library and hears its results (a
// failure other than the listener's cancellation is logged and told on the sign-in cards). It also
// answers whether this is the first run and the device's preferred language.
// It builds its window from "MainStoryboard" when the launch begins, as the platform does for a
// storyboard application. Main thread only (the completion handler slot may be read from any thread).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/main/app_environment.h"
#include "app/main/sign_in_client.h"
#include "app/screens/catalog_view_controller.h"
#include "app/screens/settings_view_controller.h"
#include "app/shell/tab_bar_controller.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/uikit/window.h"

namespace app {

// "famfriendly" is the settings screen's kFamilyFriendlyKey.
inline constexpr char kAutoZuderuLoginKey[] = "AUTO_ZUDERU_LOGIN";
inline constexpr char kFirstRunKey[] = "firstRun";
inline constexpr char kAppleLanguagesKey[] = "AppleLanguages";

// The rating prompt's conditions.
inline constexpr double kRatingDaysUntilPrompt = 1.0;
inline constexpr std::int64_t kRatingUsesUntilPrompt = 8;
inline constexpr std::int64_t kRatingSignificantEventsUntilPrompt = -1;
inline constexpr double kRatingTimeBeforeReminding = 5.0;

class PLAppDelegate : public platform::ApplicationDelegate,
                      public SignInClientDelegate,
                      public PLAppLanguageQuestions,
                      public std::enable_shared_from_this<PLAppDelegate> {
 public:
  using CompletionHandler = std::function<void()>;

  explicit PLAppDelegate(std::shared_ptr<AppEnvironment> environment);
  ~PLAppDelegate() override;

  // The delegate of the running application, or null.
  static std::shared_ptr<PLAppDelegate> shared();
  // Whether a web link names a place the application opens: a book (1 or more), an author or a
  // collection, as `continueUserActivity` reads it.
  static bool linkNamesAPlace(const std::string& url);

  bool didFinishLaunchingWithOptions(platform::Application& application, const platform::Dictionary& options) override;
  void handleEventsForBackgroundURLSession(platform::Application& application, const std::string& identifier,
                                           std::function<void()> completionHandler) override;
  bool continueUserActivity(platform::Application& application, const platform::UserActivity& activity) override;
  bool openURL(platform::Application& application, const std::string& url, const platform::Dictionary& options) override;

  void didSignInForUser(const std::optional<ZuderuUser>& user, const std::optional<platform::Error>& error) override;
  void didDisconnectWithUser(const std::optional<ZuderuUser>& user, const std::optional<platform::Error>& error) override;

  // YES once per installation: the first call stores the date under "firstRun".
  bool isFirstRun() override;
  // Element 0 of "AppleLanguages" in the user defaults (empty when there is none).
  std::string getAppLanguage() const override;

  // The per-run counts of chapters still to download, by book (the data controller's, made at launch).
  DownloadCounters& downloading();
  const std::shared_ptr<platform::Window>& window() const { return window_; }
  void setWindow(std::shared_ptr<platform::Window> window) { window_ = std::move(window); }
  CompletionHandler sessionCompletionHandler() const;
  void setSessionCompletionHandler(CompletionHandler handler);

  // The window's root, when it is the tab bar controller.
  std::shared_ptr<PLTabBarController> tabBarController() const;
  AppEnvironment& environment() const { return *environment_; }

 private:
  void buildWindow();

  std::shared_ptr<AppEnvironment> environment_;
  std::shared_ptr<platform::Window> window_;
  BooksDataController* dataController_ = nullptr;
  // The account the server refused was signed out: the sign-in library forgets its user too. Main thread.
  void forgetRefusedAccount();
  platform::ObserverToken sessionRefusedObserver_ = 0;
  mutable platform::Mutex handlerMutex_;
  CompletionHandler sessionCompletionHandler_ PL_GUARDED_BY(handlerMutex_);
};

}  // namespace app
