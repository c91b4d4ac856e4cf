// The window's root: a tab bar controller whose tabs each hold a navigation stack (0 favourites,
// 1 catalogue, 2 collections, then search and settings). It hosts the mini player (above the tab bar on
// a phone, at the right end of the tab bar's row on a tablet), hides and shows it as the player and the
// player screen report ("PLHideMiniPlayer" / "PLShowMiniPlayer"), opens the player screen through the
// segue "Play" when the mini player is tapped, routes web links (author, book, collection) to their tab,
// and at most once in 86,400 s offers the login dialog to a listener who is not signed in. When the
// catalogue server refused a signed-in account's session (the account signed it out), it tells the
// listener so in an alert, saying that what is on the device stays. A chapter that fails to play is told
// in the player screen's "Playback failed" alert, here too, wherever the listener is. A book whose
// chapters failed to download is told in the "Download incomplete" alert, wherever the listener is.
// ("PLHideMiniPlayer" and "PLShowMiniPlayer" are the player screen's, play_view_controller.h.)
// `PLNavigationController` is the tabs' navigation controller: the top screen decides whether the status
// bar is hidden.
// Owned by the window (std::shared_ptr); main thread only. What it reaches beyond the kit comes in
// through `Services`, so tests give their own player, sign-in state and dialog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/playback/pl_player.h"
#include "app/screens/play_view_controller.h"
#include "app/shell/mini_player_view.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/value.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/navigation.h"

namespace app {

inline constexpr char kPlaySegue[] = "Play";
inline constexpr char kLaunchDialogTimeKey[] = "launch_dialog_time";
inline constexpr double kMiniPlayerHeight = 50;
inline constexpr std::int64_t kLaunchDialogInterval = 86400;

inline constexpr std::size_t kFavoritesTab = 0;
inline constexpr std::size_t kCatalogueTab = 1;
inline constexpr std::size_t kCollectionsTab = 2;

// What the screens at the root of a tab answer to web links; the tab bar hands a link to the visible
// screen of the tab when it adopts the matching one and drops it otherwise.
class PLAuthorLinkTarget {
 public:
  virtual ~PLAuthorLinkTarget() = default;
  virtual void showAuthor(const std::string& authorName) = 0;
};
class PLBookLinkTarget {
 public:
  virtual ~PLBookLinkTarget() = default;
  virtual void openBook(const platform::Value& bookId) = 0;
};
class PLCollectionLinkTarget {
 public:
  virtual ~PLCollectionLinkTarget() = default;
  virtual void openCollection(const std::string& listKey) = 0;
};

class PLNavigationController : public platform::NavigationController {
 public:
  using platform::NavigationController::NavigationController;
  bool prefersStatusBarHidden() const override;
};

class PLTabBarController : public platform::TabBarController, public PLMiniPlayerViewDelegate {
 public:
  struct Services {
    // The player the mini player shows, asked when a mini player is made; null: the shared player.
    std::function<std::shared_ptr<PLPlayer>()> player;
    // Whether somebody is signed in; null: the data controller's `signedInUser`.
    std::function<bool()> isSignedIn;
    // Null: the standard user defaults.
    std::shared_ptr<platform::UserDefaults> defaults;
    // The login dialog to present; null (or a null answer): none is shown.
    std::function<std::shared_ptr<platform::ViewController>()> makeLoginDialog;
    // Called once the tabs observe the data notifications, so that what the data controller held for
    // the screens (a refusal met at launch) is told now; null: nothing is held for them.
    std::function<void()> screensListen;
    // Why nothing can be kept on the device (its home cannot be written, or its store stopped keeping
    // during the run), told at the first screen, or when kPLStoreUnavailableNotification comes, once a
    // run; null or nothing: it can.
    std::function<std::optional<std::string>()> homeUnwritable;
    // Whether that is because a newer version of the application made the data file: told as such,
    // with what to do, instead. Null: it is not.
    std::function<bool()> storeNewer;
    // Where a damaged data file this run replaced was kept, once (at the first screen, or when
    // kPLStoreDamagedNotification comes); null: none is told.
    std::function<std::optional<std::string>()> takeStoreDamageNotice;
    // The notice of an identity that could not be read or stored that waits for a screen, once; null:
    // only those posted while the tabs are up are shown.
    std::function<std::optional<std::string>()> takeIdentityNotice;
  };

  PLTabBarController() = default;
  explicit PLTabBarController(Services services) : services_(std::move(services)) {}
  ~PLTabBarController() override;

  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidLayoutSubviews() override;
  void viewWillTransitionToSize(platform::Size size, platform::TransitionCoordinator& coordinator) override;

  void receiveNotifications(const platform::Notification& notification);
  void addMiniPlayer();
  void showMiniPlayer();
  void hideMiniPlayer();
  void transitionToPlayView() override;

  // Web links, from the application delegate: the name already decoded, the identifier 1 or more, the
  // key as the link had it.
  void showBooksForAuthor(const std::string& authorName);
  void showDetailsForBookId(const platform::Value& bookId);
  void openCollection(const std::string& listKey);

  // Once a day (86,400 s): stores the time under "launch_dialog_time" when it answers yes.
  bool shouldShowLaunchDialog();
  // The alert of an account signed out because the server refused its session.
  void showSignedOutBySession();
  // The home cannot be written (`why`, in the system's words): the "Your data cannot be kept" alert,
  // naming the folder and what to do.
  void showHomeUnwritable(const std::string& why);
  // The data file was made by a newer version (`why`, as the store says): the "Your data is from a
  // newer Pelloran" alert, saying the file is left as it is and what to do.
  void showStoreNewer(const std::string& why);
  // The data file was found damaged and replaced: the "Your data file was damaged" alert, naming where
  // it was kept and what comes back, when a notice waits.
  void showStoreDamaged();
  // Asks homeUnwritable and, when it answers, shows its alert, once a run; answers whether it is shown.
  bool tellHomeUnwritableOnce();
  // A link given at the start names nothing the application opens: the "Link not understood" alert,
  // naming it and the links that are.
  void showLinkNotUnderstood(const std::string& link);
  // What became of the stored identity (kPLIdentityNoticeNotification), in an alert.
  void showIdentityNotice();
  // A chapter failed to play: the "Playback failed" alert over whatever the tabs show.
  void showPlaybackFailed();
  // Chapters of the book failed to download: the "Download incomplete" alert, naming the book and how
  // to fetch what is missing (and, for a whole-book download, that the next launch tries again), over
  // whatever is shown. With `refusal` (why the server refused a chapter for good), it says instead that the
  // book's download has stopped, and why; when this run asks again by itself for what failed
  // (`triedAgainNow`), that it is tried again now. Chapters whose links cannot be asked for
  // (`unfetchable` of them, beside `fetchable` others missing) are said to be beyond fetching: the
  // download button is offered only for the others. A full storage (`noRoom`) is said as such, with
  // what the listener can do ("Storage full").
  void showDownloadFailed(const std::optional<std::string>& bookTitle, bool takenUpAtLaunch,
                          const std::optional<std::string>& refusal, bool triedAgainNow = false,
                          std::int64_t unfetchable = 0, std::int64_t fetchable = 0, bool noRoom = false);
  // The server refused a change of the listener's for good: the "Change not kept" alert, naming what
  // was changed (a list deleted on another device says so), over whatever is shown.
  void showChangeRefused(const std::string& kind, const std::optional<std::string>& name, int status);

  const std::shared_ptr<PLMiniPlayerView>& miniPlayer() const { return miniPlayer_; }
  bool hidePlayer() const { return hidePlayer_; }
  std::shared_ptr<PLPlayer> player() const;

 private:
  bool isTablet() const;
  std::shared_ptr<platform::UserDefaults> defaults() const;
  platform::Rect phoneMiniPlayerFrame(double width, double height);
  platform::Rect tabletMiniPlayerFrame(double height);
  // The child's navigation controller reset to its first screen when asked; the screen on top of its stack.
  std::shared_ptr<platform::ViewController> selectTab(std::size_t index, bool resetStack);
  void setChildrenBottomInset(double bottom);
  // The tab bar from the left edge, `width` wide, its own y and height.
  void setTabBarWidth(double width);

  Services services_;
  std::shared_ptr<PLMiniPlayerView> miniPlayer_;
  bool hidePlayer_ = false;
  bool observing_ = false;
  bool homeChecked_ = false;
  bool homeTold_ = false;  // "Your data cannot be kept" was shown this run
  platform::ObserverToken storeObserver_ = 0;  // kept while the controller lives
  platform::ObserverToken damageObserver_ = 0;  // kept while the controller lives
  platform::ObserverToken sessionObserver_ = 0;  // kept while the controller lives
  platform::ObserverToken identityObserver_ = 0;  // kept while the controller lives
  platform::ObserverToken downloadObserver_ = 0;  // kept while the controller lives
  platform::ObserverToken refusalObserver_ = 0;  // kept while the controller lives
};

}  // namespace app
