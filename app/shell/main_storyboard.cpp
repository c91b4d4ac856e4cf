/*
 * Registers what the app's main interface is built from: the mini player's interface file and a
 * storyboard whose tab bar scene wraps five screens in navigation controllers. The work sits in
 * closures that hold their own copies of the services and screen makers, so nothing refers to the
 * caller's arguments after registration. Opening the scene runs the makers in tab order; the
 * player's maker waits until the segue is performed.
 */
#include "app/shell/main_storyboard.h"

#include <array>
#include <utility>
#include <vector>

#include "app/screens/screen_resources.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/storyboard.h"

namespace app {

namespace {
constexpr std::array<const char*, 5> kTabTitles = {"Favorites", "Catalog", "Collections", "Search", "Settings"};
// The tabs' image assets, drawn in the tab bar's tint (selected) or grey.
constexpr std::array<const char*, 5> kTabImages = {"tab_favorites", "tab_catalog", "tab_collections", "tab_search",
                                                   "tab_settings"};
constexpr char kPlayerTitle[] = "Player";

// A tab whose screen the application does not have shows its title and nothing else.
class PlainScreen : public platform::ViewController {
 public:
  explicit PlainScreen(std::string title) : title_(std::move(title)) {}
  // The title is kept as a string-table key and looked up when the view loads.
  void viewDidLoad() override {
    platform::ViewController::viewDidLoad();
    setTitle(localized(title_));
    view()->setBackgroundColor(platform::Color::systemBackground());
  }

 private:
  std::string title_;
};

// An empty maker and a maker that returns null end alike, in a plain screen, so the navigation
// controllers get a root screen either way.
std::shared_ptr<platform::ViewController> screenOrPlain(const MainStoryboardScreens::Maker& maker,
                                                        platform::Storyboard& storyboard, const char* title) {
  std::shared_ptr<platform::ViewController> screen = maker ? maker(storyboard) : nullptr;
  if (!screen) screen = std::make_shared<PlainScreen>(title);
  return screen;
}
}  // namespace

// An index of 5 or more gives an empty string instead of reading past the array.
const char* tabTitleKey(std::size_t index) { return index < kTabTitles.size() ? kTabTitles[index] : ""; }

void registerMainStoryboard(PLTabBarController::Services services, MainStoryboardScreens screens) {
  registerMiniPlayerNib();
  platform::Storyboard::registerStoryboard(kMainStoryboard, [services, screens](platform::Storyboard& storyboard) {
    if (screens.addScenes) screens.addScenes(storyboard);
    storyboard.addScene(
        kTabBarScene,
        [services, screens](platform::Storyboard& board) -> std::shared_ptr<platform::ViewController> {
          auto tabs = std::make_shared<PLTabBarController>(services);
          // The order here is the tab index and must match the title and image arrays: entry 3 is
          // the search maker, with title "Search", image "tab_search" and identifier "Tab.3".
          const std::array<const MainStoryboardScreens::Maker*, 5> makers = {
              &screens.favorites, &screens.catalogue, &screens.collections, &screens.search, &screens.settings};
          std::vector<std::shared_ptr<platform::ViewController>> children;
          for (std::size_t i = 0; i < makers.size(); ++i) {
            auto navigation = std::make_shared<PLNavigationController>(screenOrPlain(*makers[i], board, kTabTitles[i]));
            navigation->tabBarItem().title = localized(kTabTitles[i]);
            // Without the asset the tab keeps its title and simply has no image.
            if (auto image = platform::Assets::imageNamed(kTabImages[i])) {
              navigation->tabBarItem().image = image->withRenderingMode(platform::ImageRenderingMode::AlwaysTemplate);
            }
            navigation->tabBarItem().tag = static_cast<std::int64_t>(i);
            navigation->tabBarItem().accessibilityIdentifier = kTabIdentifierPrefix + std::to_string(i);
            children.push_back(navigation);
          }
          tabs->setViewControllers(children);
          auto player = screens.player;
          // The segue keeps the storyboard its player scene comes from; the storyboard keeps no controller.
          std::shared_ptr<platform::Storyboard> storyboard = board.shared_from_this();
          tabs->addSegue(kPlaySegue, platform::SegueKind::Modal, [player, storyboard] {
            // Built inside the closure, so each time it runs it makes a new player screen and a
            // new navigation controller around it.
            auto screen = screenOrPlain(player, *storyboard, kPlayerTitle);
            auto navigation = std::make_shared<PLNavigationController>(screen);
            navigation->setModalPresentationStyle(platform::ModalPresentationStyle::FullScreen);
            return std::static_pointer_cast<platform::ViewController>(navigation);
          });
          return tabs;
        },
        true);
  });
}

}  // namespace app
