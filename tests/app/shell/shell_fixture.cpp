/*
 * Builds the surroundings each shell test runs in and takes them down again. SetUp puts the
 * process-wide pieces in place (bundle path, assets, image loader, nib) and makes the player; a
 * test that needs the tabs then calls launch, which registers the storyboard, instantiates it and
 * puts the result in a window. The factories and services handed over there point back into the
 * fixture, so what a test sets in a member reaches the shell, and the screens and counts it
 * produces can be read afterwards. TearDown releases the screens first and resets the shared
 * pieces last.
 */
#include "tests/app/shell/shell_fixture.h"

#include <utility>

#include "app/screens/image_loader.h"
#include "app/screens/screen_resources.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/storyboard.h"
#include "tests/support/run_loop_wait.h"

using namespace app;

namespace shelltest {

void RecordingImageLoader::loadImageOrDefault(const std::shared_ptr<PLImageViewing>& view,
                                              const std::optional<std::string>& imageUrl,
                                              const std::optional<std::string>&) {
  // A request without a URL is recorded as "(default)". This list and hadImageAtRequest grow
  // together, so the same index in both means the same request.
  requests.push_back(imageUrl.value_or("(default)"));
  auto* target = dynamic_cast<app::ImageViewTarget*>(view.get());
  // Read before setImage below, or each entry would describe the image this loader supplies. A
  // view that is not an ImageViewTarget is recorded as false.
  hadImageAtRequest.push_back(target && target->view() && target->view()->image());
  if (clearOnRequest) return;
  auto image = std::make_shared<platform::Image>(platform::Bitmap::make(4, 4), 1.0);
  view->setImage(image);
}

void ShellTest::SetUp() {
  playertest::PlayerTest::SetUp();
  platform::Bundle::setMainBundlePath(std::string(PL_SOURCE_DIR) + "/app/screens/resources");
  platform::Assets::reset();
  app::registerColorAssets();
  // The player screen's play and pause images, when the bundle does not have them yet.
  for (const char* name : {app::kPlayImage, app::kPauseImage, app::kPlayDisabledImage, app::kPauseDisabledImage}) {
    if (platform::Assets::imageNamed(name)) continue;
    platform::Assets::registerImage(
        name, [] { return std::make_shared<platform::Image>(platform::Bitmap::make(8, 8), 1.0); });
  }
  PLImageLoaderInterface::setShared(images_);
  app::registerMiniPlayerNib();
  makePlayer();
}

void ShellTest::TearDown() {
  // The person was built on the window, so it goes first. In a test that never launched, these
  // pointers are null and the resets do nothing.
  person_.reset();
  tabs_.reset();
  window_.reset();
  roots_.clear();
  players_.clear();
  // The player's fetches on global queues use its store before the player test's teardown closes it.
  EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle()) << "a call on a global queue outlived the test";
  drainMainQueue();
  PLImageLoaderInterface::setShared(nullptr);
  // The storyboard's factories capture this fixture, so they must not outlive it.
  platform::Storyboard::unregisterAll();
  platform::Nib::unregisterAll();
  platform::Assets::reset();
  platform::Bundle::setMainBundlePath("");
  platform::DeviceInfo::reset();
  playertest::PlayerTest::TearDown();
}

void ShellTest::launch(bool tablet) {
  platform::DeviceInfo info = platform::DeviceInfo::fromHost();
  info.idiom = tablet ? platform::UserInterfaceIdiom::Pad : platform::UserInterfaceIdiom::Phone;
  info.screenWidth = tablet ? 1024 : 375;
  info.screenHeight = tablet ? 768 : 812;
  info.screenScale = 2;
  platform::DeviceInfo::setCurrent(info);

  app::PLTabBarController::Services services;
  // The services read the members at each call, so a test can change signedIn_ or homeUnwritable_
  // after launch and the tabs get the new value.
  services.player = [this] { return player_; };
  services.defaults = defaults_;
  services.isSignedIn = [this] { return signedIn_; };
  services.screensListen = [this] { ++screensListened_; };
  services.homeUnwritable = [this] { return homeUnwritable_; };
  // The first call hands over the notice and empties the member; a second call gets nothing.
  services.takeIdentityNotice = [this] { return std::exchange(identityNotice_, std::nullopt); };
  services.makeLoginDialog = [this] {
    ++dialogsMade_;
    auto dialog = std::make_shared<platform::ViewController>();
    dialog->setModalPresentationStyle(platform::ModalPresentationStyle::FormSheet);
    return dialog;
  };
  app::MainStoryboardScreens screens;
  // The position in roots_ is the tab's index: root(2) is the collections screen, titled "Root 2".
  for (int i = 0; i < 5; ++i) roots_.push_back(std::make_shared<LinkScreen>("Root " + std::to_string(i)));
  screens.favorites = [this](platform::Storyboard&) { return roots_[0]; };
  screens.catalogue = [this](platform::Storyboard&) { return roots_[1]; };
  screens.collections = [this](platform::Storyboard&) { return roots_[2]; };
  screens.search = [this](platform::Storyboard&) { return roots_[3]; };
  screens.settings = [this](platform::Storyboard&) { return roots_[4]; };
  screens.player = [this](platform::Storyboard&) {
    auto screen = std::make_shared<platform::ViewController>();
    screen->setTitle("Player screen");
    players_.push_back(screen);
    return screen;
  };
  app::registerMainStoryboard(services, screens);

  auto storyboard = platform::Storyboard::storyboardWithName(app::kMainStoryboard);
  // A failed ASSERT leaves only launch, not the test that called it.
  ASSERT_TRUE(storyboard);
  tabs_ = std::dynamic_pointer_cast<app::PLTabBarController>(storyboard->instantiateInitialViewController());
  ASSERT_TRUE(tabs_);
  // A tablet on its side, as the window opens on the desktop.
  window_ = std::make_shared<platform::Window>(tablet ? platform::Rect{0, 0, 1024, 768} : platform::Screen::main().bounds());
  window_->setRootViewController(tabs_);
  window_->makeKeyAndVisible();
  person_ = std::make_unique<platform::Person>(window_, clock_);
  settle();
}

platform::NavigationController& ShellTest::tab(std::size_t index) const {
  // Throws on an index past the last tab or a child that is not a navigation controller.
  return dynamic_cast<platform::NavigationController&>(*tabs_->viewControllers().at(index));
}

LinkScreen& ShellTest::root(std::size_t index) const { return *roots_.at(index); }

void ShellTest::playUntilStarted(const std::shared_ptr<PLBook>& book) {
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  // Playback can be reported started while the player still buffers, so both are awaited before
  // the queued main-queue work is run.
  ASSERT_TRUE(pumpUntil([&] { return !player_->isBuffering(); }));
  drainMainQueue();
}

}  // namespace shelltest
