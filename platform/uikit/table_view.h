// Tables: rows in sections, drawn by cells that the data source makes (usually by dequeuing a cell
// registered under a reuse identifier). Only the rows inside the bounds have cells; a cell that scrolls
// out goes back to its identifier's reuse pool and is handed out again after `prepareForReuse`. A
// dequeue with an unregistered identifier and an empty pool answers null. Row heights come from the
// delegate, the table's row height, or (automatic) the cell's own fitting size once it is shown.
// Selection, editing (delete, insert, move) and batch updates follow the platform's rules; an update
// whose row counts do not add up raises "InternalInconsistencyException".
// What a person does to rows: a row dragged left reveals its Delete button (dragged back, or any other
// touch on the table, hides it), a click on that button deletes the row; a right click opens a sheet of
// the row's actions; in editing mode a row shows the delete control (a click reveals the Delete
// button) and, when it may move, a reorder handle at its right end that a drag moves the row by.
// The table owns its cells; the data source and delegate are held weakly. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/control.h"
#include "platform/uikit/scroll_view.h"
#include "platform/uikit/view_controller.h"

namespace platform {

struct IndexPath {
  std::int64_t section = 0;
  std::int64_t row = 0;
  static IndexPath forRow(std::int64_t row, std::int64_t section) { return {section, row}; }
  friend auto operator<=>(const IndexPath&, const IndexPath&) = default;
};

enum class TableViewStyle { Plain, Grouped, InsetGrouped };
enum class TableViewCellStyle { Default, Value1, Value2, Subtitle };
// Values as the platform numbers them (the screens compare them).
enum class TableViewCellAccessoryType { None = 0, DisclosureIndicator = 1, DetailDisclosureButton = 2, Checkmark = 3, DetailButton = 4 };
enum class TableViewCellEditingStyle { None = 0, Delete = 1, Insert = 2 };
enum class TableViewCellSeparatorStyle { None = 0, SingleLine = 1 };
enum class TableViewCellSelectionStyle { None = 0, Blue = 1, Gray = 2, Default = 3 };
enum class TableViewRowAnimation { Fade, Right, Left, Top, Bottom, None, Middle, Automatic };
enum class TableViewScrollPosition { None, Top, Middle, Bottom };
inline constexpr double kTableViewAutomaticDimension = -1;

class TableView;

class TableViewCell : public View {
 public:
  TableViewCell(TableViewCellStyle style, std::string reuseIdentifier);
  explicit TableViewCell(const Rect& frame = Rect(0, 0, 320, 44));

  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  void setReuseIdentifier(std::string id) { reuseIdentifier_ = std::move(id); }
  TableViewCellStyle style() const { return style_; }
  View* contentView() const { return contentView_.get(); }
  std::shared_ptr<View> contentViewShared() const { return contentView_; }
  // The style's labels and image view (made on first use for the default styles).
  Label* textLabel();
  Label* detailTextLabel();
  ImageView* imageView();

  TableViewCellAccessoryType accessoryType = TableViewCellAccessoryType::None;
  TableViewCellAccessoryType editingAccessoryType = TableViewCellAccessoryType::None;
  std::shared_ptr<View> accessoryView() const { return accessoryView_; }
  void setAccessoryView(std::shared_ptr<View> v);
  TableViewCellSelectionStyle selectionStyle = TableViewCellSelectionStyle::Default;
  EdgeInsets separatorInset{0, 16, 0, 0};
  bool showsReorderControl = false;
  std::int64_t indentationLevel = 0;
  std::shared_ptr<View> backgroundView() const { return backgroundView_; }
  void setBackgroundView(std::shared_ptr<View> v);
  std::shared_ptr<View> selectedBackgroundView;

  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected, bool animated = false);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted, bool animated = false);
  bool isEditing() const { return editing_; }
  virtual void setEditing(bool editing, bool animated = false);

  // Called when the table hands the cell out again.
  virtual void prepareForReuse() {}

  // The editing controls, as the table sets them: the delete control and the reorder handle shown in
  // editing mode, and how much of the Delete button (0 to kDeleteButtonWidth points) shows at the right.
  static constexpr double kDeleteButtonWidth = 80;
  static constexpr double kReorderHandleWidth = 44;
  void setEditingControls(bool deleteControl, bool reorderHandle);
  void setDeleteButtonReveal(double points);
  double deleteButtonReveal() const { return reveal_; }
  Button* deleteButton() const { return deleteButton_.get(); }
  Button* deleteControl() const { return deleteControl_.get(); }
  View* reorderHandle() const { return reorderHandle_.get(); }

  void didMoveToSuperview() override;
  void layoutSubviews() override;
  // Height that shows the content at `size.width` (automatic row heights).
  Size sizeThatFits(Size size) const override;
  // The texts the cell shows, in reading order (labels of the content view, depth first).
  std::vector<std::string> displayedTexts() const;
  std::string accessibilityLabel() const override;

 private:
  void ensureContent();
  void ensureEditingControls();
  TableViewCellStyle style_ = TableViewCellStyle::Default;
  std::shared_ptr<Button> deleteButton_;
  std::shared_ptr<Button> deleteControl_;
  std::shared_ptr<View> reorderHandle_;
  bool showsDeleteControl_ = false;
  bool showsReorderHandle_ = false;
  double reveal_ = 0;
  std::string reuseIdentifier_;
  std::shared_ptr<View> contentView_;
  std::shared_ptr<Label> textLabel_;
  std::shared_ptr<Label> detailTextLabel_;
  std::shared_ptr<ImageView> imageView_;
  std::shared_ptr<View> accessoryView_;
  std::shared_ptr<View> backgroundView_;
  bool selected_ = false;
  bool highlighted_ = false;
  bool editing_ = false;
};

class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual std::int64_t numberOfSectionsInTableView(TableView&) { return 1; }
  virtual std::int64_t numberOfRowsInSection(TableView&, std::int64_t section) = 0;
  virtual std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, IndexPath indexPath) = 0;
  virtual std::optional<std::string> titleForHeaderInSection(TableView&, std::int64_t) { return std::nullopt; }
  virtual std::optional<std::string> titleForFooterInSection(TableView&, std::int64_t) { return std::nullopt; }
  virtual bool canEditRowAtIndexPath(TableView&, IndexPath) { return true; }
  virtual bool canMoveRowAtIndexPath(TableView&, IndexPath) { return false; }
  virtual void commitEditingStyle(TableView&, TableViewCellEditingStyle, IndexPath) {}
  virtual void moveRowAtIndexPath(TableView&, IndexPath /*from*/, IndexPath /*to*/) {}
};

// An action a row's menu offers before its Delete (a bookmark's Rename).
struct TableRowAction {
  std::string title;
  std::function<void()> handler;
};

class TableViewDelegate : public ScrollViewDelegate {
 public:
  // Optional answers: nullopt means "not implemented" (the table's own value is used).
  virtual std::optional<double> heightForRowAtIndexPath(TableView&, IndexPath) { return std::nullopt; }
  virtual std::optional<double> heightForHeaderInSection(TableView&, std::int64_t) { return std::nullopt; }
  virtual std::optional<double> heightForFooterInSection(TableView&, std::int64_t) { return std::nullopt; }
  virtual std::shared_ptr<View> viewForHeaderInSection(TableView&, std::int64_t) { return nullptr; }
  virtual std::shared_ptr<View> viewForFooterInSection(TableView&, std::int64_t) { return nullptr; }
  virtual void willDisplayCell(TableView&, TableViewCell&, IndexPath) {}
  virtual void didEndDisplayingCell(TableView&, TableViewCell&, IndexPath) {}
  virtual bool shouldHighlightRowAtIndexPath(TableView&, IndexPath) { return true; }
  // The row to select instead, or nullopt to select none.
  virtual std::optional<IndexPath> willSelectRowAtIndexPath(TableView&, IndexPath indexPath) { return indexPath; }
  virtual void didSelectRowAtIndexPath(TableView&, IndexPath) {}
  virtual void didDeselectRowAtIndexPath(TableView&, IndexPath) {}
  virtual TableViewCellEditingStyle editingStyleForRowAtIndexPath(TableView&, IndexPath) {
    return TableViewCellEditingStyle::Delete;
  }
  // What the row's menu offers before Delete (none: Delete alone, when the row may be deleted).
  virtual std::vector<TableRowAction> menuActionsForRowAtIndexPath(TableView&, IndexPath) { return {}; }
};

class TableView : public ScrollView {
 public:
  using CellFactory = std::function<std::shared_ptr<TableViewCell>()>;

  explicit TableView(const Rect& frame = {}, TableViewStyle style = TableViewStyle::Plain);
  ~TableView() override;

  TableViewStyle style() const { return style_; }
  void setDataSource(std::weak_ptr<TableViewDataSource> d) { dataSource_ = std::move(d); needsReload_ = true; setNeedsLayout(); }
  std::shared_ptr<TableViewDataSource> dataSource() const { return dataSource_.lock(); }
  void setTableDelegate(std::weak_ptr<TableViewDelegate> d);
  std::shared_ptr<TableViewDelegate> tableDelegate() const { return tableDelegate_.lock(); }

  double rowHeight = 44;
  double estimatedRowHeight = 44;
  double sectionHeaderHeight = kTableViewAutomaticDimension;
  double sectionFooterHeight = kTableViewAutomaticDimension;
  TableViewCellSeparatorStyle separatorStyle = TableViewCellSeparatorStyle::SingleLine;
  std::optional<Color> separatorColor;
  EdgeInsets separatorInset{0, 16, 0, 0};
  bool allowsSelection = true;
  bool allowsMultipleSelection = false;
  bool allowsSelectionDuringEditing = false;
  std::shared_ptr<View> backgroundView() const { return backgroundView_; }
  void setBackgroundView(std::shared_ptr<View> v);
  std::shared_ptr<View> tableHeaderView() const { return headerView_; }
  void setTableHeaderView(std::shared_ptr<View> v);
  std::shared_ptr<View> tableFooterView() const { return footerView_; }
  void setTableFooterView(std::shared_ptr<View> v);

  // Registration and reuse.
  void registerNib(const std::string& nibName, const std::string& reuseIdentifier);
  void registerCellFactory(const std::string& reuseIdentifier, CellFactory factory);
  std::shared_ptr<TableViewCell> dequeueReusableCellWithIdentifier(const std::string& reuseIdentifier);
  std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& reuseIdentifier, IndexPath indexPath);
  // Cells made by registrations so far (not counting reuse).
  std::size_t cellsCreated() const { return cellsCreated_; }

  // Data.
  void reloadData();
  std::int64_t numberOfSections() const { return static_cast<std::int64_t>(sections_.size()); }
  std::int64_t numberOfRowsInSection(std::int64_t section) const;
  void reloadRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation animation = TableViewRowAnimation::Automatic);
  void reloadSections(const std::vector<std::int64_t>& sections, TableViewRowAnimation animation = TableViewRowAnimation::Automatic);
  void insertRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation animation = TableViewRowAnimation::Automatic);
  void deleteRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation animation = TableViewRowAnimation::Automatic);
  void moveRowAtIndexPath(IndexPath from, IndexPath to);
  void beginUpdates();
  void endUpdates();
  void performBatchUpdates(const std::function<void()>& updates, std::function<void(bool)> completion = {});

  // Cells and geometry.
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(IndexPath indexPath) const;
  std::vector<std::shared_ptr<TableViewCell>> visibleCells() const;
  std::vector<IndexPath> indexPathsForVisibleRows() const;
  std::optional<IndexPath> indexPathForCell(const TableViewCell* cell) const;
  // The row under a point in the table's (content) coordinates.
  std::optional<IndexPath> indexPathForRowAtPoint(Point p) const;
  Rect rectForRowAtIndexPath(IndexPath indexPath) const;
  Rect rectForSection(std::int64_t section) const;
  void scrollToRowAtIndexPath(IndexPath indexPath, TableViewScrollPosition position, bool animated);

  // Selection.
  std::optional<IndexPath> indexPathForSelectedRow() const;
  std::vector<IndexPath> indexPathsForSelectedRows() const { return selected_; }
  void selectRowAtIndexPath(std::optional<IndexPath> indexPath, bool animated, TableViewScrollPosition position);
  void deselectRowAtIndexPath(IndexPath indexPath, bool animated);
  // A person's tap on a row: the delegate's will-select, deselection of the old row, did-select.
  void userSelectRowAtIndexPath(IndexPath indexPath);

  // Editing.
  bool isEditing() const { return editing_; }
  void setEditing(bool editing, bool animated = false);
  // A person's delete (swipe and confirm) or insert on a row; false when the row may not be edited so.
  bool userCommitEditingStyle(TableViewCellEditingStyle style, IndexPath indexPath);
  // A person's drag of a row's reorder control; false when the row may not move.
  bool userMoveRow(IndexPath from, IndexPath to);
  // Whether a person may delete the row (the data source lets it be edited, its style is Delete).
  bool canDeleteRow(IndexPath indexPath) const;
  // The row whose Delete button shows, if any.
  std::optional<IndexPath> rowShowingDeleteButton() const { return deleteButtonRow_; }
  // Hides the Delete button that shows; false when none did.
  bool hideDeleteButton();
  // The right click at `p` (the table's coordinates), or the menu key on a row: a sheet of the row's
  // actions (the delegate's, then Delete when the row may be deleted, then Cancel) from the window's top
  // screen; false when no row is there or it has no action.
  bool showRowMenu(Point p);
  bool showRowMenu(IndexPath indexPath);
  // The Delete key: deletes the row showing its Delete button, else the key row while the ring is on
  // the table, else the selected row, else the row at `pointer` (the table's coordinates); false when
  // none of them may be deleted.
  bool deleteRowByKey(std::optional<Point> pointer);

  // Keys: a table with rows to choose is one stop of the ring, which goes around its key row (the
  // first row wholly shown until an arrow moves it); Up and Down move it a row, brought into sight;
  // Return or Space selects it as a tap does.
  std::optional<IndexPath> keyRow() const { return keyRow_; }
  bool canTakeKeyFocus() const override;
  View* keyFocusRingView() override;
  bool keyMove(int dx, int dy) override;
  bool keyActivate() override;

  void layoutSubviews() override;
  void touchesBegan(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesEnded(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesCancelled(const std::vector<const Touch*>& touches, const Event& event) override;

 protected:
  void contentOffsetDidChange() override { layoutVisibleCells(); }
  void handlePan() override;

 private:
  friend class TableViewCell;
  enum class PanMode { Scroll, Swipe, Reorder };
  void configureEditingControls(IndexPath ip, TableViewCell& cell);
  void deleteControlClicked(TableViewCell& cell);
  void deleteButtonClicked(TableViewCell& cell);
  struct Section {
    double headerY = 0, headerHeight = 0, footerHeight = 0;
    std::vector<double> rowY, rowHeight;
    std::vector<bool> measured;  // automatic heights taken from a shown cell
    std::shared_ptr<View> header, footer;
  };
  bool automaticHeight(IndexPath ip) const;
  double heightFor(IndexPath ip);
  void rebuildGeometry();
  void restack();
  void layoutVisibleCells();
  void enqueue(const std::shared_ptr<TableViewCell>& cell);
  void checkUpdate(const std::vector<std::int64_t>& before);
  void applySelectionToCells();
  bool validPath(IndexPath ip) const;

  TableViewStyle style_;
  std::weak_ptr<TableViewDataSource> dataSource_;
  std::weak_ptr<TableViewDelegate> tableDelegate_;
  std::vector<Section> sections_;
  std::map<std::string, CellFactory> factories_;
  std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> pool_;
  std::map<IndexPath, std::shared_ptr<TableViewCell>> visible_;
  std::vector<IndexPath> selected_;
  std::shared_ptr<View> backgroundView_;
  std::shared_ptr<View> headerView_;
  std::shared_ptr<View> footerView_;
  std::size_t cellsCreated_ = 0;
  bool editing_ = false;
  bool needsReload_ = true;
  bool inLayout_ = false;
  int updateDepth_ = 0;
  std::vector<std::int64_t> countsBeforeUpdate_;
  std::int64_t pendingInsertDelta_ = 0;
  std::map<std::int64_t, std::int64_t> pendingDelta_;
  std::optional<IndexPath> touchedRow_;
  // A touch that only hid a Delete button selects nothing.
  bool touchHidDeleteButton_ = false;
  std::optional<IndexPath> deleteButtonRow_;
  std::optional<IndexPath> keyRow_;
  PanMode panMode_ = PanMode::Scroll;
  IndexPath panRow_;
  double panStartReveal_ = 0;
};

// A controller whose view is a table it is data source and delegate of.
class TableViewController : public ViewController, public TableViewDataSource, public TableViewDelegate {
 public:
  explicit TableViewController(TableViewStyle style = TableViewStyle::Plain);
  TableViewController(std::string nibName, TableViewStyle style);

  TableView* tableView();
  std::shared_ptr<TableView> tableViewShared();
  void setTableView(std::shared_ptr<TableView> table);
  bool clearsSelectionOnViewWillAppear = true;
  std::shared_ptr<RefreshControl> refreshControl() const;
  void setRefreshControl(std::shared_ptr<RefreshControl> control);

  void loadView() override;
  void viewWillAppear(bool animated) override;
  void setEditing(bool editing, bool animated) override;

  // Static content (what an interface file lays out): the cells by section. Screens that answer the
  // data-source calls themselves ignore it.
  void setStaticCells(std::vector<std::vector<std::shared_ptr<TableViewCell>>> sections);
  const std::vector<std::vector<std::shared_ptr<TableViewCell>>>& staticCells() const { return static_; }

  std::int64_t numberOfSectionsInTableView(TableView&) override;
  std::int64_t numberOfRowsInSection(TableView&, std::int64_t section) override;
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, IndexPath indexPath) override;

 private:
  std::vector<std::vector<std::shared_ptr<TableViewCell>>> static_;
  TableViewStyle style_;
  bool reloadedOnce_ = false;
};

}  // namespace platform
