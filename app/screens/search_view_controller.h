// The search tab: a search field with the scopes "All", "Titles", "Authors" and "Readers" over the
// matching books, searched as the listener types and paged by 40 as the listener scrolls (the catalogue's
// "search" request, search type 1). The search in force (last text and scope, next offset, whether a
// page is loading, whether the next page starts a new list, whether a search waits) is process-wide, so
// it survives a rebuilt screen; `resetSearchState` is for tests.
//
// Only one page is ever asked for at a time: a search asked for while a page loads waits, polling every
// 0.1 seconds, and starts once that page has arrived. A page that did not reach the server says
// "Unable to contact server" (never "No results"): on an empty list in its place, and the same text and
// scope asked for again (the search button) search again; after rows, in the footer under them, with the
// rows and the next offset kept, and scrolling to the end asks for the same page again. Main thread only,
// except the catalogue call on a global queue, which reads only the query text and offset handed to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/screens/book_list_view_controller.h"

namespace app {

inline constexpr const char* kSearchNullStateKey = "Search Null State";
inline constexpr const char* kNoResultsText = "No results";
inline constexpr const char* kAlreadyLoadingException = "Already loading";
inline constexpr const char* kAlreadyLoadingReason =
    "Currently loading results.  Multiple requests might not complete in the expected order.";
inline constexpr std::int64_t kSearchTypeText = 1;
inline constexpr double kDeferredSearchSeconds = 0.1;

class PLSearchViewController : public PLBookListViewController {
 public:
  PLSearchViewController() = default;

  // The search state of the run, as a test reads and resets it.
  struct SearchState {
    std::optional<std::string> lastQuery;
    std::int64_t lastScope = 0;
    std::int64_t nextOffset = 0;
    bool loading = false;
    bool newSearch = false;
    bool deferred = false;
    // The last page of the search in force did not reach the server: the same search may be asked again.
    bool failed = false;
  };
  static const SearchState& searchState();
  static void resetSearchState();

  void viewDidLoad() override;
  void clearResults();
  void addAdvancedSearch();

  void searchBarTextDidChange(platform::SearchBar& bar, const std::string& text) override;
  void selectedScopeButtonIndexDidChange(platform::SearchBar& bar, std::int64_t index) override;
  void searchBarSearchButtonClicked(platform::SearchBar& bar) override;
  void searchBarCancelButtonClicked(platform::SearchBar& bar) override;

  void handleSearch(platform::SearchBar& bar);
  void releaseBookData();
  std::string prepareQuery() const;
  void loadResults();
  // After a later page failed: brings the footer that says so into view when the last row shows.
  void showFailureFooter();
};

}  // namespace app
