// What every table screen of the application shares: a search bar in the navigation item with keyboard
// dismissal, a floating share button in the large-title area that fades as the title collapses, a large
// title that shrinks and then shortens to fit, and the book-load error alert. Table screens derive from
// `PLTableViewController`, so `setTitle` and `scrollViewDidScroll` apply wherever a screen has none of its
// own. The table helpers (row containing a view, last row showing, empty-table message) work on any
// table; `PLTableView` tells whether it is reloading.
//
// The share button, its items, the fade mark and the keyboard-dismiss recogniser exist once per process
// (one screen shows them at a time). Main thread only; nothing here fails at run time.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/graphics/font.h"
#include "platform/uikit/search_controller.h"
#include "platform/uikit/table_view.h"

namespace app {

inline constexpr const char* kBookLoadErrorTitle = "Can not load book";
inline constexpr const char* kBookLoadErrorMessage = "Are you connected to the internet?";
inline constexpr const char* kBookLoadErrorButton = "OK";
inline constexpr const char* kBookNotFoundTitle = "Book not found";
inline constexpr const char* kBookNotFoundMessage =
    "The catalogue has no such book: the link may be mistyped, or the book was taken out of the catalogue.";
inline constexpr const char* kShareSymbol = "square.and.arrow.up";
inline constexpr double kShareSymbolPointSize = 18.0;
inline constexpr double kShareButtonSide = 50;
inline constexpr double kShareButtonRightOffset = 70;
inline constexpr double kShareButtonTopTablet = 50;
inline constexpr double kShareButtonTopPhone = 40;
// Below this bar height the large title has collapsed.
inline constexpr double kCollapsedBarHeight = 96.0;
inline constexpr double kShareFadeSeconds = 0.4;
inline constexpr double kTitleLargestSize = 34.0;
inline constexpr double kTitleSmallestSize = 12.0;
inline constexpr double kTitleSizeStep = 0.1;
inline constexpr double kTitleMargin = 100;
inline constexpr double kTitleWeight = 1.0;
inline constexpr const char* kTitleEllipsisFormat = "%@\u2026";

// A large title fitted to `limit` points: the font it is drawn in and the text (the title or a prefix
// ending in a letter or digit followed by "…"; "…" alone when no such prefix is left).
struct FittedTitle {
  platform::Font font;
  std::string text;
};
FittedTitle fitTitle(const std::string& title, double limit);

class PLTableViewController : public platform::TableViewController,
                              public platform::SearchResultsUpdating,
                              public platform::SearchBarDelegate {
 public:
  using platform::TableViewController::TableViewController;
  ~PLTableViewController() override;

  // "Can not load book": its "OK" leaves the screen.
  // `notFound`: the server has no such book, which the alert says instead of asking about the connection.
  void showBookLoadErrorDialog(bool notFound = false);

  // The search bar of the navigation item's search controller, or null.
  platform::SearchBar* searchBar();
  void addSearchBar();
  void removeSearchBar();
  void updateSearchResultsForSearchController(platform::SearchController& controller) override;
  void searchBarSearchButtonClicked(platform::SearchBar& bar) override;
  // Screens that add the search bar answer this.
  void searchBarTextDidChange(platform::SearchBar&, const std::string& /*text*/) override {}

  void manageKeyboardForSearch();
  void onKeyboardShown();
  void onKeyboardHide();
  void hideKeyboard();

  void addShareButtonWithActivityItems(std::vector<platform::Value> items);
  void shareSelector(platform::View& sender);
  void removeShareButton();
  // The process's share button and the keyboard-dismiss recogniser, or null.
  static std::shared_ptr<platform::Button> shareButton();
  static std::shared_ptr<platform::GestureRecognizer> keyboardDismissRecognizer();

  void setTitle(const std::string& title) override;
  void scrollViewDidScroll(platform::ScrollView& scrollView) override;
  // The bar is shared by the stack: a screen coming back puts its own title's size back in it.
  void viewWillAppear(bool animated) override;

 private:
  // The size `setTitle` fitted this screen's large title to; none before a title was set.
  std::optional<platform::Font> largeTitleFont_;
};

// The row holding `view` (a control inside a cell), or nothing.
std::optional<platform::IndexPath> indexPathForRowContainingView(platform::TableView& table, const platform::View& view);
// Whether the last row of section 0 is on screen; an empty table: false.
bool isLastRowShowing(platform::TableView& table);
// A centred, black, multi-line message behind an empty table, without separators.
void setEmptyMessage(platform::TableView& table, const std::string& message);
void clearEmptyMessage(platform::TableView& table);
// The empty-table message of a list whose request did not reach the server (the catalogue's "Unable to
// contact server" and "Are you connected to the internet?"), so a failure never reads as an empty answer.
void setUnableToContactServerMessage(platform::TableView& table);

class PLTableView : public platform::TableView {
 public:
  using platform::TableView::TableView;
  void reloadDataWithCompletion(const std::function<void()>& completion);
  bool isReloading() const { return reloading_; }

 private:
  bool reloading_ = false;
};

}  // namespace app
