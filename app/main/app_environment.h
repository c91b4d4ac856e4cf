// What the launch sequence makes and reaches, in one place: the service layer's configuration, the data
// controller, the car head unit's data source and delegate, the player, the sign-in library and the
// build's identifiers. The application's is `StandardEnvironment` (the process-wide objects); tests give
// their own over a temporary container and the stand-in servers.
// Main thread only; the environment outlives the application delegate that uses it.
#pragma once

#include <memory>
#include <string>

#include "app/data/controller/books_data_controller.h"
#include "app/main/sign_in_client.h"
#include "app/playback/pl_player.h"
#include "platform/media/playable_content_manager.h"

namespace app {

class AppComposition;
class ImageLoader;

// Identifiers of this build, read from the application configuration ("AppConfig.plist").
struct LaunchSettings {
  static constexpr const char* kResource = "AppConfig";
  static constexpr const char* kSignInClientIDKey = "SignInClientID";
  static constexpr const char* kStoreAppIDKey = "StoreAppID";
  static constexpr const char* kDefaultSignInClientID = "48213-pelloran.apps.signin.test";
  static constexpr const char* kDefaultStoreAppID = "1482130001";

  std::string signInClientID = kDefaultSignInClientID;
  std::string storeAppID = kDefaultStoreAppID;

  // The defaults, then the main bundle's "AppConfig.plist" entries that are present.
  static LaunchSettings load();
};

class AppEnvironment {
 public:
  virtual ~AppEnvironment() = default;

  // The service libraries announce themselves, then the app-services core is configured. Raises what the
  // core raises (a missing service property list stops the launch).
  virtual void configureServices() = 0;
  // Made on first use (main thread): opens the store, runs the migrations, starts the hourly sync and
  // asks for the installation identifier.
  virtual BooksDataController& dataController() = 0;
  // The car tree's data source and delegate (the launch installs them for the head unit).
  virtual std::shared_ptr<platform::PlayableContentDataSource> carDataSource() = 0;
  virtual std::shared_ptr<platform::PlayableContentDelegate> carDelegate() = 0;
  virtual std::shared_ptr<PLPlayer> player() = 0;
  virtual SignInClient& signIn() = 0;
  virtual const LaunchSettings& settings() const = 0;
};

// Hands the launch's data controller and player to the screens that reach them through their own slots
// (book lists and details, bookmarks, list cells and editors, the login card, the player screen); null
// uninstalls, so the screens fall back to the process's shared objects. Main thread.
void installScreenServices(BooksDataController* dataController, std::shared_ptr<PLPlayer> player);

// The process's objects: the composition root (the data controller over the main bundle's settings,
// the standard user defaults, keychain and notification center, with the app-services core's
// installation service; the car data source and delegate; the player; the image loader made from the
// main bundle's settings), made on first use once the services are configured, which installs them as
// the process's shared objects; the service layer's default app; and the sign-in library's shared
// sign-in object.
class StandardEnvironment final : public AppEnvironment {
 public:
  StandardEnvironment();
  ~StandardEnvironment() override;
  void configureServices() override;
  BooksDataController& dataController() override;
  // The process's car data source (made once over the shared controller, given to the records, so the
  // player made after it reaches it) and delegate.
  std::shared_ptr<platform::PlayableContentDataSource> carDataSource() override;
  std::shared_ptr<platform::PlayableContentDelegate> carDelegate() override;
  std::shared_ptr<PLPlayer> player() override;
  SignInClient& signIn() override { return *signIn_; }
  const LaunchSettings& settings() const override { return settings_; }

 private:
  AppComposition& composition();

  LaunchSettings settings_;
  std::shared_ptr<SignInClient> signIn_;
  std::shared_ptr<ImageLoader> imageLoader_;
  std::unique_ptr<AppComposition> composition_;
};

}  // namespace app
