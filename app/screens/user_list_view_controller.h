// The books of one book list (a collection) in the list's `bookIds` order, with the book cells and book
// opening of the list-screen base. An own list has the edit button (the list editor: rename, make
// public, delete, reorder) and swipe removal; another listener's list has "Favorite"/"Forget" (a
// favourite of type 5, and a like told to the server). A public list gets a share button with its name
// and its link ("collection/<key>" on the web host).
//
// Reordering (the editor's reorder action) puts the table into editing mode; "Done" saves and reloads the
// rows in the stored order, and leaving the screen while reordering saves too. A swipe removes the
// swiped book's identifier and saves at once. Saving an owned list sends it to the server (the list's
// save hooks). The book fetch and the like run on a global queue; everything else is main thread only.
// A failed fetch leaves the table empty (an own list then shows "Collection null state").
#pragma once

#include <memory>

#include "app/data/records/pl_book_list.h"
#include "app/screens/book_list_view_controller.h"

namespace app {

inline constexpr const char* kUserListScene = "PLUserListViewController";
inline constexpr const char* kCollectionNullState = "Collection null state";
inline constexpr const char* kCollectionLinkFormat = "collection/%@";
inline constexpr const char* kEditButtonIdentifier = "editList";

class PLUserListViewController : public PLBookListViewController {
 public:
  PLUserListViewController() = default;

  const std::shared_ptr<PLBookList>& list() const { return list_; }
  void setList(std::shared_ptr<PLBookList> list) { list_ = std::move(list); }
  std::shared_ptr<platform::BarButtonItem> editButton() const { return editButton_.lock(); }
  void setEditButton(const std::shared_ptr<platform::BarButtonItem>& button) { editButton_ = button; }
  std::shared_ptr<platform::BarButtonItem> favoriteButton() const { return favoriteButton_; }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  void loadTitles();
  // The device's user changed (a sign-out, a refused session): an own list that went with the account
  // leaves the screen, so nothing of it stays editable. Main thread.
  void accountChanged();
  void edit(platform::BarButtonItem& sender);
  void done(platform::BarButtonItem& sender);
  void favorite(platform::BarButtonItem& sender);
  void updateFavoriteButton(platform::BarButtonItem& sender);
  // The link shared for a public list.
  std::string shareLink() const;

  std::int64_t numberOfRowsInSection(platform::TableView& table, std::int64_t section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 platform::IndexPath indexPath) override;
  bool canEditRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  bool canMoveRowAtIndexPath(platform::TableView& table, platform::IndexPath) override { return table.isEditing(); }
  void moveRowAtIndexPath(platform::TableView& table, platform::IndexPath from, platform::IndexPath to) override;
  void commitEditingStyle(platform::TableView& table, platform::TableViewCellEditingStyle style,
                          platform::IndexPath indexPath) override;

 private:
  // The list was the device user's own when the screen was made.
  bool shownAsOwn_ = false;
  std::shared_ptr<PLBookList> list_;
  std::weak_ptr<platform::BarButtonItem> editButton_;
  // The right bar's edit item (kept here: the bar holds the item it shows, which may be "Done").
  std::shared_ptr<platform::BarButtonItem> ownEditButton_;
  std::shared_ptr<platform::BarButtonItem> favoriteButton_;
};

// "ShowList" to the scene "PLUserListViewController".
void addShowListSegue(platform::ViewController& controller, platform::Storyboard& storyboard);
// The scene "PLUserListViewController" with its "ShowBookDetails".
void addUserListScene(platform::Storyboard& storyboard);

}  // namespace app
