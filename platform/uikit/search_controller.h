// The search bar (a text field with optional scope buttons and a cancel button) and the search
// controller that puts it in a navigation item: typing, scope changes and the search and cancel buttons
// reach the bar's delegate. While the field is being typed in (or when asked to always) the bar shows its
// Cancel button, which ends the search, clearing it; while it holds text, a clear button at its right
// end empties it; the controller turns active when the bar begins editing and asks its
// results updater to update at every change of text or activity.
// Owned by their screens; delegates and updaters are held weakly. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/controls.h"
#include "platform/uikit/view_controller.h"

namespace platform {

class SearchBar;
class SearchController;

class SearchBarDelegate {
 public:
  virtual ~SearchBarDelegate() = default;
  virtual bool searchBarShouldBeginEditing(SearchBar&) { return true; }
  virtual void searchBarTextDidBeginEditing(SearchBar&) {}
  virtual void searchBarTextDidEndEditing(SearchBar&) {}
  virtual void searchBarTextDidChange(SearchBar&, const std::string& /*text*/) {}
  virtual void searchBarSearchButtonClicked(SearchBar&) {}
  virtual void searchBarCancelButtonClicked(SearchBar&) {}
  virtual void selectedScopeButtonIndexDidChange(SearchBar&, std::int64_t /*index*/) {}
};

class SearchBar : public View {
 public:
  SearchBar();
  void didMoveToSuperview() override;

  std::string text() const;
  void setText(const std::string& text);
  std::string placeholder() const;
  void setPlaceholder(const std::string& p);
  const std::vector<std::string>& scopeButtonTitles() const { return scopes_; }
  void setScopeButtonTitles(std::vector<std::string> titles);
  std::int64_t selectedScopeButtonIndex() const { return selectedScope_; }
  void setSelectedScopeButtonIndex(std::int64_t index);
  bool showsScopeBar() const { return showsScopeBar_; }
  void setShowsScopeBar(bool s);
  bool showsCancelButton = false;
  void setDelegate(std::weak_ptr<SearchBarDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<SearchBarDelegate> delegate() const { return delegate_.lock(); }
  TextField* searchTextField() const { return field_.get(); }
  SegmentedControl* scopeBar() const { return scopeBar_.get(); }

  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  bool isFirstResponder() const { return field_->isFirstResponder(); }

  // What a person does: the keyboard's search key, the cancel button (the search ends, cleared), a
  // scope button.
  void searchButtonClicked();
  void cancelButtonClicked();
  void selectScope(std::int64_t index);

  void layoutSubviews() override;
  Size intrinsicContentSize() const override;

 private:
  friend class SearchController;
  class FieldDelegate;
  std::shared_ptr<TextField> field_;
  std::shared_ptr<FieldDelegate> fieldDelegate_;
  std::shared_ptr<SegmentedControl> scopeBar_;
  std::shared_ptr<Button> cancelButton_;
  std::shared_ptr<Button> clearButton_;
  std::vector<std::string> scopes_;
  std::int64_t selectedScope_ = 0;
  bool showsScopeBar_ = false;
  std::weak_ptr<SearchBarDelegate> delegate_;
  SearchController* controller_ = nullptr;
};

class SearchResultsUpdating {
 public:
  virtual ~SearchResultsUpdating() = default;
  virtual void updateSearchResultsForSearchController(SearchController&) = 0;
};

class SearchController : public ViewController {
 public:
  explicit SearchController(std::shared_ptr<ViewController> resultsController = nullptr);
  ~SearchController() override;

  const std::shared_ptr<SearchBar>& searchBar() const { return bar_; }
  std::shared_ptr<ViewController> searchResultsController() const { return results_; }
  void setSearchResultsUpdater(std::weak_ptr<SearchResultsUpdating> u) { updater_ = std::move(u); }
  std::shared_ptr<SearchResultsUpdating> searchResultsUpdater() const { return updater_.lock(); }
  bool isActive() const { return active_; }
  void setActive(bool active);
  bool obscuresBackgroundDuringPresentation = true;
  bool hidesNavigationBarDuringPresentation = true;

  // Asks the updater (text or activity changed).
  void update();

 private:
  std::shared_ptr<SearchBar> bar_;
  std::shared_ptr<ViewController> results_;
  std::weak_ptr<SearchResultsUpdating> updater_;
  bool active_ = false;
};

}  // namespace platform
