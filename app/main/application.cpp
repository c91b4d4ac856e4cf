#include "app/main/application.h"

#include "platform/dispatch/run_loop.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/data/wire/app_config.h"
#include "app/main/home_claim.h"
#include "app/main/tour.h"
#include "app/screens/book_list_scenes.h"
#include "app/screens/catalog_view_controller.h"
#include "app/screens/favorites_view_controller.h"
#include "app/screens/image_loader.h"
#include "app/screens/login_card.h"
#include "app/screens/play_view_controller.h"
#include "app/screens/review_view_controller.h"
#include "app/screens/screen_resources.h"
#include "app/screens/settings_view_controller.h"
#include "app/screens/user_list_view_controller.h"
#include "app/screens/user_lists_view_controller.h"
#include "app/shell/main_storyboard.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url.h"
#include "platform/net/url_session_configuration.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/window/window_shell.h"
#include "services/core/endpoints/service_endpoints.h"

namespace app {

namespace {

constexpr char kHTTPScheme[] = "http";
// How long a later start tries to reach the application holding its home (which may be starting).
constexpr double kHandOverSeconds = 10;

// The catalogue tab as the tab bar sees it: the screen that opens an author's web link.
class PLCatalogueTab final : public PLCatalogViewController, public PLAuthorLinkTarget {
 public:
  void showAuthor(const std::string& authorName) override { PLCatalogViewController::showAuthor(authorName); }
};

bool isLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// True for https addresses and for http ones on loopback; an address that does not parse counts as
// neither (it cannot be reached anyway).
bool safeWithPlainHTTP(const std::string& address) {
  const auto url = platform::URL::URLWithString(address);
  if (!url) return true;
  const platform::URLComponents components(*url);
  if (components.scheme().value_or("") != kHTTPScheme) return true;
  return isLoopbackHost(components.host().value_or(""));
}

}  // namespace

std::optional<RunOptions> parseRunOptions(int argc, char** argv, std::string* error) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      if (error) *error = "missing value after " + flag;
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (flag == kScreenshotsOption) {
      options.screenshotsDirectory = value;
    } else if (flag == kLinkOption) {
      options.link = value;
    } else if (flag == kDeviceOption && (value == kTabletDevice || value == kPhoneDevice)) {
      options.tablet = value == kTabletDevice;
    } else {
      if (error) *error = "not understood: " + flag + " " + value;
      return std::nullopt;
    }
  }
  return options;
}

bool allowsPlainHTTPForConfiguredServers() {
  auto bundle = platform::Bundle::mainBundle();
  const AppConfig catalogue = AppConfig::load(*bundle);
  const services::ServiceEndpoints endpoints = services::ServiceEndpoints::load(*bundle);
  bool anyPlain = false;
  for (const std::string& address : {catalogue.catalogueServerURL, endpoints.installationsOrigin}) {
    if (!safeWithPlainHTTP(address)) return false;
    anyPlain = anyPlain || address.starts_with(std::string(kHTTPScheme) + ":");
  }
  return anyPlain;
}

void registerApplicationInterface(AppEnvironment& environment) {
  registerColorAssets();
  registerLoginNibs();
  PLTabBarController::Services tabs;
  AppEnvironment* reach = &environment;
  tabs.player = [reach] { return reach->player(); };
  tabs.isSignedIn = [reach] { return reach->dataController().signedInUser().has_value(); };
  tabs.takeIdentityNotice = [reach] { return reach->dataController().takeIdentityNotice(); };
  tabs.makeLoginDialog = [] { return std::make_shared<LoginDialogViewController>(); };
  tabs.screensListen = [reach] { reach->dataController().screensListen(); };
  tabs.homeUnwritable = [reach] { return reach->dataController().storeUnavailable(); };
  tabs.storeNewer = [reach] { return reach->dataController().storeIsNewer(); };
  tabs.takeStoreDamageNotice = [reach] { return reach->dataController().takeStoreDamageNotice(); };
  MainStoryboardScreens screens;
  screens.addScenes = [](platform::Storyboard& storyboard) {
    addBookListScenes(storyboard);
    PLReviewViewController::addScene(storyboard);
    addPlayerScenes(storyboard);
    addSettingsScenes(storyboard);
    addFavoritesScene(storyboard);
    addUserListsScene(storyboard);
    addUserListScene(storyboard);
    addCatalogScene(storyboard, [] { return std::make_shared<PLCatalogueTab>(); });
  };
  screens.catalogue = [](platform::Storyboard& storyboard) {
    return storyboard.instantiateViewControllerWithIdentifier(kCatalogScene);
  };
  screens.favorites = [](platform::Storyboard& storyboard) {
    return storyboard.instantiateViewControllerWithIdentifier(kFavoritesScene);
  };
  screens.collections = [](platform::Storyboard& storyboard) {
    return storyboard.instantiateViewControllerWithIdentifier(kUserListsScene);
  };
  screens.settings = [](platform::Storyboard& storyboard) {
    return storyboard.instantiateViewControllerWithIdentifier(kSettingsScene);
  };
  screens.search = [](platform::Storyboard& storyboard) {
    return storyboard.instantiateViewControllerWithIdentifier(kSearchScene);
  };
  screens.player = [](platform::Storyboard& storyboard) {
    return storyboard.instantiateViewControllerWithIdentifier(kPlayViewControllerScene);
  };
  registerMainStoryboard(tabs, screens);
}

std::shared_ptr<platform::Window> launchApplication(const std::shared_ptr<PLAppDelegate>& delegate) {
  auto application = platform::Application::shared();
  application->setDelegate(delegate);
  application->finishLaunching();
  application->becomeActive();
  return delegate->window();
}

bool openWebLink(const std::string& url) {
  return platform::Application::shared()->handleUserActivity({platform::kUserActivityTypeBrowsingWeb, url});
}

// A link given to the application, at its start or by a later start on its home: a link the application
// has no place for is said, not dropped (the listener typed it). Main thread.
static void openGivenLink(const std::shared_ptr<PLAppDelegate>& delegate, const std::string& link) {
  if (!PLAppDelegate::linkNamesAPlace(link)) {
    if (auto tabs = delegate->tabBarController()) tabs->showLinkNotUnderstood(link);
    return;
  }
  openWebLink(link);
}

int pelloranMain(int argc, char** argv) {
  std::string why;
  const auto options = parseRunOptions(argc, argv, &why);
  if (!options) {
    std::cerr << "pelloran: " << why << "\n" << kUsage;
    return 2;
  }
  // One application per home: a later start hands its link to the one running and ends.
  const std::string home = platform::Container::root();
  bool heldElsewhere = false;
  std::string claimError;
  // The headless tour takes no links: a later start is told at once that the home is in use.
  HomeClaim* claim = HomeClaim::take(home, !options->screenshotsDirectory, &heldElsewhere, &claimError)
                         .release();  // held for the process's life
  if (!claim && heldElsewhere) {
    if (handOver(home, options->link.value_or(""), kHandOverSeconds)) {
      std::cerr << (options->link ? kHandedOverMessage : kRaisedMessage) << "\n";
      return 0;
    }
    std::cerr << kHomeInUseMessage << home << "\n";
    return 1;
  }
  if (!claim) std::cerr << "pelloran: " << claimError << "\n";
  platform::ShellOptions shell;
  shell.tablet = options->tablet;
  platform::WindowShell::configureDevice(shell);
  platform::URLSessionConfiguration::setDefaultTransportSecurity(allowsPlainHTTPForConfiguredServers(), {});

  // From here on the main thread only hands work that may wait on the network to the background.
  platform::setMainThreadBlockingCheck(true);
  auto environment = std::make_shared<StandardEnvironment>();
  auto delegate = std::make_shared<PLAppDelegate>(environment);
  const auto launch = [&] {
    auto window = launchApplication(delegate);
    if (options->link) {
      platform::DispatchQueue::main()->async([link = *options->link, delegate] { openGivenLink(delegate, link); });
    }
    return window;
  };
  // Links of later starts on this home, once the window shows (the headless tour takes none).
  const auto listenForLaterStarts = [claim, delegate] {
    if (!claim) return;
    // Checked as a first start's link is.
    const bool listening = claim->listen([delegate](const std::string& link) {
      if (link.empty()) return;
      platform::DispatchQueue::main()->async([link, delegate] { openGivenLink(delegate, link); });
    });
    if (!listening) std::cerr << "pelloran: later starts on this home cannot hand their links over\n";
  };
  registerApplicationInterface(*environment);

  if (options->screenshotsDirectory) {
    auto window = launch();
    window->makeKeyAndVisible();
    const TourResult tour = runTour(*delegate, *options->screenshotsDirectory, options->link);
    for (const auto& file : tour.written) std::cout << file << "\n";
    platform::exitAfterTermination(tour.succeeded() ? 0 : 1);
  }
  // The window's run ends the process itself; only a missing display comes back here, with work the
  // environment may have started.
  platform::exitAfterTermination(platform::runInWindow(shell, [&] {
    auto window = launch();
    listenForLaterStarts();
    return window;
  }));
}

}  // namespace app
