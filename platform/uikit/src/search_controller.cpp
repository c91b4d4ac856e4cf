/*
 * Builds a search bar from a text field, a scope control and two buttons, and ties it to a
 * controller that tells a results updater when the search changes. Focus in the field activates
 * the controller, edits and scope choices call its update(), and cancelling clears the text and
 * ends the search. The bar reaches its controller through a raw pointer that the controller sets
 * and clears.
 */
#include "platform/uikit/search_controller.h"

#include "platform/uikit/main_thread.h"

namespace platform {

// Passes the field's editing events on to the bar's delegate and controller. The bar holds this
// object, so it points back with a plain pointer rather than a shared one, which would form a
// cycle.
class SearchBar::FieldDelegate : public TextFieldDelegate {
 public:
  explicit FieldDelegate(SearchBar* bar) : bar_(bar) {}
  bool textFieldShouldBeginEditing(TextField&) override {
    auto d = bar_->delegate();
    // Without a delegate, editing is allowed.
    return !d || d->searchBarShouldBeginEditing(*bar_);
  }
  void textFieldDidBeginEditing(TextField&) override {
    // The cancel and clear buttons depend on focus, so both gaining and losing it need a new
    // layout.
    bar_->setNeedsLayout();
    if (auto d = bar_->delegate()) d->searchBarTextDidBeginEditing(*bar_);
    // Does nothing when the search is already active, so focusing the field again sends no extra
    // update.
    if (bar_->controller_) bar_->controller_->setActive(true);
  }
  void textFieldDidEndEditing(TextField&) override {
    bar_->setNeedsLayout();
    if (auto d = bar_->delegate()) d->searchBarTextDidEndEditing(*bar_);
  }
  bool textFieldShouldReturn(TextField&) override {
    bar_->searchButtonClicked();
    return false;
  }
  SearchBar* bar_;
};

SearchBar::SearchBar()
    : View(Rect(0, 0, 0, 56)),
      field_(std::make_shared<TextField>()),
      fieldDelegate_(std::make_shared<FieldDelegate>(this)),
      scopeBar_(std::make_shared<SegmentedControl>()),
      cancelButton_(std::make_shared<Button>(ButtonType::System)),
      clearButton_(std::make_shared<Button>(ButtonType::Custom)) {
  // The constructor only sets the controls up; they are added and their actions connected in
  // didMoveToSuperview.
  field_->setDelegate(fieldDelegate_);
  cancelButton_->setTitle(std::string("Cancel"));
  cancelButton_->setAccessibilityIdentifier("searchCancelButton");
  cancelButton_->setHidden(true);
  // A grey disc with a white cross.
  clearButton_->setTitle(std::string("\xC3\x97"));
  clearButton_->setTitleColor(Color::whiteColor());
  clearButton_->setBackgroundColor(Color::systemGray());
  // Half of the 16 point side given in layoutSubviews, which makes the square a disc.
  clearButton_->layer()->setCornerRadius(8);
  clearButton_->setAccessibilityIdentifier("searchClearButton");
  clearButton_->setAccessibilityLabel("Clear text");
  clearButton_->setHidden(true);
  field_->borderStyle = TextBorderStyle::RoundedRect;
  field_->returnKeyType = ReturnKeyType::Search;
  field_->placeholder = "Search";
  // The clear button lies over the field's right end: text and caret stay left of it.
  field_->textRightInset = 20;
  scopeBar_->setHidden(true);
}

void SearchBar::didMoveToSuperview() {
  // This method can run again when the bar moves to another parent. The check keeps the controls
  // from being added, and their actions connected, a second time.
  if (field_->superview() != this) {
    addSubview(field_);
    addSubview(scopeBar_);
    addSubview(cancelButton_);
    addSubview(clearButton_);
    cancelButton_->addTarget(this, [this](Control&, const Event*) { cancelButtonClicked(); }, TouchUpInside);
    clearButton_->addTarget(this, [this](Control&, const Event*) {
      auto keep = shared_from_this();
      field_->clear();
      // Clearing leaves the user ready to type, even if the field had lost focus.
      if (!field_->isFirstResponder()) (void)field_->becomeFirstResponder();
    }, TouchUpInside);
    field_->addTarget(this, [this](Control&, const Event*) {
      auto keep = shared_from_this();
      // The clear button shows only while there is text, so an edit can change the layout.
      setNeedsLayout();
      if (auto d = delegate()) d->searchBarTextDidChange(*this, field_->text());
      if (controller_) controller_->update();
    }, EditingChanged);
    scopeBar_->addTarget(this, [this](Control&, const Event*) { selectScope(scopeBar_->selectedSegmentIndex()); },
                         ValueChanged);
  }
  View::didMoveToSuperview();
}

std::string SearchBar::text() const { return field_->text(); }

void SearchBar::setText(const std::string& text) {
  requireMainThread("SearchBar::setText");
  field_->setText(text);
}

std::string SearchBar::placeholder() const { return field_->placeholder; }
void SearchBar::setPlaceholder(const std::string& p) { field_->placeholder = p; }

void SearchBar::setScopeButtonTitles(std::vector<std::string> titles) {
  scopes_ = std::move(titles);
  scopeBar_->removeAllSegments();
  for (std::size_t i = 0; i < scopes_.size(); ++i) scopeBar_->insertSegmentWithTitle(scopes_[i], i);
  // The rebuilt segments get the earlier choice back, since selectedScope_ outlives a change of
  // titles.
  scopeBar_->setSelectedSegmentIndex(selectedScope_);
  setNeedsLayout();
}

void SearchBar::setSelectedScopeButtonIndex(std::int64_t index) {
  // A choice made in code is not reported; selectScope is the path that tells the delegate and the
  // controller.
  selectedScope_ = index;
  scopeBar_->setSelectedSegmentIndex(index);
}

void SearchBar::setShowsScopeBar(bool s) {
  showsScopeBar_ = s;
  scopeBar_->setHidden(!s);
  // The bar's own height changes between 56 and 100, so the parent's layout has to ask for it
  // again.
  invalidateIntrinsicContentSize();
  setNeedsLayout();
}

// Focus goes to the field, and layoutSubviews asks the field for it too.
bool SearchBar::becomeFirstResponder() { return field_->becomeFirstResponder(); }
bool SearchBar::resignFirstResponder() { return field_->resignFirstResponder(); }

void SearchBar::searchButtonClicked() {
  auto keep = shared_from_this();
  if (auto d = delegate()) d->searchBarSearchButtonClicked(*this);
}

void SearchBar::cancelButtonClicked() {
  auto keep = shared_from_this();
  if (auto d = delegate()) d->searchBarCancelButtonClicked(*this);
  if (controller_) {
    // The search ends cleared, and whoever filters by the text hears it went: the delegate as a change
    // of text, the results updater by the end of the search (or by an update of its own when the search
    // was no longer active), once each.
    const bool hadText = !field_->text().empty();
    // Both values are read before the calls below change them. With text and an active search,
    // setActive(false) sends the one update; with text and an inactive search it returns early and
    // the explicit update runs; with neither, no update is sent.
    const bool wasActive = controller_->isActive();
    field_->setText("");
    (void)field_->resignFirstResponder();
    if (hadText) {
      if (auto d = delegate()) d->searchBarTextDidChange(*this, "");
    }
    controller_->setActive(false);
    if (hadText && !wasActive) controller_->update();
  } else {
    // The search ends cleared: the text goes as a clear does (the delegate hears it), then the field.
    if (!field_->text().empty()) field_->clear();
    (void)field_->resignFirstResponder();
  }
  setNeedsLayout();
}

void SearchBar::selectScope(std::int64_t index) {
  // Turns away a negative index and, while no titles are set, every index.
  if (index < 0 || index >= static_cast<std::int64_t>(scopes_.size())) return;
  auto keep = shared_from_this();
  selectedScope_ = index;
  scopeBar_->setSelectedSegmentIndex(index);
  if (auto d = delegate()) d->selectedScopeButtonIndexDidChange(*this, index);
  if (controller_) controller_->update();
}

// The scope bar lies from 56 to 88, which leaves 12 points below it in the height of 100.
Size SearchBar::intrinsicContentSize() const { return {NoIntrinsicMetric, showsScopeBar_ ? 100.0 : 56.0}; }

void SearchBar::layoutSubviews() {
  View::layoutSubviews();
  const Rect b = bounds();
  const bool cancelShown = showsCancelButton || field_->isFirstResponder();
  // At a width of 320 with cancel shown, the field gets 320 - 16 - 70 = 234 and ends at 242;
  // cancel then runs from 246 to 308. A bar too narrow for the margins gives a width of 0, not a
  // negative one.
  const double fieldWidth = std::max(0.0, b.width() - 16 - (cancelShown ? 70 : 0));
  field_->setFrame(Rect(8, 10, fieldWidth, 36));
  cancelButton_->setHidden(!cancelShown);
  cancelButton_->setFrame(Rect(8 + fieldWidth + 4, 10, 62, 36));
  clearButton_->setHidden(field_->text().empty() || !field_->isFirstResponder());
  // In the same example the button runs from 218 to 234, 8 points inside the field's right end and
  // centred on its height.
  clearButton_->setFrame(Rect(8 + fieldWidth - 24, 20, 16, 16));
  scopeBar_->setFrame(Rect(8, 56, std::max(0.0, b.width() - 16), 32));
}

SearchController::SearchController(std::shared_ptr<ViewController> resultsController)
    : bar_(std::make_shared<SearchBar>()), results_(std::move(resultsController)) {
  bar_->controller_ = this;
}

// The bar is shared and may outlive the controller; its callbacks test this pointer before using
// it.
SearchController::~SearchController() { bar_->controller_ = nullptr; }

void SearchController::setActive(bool active) {
  requireMainThread("SearchController::setActive");
  if (active_ == active) return;
  // Stored before the focus is given up, so callbacks from the end of editing see the new state
  // and a nested call with the same value returns at once.
  active_ = active;
  if (!active && bar_->isFirstResponder()) bar_->resignFirstResponder();
  update();
}

void SearchController::update() {
  // The updater may release the controller during its call. This needs the controller to be owned
  // by a shared_ptr, and so does each setActive call that changes the state.
  auto keep = shared_from_this();
  if (auto u = updater_.lock()) u->updateSearchResultsForSearchController(*this);
}

}  // namespace platform
