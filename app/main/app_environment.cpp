/*
 * Reads the build's identifiers and builds the process-wide objects behind the launch sequence,
 * handing the data controller and player on to the screens. Settings, the sign-in object and the
 * image loader are made with the environment; the data controller, the car objects and the player
 * come from one composition, built when the first of them is asked for. configureServices must
 * therefore run before any of those accessors, because building the composition asks the service
 * layer for its installations object. Nothing here locks, so the calls belong on one thread.
 */
#include "app/main/app_environment.h"

#include "analytics/interface/registration.h"
#include "app/composition/app_composition.h"
#include "app/data/wire/service_installation_ids.h"
#include "app/main/zuderu_sign_in.h"
#include "app/playback/pl_content_data_source.h"
#include "app/playback/pl_content_delegate.h"
#include "app/screens/book_list_view_controller.h"
#include "app/screens/bookmark_view_controller.h"
#include "app/screens/image_loader.h"
#include "app/screens/list_cell.h"
#include "app/screens/login_card.h"
#include "app/screens/play_view_controller.h"
#include "app/screens/property_editors.h"
#include "app/screens/review_view_controller.h"
#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/files.h"
#include "services/core/app/app.h"
#include "services/core/installations/installations.h"
#include "services/registration/registration.h"

namespace app {

// The controller is passed as a raw pointer, without ownership: it has to outlive its use by the
// screens, or be replaced by a call with null.
void installScreenServices(BooksDataController* dataController, std::shared_ptr<PLPlayer> player) {
  PLBookListViewController::setBooksDataController(dataController);
  PLBookmarkViewController::setBooksDataController(dataController);
  PLListCell::setBooksDataController(dataController);
  LoginCard::setBooksDataController(dataController);
  PLListPropertyEditorViewController::setBooksDataController(dataController);
  PLReviewViewController::setBooksDataController(dataController);
  PLBookListViewController::setPlayer(player);
  // The last use of the player, so it can be moved; the list screen above needed its own copy
  // first.
  setScreensPlayer(std::move(player));
}

// Each identifier falls back on its own: with a text client ID but a numeric store ID, the first
// is taken from the file and the second keeps its default. An empty text still replaces the
// default.
LaunchSettings LaunchSettings::load() {
  LaunchSettings settings;
  const std::string path = platform::Bundle::mainBundle()->pathForResource(kResource, "plist");
  if (path.empty()) return settings;
  const auto bytes = platform::files::read(path);
  if (!bytes) return settings;
  const platform::Value file = platform::parsePropertyList(*bytes);
  const platform::Value clientID = file[kSignInClientIDKey];
  if (clientID.isString()) settings.signInClientID = clientID.stringValue();
  const platform::Value storeID = file[kStoreAppIDKey];
  if (storeID.isString()) settings.storeAppID = storeID.stringValue();
  return settings;
}

StandardEnvironment::StandardEnvironment()
    : settings_(LaunchSettings::load()),
      signIn_(std::make_shared<ZuderuSignIn>()),
      imageLoader_(std::make_shared<ImageLoader>(ImageLoaderConfig::load(*platform::Bundle::mainBundle()))) {}

// Defined here, where AppComposition is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
StandardEnvironment::~StandardEnvironment() = default;

void StandardEnvironment::configureServices() {
  services::RegisterServiceLibraries();
  // Analytics registers after the service libraries, so the core's configure finds it by name.
  analytics::RegisterAnalyticsLibrary();
  services::DIRAzi::configure();
}

AppComposition& StandardEnvironment::composition() {
  if (!composition_) {
    // The services are configured by now: the controller asks their installation service.
    auto installations = std::make_shared<ServiceInstallationIDs>(services::ZAZAduzovevudora::installations());
    // Assigned only once construction succeeds, so if it throws, the next call tries again. The
    // reference returned below holds until the environment is destroyed, since nothing here resets
    // the pointer.
    composition_ = std::make_unique<AppComposition>(AppComposition::Parts{
        .data = BooksDataController::Services::standard(std::move(installations), nullptr),
        .makePlayer = true,
        .imageLoader = imageLoader_,
    });
  }
  return *composition_;
}

BooksDataController& StandardEnvironment::dataController() { return composition().dataController(); }

std::shared_ptr<platform::PlayableContentDataSource> StandardEnvironment::carDataSource() {
  return composition().carDataSource();
}

std::shared_ptr<platform::PlayableContentDelegate> StandardEnvironment::carDelegate() {
  return composition().carDelegate();
}

std::shared_ptr<PLPlayer> StandardEnvironment::player() { return composition().player(); }

}  // namespace app
