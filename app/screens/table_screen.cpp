/*
 * Gives table screens a title that shrinks to fit, a search bar with tap-to-dismiss keyboard, and
 * a share button that fades with the large title. The button, its items, the fade mark and the tap
 * recogniser sit in one static struct that the controllers share, while a controller itself keeps
 * just its fitted title font. `setTitle` stores that font and `viewWillAppear` puts it back in the
 * bar. `addShareButtonWithActivityItems` fills the state that `shareSelector` and
 * `scrollViewDidScroll` read until `removeShareButton` drops the button. Callbacks hold the screen
 * weakly, so a screen must already be owned by a `shared_ptr` when it registers them.
 */
#include "app/screens/table_screen.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "app/screens/catalog_view_controller.h"
#include "app/screens/screen_resources.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/device.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/window.h"

namespace app {

namespace {

// The process-wide state of the table screens (main thread only).
struct SharedState {
  std::shared_ptr<platform::Button> shareButton;
  // Read when the button is tapped, not when it is made. Removing the button leaves them here
  // until the next add replaces them.
  std::vector<platform::Value> shareItems;
  // True from the start of a fade to its completion, so the stream of scroll callbacks cannot
  // start a second fade over the first.
  bool fading = false;
  // Set between keyboard show and hide; being null is what tells the handlers that no recogniser
  // is installed.
  std::shared_ptr<platform::GestureRecognizer> dismissRecognizer;
};

SharedState& state() {
  static SharedState s;
  return s;
}

double titleWidth(const std::string& text, const platform::Font& font) {
  return platform::measureText(text, font, 0, 1).width;
}

// Pairs each code point with the byte where it starts, so `fitTitle` can count in characters yet
// cut in bytes: "aéb" gives offsets 0, 1 and 3, as "é" takes two bytes.
std::vector<std::pair<UChar32, std::size_t>> codePointsWithOffsets(const std::string& text) {
  std::vector<std::pair<UChar32, std::size_t>> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    const auto start = static_cast<std::size_t>(i);
    UChar32 c;
    // Moves `i` past the sequence even when the bytes are ill-formed (`c` is then negative), so
    // the loop ends on bad input too.
    U8_NEXT(s, i, length, c);
    out.emplace_back(c, start);
  }
  return out;
}

// The placeholder is looked up before the text goes in, so a title that itself contains "%@" is
// kept as it stands.
std::string ellipsized(const std::string& text) {
  std::string out = kTitleEllipsisFormat;
  out.replace(out.find("%@"), 2, text);
  return out;
}

}  // namespace

// Works in two stages: first the font shrinks from 34 points in steps of 0.1 to about 12, then, at
// the smallest size tried, the text loses characters until it fits with its ellipsis.
FittedTitle fitTitle(const std::string& title, double limit) {
  double size = kTitleLargestSize;
  platform::Font font = platform::Font::systemFont(size, kTitleWeight);
  double width = 0;
  for (;;) {
    font = platform::Font::systemFont(size, kTitleWeight);
    width = titleWidth(title, font);
    // Stepped after measuring, so on leaving the loop `font` and `width` still belong together and
    // `size` is merely the next one to try.
    size -= kTitleSizeStep;
    if (width < limit || !(size > kTitleSmallestSize)) break;
  }
  // Takes a width equal to the limit, which the loop does not: there an exact fit goes on
  // shrinking, and is accepted here if it is still exact at the last size.
  if (width <= limit) return {font, title};
  // Shorten: drop the last character, trim what is not a letter or digit, and try with "…".
  const auto points = codePointsWithOffsets(title);
  std::size_t length = points.size();
  // Traced on "War, Art" (8 characters): the tries are "War, Ar…", "War, A…", then "War…", because
  // dropping the "A" leaves a space and a comma at the end that are trimmed as well. `length`
  // falls on every pass, so the loop ends.
  for (;;) {
    // Stops an empty title before `length - 1` wraps around, as the count is unsigned.
    if (length == 0) return {font, ellipsized("")};
    std::size_t first = 0, last = length - 1;  // the first length - 1 characters: [0, last)
    while (first < last && !u_isalnum(points[first].first)) ++first;
    while (last > first && !u_isalnum(points[last - 1].first)) --last;
    length = last - first;
    // Just punctuation or spaces were left. The lone ellipsis is returned without being measured,
    // so it may be wider than the limit.
    if (length == 0) return {font, ellipsized("")};
    const std::size_t from = points[first].second;
    // The end of the cut is the byte offset of the first dropped character, so a multi-byte
    // character is never split: keeping "Café" of "Café au" cuts at byte 5, not 4.
    const std::size_t to = last < points.size() ? points[last].second : title.size();
    const std::string candidate = ellipsized(title.substr(from, to - from));
    if (titleWidth(candidate, font) <= limit) return {font, candidate};
  }
}

// The keyboard observers are registered under the raw `this`, so they must go before the address
// does.
PLTableViewController::~PLTableViewController() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

void PLTableViewController::showBookLoadErrorDialog(bool notFound) {
  auto alert = platform::AlertController::make(localized(notFound ? kBookNotFoundTitle : kBookLoadErrorTitle),
                                               localized(notFound ? kBookNotFoundMessage : kBookLoadErrorMessage),
                                               platform::AlertControllerStyle::Alert);
  // The alert's action holds the screen weakly: the alert does not keep it alive, and OK does
  // nothing once the screen is gone.
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  alert->addAction(platform::AlertAction::make(localized(kBookLoadErrorButton), platform::AlertActionStyle::Default,
                                               [weakSelf](platform::AlertAction&) {
                                                 auto self = weakSelf.lock();
                                                 if (!self) return;
                                                 if (auto* nav = self->navigationController()) nav->popViewControllerAnimated(true);
                                               }));
  presentViewController(alert, true);
}

// The pointer is not owned by the caller. Fetch it anew for each use, since `removeSearchBar` lets
// go of the controller behind it.
platform::SearchBar* PLTableViewController::searchBar() {
  auto& controller = navigationItem().searchController;
  return controller ? controller->searchBar().get() : nullptr;
}

void PLTableViewController::addSearchBar() {
  // A second call keeps the controller already there, so its bar is not replaced under the user.
  if (navigationItem().searchController) return;
  auto controller = std::make_shared<platform::SearchController>(nullptr);
  // `shared_from_this` yields a pointer to the view controller base, so a cast across to the
  // updater interface is needed.
  controller->setSearchResultsUpdater(std::dynamic_pointer_cast<platform::SearchResultsUpdating>(shared_from_this()));
  controller->obscuresBackgroundDuringPresentation = false;
  controller->hidesNavigationBarDuringPresentation = false;
  navigationItem().searchController = controller;
  navigationItem().hidesSearchBarWhenScrolling = false;
}

void PLTableViewController::removeSearchBar() { navigationItem().searchController = nullptr; }

// Passes the controller's updates on to `searchBarTextDidChange`, which makes that the one method
// a searching screen has to override.
void PLTableViewController::updateSearchResultsForSearchController(platform::SearchController& controller) {
  auto& bar = controller.searchBar();
  if (bar) searchBarTextDidChange(*bar, bar->text());
}

// The text has already been reported as it changed, so the button has no search to start and just
// gives up the keyboard.
void PLTableViewController::searchBarSearchButtonClicked(platform::SearchBar& bar) { bar.resignFirstResponder(); }

void PLTableViewController::manageKeyboardForSearch() {
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  // Turns a member function into a notification handler that first locks the weak pointer, so a
  // notification that comes after the screen has gone is ignored.
  auto call = [weakSelf](void (PLTableViewController::*member)()) {
    return [weakSelf, member](const platform::Notification&) {
      if (auto self = std::dynamic_pointer_cast<PLTableViewController>(weakSelf.lock())) ((*self).*member)();
    };
  };
  center.addObserver(this, platform::kKeyboardWillShowNotification, nullptr, call(&PLTableViewController::onKeyboardShown));
  center.addObserver(this, platform::kKeyboardWillHideNotification, nullptr, call(&PLTableViewController::onKeyboardHide));
}

void PLTableViewController::onKeyboardShown() {
  auto& s = state();
  // Several screens may observe the keyboard at once. The first to get the notification installs
  // the recogniser on its view, and the others find it set and leave.
  if (s.dismissRecognizer) return;
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  s.dismissRecognizer = std::make_shared<platform::TapGestureRecognizer>([weakSelf](platform::GestureRecognizer&) {
    // Does not remove the recogniser itself: giving up the keyboard brings the hide notification,
    // and `onKeyboardHide` cleans up.
    if (auto self = std::dynamic_pointer_cast<PLTableViewController>(weakSelf.lock())) self->hideKeyboard();
  });
  view()->addGestureRecognizer(s.dismissRecognizer);
}

void PLTableViewController::onKeyboardHide() {
  auto& s = state();
  if (!s.dismissRecognizer) return;
  // Asks the recogniser for its view instead of using this screen's own, because another screen
  // may have installed it.
  if (auto* owner = s.dismissRecognizer->view()) owner->removeGestureRecognizer(s.dismissRecognizer.get());
  s.dismissRecognizer = nullptr;
}

void PLTableViewController::hideKeyboard() {
  if (auto* bar = searchBar()) bar->resignFirstResponder();
}

void PLTableViewController::addShareButtonWithActivityItems(std::vector<platform::Value> items) {
  auto& s = state();
  s.shareItems = std::move(items);
  const bool tablet = platform::DeviceInfo::current().idiom == platform::UserInterfaceIdiom::Pad;
  const double width = platform::Screen::main().bounds().size.width;
  // On a screen 390 points wide the button starts at 390 - 70 = 320 and, being 50 wide, ends 20
  // points short of the right edge.
  auto button = std::make_shared<platform::Button>(
      platform::ButtonType::Custom,
      platform::Rect(width - kShareButtonRightOffset, tablet ? kShareButtonTopTablet : kShareButtonTopPhone,
                     kShareButtonSide, kShareButtonSide));
  button->setImage(platform::Assets::systemImageNamed(kShareSymbol, kShareSymbolPointSize));
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  button->addTarget(this, [weakSelf](platform::Control& sender, const platform::Event*) {
    if (auto self = std::dynamic_pointer_cast<PLTableViewController>(weakSelf.lock())) self->shareSelector(sender);
  }, platform::TouchUpInside);
  // The state can hold one button, so the old one leaves its bar before the pointer is
  // overwritten; otherwise it would stay visible with nothing left to remove it.
  if (s.shareButton) s.shareButton->removeFromSuperview();
  s.shareButton = button;
  // Without a navigation controller the button is kept in the state but not placed in any bar.
  if (auto* nav = navigationController()) nav->navigationBar()->addSubview(button);
}

void PLTableViewController::shareSelector(platform::View& sender) {
  auto sheet = std::make_shared<platform::ActivityViewController>(state().shareItems);
  if (platform::DeviceInfo::current().idiom == platform::UserInterfaceIdiom::Pad) {
    sheet->setModalPresentationStyle(platform::ModalPresentationStyle::Popover);
    if (auto* popover = sheet->popoverPresentationController()) {
      popover->sourceView = sender.shared_from_this();
      // The rectangle is in the coordinates of `sourceView`, hence the sender's bounds and not its
      // frame.
      popover->sourceRect = sender.bounds();
    }
  }
  presentViewController(sheet, true);
}

void PLTableViewController::removeShareButton() {
  auto& s = state();
  if (s.shareButton) s.shareButton->removeFromSuperview();
  // Clears the bar's title font along with the other attributes. `largeTitleFont_` is untouched,
  // so the next `viewWillAppear` sets the font again.
  if (auto* nav = navigationController()) nav->navigationBar()->largeTitleTextAttributes = {};
  s.shareButton = nullptr;
}

std::shared_ptr<platform::Button> PLTableViewController::shareButton() { return state().shareButton; }
std::shared_ptr<platform::GestureRecognizer> PLTableViewController::keyboardDismissRecognizer() {
  return state().dismissRecognizer;
}

// Starts a fade when the button's visibility disagrees with the bar's height, and checks again
// when the fade ends. The hidden flag records the settled state; alpha is just the way there.
void PLTableViewController::scrollViewDidScroll(platform::ScrollView& scrollView) {
  auto& s = state();
  auto button = s.shareButton;
  if (!button) return;
  auto* nav = navigationController();
  if (!nav) return;
  const bool collapsed = nav->navigationBar()->frame().size.height < kCollapsedBarHeight;
  // Equal means there is nothing to do: hidden over a collapsed bar, or shown over a tall one.
  if (button->isHidden() == collapsed || s.fading) return;
  s.fading = true;
  // Must come before the animation, since a hidden view would not be seen fading in.
  button->setHidden(false);
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  std::weak_ptr<platform::View> weakScroll = scrollView.shared_from_this();
  platform::View::animate(
      kShareFadeSeconds, [button, collapsed] { button->setAlpha(collapsed ? 0.0 : 1.0); },
      [button, collapsed, weakSelf, weakScroll](bool) {
        // Cleared first, or the check at the end of this block would return at once.
        state().fading = false;
        button->setHidden(collapsed);
        auto self = std::dynamic_pointer_cast<PLTableViewController>(weakSelf.lock());
        auto scroll = std::dynamic_pointer_cast<platform::ScrollView>(weakScroll.lock());
        // The bar may have changed during the fade, when scroll callbacks were ignored. If it
        // collapsed to 44 and grew back to 120 meanwhile, the button has just been hidden and this
        // call fades it in again. With an unchanged bar the call returns early, so the chain ends.
        if (self && scroll) self->scrollViewDidScroll(*scroll);
      });
}

void PLTableViewController::setTitle(const std::string& title) {
  // A screen 390 points wide leaves 290 for the title.
  const double limit = platform::Screen::main().bounds().size.width - kTitleMargin;
  FittedTitle fitted = fitTitle(title, limit);
  // Stored even without a navigation controller, so a title set before the screen is pushed still
  // gets its font in `viewWillAppear`.
  largeTitleFont_ = fitted.font;
  if (auto* nav = navigationController()) nav->navigationBar()->largeTitleTextAttributes.font = fitted.font;
  // The base class receives the fitted text, so a long title is stored there in its shortened
  // form.
  platform::TableViewController::setTitle(fitted.text);
}

void PLTableViewController::viewWillAppear(bool animated) {
  platform::TableViewController::viewWillAppear(animated);
  if (auto* nav = navigationController(); nav && largeTitleFont_) {
    auto* bar = nav->navigationBar();
    // Skips the layout pass when the bar already has this screen's font. A screen that has set no
    // title leaves the bar as it found it.
    if (bar->largeTitleTextAttributes.font != largeTitleFont_) {
      bar->largeTitleTextAttributes.font = largeTitleFont_;
      bar->setNeedsLayout();
    }
  }
}

std::optional<platform::IndexPath> indexPathForRowContainingView(platform::TableView& table, const platform::View& view) {
  // One point decides the row: the origin of the view's bounds, moved into the table's
  // coordinates.
  const platform::Point p = view.convertPointTo(view.bounds().origin, &table);
  return table.indexPathForRowAtPoint(p);
}

// Of 10 rows with 6 to 9 visible, the largest is 9 and equals 10 - 1. With no rows 0 is compared
// with -1, which gives false. The section of a path is not looked at, so this suits tables with a
// single section.
bool isLastRowShowing(platform::TableView& table) {
  std::int64_t largest = 0;
  for (const auto& path : table.indexPathsForVisibleRows()) largest = std::max(largest, path.row);
  return largest == table.numberOfRowsInSection(0) - 1;
}

void setEmptyMessage(platform::TableView& table, const std::string& message) {
  auto label = platform::View::make<platform::Label>(platform::Rect(0, 0, table.bounds().size.width, table.bounds().size.height));
  label->setText(message);
  label->setTextColor(platform::Color::rgb255(0, 0, 0));
  label->setNumberOfLines(0);
  label->setTextAlignment(platform::TextAlignment::Center);
  // The text keeps the rows' margins from the table's sides.
  const double margin = table.separatorInset.left;
  label->setTextInsets(platform::EdgeInsets{0, margin, 0, margin});
  label->sizeToFit();
  table.setBackgroundView(label);
  table.separatorStyle = platform::TableViewCellSeparatorStyle::None;
}

void clearEmptyMessage(platform::TableView& table) {
  table.setBackgroundView(nullptr);
  // Sets single lines whatever the style was before the message, so a table that uses another
  // style has to set it again.
  table.separatorStyle = platform::TableViewCellSeparatorStyle::SingleLine;
}

void setUnableToContactServerMessage(platform::TableView& table) {
  setEmptyMessage(table, localized(kUnableToContactServerTitle) + "\n" + localized(kUnableToContactServerMessage));
}

void PLTableView::reloadDataWithCompletion(const std::function<void()>& completion) {
  reloading_ = true;
  reloadData();
  // Cleared before the completion runs: `isReloading` is true just for calls made from within
  // `reloadData`, and the completion may itself start another reload.
  reloading_ = false;
  if (completion) completion();
}

}  // namespace app
