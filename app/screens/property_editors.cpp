#include "app/screens/property_editors.h"

#include <optional>

#include <unicode/uchar.h>

#include "app/screens/screen_resources.h"
#include "platform/foundation/format.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/storyboard.h"

namespace app {

namespace {

constexpr const char* kEditListTitle = "Edit List";
constexpr const char* kCreateTitle = "Create Collection";
constexpr const char* kDisplayNameTitle = "Display Name";
constexpr const char* kConfirmDeleteTitle = "Confirm Delete";
constexpr const char* kDeleteFormat = "Delete %@?";
constexpr const char* kCancel = "Cancel";
constexpr const char* kDelete = "Delete";
constexpr const char* kReorderTitle = "Reorder";
constexpr const char* kPublicTitle = "Public";
constexpr const char* kBlankNameMessage = "Type a name to show with your public lists.";
constexpr const char* kBlankListNameMessage = "Type a name for the list.";
constexpr const char* kNameBoundFormat = "Up to %d characters";

// Code points that show as nothing: white space, the default-ignorable code points (zero-width and
// joining marks, direction marks, the soft hyphen, the Hangul fillers, variation selectors, ...), control
// characters and the blank braille pattern, which fonts draw as an empty cell.
bool isInvisible(char32_t c) {
  constexpr char32_t kBrailleBlank = 0x2800;
  const auto code = static_cast<UChar32>(c);
  return c == kBrailleBlank || u_hasBinaryProperty(code, UCHAR_WHITE_SPACE) ||
         u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_charType(code) == U_CONTROL_CHAR;
}

// The next code point of well-formed UTF-8 at `at`, moving past it; nothing on a malformed sequence.
std::optional<char32_t> nextCodePoint(const std::string& text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  at += length;
  return c;
}

}  // namespace

std::string nameBoundText() {
  return platform::format(localized(kNameBoundFormat), static_cast<int>(kNameMaximumLength));
}

namespace {

BooksDataController*& controllerSlot() {
  static BooksDataController* controller = nullptr;
  return controller;
}

// The forms are drawn for a phone's width and follow the sheet they are shown in (a tablet's is wider):
// what spans the form grows with it, what sits at its right end stays there.
constexpr double kFormWidth = 375;
constexpr double kFormInset = 16;

std::shared_ptr<platform::TextField> makeField(platform::View& parent, double y, const std::string& id) {
  auto field = platform::View::make<platform::TextField>(platform::Rect(kFormInset, y, kFormWidth - 2 * kFormInset, 44));
  field->borderStyle = platform::TextBorderStyle::RoundedRect;
  field->setAccessibilityIdentifier(id);
  field->setAutoresizingMask(platform::FlexibleWidth);
  field->maximumLength = kNameMaximumLength;
  parent.addSubview(field);
  return field;
}

// The grey line under a name field that says how long the name may be.
std::shared_ptr<platform::Label> makeBound(platform::View& parent, double y, const std::string& id) {
  auto bound = platform::View::make<platform::Label>(platform::Rect(kFormInset, y, kFormWidth - 2 * kFormInset, 22));
  bound->setFont(platform::Font::systemFont(13));
  bound->setTextColor(platform::Color::secondaryLabel());
  bound->setText(nameBoundText());
  bound->setAccessibilityIdentifier(id);
  bound->setAutoresizingMask(platform::FlexibleWidth);
  parent.addSubview(bound);
  return bound;
}

// The red message and the grey bound share the line under the field: one shows at a time.
void showMessage(const std::weak_ptr<platform::Label>& message, const std::weak_ptr<platform::Label>& bound,
                 const std::string& text) {
  if (auto m = message.lock()) {
    m->setText(text);
    m->setHidden(false);
  }
  if (auto b = bound.lock()) b->setHidden(true);
}

void hideMessage(const std::weak_ptr<platform::Label>& message, const std::weak_ptr<platform::Label>& bound) {
  if (auto m = message.lock()) m->setHidden(true);
  if (auto b = bound.lock()) b->setHidden(false);
}

// The red line under a name field that says why the name was not taken; hidden until then.
std::shared_ptr<platform::Label> makeMessage(platform::View& parent, double y, const std::string& id) {
  auto message = platform::View::make<platform::Label>(platform::Rect(kFormInset, y, kFormWidth - 2 * kFormInset, 22));
  message->setFont(platform::Font::systemFont(14));
  message->setTextColor(platform::Color::systemRed());
  message->setAccessibilityIdentifier(id);
  message->setAutoresizingMask(platform::FlexibleWidth);
  message->setHidden(true);
  parent.addSubview(message);
  return message;
}

// The list editor's interface file: the name, the public switch, and the menu of reorder and delete.
std::vector<std::shared_ptr<platform::View>> buildListEditor(platform::Responder* owner) {
  auto root = platform::View::make(platform::Rect(0, 0, kFormWidth, 400));
  root->setBackgroundColor(platform::Color::systemBackground());
  auto* editor = dynamic_cast<PLListPropertyEditorViewController*>(owner);
  auto field = makeField(*root, 80, "listName");
  auto bound = makeBound(*root, 126, "listNameBound");
  auto message = makeMessage(*root, 126, "listNameMessage");
  auto label = platform::View::make<platform::Label>(platform::Rect(kFormInset, 150, 200, 31));
  label->setText(localized(kPublicTitle));
  root->addSubview(label);
  auto toggle = platform::View::make<platform::Switch>(platform::Rect(kFormWidth - kFormInset - 51, 150, 51, 31));
  toggle->setAccessibilityIdentifier("listPublic");
  toggle->setAutoresizingMask(platform::FlexibleLeftMargin);
  root->addSubview(toggle);
  auto menu = platform::View::make(platform::Rect(0, 200, kFormWidth, 100));
  menu->setAutoresizingMask(platform::FlexibleWidth);
  auto reorder = std::make_shared<platform::Button>(platform::ButtonType::System,
                                                    platform::Rect(kFormInset, 0, kFormWidth - 2 * kFormInset, 44));
  reorder->setTitle(localized(kReorderTitle));
  reorder->setAutoresizingMask(platform::FlexibleWidth);
  menu->addSubview(reorder);
  auto remove = std::make_shared<platform::Button>(platform::ButtonType::System,
                                                   platform::Rect(kFormInset, 50, kFormWidth - 2 * kFormInset, 44));
  remove->setTitle(localized(kDelete));
  remove->setTitleColor(platform::Color::systemRed());
  remove->setAutoresizingMask(platform::FlexibleWidth);
  menu->addSubview(remove);
  root->addSubview(menu);
  if (editor) {
    editor->nameField = field;
    editor->publicSwitch = toggle;
    editor->actionMenu = menu;
    editor->messageLabel = message;
    editor->boundLabel = bound;
    auto weak = std::weak_ptr<platform::ViewController>(editor->shared_from_this());
    reorder->addTarget(editor, [weak](platform::Control&, const platform::Event*) {
      if (auto e = std::dynamic_pointer_cast<PLListPropertyEditorViewController>(weak.lock())) e->reorder();
    }, platform::TouchUpInside);
    remove->addTarget(editor, [weak](platform::Control&, const platform::Event*) {
      if (auto e = std::dynamic_pointer_cast<PLListPropertyEditorViewController>(weak.lock())) e->deleteList();
    }, platform::TouchUpInside);
  }
  return {root};
}

std::vector<std::shared_ptr<platform::View>> buildUserEditor(platform::Responder* owner) {
  auto root = platform::View::make(platform::Rect(0, 0, kFormWidth, 300));
  root->setBackgroundColor(platform::Color::systemBackground());
  auto field = makeField(*root, 80, "displayName");
  auto bound = makeBound(*root, 130, "displayNameBound");
  auto message = makeMessage(*root, 130, "displayNameMessage");
  if (auto* editor = dynamic_cast<PLUserPropertyEditor*>(owner)) {
    editor->nameField = field;
    editor->messageLabel = message;
    editor->boundLabel = bound;
  }
  return {root};
}

void loadFromNib(platform::ViewController& controller, const char* nib) {
  auto views = platform::Nib::instantiate(nib, &controller);
  if (!views.empty()) controller.setView(views.front());
}

std::shared_ptr<platform::NavigationController> inNavigation(std::shared_ptr<platform::ViewController> editor) {
  auto nav = std::make_shared<platform::NavigationController>(std::move(editor));
  nav->setModalPresentationStyle(platform::ModalPresentationStyle::FormSheet);
  return nav;
}

// "Cancel" on the left, "Done" on the right, each calling the editor.
template <class Editor>
void addButtons(Editor& editor) {
  std::weak_ptr<platform::ViewController> weak = editor.shared_from_this();
  editor.navigationItem().setLeftBarButtonItem(platform::BarButtonItem::withSystemItem(
      platform::BarButtonSystemItem::Cancel, [weak](platform::BarButtonItem&) {
        if (auto e = std::dynamic_pointer_cast<Editor>(weak.lock())) e->cancel();
      }));
  editor.navigationItem().setRightBarButtonItem(platform::BarButtonItem::withSystemItem(
      platform::BarButtonSystemItem::Done, [weak](platform::BarButtonItem&) {
        if (auto e = std::dynamic_pointer_cast<Editor>(weak.lock())) (void)e->done();
      }));
}

// The editor's title goes to the top screen of its navigation controller.
void setTopTitle(platform::ViewController& editor, const std::string& title) {
  if (auto* nav = editor.navigationController()) {
    if (auto top = nav->topViewController()) {
      top->setTitle(title);
      return;
    }
  }
  editor.setTitle(title);
}

// Who dismisses: the presenter of the editor's navigation controller.
void dismissEditor(platform::ViewController& editor, std::function<void()> then) {
  platform::ViewController* presented = editor.navigationController() ? static_cast<platform::ViewController*>(editor.navigationController()) : &editor;
  if (auto* presenter = presented->presentingViewController()) {
    presenter->dismissViewControllerAnimated(true, std::move(then));
  } else if (then) {
    then();
  }
}

}  // namespace

bool isBlankDisplayName(const std::string& name) {
  for (std::size_t at = 0; at < name.size();) {
    const auto c = nextCodePoint(name, at);
    if (!c || !isInvisible(*c)) return false;
  }
  return true;
}

std::string trimmedDisplayName(const std::string& name) {
  // From the first code point that shows (or is not UTF-8) to the end of the last one.
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t start = at;
    const auto c = nextCodePoint(name, at);
    if (!c) at = start + 1;  // a byte that is no UTF-8 stays, as it is
    if (c && isInvisible(*c)) continue;
    if (!first) first = start;
    last = at;
  }
  return first ? name.substr(*first, last - *first) : std::string();
}

BooksDataController& editorsDataController() {
  BooksDataController* controller = controllerSlot();
  return controller ? *controller : BooksDataController::sharedInstance();
}

void PLListPropertyEditorViewController::setBooksDataController(BooksDataController* controller) {
  controllerSlot() = controller;
}

void PLListPropertyEditorViewController::registerNibs() {
  platform::Nib::registerNib(kListEditorNib, buildListEditor);
  platform::Nib::registerNib(kUserEditorNib, buildUserEditor);
}

PLUserPropertyEditor::PLUserPropertyEditor() : platform::ViewController(kUserEditorNib) {
  setViewBuilder([](platform::ViewController& c) { loadFromNib(c, kUserEditorNib); });
}

std::shared_ptr<platform::NavigationController> PLUserPropertyEditor::presentable(std::shared_ptr<PLUserPropertyEditor> editor) {
  return inNavigation(std::move(editor));
}

void PLUserPropertyEditor::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  if (auto field = nameField.lock()) field->setText(editorsDataController().displayName());
  addButtons(*this);
  setTopTitle(*this, localized(kDisplayNameTitle));
}

void PLUserPropertyEditor::viewDidAppear(bool animated) {
  platform::ViewController::viewDidAppear(animated);
  if (auto field = nameField.lock(); field && !field->isFirstResponder()) (void)field->becomeFirstResponder();
}

void PLUserPropertyEditor::done() {
  auto field = nameField.lock();
  const std::string typed = field ? field->text() : "";
  // A name that shows nothing names no one: the editor says so and stays until one is typed or the
  // listener cancels.
  const std::string name = trimmedDisplayName(typed);
  if (name.empty()) {
    showMessage(messageLabel, boundLabel, localized(kBlankNameMessage));
    return;
  }
  // Stored (without what shows nothing at either end) at once and sent to the server in the background,
  // so Done never waits for it.
  editorsDataController().updateDisplayName(name);
  auto block = doneBlock_;
  auto keep = shared_from_this();
  dismissEditor(*this, [block, keep] {
    if (block) block();
  });
}

void PLUserPropertyEditor::cancel() {
  auto block = doneBlock_;
  auto keep = shared_from_this();
  dismissEditor(*this, [block, keep] {
    if (block) block();
  });
}

PLListPropertyEditorViewController::PLListPropertyEditorViewController() : platform::ViewController(kListEditorNib) {
  setViewBuilder([](platform::ViewController& c) { loadFromNib(c, kListEditorNib); });
}

std::shared_ptr<platform::NavigationController> PLListPropertyEditorViewController::presentable(
    std::shared_ptr<PLListPropertyEditorViewController> editor) {
  return inNavigation(std::move(editor));
}

void PLListPropertyEditorViewController::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  addButtons(*this);
  if (bookList_ && !created_) {
    setTopTitle(*this, localized(kEditListTitle));
    if (auto field = nameField.lock()) field->setText(bookList_->name().value_or(""));
    if (auto toggle = publicSwitch.lock()) toggle->setOn(bookList_->isPublic());
  } else {
    setTopTitle(*this, localized(kCreateTitle));
    if (!bookList_) {
      bookList_ = editorsDataController().newBookList();
      created_ = true;
    }
    if (auto menu = actionMenu.lock()) menu->removeFromSuperview();
  }
}

void PLListPropertyEditorViewController::dismissAndReport(bool changed) {
  finished_ = true;
  auto block = doneBlock_;
  auto keep = shared_from_this();
  dismissEditor(*this, [block, changed, keep] {
    if (block) block(changed);
  });
}

void PLListPropertyEditorViewController::cancel() {
  // A list made for this editor and never saved must not reach the next save of the context.
  if (created_ && bookList_) editorsDataController().deleteObject(bookList_);
  dismissAndReport(false);
}

bool PLListPropertyEditorViewController::done() {
  if (!bookList_ || finished_) return false;
  auto field = nameField.lock();
  auto toggle = publicSwitch.lock();
  // A list is found by its name: one that shows nothing is not taken, and the editor says so and stays.
  const std::string name = trimmedDisplayName(field ? field->text() : "");
  if (name.empty()) {
    showMessage(messageLabel, boundLabel, localized(kBlankListNameMessage));
    return false;
  }
  hideMessage(messageLabel, boundLabel);
  const bool isPublic = toggle && toggle->isOn();
  if (!bookList_->objectID().isTemporaryID() && bookList_->name().value_or("") == name &&
      bookList_->isPublic() == isPublic) {
    dismissAndReport(false);
    return true;
  }
  bookList_->setName(name);
  bookList_->setIsPublic(isPublic);
  bookList_->setIsOwned(true);
  if (isPublic) saveWithDisplayName();
  else saveAndDismiss();
  return true;
}

void PLListPropertyEditorViewController::saveWithDisplayName() {
  if (!editorsDataController().displayName().empty()) {
    saveAndDismiss();
    return;
  }
  auto nameEditor = std::make_shared<PLUserPropertyEditor>();
  std::weak_ptr<platform::ViewController> weak = shared_from_this();
  nameEditor->setDoneBlock([weak] {
    if (auto self = std::dynamic_pointer_cast<PLListPropertyEditorViewController>(weak.lock())) self->saveAndDismiss();
  });
  presentViewController(PLUserPropertyEditor::presentable(nameEditor), true);
}

void PLListPropertyEditorViewController::saveAndDismiss() {
  editorsDataController().saveData();
  created_ = false;
  auto list = bookList_;
  finished_ = true;
  auto block = doneBlock_;
  auto keep = shared_from_this();
  dismissEditor(*this, [block, keep, list] {
    if (block) block(true);
    platform::NotificationCenter::defaultCenter().post(kBooklistChangedNotification, list);
  });
}

void PLListPropertyEditorViewController::reorder() {
  // A name that was not taken keeps the editor open: nothing to reorder behind it yet.
  if (!done()) return;
  if (reorderBlock_) reorderBlock_();
}

void PLListPropertyEditorViewController::deleteList() {
  if (!bookList_) return;
  std::string message = localized(kDeleteFormat);
  if (auto at = message.find("%@"); at != std::string::npos) message.replace(at, 2, bookList_->name().value_or(""));
  auto alert = platform::AlertController::make(localized(kConfirmDeleteTitle), message, platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(localized(kCancel), platform::AlertActionStyle::Cancel));
  std::weak_ptr<platform::ViewController> weak = shared_from_this();
  alert->addAction(platform::AlertAction::make(localized(kDelete), platform::AlertActionStyle::Destructive,
                                               [weak](platform::AlertAction&) {
    auto self = std::dynamic_pointer_cast<PLListPropertyEditorViewController>(weak.lock());
    if (!self || !self->bookList_) return;
    self->bookList_->setUserDeleted(true);
    editorsDataController().saveData();
    auto list = self->bookList_;
    self->finished_ = true;
    auto block = self->doneBlock_;
    dismissEditor(*self, [block, self, list] {
      if (block) block(true);
      platform::NotificationCenter::defaultCenter().post(kBooklistChangedNotification, list);
    });
  }));
  presentViewController(alert, true);
}

}  // namespace app
