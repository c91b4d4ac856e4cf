// The catalogue tab: one table listing, by the choice of a four-segment control, all titles, authors,
// readers or newly added books, page by page as the listener scrolls, with a filter field for titles,
// authors and readers and a pull-to-refresh control. It keeps no list of its own: the pages, filters and
// paging state live in the car data source (`PLContentDataSource`, categories 3, 5, 7 and 4), so what the
// car loaded shows here without a request and the reverse. While a page loads the segment control
// ignores touches. A failed page shows "Unable to contact server" (or, once the server refused the
// session even after it was registered anew, "Session refused": not a missing connection) and ends the
// paging until a refresh, a filter change or a language change; a list that a failure left without a
// single row is asked for again when the listener comes back to it (the screen shown again, a
// presentation over it closed, its segment chosen again). Choosing an author or reader opens its screen ("ShowAuthor",
// "ShowReader"); a book opens its details through the book list base. On the first run with an
// application language other than "en" it offers the language filter.
//
// The two questions about the run come from the application delegate through `PLAppLanguageQuestions`
// (none answered: no prompt). Main thread only; the data source loads on a global queue and answers on
// the main queue. A segment index outside 0 to 3 is a programming error ("RuntimeException").
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/playback/pl_content_data_source.h"
#include "app/screens/book_list_view_controller.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/storyboard.h"

namespace app {

inline constexpr const char* kCatalogScene = "PLCatalogViewController";
inline constexpr const char* kLanguageViewControllerSegue = "LanguageViewController";
inline constexpr const char* kCatalogSegmentsIdentifier = "catalogSegments";
inline constexpr const char* kUnableToContactServerTitle = "Unable to contact server";
inline constexpr const char* kUnableToContactServerMessage = "Are you connected to the internet?";
inline constexpr const char* kSessionRefusedTitle = "Session refused";
inline constexpr const char* kSessionRefusedMessage =
    "The Pelloran server does not accept this device's session. Try again later.";
inline constexpr const char* kCatalogAlertOK = "OK";
inline constexpr const char* kFirstRunTitle = "Pelloran";
inline constexpr const char* kFirstRunMessage =
    "While most Pelloran books are recorded in English, books are available in over 30 languages. Would you "
    "like to select which languages to display?";
inline constexpr const char* kFirstRunYes = "Yes";
inline constexpr const char* kFirstRunNo = "No";
inline constexpr const char* kEnglishLanguage = "en";
inline constexpr const char* kUnexpectedButtonBarIndex = "Unexpected button bar index %ld";

// What the catalogue asks the application delegate about this run.
class PLAppLanguageQuestions {
 public:
  virtual ~PLAppLanguageQuestions() = default;
  // YES once per installation.
  virtual bool isFirstRun() = 0;
  // The application's preferred language ("en", "fr", ...).
  virtual std::string getAppLanguage() const = 0;
};

class PLCatalogViewController : public PLBookListViewController {
 public:
  PLCatalogViewController() = default;
  ~PLCatalogViewController() override;

  std::int64_t listingType() const { return listingType_; }
  void setListingType(std::int64_t listingType) { listingType_ = listingType; }
  std::shared_ptr<platform::SegmentedControl> catalogSegmentedContol() const { return catalogSegmentedContol_.lock(); }
  void setCatalogSegmentedContol(const std::shared_ptr<platform::SegmentedControl>& control) {
    catalogSegmentedContol_ = control;
  }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void presentationDidEnd(const platform::ViewController& dismissed) override;
  std::int64_t numberOfRowsInSection(platform::TableView& table, std::int64_t section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 platform::IndexPath indexPath) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  void didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  void prepareForSegue(platform::StoryboardSegue& segue, const std::any& sender) override;

  void selectListing(platform::SegmentedControl& sender);
  void searchBarTextDidChange(platform::SearchBar& bar, const std::string& text) override;
  // The bar's own delegate reports text changes; the controller's activation changes no filter.
  void updateSearchResultsForSearchController(platform::SearchController&) override {}
  void refresh();
  void loadData(bool reset);
  // A web link to an author: the author screen for that name.
  void showAuthor(const std::string& authorName);
  void languageDidChange();

  void showLoadError();
  void onStartLoad();
  void onEndLoad();
  void checkFirstRun();

 private:
  void addFilterField();
  ContentEntries categoryItems() const;
  // Whether the current category's last load failed and left it without rows: then coming back to it
  // asks for its first page again (the data source, which counts a failed category complete, would
  // answer from its cache and ask nothing).
  bool failedWithoutRows() const;
  void askAgainIfFailedWithoutRows();

  std::int64_t listingType_ = PLContentCategoryTitles;
  std::weak_ptr<platform::SegmentedControl> catalogSegmentedContol_;
  // The layout's control (the outlet is weak); made in `viewDidLoad`.
  std::shared_ptr<platform::SegmentedControl> segments_;
  // The first-run prompt, until the screen is in the window.
  std::shared_ptr<platform::ViewController> pendingPrompt_;
  // The server refused the session even after a new registration: the reason of the next load error.
  bool sessionRefused_ = false;
  // The categories whose last load failed, until a load of theirs succeeds or starts afresh.
  std::set<std::int64_t> failedCategories_;
};

// The scene "PLCatalogViewController" with the segues "ShowBookDetails", "ShowAuthor", "ShowReader" and
// "LanguageViewController" (to the scenes the book lists and settings add). `make` lets the application
// give a screen of its own that extends this one.
void addCatalogScene(platform::Storyboard& storyboard,
                     std::function<std::shared_ptr<PLCatalogViewController>()> make = nullptr);

}  // namespace app
