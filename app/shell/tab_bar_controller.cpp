/*
 * Runs the app's root tab bar: it places the mini player and keeps it current, turns notifications
 * into alerts, and carries links to the right tab. Layout passes and player notifications lead to
 * showMiniPlayer, which refreshes the bar and gives or takes back its room; hidePlayer_ holds a
 * request to hide it and stops those passes from bringing it back. Player notifications are heard
 * only between viewWillAppear and viewWillDisappear, while those about the account, the store,
 * refused changes and downloads stay registered until destruction. A service that is not set falls
 * back to a default or skips its step.
 */
#include "app/shell/tab_bar_controller.h"

#include <cmath>
#include <vector>

#include "app/data/controller/books_data_controller.h"
#include "app/data/features/chapter_downloads.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_book.h"
#include "app/screens/book_list_view_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/uikit/alert.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "platform/uikit/window.h"
#include "platform/uikit/main_thread.h"

namespace app {

namespace {
// The notifications the tab bar observes while it is shown, in the order it registers them.
constexpr const char* kObservedNotifications[] = {
    kPLPlayerPlaybackStarted, kPLPlayerPlaybackPaused, kPLPlayerPlaybackError,
    kPLPlayerNewChapter,      kPLPlayerBufferingStart, kPLPlayerBufferingEnd,
    kPLPlayerPosition,        kHideMiniPlayerNotification, kShowMiniPlayerNotification,
    kPLPlayerPlaybackPending,
};

constexpr const char* kSignedOutBySessionTitle = "Signed out";
constexpr const char* kSignedOutBySessionMessage =
    "The Pelloran server no longer knows your account's session, so you have been signed out. Your "
    "favourites, bookmarks, lists and downloads on this device are kept; sign in again to sync them.";
// Also the button of the identity notice, so a change here shows in both alerts.
constexpr const char* kSignedOutBySessionOK = "OK";
constexpr const char* kHomeUnwritableTitle = "Your data cannot be kept";
// The first placeholder takes the folder and the second the reason; showHomeUnwritable fills them
// by position, so a rewording must keep that order.
constexpr const char* kHomeUnwritableFormat =
    "Pelloran cannot write to its folder %@ (%@). Nothing you do is kept, and the catalogue cannot be "
    "shown. Set PELLORAN_HOME to a folder you can write to, or make this one writable, then start "
    "Pelloran again.";
// Shared by the alerts for an unwritable home, a newer store and a damaged store.
constexpr const char* kHomeUnwritableOK = "OK";
constexpr const char* kStoreNewerTitle = "Your data is from a newer Pelloran";
constexpr const char* kStoreNewerFormat =
    "The data in %@ was made by a newer version of Pelloran (%@). This version cannot use it, so nothing you "
    "do is kept, and the data is left as it is. Start the newer version of Pelloran, or set PELLORAN_HOME to "
    "another folder, then start Pelloran again.";
constexpr const char* kStoreDamagedTitle = "Your data file was damaged";
constexpr const char* kStoreDamagedFormat =
    "Pelloran's data file was damaged, so a new one was started; the damaged file is kept as %@. Your "
    "downloaded books are found again, and what the Pelloran server holds for you comes back by itself. "
    "Changes not yet sent to the server may be lost.";
constexpr const char* kLinkNotUnderstoodTitle = "Link not understood";
constexpr const char* kLinkNotUnderstoodFormat =
    "Pelloran has nothing to open for %@. A link opens a book (/book/<number>), an author (/author/<name>) or "
    "a collection (/collection/<key>).";
constexpr const char* kLinkNotUnderstoodOK = "OK";
constexpr const char* kIdentityNoticeTitle = "Sign-in on this device";

constexpr const char* kDownloadFailedTitle = "Download incomplete";
// This text and the other download texts need a "%@" for the book's title: showDownloadFailed
// replaces it without checking that it was found.
constexpr const char* kDownloadFailedFormat =
    "Some chapters of \"%@\" could not be downloaded. Tap the download button on the book's page to fetch the "
    "missing chapters.";
constexpr const char* kDownloadFailedTakenUpFormat =
    "Some chapters of \"%@\" could not be downloaded. Tap the download button on the book's page to fetch the "
    "missing chapters; they are also tried again when the app next starts.";
// Chapters whose links cannot be asked for: asking again cannot bring them, so no step is offered for
// them; the download button still fetches the others.
constexpr const char* kDownloadUnfetchableFormat =
    "Some chapters of \"%@\" cannot be downloaded: their links cannot be fetched. The chapters that "
    "arrived are kept.";
constexpr const char* kDownloadPartlyUnfetchableFormat =
    "Some chapters of \"%@\" could not be downloaded. Tap the download button on the book's page to fetch "
    "the others; those whose links cannot be fetched cannot be downloaded.";
constexpr const char* kDownloadTriedAgainTitle = "Download interrupted";
constexpr const char* kDownloadTriedAgainFormat =
    "Some chapters of \"%@\" stopped on their way. They are tried again now, by themselves, until they "
    "arrive; the chapters that arrived are kept.";
constexpr const char* kDownloadNoRoomTitle = "Storage full";
constexpr const char* kDownloadNoRoomFormat =
    "Some chapters of \"%@\" could not be downloaded: the device's storage is full. Free some space (delete "
    "downloads of books you have heard, or other files); the missing chapters are then downloaded by themselves. "
    "The chapters that arrived are kept.";
constexpr const char* kDownloadFailedOK = "OK";
constexpr const char* kDownloadStoppedTitle = "Download stopped";
// The only download text with two placeholders, the title and then the reason. It is chosen just
// when there is a reason to put in.
constexpr const char* kDownloadStoppedFormat =
    "\"%@\" cannot be downloaded whole: %@. Its download has stopped; the chapters that arrived are kept.";

constexpr const char* kChangeRefusedTitle = "Change not kept";
constexpr const char* kListDeletedFormat =
    "The list \"%@\" was deleted on another of your devices, so your change to it was not kept.";
constexpr const char* kListRefusedFormat = "The Pelloran server did not accept your change to the list \"%@\".";
constexpr const char* kBookChangeRefusedFormat = "The Pelloran server did not accept your change to \"%@\".";
// Has no placeholder, as it is used when the name of the changed thing is not known.
// showChangeRefused therefore tests for one before replacing.
constexpr const char* kChangeRefused = "The Pelloran server did not accept one of your changes.";
constexpr const char* kChangeRefusedOK = "OK";
// The HTTP status Gone. For a list it selects the text that says the list was deleted on another
// device.
constexpr int kGone = 410;

// The whole part, cut toward zero.
double wholePart(double value) { return std::trunc(value); }
}  // namespace

// The screen on top of the stack decides; an empty stack leaves the status bar shown.
bool PLNavigationController::prefersStatusBarHidden() const {
  auto top = topViewController();
  return top ? top->prefersStatusBarHidden() : false;
}

// The handlers registered under this object capture a plain pointer to it, so they must be gone
// before the object is; observing_ tells whether viewWillDisappear has already removed them. The
// others were registered by token, where 0 means never registered, and this is the only place that
// removes them.
PLTabBarController::~PLTabBarController() {
  if (observing_) platform::NotificationCenter::defaultCenter().removeObserver(this);
  if (sessionObserver_ != 0) platform::NotificationCenter::defaultCenter().removeObserver(sessionObserver_);
  if (identityObserver_ != 0) platform::NotificationCenter::defaultCenter().removeObserver(identityObserver_);
  if (downloadObserver_ != 0) platform::NotificationCenter::defaultCenter().removeObserver(downloadObserver_);
  if (refusalObserver_ != 0) platform::NotificationCenter::defaultCenter().removeObserver(refusalObserver_);
  if (storeObserver_ != 0) platform::NotificationCenter::defaultCenter().removeObserver(storeObserver_);
  if (damageObserver_ != 0) platform::NotificationCenter::defaultCenter().removeObserver(damageObserver_);
}

void PLTabBarController::showStoreDamaged() {
  // A service that is not set and an empty notice both mean there is nothing to tell. This
  // controller keeps no flag of having told it, though it asks both on the notification and on
  // appearing; it relies on the service to hand a notice out once.
  auto aside = services_.takeStoreDamageNotice ? services_.takeStoreDamageNotice() : std::nullopt;
  if (!aside) return;
  std::string message = kStoreDamagedFormat;
  // The text must keep its placeholder: with none found, replace would be given npos and throw
  // std::out_of_range.
  message.replace(message.find("%@"), 2, *aside);
  auto alert = platform::AlertController::make(kStoreDamagedTitle, message, platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(kHomeUnwritableOK, platform::AlertActionStyle::Default));
  presentViewController(alert, true);
}

bool PLTabBarController::tellHomeUnwritableOnce() {
  // Set only once there was something to tell. A home that is fine at launch leaves it false, so a
  // store that fails later in the run is still reported, and then not again. The result is true
  // only for the call that showed the alert, which lets viewDidAppear leave out the login dialog.
  if (homeTold_) return false;
  auto why = services_.homeUnwritable ? services_.homeUnwritable() : std::nullopt;
  if (!why) return false;
  homeTold_ = true;
  // Both cases come with a reason; a store from a newer version gets its own text because the
  // remedy differs.
  if (services_.storeNewer && services_.storeNewer()) {
    showStoreNewer(*why);
  } else {
    showHomeUnwritable(*why);
  }
  return true;
}

void PLTabBarController::showChangeRefused(const std::string& kind, const std::optional<std::string>& name,
                                           int status) {
  std::string message = kChangeRefused;
  // The general text stands unless there is a name. With a name, a list and status 410 give the
  // deleted text, a list and another status the refused text, and any other kind the text for a
  // book.
  if (name && kind == PendingKind::list) {
    message = status == kGone ? kListDeletedFormat : kListRefusedFormat;
  } else if (name) {
    message = kBookChangeRefusedFormat;
  }
  // Only the first placeholder is replaced, and the search is not repeated, so a name that itself
  // contains "%@" is shown as it is.
  if (auto at = message.find("%@"); at != std::string::npos) message.replace(at, 2, name.value_or(""));
  auto alert = platform::AlertController::make(kChangeRefusedTitle, message, platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(kChangeRefusedOK, platform::AlertActionStyle::Default));
  presentViewController(alert, true);
}

void PLTabBarController::showIdentityNotice() {
  // The newest notice, once: one posted while the tabs were not up waits there too.
  auto message = services_.takeIdentityNotice ? services_.takeIdentityNotice() : std::nullopt;
  // Called on the notification and again on appearing, so finding nothing to take is the ordinary
  // case.
  if (!message) return;
  auto alert = platform::AlertController::make(kIdentityNoticeTitle, *message, platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(kSignedOutBySessionOK, platform::AlertActionStyle::Default));
  presentViewController(alert, true);
}

void PLTabBarController::showSignedOutBySession() {
  auto alert = platform::AlertController::make(kSignedOutBySessionTitle, kSignedOutBySessionMessage,
                                               platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(kSignedOutBySessionOK, platform::AlertActionStyle::Default));
  presentViewController(alert, true);
}

void PLTabBarController::showHomeUnwritable(const std::string& why) {
  std::string message = kHomeUnwritableFormat;
  // Each pass fills the first placeholder still left, so the order of the list matters: folder
  // "/data" and reason "read-only" become "its folder /data (read-only)".
  for (const std::string& part : {platform::Container::root(), why}) {
    const std::size_t at = message.find("%@");
    if (at != std::string::npos) message.replace(at, 2, part);
  }
  auto alert = platform::AlertController::make(kHomeUnwritableTitle, message, platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(kHomeUnwritableOK, platform::AlertActionStyle::Default));
  presentViewController(alert, true);
}

void PLTabBarController::showStoreNewer(const std::string& why) {
  std::string message = kStoreNewerFormat;
  // Names the documents directory, where showHomeUnwritable names the container's root. The reason
  // goes into the brackets after the words about the newer version.
  for (const std::string& part : {platform::Container::documentsDirectory(), why}) {
    const std::size_t at = message.find("%@");
    if (at != std::string::npos) message.replace(at, 2, part);
  }
  auto alert = platform::AlertController::make(kStoreNewerTitle, message, platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(kHomeUnwritableOK, platform::AlertActionStyle::Default));
  presentViewController(alert, true);
}

void PLTabBarController::showLinkNotUnderstood(const std::string& link) {
  std::string message = kLinkNotUnderstoodFormat;
  message.replace(message.find("%@"), 2, link);
  auto alert = platform::AlertController::make(kLinkNotUnderstoodTitle, message, platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(kLinkNotUnderstoodOK, platform::AlertActionStyle::Default));
  presentViewController(alert, true);
}

std::shared_ptr<PLPlayer> PLTabBarController::player() const {
  // Asked for at every call and not kept, so a mini player built later gets the player the service
  // returns at that time.
  return services_.player ? services_.player() : PLPlayer::sharedPlayer();
}

std::shared_ptr<platform::UserDefaults> PLTabBarController::defaults() const {
  return services_.defaults ? services_.defaults : platform::UserDefaults::standardUserDefaults();
}

bool PLTabBarController::isTablet() const {
  return platform::Device::current().userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad;
}

void PLTabBarController::showDownloadFailed(const std::optional<std::string>& bookTitle, bool takenUpAtLaunch,
                                            const std::optional<std::string>& refusal, bool triedAgainNow,
                                            std::int64_t unfetchable, std::int64_t fetchable, bool noRoom) {
  // A refusal outranks a full storage, and both outrank a retry. Settling this before the choices
  // below keeps title and message on the same case, since each has its own chain of conditions.
  noRoom = noRoom && !refusal;
  const bool again = triedAgainNow && !refusal && !noRoom;
  // The first condition that holds wins. With no refusal, full storage or retry, 2 unfetchable and
  // 0 fetchable chapters say that the links cannot be fetched; 2 and 3 advise the download button
  // for the others. Being taken up at launch matters only when no chapter is unfetchable.
  std::string message = refusal                          ? kDownloadStoppedFormat
                        : noRoom                         ? kDownloadNoRoomFormat
                        : again                          ? kDownloadTriedAgainFormat
                        : unfetchable > 0 && fetchable == 0 ? kDownloadUnfetchableFormat
                        : unfetchable > 0                ? kDownloadPartlyUnfetchableFormat
                        : takenUpAtLaunch                ? kDownloadFailedTakenUpFormat
                                                         : kDownloadFailedFormat;
  // The title first, then the reason, each put in once (a title holding "%@" stays as it is).
  const std::size_t title = message.find("%@");
  message.replace(title, 2, bookTitle.value_or(""));
  // The search for the reason's place starts behind the inserted title. In this text the title
  // goes in at position 1, so for the title "A%@B", 4 characters long, it starts at 5 and passes
  // over the title's own "%@".
  if (refusal) message.replace(message.find("%@", title + bookTitle.value_or("").size()), 2, *refusal);
  auto alert = platform::AlertController::make(
      refusal ? kDownloadStoppedTitle : noRoom ? kDownloadNoRoomTitle : again ? kDownloadTriedAgainTitle : kDownloadFailedTitle,
      message,
      platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(kDownloadFailedOK, platform::AlertActionStyle::Default));
  // An alert goes over whatever is shown (a book's page, the player screen, another dialog), or waits
  // for the alert up now: never lost.
  presentViewController(alert, true);
}

void PLTabBarController::viewWillAppear(bool animated) {
  platform::TabBarController::viewWillAppear(animated);
  auto& center = platform::NotificationCenter::defaultCenter();
  // Registered at every appearance and removed together in viewWillDisappear. The two must stay
  // paired, or the controller would miss reports or hold registrations it no longer wants.
  for (const char* name : kObservedNotifications) {
    center.addObserver(this, name, nullptr,
                       [this](const platform::Notification& notification) { receiveNotifications(notification); });
  }
  observing_ = true;
  // The token outlives disappearances, so this test keeps a later appearance from registering a
  // second handler, which would show the alert twice. The observers below follow the same pattern.
  if (sessionObserver_ == 0) {
    // Whenever it comes, also while another screen covers the tabs.
    std::weak_ptr<platform::ViewController> weak = shared_from_this();
    // The handler holds the controller weakly. A shared pointer kept by the notification center
    // would keep the controller alive, and its destructor, which removes this observer, would
    // never run.
    sessionObserver_ = center.addObserverForName(
        kPLSessionRefusedNotification, nullptr, platform::DispatchQueue::main(),
        [weak](const platform::Notification& notification) {
          auto self = std::dynamic_pointer_cast<PLTabBarController>(weak.lock());
          // A refused session that did not sign the listener out is passed over without an alert.
          if (self && notification.userInfo.get(kPLSessionRefusedSignedOutKey).boolValue()) self->showSignedOutBySession();
        });
  }
  if (identityObserver_ == 0) {
    std::weak_ptr<platform::ViewController> weak = shared_from_this();
    identityObserver_ = center.addObserverForName(kPLIdentityNoticeNotification, nullptr, platform::DispatchQueue::main(),
                                                  [weak](const platform::Notification&) {
                                                    auto self = std::dynamic_pointer_cast<PLTabBarController>(weak.lock());
                                                    if (self) self->showIdentityNotice();
                                                  });
  }
  if (refusalObserver_ == 0) {
    std::weak_ptr<platform::ViewController> weak = shared_from_this();
    refusalObserver_ = center.addObserverForName(
        kPLChangeRefusedNotification, nullptr, platform::DispatchQueue::main(),
        [weak](const platform::Notification& notification) {
          auto self = std::dynamic_pointer_cast<PLTabBarController>(weak.lock());
          if (!self) return;
          const auto& info = notification.userInfo;
          std::optional<std::string> name;
          // A name that is absent or not a string stays empty, which selects the general text
          // instead of one with a blank between the quotes.
          if (info.get("name").isString()) name = info.get("name").stringValue();
          self->showChangeRefused(info.get("kind").stringValue(), name,
                                  static_cast<int>(info.get("status").longLongValue()));
        });
  }
  if (storeObserver_ == 0) {
    // The store stopped keeping during the run: told as a launch over such a home tells it, over
    // whatever is shown.
    std::weak_ptr<platform::ViewController> weak = shared_from_this();
    storeObserver_ = center.addObserverForName(kPLStoreUnavailableNotification, nullptr, platform::DispatchQueue::main(),
                                               [weak](const platform::Notification&) {
                                                 auto self = std::dynamic_pointer_cast<PLTabBarController>(weak.lock());
                                                 // The result is dropped because only viewDidAppear
                                                 // has a login dialog to hold back.
                                                 if (self) static_cast<void>(self->tellHomeUnwritableOnce());
                                               });
  }
  if (damageObserver_ == 0) {
    std::weak_ptr<platform::ViewController> weak = shared_from_this();
    damageObserver_ = center.addObserverForName(kPLStoreDamagedNotification, nullptr, platform::DispatchQueue::main(),
                                                [weak](const platform::Notification&) {
                                                  auto self = std::dynamic_pointer_cast<PLTabBarController>(weak.lock());
                                                  if (self) self->showStoreDamaged();
                                                });
  }
  // The alerts above listen now: what was met before they did is told.
  if (services_.screensListen) services_.screensListen();
  if (downloadObserver_ == 0) {
    std::weak_ptr<platform::ViewController> weak = shared_from_this();
    downloadObserver_ = center.addObserverForName(
        kPLDownloadFailedNotification, nullptr, platform::DispatchQueue::main(),
        [weak](const platform::Notification& notification) {
          auto self = std::dynamic_pointer_cast<PLTabBarController>(weak.lock());
          auto book = notification.objectAs<PLBook>();
          // A notification whose object is not a book is ignored, as the alert has no title to
          // name.
          if (self && book) {
            const platform::Value reason = notification.userInfo.get(kPLDownloadFailedReasonKey);
            self->showDownloadFailed(book->title(),
                                     notification.userInfo.get(kPLDownloadFailedTakenUpAtLaunchKey).boolValue(),
                                     reason.isString() ? std::optional(reason.stringValue()) : std::nullopt,
                                     notification.userInfo.get(kPLDownloadFailedTriedAgainNowKey).boolValue(),
                                     notification.userInfo.get(kPLDownloadFailedUnfetchableKey).longLongValue(),
                                     notification.userInfo.get(kPLDownloadFailedFetchableKey).longLongValue(),
                                     notification.userInfo.get(kPLDownloadFailedNoRoomKey).boolValue());
          }
        });
  }
}

void PLTabBarController::viewDidAppear(bool animated) {
  platform::TabBarController::viewDidAppear(animated);
  // Every appearance makes a new bar and clears an earlier request to hide it.
  addMiniPlayer();
  // A home that cannot be written is said first, and instead of the login dialog: nothing of a sign-in
  // could be kept.
  if (!homeChecked_) {
    // Marked before the check, so only the first appearance can leave early here. Leaving early
    // also skips shouldShowLaunchDialog, so no time is stored and the login dialog remains due at
    // a later appearance.
    homeChecked_ = true;
    if (tellHomeUnwritableOnce()) {
      // A sign-in lost at this launch is told after it all the same (the kit shows one alert after
      // another); the login dialog is not offered.
      showIdentityNotice();
      return;
    }
  }
  // After the alert: the kit shows one alert after another.
  showStoreDamaged();
  showIdentityNotice();
  // Asked before the sign-in state, and asking stores the time: for a listener already signed in
  // the interval starts again although no dialog is shown.
  if (!shouldShowLaunchDialog()) return;
  const bool signedIn =
      services_.isSignedIn ? services_.isSignedIn() : BooksDataController::sharedInstance().signedInUser().has_value();
  // Without the service, the shared data controller tells whether somebody is signed in. If no
  // dialog maker is set, the launch goes on without one.
  if (signedIn || !services_.makeLoginDialog) return;
  if (auto dialog = services_.makeLoginDialog()) presentViewController(dialog, true);
}

void PLTabBarController::viewWillDisappear(bool animated) {
  // Takes off only the handlers registered under this object. Those held by token go on, so their
  // alerts also come while another screen covers the tabs.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  observing_ = false;
  platform::TabBarController::viewWillDisappear(animated);
}

void PLTabBarController::viewDidLayoutSubviews() {
  platform::TabBarController::viewDidLayoutSubviews();
  // The platform's pass sets the tab bar back to its own frame, so the bar's room has to be made
  // again after every layout. This ends because the methods that make the room change nothing when
  // the values are already right.
  if (!hidePlayer_) showMiniPlayer();
}

platform::Rect PLTabBarController::phoneMiniPlayerFrame(double width, double height) {
  // The bar's lower edge meets the tab bar's upper edge: in a view 800 high with a tab bar of 80,
  // the bar ends at 720.
  return platform::Rect{0, height - kMiniPlayerHeight - tabBar()->frame().size.height, width, kMiniPlayerHeight};
}

platform::Rect PLTabBarController::tabletMiniPlayerFrame(double height) {
  const double width = view()->bounds().size.width;
  // Cut to whole points, as is the tab bar's share in showMiniPlayer. At width 1000 the bar is 333
  // wide and starts at 667, while the tab bar is 666 wide; cutting both down means they cannot
  // overlap.
  const double third = wholePart(width / 3);
  return platform::Rect{width - third, tabBar()->frame().origin.y, third, height};
}

void PLTabBarController::addMiniPlayer() {
  platform::requireMainThread("PLTabBarController::addMiniPlayer");
  hidePlayer_ = false;
  const platform::Size size = view()->bounds().size;
  const platform::Rect frame =
      isTablet() ? tabletMiniPlayerFrame(kMiniPlayerHeight) : phoneMiniPlayerFrame(size.width, size.height);
  // The old bar is taken out before its pointer is replaced; otherwise it would stay in the view
  // beneath the new one.
  if (miniPlayer_) miniPlayer_->removeFromSuperview();
  miniPlayer_ = PLMiniPlayerView::make(frame, player());
  // The bar keeps this only weakly, so the controller and the bar it owns do not hold each other.
  miniPlayer_->setDelegate(std::dynamic_pointer_cast<PLTabBarController>(shared_from_this()));
  // Refreshed before it is added, so it enters the view already filled in, or hidden when the
  // player has no chapter.
  miniPlayer_->refresh();
  view()->addSubview(miniPlayer_);
}

void PLTabBarController::setChildrenBottomInset(double bottom) {
  // Goes through all the tabs and not just the selected one, so a tab opened later already leaves
  // the right room at its bottom.
  for (const auto& child : viewControllers()) {
    platform::EdgeInsets insets = child->additionalSafeAreaInsets();
    insets.bottom = bottom;
    // Setting equal insets again would only schedule another layout pass, which comes back here.
    if (insets == child->additionalSafeAreaInsets()) continue;
    child->setAdditionalSafeAreaInsets(insets);
    child->viewSafeAreaInsetsDidChange();
  }
}

void PLTabBarController::showMiniPlayer() {
  if (!miniPlayer_) return;
  // The refresh comes first because it decides whether the bar is hidden, and the room given below
  // depends on that. It also makes a bar hidden by hideMiniPlayer visible again, so callers test
  // hidePlayer_ before coming here.
  miniPlayer_->refresh();
  // Nothing to show (the player let go of its book): the tabs get back the room the bar took.
  if (miniPlayer_->isHidden()) {
    if (!isTablet()) {
      setChildrenBottomInset(0);
    } else {
      setTabBarWidth(view()->bounds().size.width);
    }
    return;
  }
  // A tab shown since is put just below the tab bar, which would cover the bar.
  view()->bringSubviewToFront(miniPlayer_.get());
  const platform::Size size = view()->bounds().size;
  // On the phone the bar is moved and the tabs' content is inset by its height. On the tablet only
  // the tab bar is narrowed; the bar's own frame comes from addMiniPlayer or from the end of a
  // size change.
  if (!isTablet()) {
    miniPlayer_->setFrame(phoneMiniPlayerFrame(size.width, size.height));
    setChildrenBottomInset(miniPlayer_->bounds().size.height);
  } else {
    setTabBarWidth(wholePart(2 * size.width / 3));
  }
}

void PLTabBarController::setTabBarWidth(double width) {
  platform::Rect bar = tabBar()->frame();
  // Stops the circle of layout passes: once the tab bar has the wanted frame, a pass that arrives
  // here asks for no further one.
  if (bar.origin.x == 0 && bar.size.width == width) return;
  bar.origin.x = 0;
  bar.size.width = width;
  // Through the layer: the view's own frame setter would mark this controller's view for layout, whose
  // pass puts the tab bar back across the whole row and comes back here, one pass every turn. The tab
  // bar still lays its buttons out for the new width.
  tabBar()->layer()->setFrame(bar);
  tabBar()->setNeedsLayout();
}

// Does not touch hidePlayer_. A caller that wants the bar to stay hidden must set it first, as the
// next layout pass would otherwise show the bar again.
void PLTabBarController::hideMiniPlayer() {
  if (!isTablet()) {
    setChildrenBottomInset(tabBar()->frame().size.height);
  } else {
    setTabBarWidth(view()->bounds().size.width);
  }
  if (miniPlayer_) miniPlayer_->setHidden(true);
}

void PLTabBarController::viewWillTransitionToSize(platform::Size size, platform::TransitionCoordinator& coordinator) {
  // Read before the bar is hidden on the next line, as afterwards the earlier state could not be
  // told. A missing bar counts as hidden.
  const bool wasHidden = !miniPlayer_ || miniPlayer_->isHidden();
  if (miniPlayer_) miniPlayer_->setHidden(true);
  platform::TabBarController::viewWillTransitionToSize(size, coordinator);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // Runs when the transition is over and the tab bar has its new place, which the tablet frame is
  // computed from. A bar that was hidden before still gets its new frame but is not shown.
  coordinator.animateAlongsideTransition(nullptr, [weak, size, wasHidden](platform::TransitionCoordinator&) {
    auto self = std::dynamic_pointer_cast<PLTabBarController>(weak.lock());
    if (!self || !self->miniPlayer_) return;
    if (!self->isTablet()) {
      self->miniPlayer_->setFrame(self->phoneMiniPlayerFrame(size.width, size.height));
    } else {
      self->miniPlayer_->setFrame(self->tabletMiniPlayerFrame(self->tabBar()->frame().size.height));
    }
    if (!wasHidden) self->showMiniPlayer();
  });
}

void PLTabBarController::receiveNotifications(const platform::Notification& notification) {
  const std::string& name = notification.name;
  if (name == kPLPlayerPosition) {
    if (miniPlayer_ && notification.object) {
      // The cast is unchecked: whoever posts a position must send a platform::Value as the object.
      // A notification without an object moves nothing.
      miniPlayer_->setPosition(*std::static_pointer_cast<platform::Value>(notification.object));
    }
    // A tab bar across the full width means that no room is made for the bar. A position report
    // shows that something is playing, so the room is made now; once it is narrower the test fails
    // and later reports cost only the position.
    if (isTablet() && tabBar()->frame().size.width == view()->bounds().size.width && !hidePlayer_) showMiniPlayer();
  } else if (name == kPLPlayerBufferingStart) {
    if (miniPlayer_) miniPlayer_->showBuffering(true);
  } else if (name == kPLPlayerBufferingEnd) {
    if (miniPlayer_) miniPlayer_->showBuffering(false);
  } else if (name == kHideMiniPlayerNotification) {
    // Set before hiding and kept until a show notification or a new bar clears it, so layout
    // passes and playback reports in between leave the bar hidden.
    hidePlayer_ = true;
    hideMiniPlayer();
  } else if (name == kShowMiniPlayerNotification) {
    hidePlayer_ = false;
    showMiniPlayer();
  } else {
    // Started, paused, failed, new chapter and pending all come here and refresh the whole bar. A
    // failure is told by an alert even while the bar is asked to stay hidden.
    if (!hidePlayer_) showMiniPlayer();
    if (name == kPLPlayerPlaybackError) showPlaybackFailed();
  }
}

void PLTabBarController::showPlaybackFailed() {
  // The tabs are in view (the player screen, which tells its own, covers them and stops these
  // notifications): the listener is on a book's page or a list with the mini player, and hears nothing.
  // Over a dialog the tabs present, or after an alert already up (the kit's rule for alerts).
  presentViewController(makePlaybackFailedAlert(player()->playbackFailureReason()), true);
}

void PLTabBarController::transitionToPlayView() {
  // std::any gives its content back only as the exact type put in, so the sender is cast to the
  // base pointer; stored as a PLTabBarController pointer it would not be found by code asking for
  // a view controller.
  performSegueWithIdentifier(kPlaySegue, std::any(static_cast<platform::ViewController*>(this)));
}

std::shared_ptr<platform::ViewController> PLTabBarController::selectTab(std::size_t index, bool resetStack) {
  setSelectedIndex(index);
  // The selection is read back because it may not have been taken. The null result then makes the
  // callers' casts fail, and the link does nothing.
  if (selectedIndex() != index) return nullptr;
  auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(selectedViewController());
  if (!navigation) return selectedViewController();
  // Cuts the stack down to its first screen: list, author, book becomes list. A stack of one is
  // left as it is, and an empty one must not reach front().
  if (resetStack && navigation->viewControllers().size() >= 2) {
    navigation->setViewControllers({navigation->viewControllers().front()}, false);
  }
  // The tab's own screen on top of its stack, also while a dialog is presented over the tab bar (the
  // login dialog of the launch): a link given at start arrives while it shows.
  return navigation->topViewController();
}

void PLTabBarController::showBooksForAuthor(const std::string& authorName) {
  // Starts from the catalogue's first screen, so the author does not open on top of whatever was
  // left there. If that screen does not take author links, only the tab changes.
  auto visible = selectTab(kCatalogueTab, true);
  if (auto* target = dynamic_cast<PLAuthorLinkTarget*>(visible.get())) target->showAuthor(authorName);
}

void PLTabBarController::showDetailsForBookId(const platform::Value& bookId) {
  // Keeps the stack, unlike the author and collection links: the book opens from the screen the
  // listener left, and going back leads there.
  auto visible = selectTab(kCatalogueTab, false);
  // Every screen of the catalogue tab lists books and opens one from there.
  if (auto* list = dynamic_cast<PLBookListViewController*>(visible.get())) {
    list->openBook(bookId);
  } else if (auto* target = dynamic_cast<PLBookLinkTarget*>(visible.get())) {
    target->openBook(bookId);
  }
}

void PLTabBarController::openCollection(const std::string& listKey) {
  // Resets the stack like the author link, because the screen that takes collection links is
  // looked for at the bottom of the tab.
  auto visible = selectTab(kCollectionsTab, true);
  if (auto* target = dynamic_cast<PLCollectionLinkTarget*>(visible.get())) target->openCollection(listKey);
}

bool PLTabBarController::shouldShowLaunchDialog() {
  auto store = defaults();
  const std::int64_t stored = store->integerForKey(kLaunchDialogTimeKey);
  const auto now = static_cast<std::int64_t>(std::trunc(platform::Clock::current()->now()));
  // With a stored time of 1000 and an interval of 600 the answer is no up to 1599 and yes from
  // 1600 on. A stored time ahead of the clock also gives no, until the clock has passed it by the
  // interval.
  if (stored + kLaunchDialogInterval > now) return false;
  // The question is also the record: a yes stores the present time, so asking again at once gives
  // no. Call it only where the dialog would really be offered.
  store->setInteger(now, kLaunchDialogTimeKey);
  return true;
}

}  // namespace app
