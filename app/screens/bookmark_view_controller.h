// The bookmarks screen: the bookmarks of the book being played, one row each (name, chapter title,
// position as "m:ss" with unbounded minutes). Add makes a bookmark at the player's position named with
// the shown count + 1; choosing a row jumps the player there and closes the screen; a swipe deletes;
// a long press on a highlighted row (or "Rename" in the row's menu, which the right button and the menu
// key open) opens a field over the name, and Return or a tap outside the field
// stores the new name, as list names are kept: trimmed of what shows nothing at its ends, and refused
// when nothing of it shows ("Type a name for the bookmark." under the field, which stays open). Every change goes through the data controller, which saves and sends the book's
// history with its bookmarks. The rows are the screen's own copy of the bookmarks handed over before
// presentation; later changes made elsewhere do not show.
// Presented in its own navigation controller by the player screen; main thread only. Without a current
// chapter Add only writes the log line.
#pragma once

#include <memory>
#include <vector>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/pl_bookmark.h"
#include "app/playback/pl_player.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/table_view.h"

namespace app {

inline constexpr char kBookmarkViewControllerScene[] = "PLBookmarkViewController";
inline constexpr char kBookmarkCellIdentifier[] = "BookmarkCell";
inline constexpr std::int64_t kBookmarkNameTag = 1;
inline constexpr std::int64_t kBookmarkChapterTag = 2;
inline constexpr std::int64_t kBookmarkPositionTag = 3;

class PLBookmarkViewController : public platform::TableViewController {
 public:
  PLBookmarkViewController();

  // The data controller the screen works with; null: the process's shared one.
  static void setBooksDataController(BooksDataController* controller);

  const std::vector<std::shared_ptr<PLBookmark>>& bookmarks() const { return bookmarks_; }
  void setBookmarks(std::vector<std::shared_ptr<PLBookmark>> bookmarks) { bookmarks_ = std::move(bookmarks); }

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;

  void dismiss();
  void addBookmark();
  void handleLongPress(platform::GestureRecognizer& recognizer);
  // Opens the field over the row's name (the long press's, and the row menu's "Rename").
  void beginRenaming(platform::IndexPath indexPath);
  void doneEditingCell();
  // The overlay button holding the name field while a rename is open, else null.
  const std::shared_ptr<platform::Button>& editOverlay() const { return overlay_; }

  std::int64_t numberOfSectionsInTableView(platform::TableView&) override { return 1; }
  std::int64_t numberOfRowsInSection(platform::TableView&, std::int64_t section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 platform::IndexPath indexPath) override;
  void didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  void commitEditingStyle(platform::TableView& table, platform::TableViewCellEditingStyle style,
                          platform::IndexPath indexPath) override;
  // A row's menu (the right button's, the menu key's) offers "Rename" before its Delete.
  std::vector<platform::TableRowAction> menuActionsForRowAtIndexPath(platform::TableView& table,
                                                                     platform::IndexPath indexPath) override;

 private:
  std::shared_ptr<PLPlayer> player_;
  std::vector<std::shared_ptr<PLBookmark>> bookmarks_;
  std::weak_ptr<platform::TableViewCell> editingCell_;
  std::shared_ptr<platform::Button> overlay_;
};

}  // namespace app
