// The two small modal editors: the list editor (create a book list, or change an own list's name and
// whether it is public, reorder or delete it) and the display-name editor (the name the listener's public
// lists show). Each is shown in its own navigation controller as a form sheet, made from its interface
// file ("PLListPropertyEditor", "PLUserPropertyEditor"), and reports back through its done block after it
// closed. Saving goes through the data controller, which sends the list to the server after the store
// save; nothing fails visibly here.
//
// Cancelling while creating deletes the new list from the main context, so nothing is stored or sent. An
// unchanged "Done" on an existing list closes the editor without saving and reports NO. A list needs a
// name that shows: "Done" (and "Reorder") on a blank name says so under the field and keeps the editor
// open; a name is stored without what shows nothing at either end.
// Main thread only; the editors live while presented.
#pragma once

#include <functional>
#include <cstddef>
#include <memory>
#include <string>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/pl_book_list.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/navigation.h"

namespace app {

inline constexpr const char* kListEditorNib = "PLListPropertyEditor";
inline constexpr const char* kUserEditorNib = "PLUserPropertyEditor";
inline constexpr const char* kBooklistChangedNotification = "PLBooklistChangedNotification";
// The most characters a name may have (a list's, a bookmark's, the display name): its field takes no
// more, and says so under it (nameBoundText).
inline constexpr std::size_t kNameMaximumLength = 100;
std::string nameBoundText();

class PLUserPropertyEditor : public platform::ViewController {
 public:
  PLUserPropertyEditor();
  // The editor in its own navigation controller, form-sheet style.
  static std::shared_ptr<platform::NavigationController> presentable(std::shared_ptr<PLUserPropertyEditor> editor);

  void setDoneBlock(std::function<void()> block) { doneBlock_ = std::move(block); }
  void viewWillAppear(bool animated) override;
  // The form is for typing a name: its field has the keys and shows its caret when it comes up.
  void viewDidAppear(bool animated) override;
  void cancel();
  // Stores the name and hands it to the data controller, which sends it in the background; closes the
  // editor at once. The name goes trimmed (trimmedDisplayName). A name that shows nothing (isBlankDisplayName)
  // is refused with a short message under the field, and the editor stays open.
  void done();

  std::weak_ptr<platform::TextField> nameField;
  std::weak_ptr<platform::Label> messageLabel;
  // The grey bound under the field; it gives way to the message while one shows.
  std::weak_ptr<platform::Label> boundLabel;

 private:
  std::function<void()> doneBlock_;
};

// Whether a display name shows nothing: empty, or made only of code points that are not visible (white
// space, default-ignorable code points such as direction marks, the soft hyphen and the Hangul fillers,
// control characters, the blank braille pattern). Letters with combining marks are visible; text that is
// not UTF-8 is not blank.
bool isBlankDisplayName(const std::string& name);
// The name without the code points that show nothing at its start and end; empty when it is blank.
std::string trimmedDisplayName(const std::string& name);

class PLListPropertyEditorViewController : public platform::ViewController {
 public:
  PLListPropertyEditorViewController();
  static std::shared_ptr<platform::NavigationController> presentable(
      std::shared_ptr<PLListPropertyEditorViewController> editor);
  // Adds both editors' interface files to the process's table (start-up; tests).
  static void registerNibs();
  // The data controller the editors work with; null: the process's shared one.
  static void setBooksDataController(BooksDataController* controller);

  void setBookList(std::shared_ptr<PLBookList> list) { bookList_ = std::move(list); }
  const std::shared_ptr<PLBookList>& bookList() const { return bookList_; }
  void setDoneBlock(std::function<void(bool)> block) { doneBlock_ = std::move(block); }
  void setReorderBlock(std::function<void()> block) { reorderBlock_ = std::move(block); }

  void viewWillAppear(bool animated) override;
  void cancel();
  // Whether the editor took what it shows (it closes); false when the name was refused (or it had
  // nothing to take).
  [[nodiscard]] bool done();
  void reorder();
  void deleteList();

  std::weak_ptr<platform::TextField> nameField;
  std::weak_ptr<platform::Switch> publicSwitch;
  std::weak_ptr<platform::View> actionMenu;
  std::weak_ptr<platform::Label> messageLabel;
  std::weak_ptr<platform::Label> boundLabel;

 private:
  void saveAndDismiss();
  void saveWithDisplayName();
  void dismissAndReport(bool changed);

  std::shared_ptr<PLBookList> bookList_;
  bool created_ = false;
  bool finished_ = false;
  std::function<void(bool)> doneBlock_;
  std::function<void()> reorderBlock_;
};

BooksDataController& editorsDataController();

}  // namespace app
