/*
 * Shows a scrolling list of sections and rows, placing cells for just the rows in sight.
 * reloadData asks the data source and delegate for counts and heights, restack turns them into
 * positions, and layoutVisibleCells makes, places and recycles cells against the current bounds.
 * Index paths refer to sections_ as last loaded, so the geometry and the data source have to be
 * brought together by a reload or an update. Touches, pans, keys and the row menu lead to the
 * user... methods, which consult the delegate and data source. TableViewController plays both of
 * those roles and can serve a fixed set of cells.
 */
#include "platform/uikit/table_view.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "platform/system/system_log.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/focus.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/storyboard.h"
#include "platform/uikit/window.h"

namespace platform {

namespace {

constexpr const char* kLogFacility = "uikit";
constexpr const char* kInconsistency = "InternalInconsistencyException";
constexpr double kDefaultRowHeight = 44;
constexpr double kTitledHeaderHeight = 28;
constexpr double kGroupedGap = 18;
constexpr double kAccessoryWidth = 38;
constexpr double kCellMargin = 16;
constexpr double kEditingControlWidth = 38;

// Gathers texts depth first, in subview order. A hidden view hides its whole subtree from the
// result, and the search stops at a label or button instead of going into its subviews.
void collectTexts(const View& v, std::vector<std::string>& out) {
  if (v.isHidden()) return;
  if (auto* label = dynamic_cast<const Label*>(&v)) {
    const std::string t = label->text();
    if (!t.empty()) out.push_back(t);
    return;
  }
  if (auto* button = dynamic_cast<const Button*>(&v)) {
    const std::string t = button->currentTitle();
    if (!t.empty()) out.push_back(t);
    return;
  }
  for (const auto& s : v.subviews()) collectTexts(*s, out);
}

// The row's own name, for the title of its menu: the first text of a label (not a button's title, such
// as a row's "Resume"), else the first text the row shows.
std::string rowName(const View& v) {
  if (v.isHidden()) return {};
  if (auto* label = dynamic_cast<const Label*>(&v)) return label->text();
  if (dynamic_cast<const Button*>(&v)) return {};
  for (const auto& s : v.subviews()) {
    if (std::string name = rowName(*s); !name.empty()) return name;
  }
  return {};
}

}  // namespace

// ---- Cell

TableViewCell::TableViewCell(TableViewCellStyle style, std::string reuseIdentifier)
    : View(Rect(0, 0, 320, kDefaultRowHeight)),
      style_(style),
      reuseIdentifier_(std::move(reuseIdentifier)),
      contentView_(std::make_shared<View>(Rect(0, 0, 320, kDefaultRowHeight))) {
  setBackgroundColor(Color::systemBackground());
}

TableViewCell::TableViewCell(const Rect& frame) : TableViewCell(TableViewCellStyle::Default, "") { setFrame(frame); }

// The constructor can't attach contentView_, because no shared_ptr owns the cell yet and
// weak_from_this is still expired. layoutSubviews therefore calls this first, and index 0 puts the
// content behind controls added earlier.
void TableViewCell::ensureContent() {
  if (contentView_->superview() != this && !weak_from_this().expired()) insertSubview(contentView_, 0);
}

void TableViewCell::didMoveToSuperview() { View::didMoveToSuperview(); }

// Created on first use, so a cell that puts its own subviews in contentView_ has no style labels
// to lay out or measure. The cell keeps ownership of the returned pointer.
Label* TableViewCell::textLabel() {
  if (!textLabel_) {
    textLabel_ = std::make_shared<Label>();
    contentView_->addSubview(textLabel_);
    setNeedsLayout();
  }
  return textLabel_.get();
}

Label* TableViewCell::detailTextLabel() {
  // The Default style has no second label, so callers must expect null.
  if (style_ == TableViewCellStyle::Default) return nullptr;
  if (!detailTextLabel_) {
    detailTextLabel_ = std::make_shared<Label>();
    detailTextLabel_->setFont(Font::systemFont(style_ == TableViewCellStyle::Subtitle ? 12 : 17));
    detailTextLabel_->setTextColor(Color::secondaryLabel());
    contentView_->addSubview(detailTextLabel_);
    setNeedsLayout();
  }
  return detailTextLabel_.get();
}

ImageView* TableViewCell::imageView() {
  if (!imageView_) {
    imageView_ = std::make_shared<ImageView>();
    contentView_->addSubview(imageView_);
    setNeedsLayout();
  }
  return imageView_.get();
}

void TableViewCell::setAccessoryView(std::shared_ptr<View> v) {
  // Passing null just removes the old view. While one is set, layoutSubviews places it and ignores
  // accessoryType.
  if (accessoryView_) accessoryView_->removeFromSuperview();
  accessoryView_ = std::move(v);
  if (accessoryView_) addSubview(accessoryView_);
  setNeedsLayout();
}

void TableViewCell::setBackgroundView(std::shared_ptr<View> v) {
  if (backgroundView_) backgroundView_->removeFromSuperview();
  backgroundView_ = std::move(v);
  if (backgroundView_) insertSubview(backgroundView_, 0);
  setNeedsLayout();
}

void TableViewCell::setSelected(bool selected, bool) {
  selected_ = selected;
  setNeedsDisplay();
}

void TableViewCell::setHighlighted(bool highlighted, bool) {
  highlighted_ = highlighted;
  setNeedsDisplay();
}

void TableViewCell::setEditing(bool editing, bool) {
  if (editing_ == editing) return;
  editing_ = editing;
  setNeedsLayout();
}

// Builds the Delete button, the red disc and the reorder handle once, hidden; layoutSubviews
// decides what shows. It waits until a shared_ptr owns the cell, because the click handlers hold a
// weak pointer to it: a strong one would make a cycle from cell to button to handler and back.
void TableViewCell::ensureEditingControls() {
  if (deleteButton_ || weak_from_this().expired()) return;
  std::weak_ptr<View> weak = weak_from_this();
  const auto table = [weak]() -> std::pair<std::shared_ptr<TableViewCell>, TableView*> {
    auto cell = std::static_pointer_cast<TableViewCell>(weak.lock());
    if (!cell) return {nullptr, nullptr};
    // The table is looked up at click time by walking up the superviews, so the handler doesn't
    // depend on which table the cell is in when the controls are built.
    for (View* v = cell->superview(); v; v = v->superview()) {
      if (auto* t = dynamic_cast<TableView*>(v)) return {cell, t};
    }
    return {cell, nullptr};
  };
  deleteButton_ = std::make_shared<Button>(ButtonType::Custom);
  deleteButton_->setTitle(std::string("Delete"));
  deleteButton_->setTitleColor(Color::whiteColor());
  deleteButton_->setBackgroundColor(Color::systemRed());
  deleteButton_->setAccessibilityIdentifier("rowDeleteButton");
  deleteButton_->setHidden(true);
  deleteButton_->addTarget(this, [table](Control&, const Event*) {
    auto [cell, t] = table();
    if (t) t->deleteButtonClicked(*cell);
  }, TouchUpInside);
  addSubview(deleteButton_);
  // A red disc with a white bar.
  deleteControl_ = std::make_shared<Button>(ButtonType::Custom);
  deleteControl_->setBackgroundColor(Color::systemRed());
  deleteControl_->layer()->setCornerRadius(11);
  deleteControl_->setAccessibilityIdentifier("rowDeleteControl");
  deleteControl_->setAccessibilityLabel("Delete");
  auto bar = std::make_shared<View>(Rect(5, 10, 12, 2));
  bar->setBackgroundColor(Color::whiteColor());
  bar->setUserInteractionEnabled(false);
  deleteControl_->addSubview(bar);
  deleteControl_->setHidden(true);
  deleteControl_->addTarget(this, [table](Control&, const Event*) {
    auto [cell, t] = table();
    if (t) t->deleteControlClicked(*cell);
  }, TouchUpInside);
  addSubview(deleteControl_);
  // Three grey lines.
  reorderHandle_ = std::make_shared<View>(Rect(0, 0, kReorderHandleWidth, kDefaultRowHeight));
  reorderHandle_->setAccessibilityIdentifier("rowReorderHandle");
  reorderHandle_->setAccessibilityLabel("Reorder");
  for (int i = 0; i < 3; ++i) {
    auto line = std::make_shared<View>(Rect(12, 0, 20, 2));
    line->setBackgroundColor(Color::systemGray());
    line->setUserInteractionEnabled(false);
    reorderHandle_->addSubview(line);
  }
  reorderHandle_->setHidden(true);
  addSubview(reorderHandle_);
}

// Runs ensureEditingControls before comparing, so even a call with both flags false leaves the
// controls in place for a later swipe.
void TableViewCell::setEditingControls(bool deleteControl, bool reorderHandle) {
  ensureEditingControls();
  if (deleteControl == showsDeleteControl_ && reorderHandle == showsReorderHandle_) return;
  showsDeleteControl_ = deleteControl;
  showsReorderHandle_ = reorderHandle;
  setNeedsLayout();
}

void TableViewCell::setDeleteButtonReveal(double points) {
  ensureEditingControls();
  points = std::clamp(points, 0.0, kDeleteButtonWidth);
  if (points == reveal_) return;
  reveal_ = points;
  setNeedsLayout();
  // Lays out at once so the button keeps up with the finger during a pan.
  layoutIfNeeded();
}

// Divides the width into the editing strip on the left, the content, and the accessory or reorder
// handle on the right. At width 320, editing with an editing accessory type and no handle, left is
// 38 and right 282, so the content is 244 wide.
void TableViewCell::layoutSubviews() {
  ensureContent();
  View::layoutSubviews();
  const Rect b = bounds();
  const auto accessory = editing_ ? editingAccessoryType : accessoryType;
  double right = b.width();
  if (accessoryView_) {
    const Size s = accessoryView_->bounds().size;
    accessoryView_->setFrame(Rect(b.width() - kCellMargin - s.width, (b.height() - s.height) / 2, s.width, s.height));
    right = accessoryView_->frame().minX();
  } else if (accessory != TableViewCellAccessoryType::None) {
    right -= kAccessoryWidth;
  }
  const double left = editing_ ? kEditingControlWidth : 0;
  if (deleteButton_) {
    // Editing controls over the content; the Delete button pushes the content left as it shows.
    const bool handle = editing_ && showsReorderHandle_;
    if (handle) right = std::min(right, b.width() - kReorderHandleWidth);
    reorderHandle_->setHidden(!handle);
    reorderHandle_->setFrame(Rect(b.width() - kReorderHandleWidth, 0, kReorderHandleWidth, b.height()));
    const auto& lines = reorderHandle_->subviews();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      lines[i]->setFrame(Rect(12, b.height() / 2 - 6 + 5 * static_cast<double>(i), 20, 2));
    }
    deleteControl_->setHidden(!(editing_ && showsDeleteControl_));
    deleteControl_->setFrame(Rect((kEditingControlWidth - 22) / 2, (b.height() - 22) / 2, 22, 22));
    deleteButton_->setHidden(reveal_ <= 0);
    deleteButton_->setFrame(Rect(b.width() - reveal_, 0, reveal_, b.height()));
    // The button grows from the right edge over the handle and accessory, so it must be topmost.
    bringSubviewToFront(deleteButton_.get());
  }
  // A reveal shifts the content left without narrowing it: at reveal 30, content 282 wide starts
  // at -30.
  contentView_->setFrame(Rect(left - reveal_, 0, std::max(0.0, right - left), b.height()));
  if (backgroundView_) backgroundView_->setFrame(b);
  // The styles' own labels.
  const Rect c = contentView_->bounds();
  double x = kCellMargin;
  if (imageView_ && imageView_->image()) {
    const Size s = imageSize(imageView_->image());
    imageView_->setFrame(Rect(x, (c.height() - s.height) / 2, s.width, s.height));
    x += s.width + kCellMargin;
  }
  // With no image, content 320 wide leaves the text 288; an image 40 wide moves x to 72 and leaves
  // 232.
  const double width = std::max(0.0, c.width() - x - kCellMargin);
  if (textLabel_) {
    const Size t = textLabel_->sizeThatFits({width, 0});
    if (style_ == TableViewCellStyle::Subtitle && detailTextLabel_) {
      const Size d = detailTextLabel_->sizeThatFits({width, 0});
      // Title and subtitle are centred as one block: heights 20 and 14 in a 44-point row start at
      // 5.
      const double top = (c.height() - t.height - d.height) / 2;
      textLabel_->setFrame(Rect(x, top, width, t.height));
      detailTextLabel_->setFrame(Rect(x, top + t.height, width, d.height));
    } else {
      textLabel_->setFrame(Rect(x, (c.height() - t.height) / 2, width, t.height));
      if (detailTextLabel_) {
        const Size d = detailTextLabel_->sizeThatFits({width, 0});
        detailTextLabel_->setFrame(Rect(c.width() - kCellMargin - d.width, (c.height() - d.height) / 2, d.width, d.height));
      }
    }
  }
}

// Finds the height the content needs at the given width, at least 44. It reads subview positions
// and label widths from the current frames, so the cell must be laid out at that width first, as
// layoutVisibleCells does.
Size TableViewCell::sizeThatFits(Size size) const {
  double bottom = 0;
  for (const auto& s : contentView_->subviews()) {
    if (s->isHidden()) continue;
    double h = s->frame().height();
    if (auto* label = dynamic_cast<const Label*>(s.get())) {
      const double w = label->frame().width() > 0 ? label->frame().width() : size.width - 2 * kCellMargin;
      h = label->sizeThatFits({w, 0}).height;
    }
    bottom = std::max(bottom, s->frame().minY() + h);
  }
  if (textLabel_ || detailTextLabel_) {
    const double w = std::max(0.0, size.width - 2 * kCellMargin);
    double labels = textLabel_ ? textLabel_->sizeThatFits({w, 0}).height : 0;
    if (style_ == TableViewCellStyle::Subtitle && detailTextLabel_) labels += detailTextLabel_->sizeThatFits({w, 0}).height;
    // Style labels get 11 points above and, in the return line, 11 below: heights 20 and 14 give
    // 34 + 11 + 11 = 56.
    bottom = std::max(bottom, labels + 11);
  }
  return {size.width, std::max(kDefaultRowHeight, std::ceil(bottom + 11))};
}

std::vector<std::string> TableViewCell::displayedTexts() const {
  std::vector<std::string> out;
  // Searching contentView_ and not the cell leaves out the title of the Delete button.
  collectTexts(*contentView_, out);
  return out;
}

// A label set on the cell wins; otherwise the texts it shows are joined, such as "Name, Size".
std::string TableViewCell::accessibilityLabel() const {
  const std::string own = View::accessibilityLabel();
  if (!own.empty()) return own;
  std::string joined;
  for (const auto& t : displayedTexts()) joined += (joined.empty() ? "" : ", ") + t;
  return joined;
}

// ---- Table

TableView::TableView(const Rect& frame, TableViewStyle style) : ScrollView(frame), style_(style) {
  alwaysBounceVertical = true;
  if (style != TableViewStyle::Plain) setBackgroundColor(Color::secondarySystemBackground());
}

TableView::~TableView() = default;

void TableView::setTableDelegate(std::weak_ptr<TableViewDelegate> d) {
  tableDelegate_ = d;
  // The same object also gets the scroll events. Heights and section views come from the delegate,
  // so a new one calls for a full reload at the next layout.
  setDelegate(std::weak_ptr<ScrollViewDelegate>(d.lock()));
  needsReload_ = true;
  setNeedsLayout();
}

void TableView::setBackgroundView(std::shared_ptr<View> v) {
  if (backgroundView_) backgroundView_->removeFromSuperview();
  backgroundView_ = std::move(v);
  if (backgroundView_) {
    backgroundView_->setFrame(Rect(Point{}, bounds().size));
    insertSubview(backgroundView_, 0);
  }
}

void TableView::setTableHeaderView(std::shared_ptr<View> v) {
  if (headerView_) headerView_->removeFromSuperview();
  headerView_ = std::move(v);
  // restack takes the view's current height and sets its width, so give it a height before setting
  // it here.
  if (headerView_) addSubview(headerView_);
  needsReload_ = true;
  setNeedsLayout();
}

void TableView::setTableFooterView(std::shared_ptr<View> v) {
  if (footerView_) footerView_->removeFromSuperview();
  footerView_ = std::move(v);
  if (footerView_) addSubview(footerView_);
  needsReload_ = true;
  setNeedsLayout();
}

void TableView::registerNib(const std::string& nibName, const std::string& reuseIdentifier) {
  // The nib is looked up each time a cell is made, not here, so it may be registered later than
  // the cell. The first top-level view that is a cell is used.
  registerCellFactory(reuseIdentifier, [nibName, reuseIdentifier]() -> std::shared_ptr<TableViewCell> {
    for (auto& v : Nib::instantiate(nibName, nullptr)) {
      if (auto cell = std::dynamic_pointer_cast<TableViewCell>(v)) return cell;
    }
    return nullptr;
  });
}

void TableView::registerCellFactory(const std::string& reuseIdentifier, CellFactory factory) {
  requireMainThread("TableView::registerCellFactory");
  factories_[reuseIdentifier] = std::move(factory);
}

// Hands out the most recently pooled cell, after prepareForReuse, and runs the factory just when
// the pool is empty. Null means that no factory is registered or that it made nothing, which the
// caller has to handle.
std::shared_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(const std::string& reuseIdentifier) {
  requireMainThread("TableView::dequeueReusableCellWithIdentifier");
  auto& pool = pool_[reuseIdentifier];
  if (!pool.empty()) {
    auto cell = pool.back();
    pool.pop_back();
    cell->prepareForReuse();
    return cell;
  }
  auto it = factories_.find(reuseIdentifier);
  if (it == factories_.end()) return nullptr;
  auto cell = it->second();
  if (!cell) return nullptr;
  ++cellsCreated_;
  // enqueue pools a cell by this identifier and drops one that has none, so without this line the
  // cell could not be reused.
  if (cell->reuseIdentifier().empty()) cell->setReuseIdentifier(reuseIdentifier);
  return cell;
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& reuseIdentifier, IndexPath indexPath) {
  auto cell = dequeueReusableCellWithIdentifier(reuseIdentifier);
  if (cell) cell->setFrame(Rect(0, 0, bounds().width(), rectForRowAtIndexPath(indexPath).height()));
  return cell;
}

// Answers from the last reload and doesn't ask the data source; a section out of range has 0 rows.
std::int64_t TableView::numberOfRowsInSection(std::int64_t section) const {
  if (section < 0 || section >= numberOfSections()) return 0;
  return static_cast<std::int64_t>(sections_[static_cast<std::size_t>(section)].rowHeight.size());
}

bool TableView::validPath(IndexPath ip) const {
  return ip.section >= 0 && ip.section < numberOfSections() && ip.row >= 0 && ip.row < numberOfRowsInSection(ip.section);
}

// Asks the delegate again, since the stored height may be an estimate and no longer tells that the
// row is automatic. The const_cast is there because the delegate takes a non-const table.
bool TableView::automaticHeight(IndexPath ip) const {
  double h = rowHeight;
  if (auto d = tableDelegate_.lock()) {
    if (auto v = d->heightForRowAtIndexPath(const_cast<TableView&>(*this), ip)) h = *v;
  }
  return h == kTableViewAutomaticDimension;
}

double TableView::heightFor(IndexPath ip) {
  double h = rowHeight;
  if (auto d = tableDelegate_.lock()) {
    if (auto v = d->heightForRowAtIndexPath(*this, ip)) h = *v;
  }
  // An automatic row starts at the estimate, or 44 without one, until layoutVisibleCells measures
  // its cell.
  if (h == kTableViewAutomaticDimension) return estimatedRowHeight > 0 ? estimatedRowHeight : kDefaultRowHeight;
  return std::max(0.0, h);
}

// Throws away the section headers, footers and heights and asks for them again, then lets restack
// place them. A delegate is asked for the height of every row, in sight or not, so its answer
// should be cheap.
void TableView::rebuildGeometry() {
  auto ds = dataSource_.lock();
  auto d = tableDelegate_.lock();
  for (auto& s : sections_) {
    if (s.header) s.header->removeFromSuperview();
    if (s.footer) s.footer->removeFromSuperview();
  }
  sections_.clear();
  const std::int64_t n = ds ? std::max<std::int64_t>(0, ds->numberOfSectionsInTableView(*this)) : 0;
  for (std::int64_t s = 0; s < n; ++s) {
    Section sec;
    const std::int64_t rows = std::max<std::int64_t>(0, ds->numberOfRowsInSection(*this, s));
    std::optional<std::string> title = ds->titleForHeaderInSection(*this, s);
    std::shared_ptr<View> header = d ? d->viewForHeaderInSection(*this, s) : nullptr;
    if (!header && title) {
      auto label = std::make_shared<Label>();
      label->setText(*title);
      label->setFont(Font::systemFont(13));
      header = label;
    }
    double hh = sectionHeaderHeight;
    if (d) {
      if (auto v = d->heightForHeaderInSection(*this, s)) hh = *v;
    }
    // Automatic header height is 28 when there is something to show; without it a plain table
    // leaves no gap and the other styles leave 18.
    if (hh == kTableViewAutomaticDimension) hh = header ? kTitledHeaderHeight : (style_ == TableViewStyle::Plain ? 0 : kGroupedGap);
    sec.headerHeight = hh;
    sec.header = header;
    std::optional<std::string> footerTitle = ds->titleForFooterInSection(*this, s);
    std::shared_ptr<View> footer = d ? d->viewForFooterInSection(*this, s) : nullptr;
    if (!footer && footerTitle) {
      auto label = std::make_shared<Label>();
      label->setText(*footerTitle);
      label->setFont(Font::systemFont(13));
      footer = label;
    }
    double fh = sectionFooterHeight;
    if (d) {
      if (auto v = d->heightForFooterInSection(*this, s)) fh = *v;
    }
    if (fh == kTableViewAutomaticDimension) fh = footer ? kTitledHeaderHeight : (style_ == TableViewStyle::Plain ? 0 : kGroupedGap);
    sec.footerHeight = fh;
    sec.footer = footer;
    for (std::int64_t r = 0; r < rows; ++r) {
      sec.rowHeight.push_back(heightFor({s, r}));
      // A reload forgets earlier measurements, so automatic rows are measured again as they come
      // into sight.
      sec.measured.push_back(false);
    }
    sec.rowY.resize(sec.rowHeight.size());
    sections_.push_back(std::move(sec));
  }
  restack();
}

// Walks the sections once with a running y and stores where each header and row begins. With no
// table header, a 28-point section header and two 44-point rows give rows at 28 and 72, the last
// ending at 116. Cells aren't moved here; layoutVisibleCells does that from the new positions.
void TableView::restack() {
  const double width = bounds().width();
  double y = 0;
  if (headerView_) {
    headerView_->setFrame(Rect(0, 0, width, headerView_->frame().height()));
    y = headerView_->frame().height();
  }
  for (auto& sec : sections_) {
    sec.headerY = y;
    if (sec.header) {
      sec.header->setFrame(Rect(kCellMargin, y, std::max(0.0, width - 2 * kCellMargin), sec.headerHeight));
      if (sec.header->superview() != this) addSubview(sec.header);
    }
    y += sec.headerHeight;
    for (std::size_t r = 0; r < sec.rowHeight.size(); ++r) {
      sec.rowY[r] = y;
      y += sec.rowHeight[r];
    }
    if (sec.footer) {
      sec.footer->setFrame(Rect(kCellMargin, y, std::max(0.0, width - 2 * kCellMargin), sec.footerHeight));
      if (sec.footer->superview() != this) addSubview(sec.footer);
    }
    y += sec.footerHeight;
  }
  if (footerView_) {
    footerView_->setFrame(Rect(0, y, width, footerView_->frame().height()));
    y += footerView_->frame().height();
  }
  setContentSize({width, y});
}

// Returns a cell to its pool with the swipe, selection and highlight undone, so the next row
// doesn't inherit them. The caller has to take it out of visible_ itself.
void TableView::enqueue(const std::shared_ptr<TableViewCell>& cell) {
  cell->removeFromSuperview();
  cell->setDeleteButtonReveal(0);
  cell->setSelected(false);
  cell->setHighlighted(false);
  if (!cell->reuseIdentifier().empty()) pool_[cell->reuseIdentifier()].push_back(cell);
}

void TableView::reloadData() {
  requireMainThread("TableView::reloadData");
  // Delegate calls below may release the last outside reference to the table; keep holds it until
  // the method returns. Other methods that call out do the same.
  auto keep = shared_from_this();
  // Cleared first: layoutVisibleCells at the end would otherwise start another reload.
  needsReload_ = false;
  deleteButtonRow_.reset();
  auto d = tableDelegate_.lock();
  // Loops over a copy, as the delegate may cause visible_ to change during the loop.
  for (auto& [ip, cell] : std::map<IndexPath, std::shared_ptr<TableViewCell>>(visible_)) {
    if (d) d->didEndDisplayingCell(*this, *cell, ip);
    enqueue(cell);
  }
  visible_.clear();
  // Selection doesn't survive a plain reload; endUpdates and reloadSections save it and put it
  // back.
  selected_.clear();
  rebuildGeometry();
  layoutVisibleCells();
}

// Brings the cells in line with the current bounds: recycles those out of sight, fetches missing
// ones, and measures automatic rows as they first appear. A call made while it is already running,
// for instance from a delegate, returns at once through inLayout_.
void TableView::layoutVisibleCells() {
  if (inLayout_) return;
  if (needsReload_) {
    reloadData();
    return;
  }
  inLayout_ = true;
  auto keep = shared_from_this();
  auto ds = dataSource_.lock();
  auto d = tableDelegate_.lock();
  const double width = bounds().width();
  if (backgroundView_) backgroundView_->setFrame(Rect(contentOffset(), bounds().size));
  // Measuring a row can move the rows after it and change which are in sight, so a change of
  // height ends the pass and starts another. The limit bounds the work done in one layout.
  for (int pass = 0; pass < 64; ++pass) {
    const Rect visibleRect = bounds();
    auto isVisible = [&](IndexPath ip) {
      if (!validPath(ip) || visibleRect.isEmpty()) return false;
      const Rect r = rectForRowAtIndexPath(ip);
      return r.height() > 0 && r.maxY() > visibleRect.minY() && r.minY() < visibleRect.maxY();
    };
    // Cells that left go back to their pools first, so the new rows reuse them.
    for (auto& [ip, cell] : std::map<IndexPath, std::shared_ptr<TableViewCell>>(visible_)) {
      if (isVisible(ip)) continue;
      visible_.erase(ip);
      if (d) d->didEndDisplayingCell(*this, *cell, ip);
      enqueue(cell);
    }
    bool remeasured = false;
    for (std::size_t s = 0; s < sections_.size() && !remeasured; ++s) {
      Section& sec = sections_[s];
      // Sections are stacked downwards: one whose last row ends above the bounds is skipped, and
      // the first one whose rows start below them ends the search.
      if (sec.rowY.empty() || sec.rowY.back() + sec.rowHeight.back() <= visibleRect.minY()) continue;
      if (sec.rowY.front() >= visibleRect.maxY()) break;
      // The first row that may reach into the bounds: rows before the last one starting at or above the top are out.
      auto first = std::upper_bound(sec.rowY.begin(), sec.rowY.end(), visibleRect.minY());
      // upper_bound finds the first row starting below the top edge, and the row before it is the
      // one that may cross the edge. For rows at 0, 44 and 88 and a top of 50 it finds index 2, so
      // start is 1.
      const std::size_t start = first == sec.rowY.begin() ? 0 : static_cast<std::size_t>(first - sec.rowY.begin()) - 1;
      for (std::size_t r = start; r < sec.rowHeight.size(); ++r) {
        const IndexPath ip{static_cast<std::int64_t>(s), static_cast<std::int64_t>(r)};
        if (sec.rowY[r] >= visibleRect.maxY()) break;
        if (!isVisible(ip)) continue;
        auto it = visible_.find(ip);
        std::shared_ptr<TableViewCell> cell = it == visible_.end() ? nullptr : it->second;
        if (!cell) {
          cell = ds ? ds->cellForRowAtIndexPath(*this, ip) : nullptr;
          if (!cell) {
            SystemLog::write(LogLevel::Error, kLogFacility, "The table's data source answered no cell for a row");
            // An empty cell fills the gap so layout can go on; it has no reuse identifier, so it
            // isn't pooled.
            cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "");
          }
          cell->setFrame(Rect(0, sec.rowY[r], width, sec.rowHeight[r]));
          cell->setEditing(editing_);
          cell->setSelected(std::find(selected_.begin(), selected_.end(), ip) != selected_.end());
          // Either way the cell goes below the section headers and other subviews, but not below
          // the background view.
          if (backgroundView_) insertSubviewAbove(cell, backgroundView_.get());
          else insertSubview(cell, 0);
          visible_[ip] = cell;
          if (d) d->willDisplayCell(*this, *cell, ip);
        }
        if (!sec.measured[r] && automaticHeight(ip)) {
          // Marked before the height is known, so a row is measured once per reload even if its
          // height doesn't change.
          sec.measured[r] = true;
          cell->setFrame(Rect(0, sec.rowY[r], width, sec.rowHeight[r]));
          // sizeThatFits reads the label frames, so the cell must have been laid out at the row's
          // width.
          cell->layoutIfNeeded();
          const double h = cell->sizeThatFits({width, 0}).height;
          if (h != sec.rowHeight[r]) {
            // A row estimated at 44 and measured at 60 pushes the rows after it down by 16.
            sec.rowHeight[r] = h;
            restack();
            remeasured = true;
            break;
          }
        }
      }
    }
    if (!remeasured) break;
  }
  for (auto& [ip, cell] : visible_) {
    configureEditingControls(ip, *cell);
    // The row being dragged by its handle stays under the finger.
    if (panMode_ == PanMode::Reorder && ip == panRow_) continue;
    const Rect r = rectForRowAtIndexPath(ip);
    cell->setFrame(Rect(0, r.minY(), width, r.height()));
    cell->layoutIfNeeded();
  }
  // The ring follows the key row to the cell that shows it now (cells are reused as rows scroll).
  if (FocusRing::owner() == this) {
    auto it = keyRow_ ? visible_.find(*keyRow_) : visible_.end();
    if (it != visible_.end()) FocusRing::show(*this, *it->second);
    else FocusRing::show(*this, *this);
  }
  inLayout_ = false;
}

bool TableView::canTakeKeyFocus() const {
  if (!allowsSelection) return false;
  for (const auto& section : sections_) {
    if (!section.rowY.empty()) return true;
  }
  return false;
}

// Picks the view that the focus ring goes around, and on the way settles keyRow_: a path that no
// longer exists is dropped, and without one a row in sight is chosen. keyMove, keyActivate and
// deleteRowByKey call it for that side effect.
View* TableView::keyFocusRingView() {
  if (keyRow_ && !validPath(*keyRow_)) keyRow_.reset();
  if (!keyRow_) {
    // The first row wholly in sight, else the first one partly.
    const double top = bounds().minY() + adjustedContentInset().top;
    for (const auto& [ip, cell] : visible_) {
      // visible_ is in index path order. The first entry is the fallback, then the first row
      // starting at or below the top edge replaces it: with top 50 and rows at 44 and 88, the
      // second is taken.
      if (!keyRow_) keyRow_ = ip;
      if (rectForRowAtIndexPath(ip).minY() >= top) {
        keyRow_ = ip;
        break;
      }
    }
  }
  auto it = keyRow_ ? visible_.find(*keyRow_) : visible_.end();
  if (it != visible_.end()) return it->second.get();
  return this;
}

// Moves the key row one step in the direction of dy, whatever its size, and steps over empty
// sections. True means the key was used; a purely horizontal move returns false.
bool TableView::keyMove(int /*dx*/, int dy) {
  if (dy == 0) return false;
  auto keep = shared_from_this();
  (void)keyFocusRingView();
  std::optional<IndexPath> next;
  if (!keyRow_) {
    for (std::int64_t s = 0; s < numberOfSections() && !next; ++s) {
      if (numberOfRowsInSection(s) > 0) next = IndexPath{s, 0};
    }
  } else if (dy > 0) {
    IndexPath ip = *keyRow_;
    // The next row is tried in the current section and row 0 in those after it, so from the last
    // row of section 0, with section 1 empty, the result is row 0 of section 2.
    for (std::int64_t s = ip.section, r = ip.row + 1; s < numberOfSections() && !next; ++s, r = 0) {
      if (r < numberOfRowsInSection(s)) next = IndexPath{s, r};
    }
  } else {
    IndexPath ip = *keyRow_;
    for (std::int64_t s = ip.section, r = ip.row - 1; s >= 0 && !next; --s) {
      // Going up, an earlier section is entered at its last row; an empty one gives -1 and is
      // passed over.
      if (s != ip.section) r = numberOfRowsInSection(s) - 1;
      if (r >= 0 && r < numberOfRowsInSection(s)) next = IndexPath{s, r};
    }
  }
  // At the first or last row the arrow stays with the table.
  if (!next) return true;
  keyRow_ = next;
  scrollToRowAtIndexPath(*next, TableViewScrollPosition::None, false);
  // The scroll may leave the offset as it was, so this call makes sure the ring moves to the new
  // row's cell.
  layoutVisibleCells();
  return true;
}

bool TableView::keyActivate() {
  auto keep = shared_from_this();
  (void)keyFocusRingView();
  if (!keyRow_ || !validPath(*keyRow_)) return false;
  userSelectRowAtIndexPath(*keyRow_);
  return true;
}

void TableView::layoutSubviews() {
  ScrollView::layoutSubviews();
  if (!sections_.empty() && contentSize().width != bounds().width()) restack();
  layoutVisibleCells();
}

// Holds the data source to its word: the new row count has to equal the count before plus inserts
// minus deletes. With 5 rows before, 2 inserted and 1 deleted, it must answer 6. Sections that
// exist on just one side of the update aren't compared.
void TableView::checkUpdate(const std::vector<std::int64_t>& before) {
  auto ds = dataSource_.lock();
  const std::int64_t n = ds ? ds->numberOfSectionsInTableView(*this) : 0;
  for (std::int64_t s = 0; s < n && s < static_cast<std::int64_t>(before.size()); ++s) {
    const std::int64_t now = ds->numberOfRowsInSection(*this, s);
    const std::int64_t expected = before[static_cast<std::size_t>(s)] + pendingDelta_[s];
    if (now != expected) {
      pendingDelta_.clear();
      raise(kInconsistency,
            "Invalid update: invalid number of rows in section %@. The number of rows after the update (%@) must be "
            "equal to the number before (%@), plus or minus the rows inserted or deleted",
            std::to_string(s), std::to_string(now), std::to_string(before[static_cast<std::size_t>(s)]));
    }
  }
  pendingDelta_.clear();
}

// Opens a batch; batches nest, and just the outermost one takes the row counts that endUpdates
// checks against. Those come from the last reload, so the data source may already hold the new
// data. If a reload is pending it runs now, and what the data source answers at this point becomes
// the starting count.
void TableView::beginUpdates() {
  requireMainThread("TableView::beginUpdates");
  if (updateDepth_++ == 0) {
    if (needsReload_) reloadData();
    countsBeforeUpdate_.clear();
    for (std::int64_t s = 0; s < numberOfSections(); ++s) countsBeforeUpdate_.push_back(numberOfRowsInSection(s));
    pendingDelta_.clear();
  }
}

void TableView::endUpdates() {
  requireMainThread("TableView::endUpdates");
  // An unmatched call does nothing, and an inner one leaves the work to the outermost.
  if (updateDepth_ == 0 || --updateDepth_ > 0) return;
  checkUpdate(countsBeforeUpdate_);
  // reloadData empties selected_, so it is saved here and restored by index path; paths beyond the
  // new end are dropped.
  auto selection = selected_;
  needsReload_ = true;
  reloadData();
  for (const auto& ip : selection) {
    if (validPath(ip)) selected_.push_back(ip);
  }
  applySelectionToCells();
}

void TableView::performBatchUpdates(const std::function<void()>& updates, std::function<void(bool)> completion) {
  beginUpdates();
  if (updates) updates();
  endUpdates();
  // Runs later from the main queue, not inside this call.
  if (completion) DispatchQueue::main()->async([completion] { completion(true); });
}

// On its own this is a complete update, as its endUpdates checks and reloads at once; inside a
// batch it just adds to the counts. The data source must hold the new rows by the time the
// outermost endUpdates runs.
void TableView::insertRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation) {
  beginUpdates();
  for (const auto& ip : paths) ++pendingDelta_[ip.section];
  endUpdates();
}

void TableView::deleteRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation) {
  beginUpdates();
  for (const auto& ip : paths) {
    --pendingDelta_[ip.section];
    // Removed here so that endUpdates doesn't restore the selection onto whatever row takes that
    // path.
    selected_.erase(std::remove(selected_.begin(), selected_.end(), ip), selected_.end());
  }
  endUpdates();
}

// Swaps the cells of rows in sight. Others are skipped, as they ask the data source for a cell
// when they scroll in anyway. No row counts are checked or changed.
void TableView::reloadRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation) {
  requireMainThread("TableView::reloadRowsAtIndexPaths");
  auto ds = dataSource_.lock();
  auto d = tableDelegate_.lock();
  for (const auto& ip : paths) {
    auto it = visible_.find(ip);
    if (it == visible_.end()) continue;
    auto old = it->second;
    visible_.erase(it);
    if (d) d->didEndDisplayingCell(*this, *old, ip);
    enqueue(old);
    // Lets an automatic row be measured again, starting from its previous height.
    if (ip.section < numberOfSections()) sections_[static_cast<std::size_t>(ip.section)].measured[static_cast<std::size_t>(ip.row)] = false;
  }
  layoutVisibleCells();
}

// Ignores which sections are named: the whole table is reloaded, with the selection kept by index
// path.
void TableView::reloadSections(const std::vector<std::int64_t>&, TableViewRowAnimation) {
  auto selection = selected_;
  reloadData();
  for (const auto& ip : selection) {
    if (validPath(ip)) selected_.push_back(ip);
  }
  applySelectionToCells();
}

void TableView::moveRowAtIndexPath(IndexPath from, IndexPath to) {
  requireMainThread("TableView::moveRowAtIndexPath");
  if (!validPath(from)) return;
  beginUpdates();
  // Within one section the two cancel out, so the count must stay the same.
  --pendingDelta_[from.section];
  ++pendingDelta_[to.section];
  endUpdates();
}

// Looks among rows in sight; a scrolled-off row gives null and the data source isn't asked.
std::shared_ptr<TableViewCell> TableView::cellForRowAtIndexPath(IndexPath indexPath) const {
  auto it = visible_.find(indexPath);
  return it == visible_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells() const {
  std::vector<std::shared_ptr<TableViewCell>> out;
  for (const auto& [ip, cell] : visible_) out.push_back(cell);
  return out;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() const {
  std::vector<IndexPath> out;
  for (const auto& [ip, cell] : visible_) out.push_back(ip);
  return out;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell* cell) const {
  for (const auto& [ip, c] : visible_) {
    if (c.get() == cell) return ip;
  }
  return std::nullopt;
}

std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point p) const {
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    const Section& sec = sections_[s];
    for (std::size_t r = 0; r < sec.rowHeight.size(); ++r) {
      // The top edge belongs to the row and the bottom edge to the next one: with rows at 0 and
      // 44, y = 44 is row 1. Points on section headers or footers match no row.
      if (p.y >= sec.rowY[r] && p.y < sec.rowY[r] + sec.rowHeight[r] && p.x >= 0 && p.x < bounds().width()) {
        return IndexPath{static_cast<std::int64_t>(s), static_cast<std::int64_t>(r)};
      }
    }
  }
  return std::nullopt;
}

Rect TableView::rectForRowAtIndexPath(IndexPath ip) const {
  if (!validPath(ip)) return Rect();
  const Section& sec = sections_[static_cast<std::size_t>(ip.section)];
  const auto r = static_cast<std::size_t>(ip.row);
  return Rect(0, sec.rowY[r], bounds().width(), sec.rowHeight[r]);
}

Rect TableView::rectForSection(std::int64_t section) const {
  if (section < 0 || section >= numberOfSections()) return Rect();
  const Section& sec = sections_[static_cast<std::size_t>(section)];
  double h = sec.headerHeight + sec.footerHeight;
  for (double rh : sec.rowHeight) h += rh;
  return Rect(0, sec.headerY, bounds().width(), h);
}

void TableView::scrollToRowAtIndexPath(IndexPath ip, TableViewScrollPosition position, bool animated) {
  if (needsReload_) reloadData();
  if (!validPath(ip)) return;
  const Rect r = rectForRowAtIndexPath(ip);
  const Rect b = bounds();
  const EdgeInsets inset = adjustedContentInset();
  double y = contentOffset().y;
  switch (position) {
    case TableViewScrollPosition::Top: y = r.minY() - inset.top; break;
    case TableViewScrollPosition::Middle: y = r.midY() - b.height() / 2; break;
    case TableViewScrollPosition::Bottom: y = r.maxY() - b.height() + inset.bottom; break;
    case TableViewScrollPosition::None:
      // None scrolls as little as needed, and not at all for a row wholly in sight. With bounds 0
      // to 400, no insets and a row from 440 to 484, y becomes 84.
      if (r.minY() < b.minY() + inset.top) y = r.minY() - inset.top;
      else if (r.maxY() > b.maxY() - inset.bottom) y = r.maxY() - b.height() + inset.bottom;
      break;
  }
  // Keeps the table from scrolling past its ends, for example when Top is asked for the last row.
  y = std::clamp(y, minimumContentOffset().y, maximumContentOffset().y);
  setContentOffset({contentOffset().x, y}, animated);
}

std::optional<IndexPath> TableView::indexPathForSelectedRow() const {
  if (selected_.empty()) return std::nullopt;
  // selected_ is in the order of selection; the smallest path is the topmost row.
  return *std::min_element(selected_.begin(), selected_.end());
}

void TableView::applySelectionToCells() {
  for (auto& [ip, cell] : visible_) cell->setSelected(std::find(selected_.begin(), selected_.end(), ip) != selected_.end());
}

// Selection from code: the delegate isn't told of it, unlike in userSelectRowAtIndexPath. Passing
// no path clears a single selection and leaves a multiple one alone.
void TableView::selectRowAtIndexPath(std::optional<IndexPath> ip, bool animated, TableViewScrollPosition position) {
  requireMainThread("TableView::selectRowAtIndexPath");
  if (needsReload_) reloadData();
  if (!allowsMultipleSelection) selected_.clear();
  if (ip && validPath(*ip)) {
    if (std::find(selected_.begin(), selected_.end(), *ip) == selected_.end()) selected_.push_back(*ip);
    if (position != TableViewScrollPosition::None) scrollToRowAtIndexPath(*ip, position, animated);
  }
  applySelectionToCells();
}

void TableView::deselectRowAtIndexPath(IndexPath ip, bool) {
  requireMainThread("TableView::deselectRowAtIndexPath");
  selected_.erase(std::remove(selected_.begin(), selected_.end(), ip), selected_.end());
  if (auto cell = cellForRowAtIndexPath(ip)) cell->setSelected(false, true);
}

// Selection by the user. The delegate may refuse the row or name another one in willSelect; then
// the old selection is dropped with its callbacks before the new row is marked and didSelect
// called. With multiple selection a tap on a selected row deselects it instead.
void TableView::userSelectRowAtIndexPath(IndexPath ip) {
  requireMainThread("TableView::userSelectRowAtIndexPath");
  auto keep = shared_from_this();
  if (needsReload_) reloadData();
  if (!validPath(ip) || !allowsSelection) return;
  if (editing_ && !allowsSelectionDuringEditing) return;
  auto d = tableDelegate_.lock();
  std::optional<IndexPath> target = d ? d->willSelectRowAtIndexPath(*this, ip) : std::optional<IndexPath>(ip);
  if (!target || !validPath(*target)) return;
  const bool already = std::find(selected_.begin(), selected_.end(), *target) != selected_.end();
  if (allowsMultipleSelection && already) {
    deselectRowAtIndexPath(*target, true);
    if (d) d->didDeselectRowAtIndexPath(*this, *target);
    return;
  }
  if (!allowsMultipleSelection) {
    // A copy, since deselectRowAtIndexPath erases from selected_.
    for (const auto& old : std::vector<IndexPath>(selected_)) {
      if (old == *target) continue;
      deselectRowAtIndexPath(old, true);
      if (d) d->didDeselectRowAtIndexPath(*this, old);
    }
  }
  // Tapping the selected row again in single mode adds nothing but still reaches didSelect.
  if (!already) selected_.push_back(*target);
  if (auto cell = cellForRowAtIndexPath(*target)) cell->setSelected(true, true);
  if (d) d->didSelectRowAtIndexPath(*this, *target);
}

void TableView::setEditing(bool editing, bool animated) {
  requireMainThread("TableView::setEditing");
  (void)hideDeleteButton();
  editing_ = editing;
  for (auto& [ip, cell] : visible_) {
    // Rows that scroll in later get the same state in layoutVisibleCells.
    cell->setEditing(editing, animated);
    configureEditingControls(ip, *cell);
  }
}

// Passes an edit on to the data source if both it and the delegate allow the style; without a
// delegate Delete is allowed. The table changes nothing itself: removing the row and reporting it
// is left to the data source. True means that the request was passed on.
bool TableView::userCommitEditingStyle(TableViewCellEditingStyle style, IndexPath ip) {
  requireMainThread("TableView::userCommitEditingStyle");
  auto keep = shared_from_this();
  auto ds = dataSource_.lock();
  if (!ds || !validPath(ip) || !ds->canEditRowAtIndexPath(*this, ip)) return false;
  auto d = tableDelegate_.lock();
  const auto allowed = d ? d->editingStyleForRowAtIndexPath(*this, ip) : TableViewCellEditingStyle::Delete;
  if (allowed != style || style == TableViewCellEditingStyle::None) return false;
  ds->commitEditingStyle(*this, style, ip);
  return true;
}

bool TableView::userMoveRow(IndexPath from, IndexPath to) {
  requireMainThread("TableView::userMoveRow");
  auto keep = shared_from_this();
  auto ds = dataSource_.lock();
  if (!ds || !validPath(from) || !ds->canMoveRowAtIndexPath(*this, from)) return false;
  if (to.section < 0 || to.section >= numberOfSections() || to.row < 0) return false;
  // The row leaves its place first, so in its own section of 5 the last index is 4, while another
  // section of 5 takes it at 5, after its last row.
  const std::int64_t limit = numberOfRowsInSection(to.section) - (to.section == from.section ? 1 : 0);
  to.row = std::min(to.row, limit);
  ds->moveRowAtIndexPath(*this, from, to);
  // The data source moved its data already; the table follows without asking again.
  needsReload_ = true;
  reloadData();
  return true;
}

bool TableView::canDeleteRow(IndexPath ip) const {
  auto ds = dataSource_.lock();
  auto& self = const_cast<TableView&>(*this);
  if (!ds || !validPath(ip) || !ds->canEditRowAtIndexPath(self, ip)) return false;
  auto d = tableDelegate_.lock();
  return (d ? d->editingStyleForRowAtIndexPath(self, ip) : TableViewCellEditingStyle::Delete) ==
         TableViewCellEditingStyle::Delete;
}

void TableView::configureEditingControls(IndexPath ip, TableViewCell& cell) {
  if (!editing_) return cell.setEditingControls(false, false);
  auto ds = dataSource_.lock();
  cell.setEditingControls(canDeleteRow(ip), ds && ds->canMoveRowAtIndexPath(*this, ip));
}

// Tells whether a button was showing, which touchesBegan uses to swallow the touch. The row may
// have scrolled away; enqueue has then closed its button already.
bool TableView::hideDeleteButton() {
  if (!deleteButtonRow_) return false;
  if (auto cell = cellForRowAtIndexPath(*deleteButtonRow_)) cell->setDeleteButtonReveal(0);
  deleteButtonRow_.reset();
  return true;
}

// The red disc doesn't delete; it opens the Delete button, whose click does. Another row's open
// button closes first, so one row at a time shows it.
void TableView::deleteControlClicked(TableViewCell& cell) {
  const auto ip = indexPathForCell(&cell);
  if (!ip || !canDeleteRow(*ip)) return;
  const IndexPath row = *ip;
  (void)hideDeleteButton();
  deleteButtonRow_.emplace(row);
  cell.setDeleteButtonReveal(TableViewCell::kDeleteButtonWidth);
}

void TableView::deleteButtonClicked(TableViewCell& cell) {
  auto keep = shared_from_this();
  // Resolved at click time from the cell, since rows may have shifted after the button was opened.
  const auto ip = indexPathForCell(&cell);
  (void)hideDeleteButton();
  if (ip) (void)userCommitEditingStyle(TableViewCellEditingStyle::Delete, *ip);
}

bool TableView::showRowMenu(Point p) {
  requireMainThread("TableView::showRowMenu");
  auto keep = shared_from_this();
  if (needsReload_) reloadData();
  const auto ip = indexPathForRowAtPoint(p);
  return ip && showRowMenu(*ip);
}

// Offers the delegate's actions, then Delete if the row can be deleted, then Cancel. Returns false
// without showing anything when there is no such row, window, view controller to present from, or
// action.
bool TableView::showRowMenu(IndexPath indexPath) {
  requireMainThread("TableView::showRowMenu");
  auto keep = shared_from_this();
  if (needsReload_) reloadData();
  if (!validPath(indexPath) || !window()) return false;
  const std::optional<IndexPath> ip = indexPath;
  std::vector<TableRowAction> offered;
  if (auto d = tableDelegate_.lock()) offered = d->menuActionsForRowAtIndexPath(*this, indexPath);
  const bool deletable = canDeleteRow(indexPath);
  if (offered.empty() && !deletable) return false;
  auto top = window()->topViewController();
  if (!top) return false;
  (void)hideDeleteButton();
  auto cell = cellForRowAtIndexPath(*ip);
  std::string title;
  if (cell) {
    title = rowName(*cell->contentView());
    // Falls back to a button's title, which rowName leaves out.
    if (title.empty() && !cell->displayedTexts().empty()) title = cell->displayedTexts().front();
  }
  auto sheet = AlertController::make(title, "", AlertControllerStyle::ActionSheet);
  std::weak_ptr<View> weak = weak_from_this();
  const IndexPath row = *ip;
  for (auto& action : offered) {
    sheet->addAction(AlertAction::make(action.title, AlertActionStyle::Default, [handler = std::move(action.handler)](AlertAction&) {
      if (handler) handler();
    }));
  }
  if (deletable) {
    // The sheet may outlive the table, hence the weak pointer. The row is held by value, and
    // userCommitEditingStyle checks it again when Delete is chosen.
    sheet->addAction(AlertAction::make("Delete", AlertActionStyle::Destructive, [weak, row](AlertAction&) {
      if (auto table = std::static_pointer_cast<TableView>(weak.lock())) {
        (void)table->userCommitEditingStyle(TableViewCellEditingStyle::Delete, row);
      }
    }));
  }
  sheet->addAction(AlertAction::make("Cancel", AlertActionStyle::Cancel));
  // Where the menu is a popover (a tablet), it points at the row it is for.
  if (auto* popover = sheet->popoverPresentationController()) {
    popover->sourceView = shared_from_this();
    popover->sourceRect = rectForRowAtIndexPath(row);
  }
  top->presentViewController(sheet, true);
  return true;
}

// Picks one row in order of preference: the one with an open Delete button, the ringed one, the
// topmost selected one, the one under the pointer. If that row can't be deleted the answer is
// false and the next candidate isn't tried.
bool TableView::deleteRowByKey(std::optional<Point> pointer) {
  requireMainThread("TableView::deleteRowByKey");
  auto keep = shared_from_this();
  std::optional<IndexPath> row = deleteButtonRow_;
  // The ringed row: the keys say which row they are on.
  if (!row && FocusRing::owner() == this) {
    (void)keyFocusRingView();
    row = keyRow_;
  }
  if (!row) row = indexPathForSelectedRow();
  if (!row && pointer) row = indexPathForRowAtPoint(*pointer);
  if (!row || !canDeleteRow(*row)) return false;
  (void)hideDeleteButton();
  return userCommitEditingStyle(TableViewCellEditingStyle::Delete, *row);
}

// Decides on Began what the pan is for and keeps to that in panMode_: dragging a row by its handle
// while editing, sliding a row's Delete button out, or scrolling. Later states go to the chosen
// branch.
void TableView::handlePan() {
  auto keep = shared_from_this();
  PanGestureRecognizer* pan = panGestureRecognizer();
  const GestureState state = pan->state();
  const Point t = pan->translationInView(nullptr);
  if (state == GestureState::Began) {
    panMode_ = PanMode::Scroll;
    const Point now = pan->locationInView(this);
    // Takes back the movement so far to get where the finger went down: now at 200 after moving
    // -20 means 220. The row and the handle are judged by that point.
    const Point start{now.x - t.x, now.y - t.y};
    const auto row = indexPathForRowAtPoint(start);
    auto ds = dataSource_.lock();
    const bool horizontal = std::fabs(t.x) > std::fabs(t.y);
    if (row && editing_ && ds && ds->canMoveRowAtIndexPath(*this, *row) &&
        start.x >= bounds().width() - TableViewCell::kReorderHandleWidth) {
      panMode_ = PanMode::Reorder;
      panRow_ = *row;
      if (auto cell = cellForRowAtIndexPath(*row)) bringSubviewToFront(cell.get());
    } else if (row && !editing_ && horizontal && (t.x < 0 || deleteButtonRow_ == row) && canDeleteRow(*row)) {
      // A swipe has to go left, except on the row whose button is open, where going right closes
      // it.
      panMode_ = PanMode::Swipe;
      panRow_ = *row;
      if (deleteButtonRow_ != row) (void)hideDeleteButton();
      auto cell = cellForRowAtIndexPath(*row);
      // An open button slides on from where it stands rather than jumping to zero.
      panStartReveal_ = cell ? cell->deleteButtonReveal() : 0;
    } else {
      (void)hideDeleteButton();
    }
  }
  switch (panMode_) {
    case PanMode::Scroll: return ScrollView::handlePan();
    case PanMode::Swipe: {
      auto cell = cellForRowAtIndexPath(panRow_);
      if (!cell) return;
      if (state == GestureState::Began || state == GestureState::Changed) {
        // From 0, a move of -30 shows 30 points; setDeleteButtonReveal cuts off what goes beyond
        // its range.
        cell->setDeleteButtonReveal(panStartReveal_ - t.x);
        return;
      }
      // Let go: more than half shown stays open.
      const bool open = state == GestureState::Ended && cell->deleteButtonReveal() >= TableViewCell::kDeleteButtonWidth / 2;
      // A cancelled pan closes the button however much of it shows.
      cell->setDeleteButtonReveal(open ? TableViewCell::kDeleteButtonWidth : 0);
      if (open) deleteButtonRow_ = panRow_;
      else if (deleteButtonRow_ == panRow_) deleteButtonRow_.reset();
      panMode_ = PanMode::Scroll;
      return;
    }
    case PanMode::Reorder: {
      auto cell = cellForRowAtIndexPath(panRow_);
      const Rect home = rectForRowAtIndexPath(panRow_);
      if (!cell) return;
      const double y = std::clamp(home.minY() + t.y, 0.0, std::max(0.0, contentSize().height - home.height()));
      if (state == GestureState::Began || state == GestureState::Changed) {
        cell->setFrame(Rect(0, y, bounds().width(), home.height()));
        return;
      }
      // Reset before the layout below, which would otherwise leave the row where it was dropped.
      panMode_ = PanMode::Scroll;
      // The row goes where its middle was let go, in its own section.
      IndexPath to = panRow_;
      // With 44-point rows at 0, 44 and 88, dragging the first down by 70 puts its middle at 92,
      // so it lands on row 2.
      const double middle = y + home.height() / 2;
      const std::int64_t rows = numberOfRowsInSection(panRow_.section);
      for (std::int64_t r = 0; r < rows; ++r) {
        const Rect rect = rectForRowAtIndexPath({panRow_.section, r});
        if (middle >= rect.minY() && middle < rect.maxY()) to.row = r;
      }
      // A drop past the section's ends, over a header or another section, counts as its last or
      // first row.
      if (middle >= rectForRowAtIndexPath({panRow_.section, rows - 1}).maxY()) to.row = rows - 1;
      if (middle < rectForRowAtIndexPath({panRow_.section, 0}).minY()) to.row = 0;
      if (state == GestureState::Ended && to != panRow_ && userMoveRow(panRow_, to)) return;
      // Reached when the row stayed on its place, the pan was cancelled or the move was refused;
      // it puts the cell back.
      layoutVisibleCells();
      return;
    }
  }
}

// Just remembers and highlights the touched row; selection waits for touchesEnded. The delegate
// can refuse the highlight, which doesn't stop the selection.
void TableView::touchesBegan(const std::vector<const Touch*>& touches, const Event& event) {
  touchedRow_.reset();
  // A touch elsewhere on the table hides a Delete button that shows, and does nothing else.
  touchHidDeleteButton_ = hideDeleteButton();
  if (touchHidDeleteButton_) return;
  if (touches.empty()) return ScrollView::touchesBegan(touches, event);
  touchedRow_ = indexPathForRowAtPoint(touches.front()->locationInView(this));
  if (touchedRow_) {
    auto d = tableDelegate_.lock();
    if (auto cell = cellForRowAtIndexPath(*touchedRow_); cell && (!d || d->shouldHighlightRowAtIndexPath(*this, *touchedRow_))) {
      cell->setHighlighted(true);
    }
  }
}

void TableView::touchesEnded(const std::vector<const Touch*>& touches, const Event&) {
  auto row = touchedRow_;
  touchedRow_.reset();
  // The touch that closed a Delete button ends here, so it doesn't also select a row.
  if (touchHidDeleteButton_) {
    touchHidDeleteButton_ = false;
    return;
  }
  if (!row || touches.empty()) return;
  if (auto cell = cellForRowAtIndexPath(*row)) cell->setHighlighted(false);
  // Lifting the finger on another row than it went down on selects nothing.
  if (indexPathForRowAtPoint(touches.front()->locationInView(this)) == row) userSelectRowAtIndexPath(*row);
}

void TableView::touchesCancelled(const std::vector<const Touch*>&, const Event&) {
  if (touchedRow_) {
    if (auto cell = cellForRowAtIndexPath(*touchedRow_)) cell->setHighlighted(false);
  }
  touchedRow_.reset();
}

// ---- Table view controller

TableViewController::TableViewController(TableViewStyle style) : style_(style) {}

TableViewController::TableViewController(std::string nibName, TableViewStyle style)
    : ViewController(std::move(nibName)), style_(style) {}

// Uses the view that the base class loaded if it is a table, and otherwise makes one the size of
// the screen.
void TableViewController::loadView() {
  ViewController::loadView();
  if (isViewLoaded() && std::dynamic_pointer_cast<TableView>(view())) {
    setTableView(std::static_pointer_cast<TableView>(view()));
    return;
  }
  setTableView(std::make_shared<TableView>(Screen::main().bounds(), style_));
}

// Makes this controller the table's data source and delegate. It needs a shared_ptr owner, so it
// can't be called from a constructor, and table must not be null.
void TableViewController::setTableView(std::shared_ptr<TableView> table) {
  auto self = std::dynamic_pointer_cast<TableViewController>(shared_from_this());
  table->setDataSource(std::static_pointer_cast<TableViewDataSource>(self));
  table->setTableDelegate(std::static_pointer_cast<TableViewDelegate>(self));
  // Skipped when the table is the view already, as when loadView found it there.
  if (table.get() != (isViewLoaded() ? view().get() : nullptr)) setView(table);
}

// An unchecked cast: the view has to be a TableView, as loadView arranges.
TableView* TableViewController::tableView() { return static_cast<TableView*>(view().get()); }

std::shared_ptr<TableView> TableViewController::tableViewShared() { return std::static_pointer_cast<TableView>(view()); }

std::shared_ptr<RefreshControl> TableViewController::refreshControl() const {
  return isViewLoaded() ? const_cast<TableViewController*>(this)->tableView()->refreshControl() : nullptr;
}

void TableViewController::setRefreshControl(std::shared_ptr<RefreshControl> control) {
  tableView()->setRefreshControl(std::move(control));
}

void TableViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  // The first appearance loads the rows; later ones keep what is there, and new data needs an
  // explicit reload.
  if (!reloadedOnce_) {
    reloadedOnce_ = true;
    tableView()->reloadData();
  }
  if (clearsSelectionOnViewWillAppear) {
    for (const auto& ip : tableView()->indexPathsForSelectedRows()) tableView()->deselectRowAtIndexPath(ip, animated);
  }
}

void TableViewController::setStaticCells(std::vector<std::vector<std::shared_ptr<TableViewCell>>> sections) {
  // The controller shares ownership of these cells, so they and their state survive being taken
  // off screen.
  static_ = std::move(sections);
  if (isViewLoaded()) tableView()->reloadData();
}

std::int64_t TableViewController::numberOfSectionsInTableView(TableView&) {
  // Without static cells there is one section, and numberOfRowsInSection gives it 0 rows.
  return static_.empty() ? 1 : static_cast<std::int64_t>(static_.size());
}

std::int64_t TableViewController::numberOfRowsInSection(TableView&, std::int64_t section) {
  if (section < 0 || section >= static_cast<std::int64_t>(static_.size())) return 0;
  return static_cast<std::int64_t>(static_[static_cast<std::size_t>(section)].size());
}

// Hands out the same cell object for a row each time, without dequeuing. Null for a path out of
// range makes the table show an empty cell.
std::shared_ptr<TableViewCell> TableViewController::cellForRowAtIndexPath(TableView&, IndexPath ip) {
  if (ip.section < 0 || ip.section >= static_cast<std::int64_t>(static_.size())) return nullptr;
  const auto& rows = static_[static_cast<std::size_t>(ip.section)];
  if (ip.row < 0 || ip.row >= static_cast<std::int64_t>(rows.size())) return nullptr;
  return rows[static_cast<std::size_t>(ip.row)];
}

void TableViewController::setEditing(bool editing, bool animated) {
  ViewController::setEditing(editing, animated);
  tableView()->setEditing(editing, animated);
}

}  // namespace platform
