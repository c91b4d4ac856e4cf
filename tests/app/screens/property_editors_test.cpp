// The list editor and the display-name editor, presented over a screen and driven by a person, with a
// real store and the data controller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/data/wire/installation_ids.h"
#include "app/screens/property_editors.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/device.h"
#include "platform/uikit/renderer.h"
#include "tests/app/screens/screens_fixture.h"

using namespace app;

namespace {

class QuietInstallations : public InstallationIDProvider {
 public:
  void installationIDWithCompletion(Completion) override {}
};

class EditorsTest : public screenstest::ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    platform::UserDefaults::resetStandardUserDefaults();
    defaults = platform::UserDefaults::standardUserDefaults();
    controller = std::make_unique<BooksDataController>(BooksDataController::Services{
        .config = AppConfig{.catalogueServerURL = server.baseUrl() + "/", .signingKey = AppConfig::kDefaultSigningKey},
        .defaults = defaults,
        .keychain = platform::Keychain(platform::Container::keychainDirectory(), "tests"),
        .keychainService = "com.pelloran.tests",
        .appVersion = "214",
        .installations = std::make_shared<QuietInstallations>(),
        .history = nullptr,
        .notifications = &platform::NotificationCenter::defaultCenter(),
    });
    app::PLListPropertyEditorViewController::setBooksDataController(controller.get());
    app::PLListPropertyEditorViewController::registerNibs();
    root = std::make_shared<platform::ViewController>();
    window = std::make_shared<platform::Window>(platform::Rect(0, 0, 375, 812));
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    person = std::make_unique<platform::Person>(window, clock);
    platform::NotificationCenter::defaultCenter().addObserver(this, app::kBooklistChangedNotification, nullptr,
                                                              [this](const platform::Notification& n) {
                                                                posted.push_back(n.objectAs<PLBookList>());
                                                              });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    person.reset();
    window.reset();
    app::PLListPropertyEditorViewController::setBooksDataController(nullptr);
    controller.reset();
    platform::UserDefaults::resetStandardUserDefaults();
    ScreensTest::TearDown();
  }

  std::shared_ptr<app::PLListPropertyEditorViewController> present(std::shared_ptr<PLBookList> list) {
    auto editor = std::make_shared<app::PLListPropertyEditorViewController>();
    if (list) editor->setBookList(list);
    editor->setDoneBlock([this](bool changed) { doneCalls.push_back(changed); });
    root->presentViewController(app::PLListPropertyEditorViewController::presentable(editor), false);
    person->settle();
    return editor;
  }
  std::vector<std::shared_ptr<PLBookList>> storedLists() {
    auto found = controller->managedObjectContext()->executeFetchRequest(platform::FetchRequest(PLBookList::kEntityName));
    std::vector<std::shared_ptr<PLBookList>> lists;
    for (auto& r : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
      auto list = std::static_pointer_cast<PLBookList>(r);
      if (!list->objectID().isTemporaryID()) lists.push_back(list);
    }
    return lists;
  }
  bool closed() { return person->runUntil([&] { return !root->presentedViewController(); }); }

  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<BooksDataController> controller;
  std::shared_ptr<platform::ViewController> root;
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::Person> person;
  std::vector<bool> doneCalls;
  std::vector<std::shared_ptr<PLBookList>> posted;
};

TEST_F(EditorsTest, ANewPrivateListIsSavedAndAnnounced) {
  auto editor = present(nullptr);
  EXPECT_TRUE(person->findByTitle("Create Collection"));
  EXPECT_FALSE(person->findByTitle("Reorder"));  // a new list has no actions
  auto field = editor->nameField.lock();
  ASSERT_TRUE(field);
  ASSERT_TRUE(person->typeInto(*field, "Evening Reads"));
  ASSERT_TRUE(person->tapTitle("Done"));
  ASSERT_TRUE(closed());
  EXPECT_EQ(doneCalls, std::vector<bool>{true});
  auto lists = storedLists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->name(), "Evening Reads");
  EXPECT_TRUE(lists[0]->isOwned());
  EXPECT_FALSE(lists[0]->isPublic());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], lists[0]);
}

TEST_F(EditorsTest, CancelWhileCreatingStoresNothing) {
  present(nullptr);
  ASSERT_TRUE(person->tapTitle("Cancel"));
  ASSERT_TRUE(closed());
  EXPECT_EQ(doneCalls, std::vector<bool>{false});
  controller->saveData();
  EXPECT_TRUE(storedLists().empty());
  EXPECT_TRUE(posted.empty());
}

// A list needs a name that shows: Done, Return or Reorder on a blank name (nothing typed, spaces,
// invisible marks) keeps the editor open with the reason under the field, stores and sends nothing; a
// name is kept without what shows nothing at its ends.
TEST_F(EditorsTest, AListNeedsANameThatShows) {
  struct Case {
    const char* name;
    std::string typed;
    const char* how;  // "Done", "Return" or "Reorder" (an existing list's)
  };
  const Case cases[] = {
      {"nothing typed", "", "Done"},
      {"spaces", "   ", "Return"},
      {"a zero-width and a no-break space", "\xE2\x80\x8B\xC2\xA0", "Done"},
      {"an existing list emptied", "", "Reorder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doneCalls.clear();
    posted.clear();
    const bool existing = std::string(c.how) == "Reorder";
    std::shared_ptr<PLBookList> list;
    if (existing) {
      list = controller->newBookList();
      list->setName(std::string("Kept"));
      list->setIsOwned(true);
      controller->saveData();
      posted.clear();
    }
    bool reordering = false;
    auto editor = present(list);
    editor->setReorderBlock([&] { reordering = true; });
    auto field = editor->nameField.lock();
    ASSERT_TRUE(field);
    ASSERT_TRUE(person->tap(*field));
    person->pressKey(platform::DesktopInput::Key::SelectAll);
    person->pressKey(platform::DesktopInput::Key::Backspace);
    if (!c.typed.empty()) {
      ASSERT_TRUE(person->type(c.typed));
    }
    if (std::string(c.how) == "Return") {
      ASSERT_TRUE(person->pressReturn());
    } else {
      ASSERT_TRUE(person->tapTitle(c.how));
    }
    person->settle();
    EXPECT_TRUE(root->presentedViewController()) << "the editor stays";
    auto message = person->findByIdentifierAs<platform::Label>("listNameMessage");
    ASSERT_TRUE(message) << "the reason shows under the field";
    EXPECT_EQ(message->text(), "Type a name for the list.");
    EXPECT_TRUE(doneCalls.empty());
    EXPECT_TRUE(posted.empty());
    EXPECT_FALSE(reordering);
    if (existing) {
      EXPECT_EQ(list->name(), "Kept");
    }

    // A name that shows is taken, trimmed, and the reason goes.
    ASSERT_TRUE(person->typeInto(*field, "  Night Reads "));
    ASSERT_TRUE(person->tapTitle("Done"));
    ASSERT_TRUE(closed());
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted.back()->name(), "Night Reads");
  }
}

// On a tablet the editor's sheet is wider than a phone: the form spans it (the field and the menu to
// its right inset, the switch at its right end), as the picture shows.
TEST_F(EditorsTest, OnATabletTheFormSpansItsSheet) {
  platform::DeviceInfo::setCurrent(screenstest::phone(platform::UserInterfaceIdiom::Pad));
  window = std::make_shared<platform::Window>(platform::Rect(0, 0, 768, 1024));
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  person = std::make_unique<platform::Person>(window, clock);
  auto list = controller->newBookList();
  list->setName(std::string("Kept"));
  list->setIsOwned(true);
  controller->saveData();
  auto editor = present(list);
  ASSERT_TRUE(person->runUntil([&] { return editor->isViewLoaded() && editor->view()->window(); }));
  const platform::Rect sheet = editor->view()->convertRectTo(editor->view()->bounds(), nullptr);
  ASSERT_GT(sheet.width(), 375);
  auto field = editor->nameField.lock();
  auto toggle = editor->publicSwitch.lock();
  auto reorder = std::dynamic_pointer_cast<platform::Button>(person->findByTitle("Reorder"));
  ASSERT_TRUE(field && toggle && reorder);
  const auto inWindow = [](platform::View& v) { return v.convertRectTo(v.bounds(), nullptr); };
  EXPECT_NEAR(inWindow(*field).maxX(), sheet.maxX() - 16, 1);
  EXPECT_NEAR(inWindow(*toggle).maxX(), sheet.maxX() - 16, 1);
  EXPECT_NEAR(inWindow(*reorder).maxX(), sheet.maxX() - 16, 1);
  // The picture: the field's rounded border ends near the sheet's right edge, not at 375 points.
  auto picture = platform::Renderer::renderView(*window, 1);
  const platform::Rect f = inWindow(*field);
  int borderX = -1;
  for (int x = static_cast<int>(sheet.maxX()) - 1; x > static_cast<int>(sheet.minX()); --x) {
    const platform::Color c = picture->colorAt(x, static_cast<int>(f.midY()));
    if (c.red < 0.98 || c.green < 0.98 || c.blue < 0.98) {
      borderX = x;
      break;
    }
  }
  EXPECT_NEAR(borderX, f.maxX() - 1, 3) << "the field's right edge in the picture";
  if (HasFailure()) (void)person->saveScreenshot((std::filesystem::temp_directory_path() / "tablet-list-editor.png").string());
}

TEST_F(EditorsTest, APublicListWithoutDisplayNameAsksForItEitherWay) {
  for (const char* button : {"Done", "Cancel"}) {
    SCOPED_TRACE(button);
    defaults->removeObjectForKey("DISPLAY_NAME");
    doneCalls.clear();
    auto editor = present(nullptr);
    ASSERT_TRUE(person->typeInto(*editor->nameField.lock(), std::string("List ") + button));
    editor->publicSwitch.lock()->setOn(true);
    ASSERT_TRUE(person->tapTitle("Done"));
    ASSERT_TRUE(person->runUntil([&] { return person->findByTitle("Display Name") != nullptr; }));
    if (std::string(button) == "Done") {
      auto nameField = person->findByIdentifierAs<platform::TextField>("displayName");
      ASSERT_TRUE(nameField);
      ASSERT_TRUE(person->typeInto(*nameField, "Jo Reader"));
    }
    ASSERT_TRUE(person->tapTitle(button));
    ASSERT_TRUE(closed());
    EXPECT_EQ(doneCalls, std::vector<bool>{true});
    EXPECT_EQ(controller->displayName(), std::string(button) == "Done" ? "Jo Reader" : "");
  }
  EXPECT_EQ(storedLists().size(), 2u);
}

// Names that show nothing are refused; any visible character makes a name, which goes without what shows
// nothing at either end.
TEST(DisplayNameTest, BlankNamesAreThoseThatShowNothingAndNamesGoTrimmed) {
  struct Case {
    const char* name;
    const char* trimmed;  // "" for a blank name
  };
  for (const Case& c : {Case{"", ""}, Case{"   ", ""}, Case{"\t\r\n", ""},
                        Case{"\u00A0\u00A0", ""},                // no-break spaces
                        Case{"\u2003", ""},                       // em space
                        Case{"\u2002\u2009\u200A\u202F", ""},    // en, thin, hair and narrow no-break spaces
                        Case{"\u3000", ""},                       // ideographic space
                        Case{"\u200B\uFEFF\u2060", ""},           // zero-width space, byte-order mark, word joiner
                        Case{"\u1680\u205F\u2028\u0085", ""},
                        Case{"\u200E\u00AD", ""},                 // left-to-right mark, soft hyphen
                        Case{"\u200F\u202E\u2066\u2069", ""},     // right-to-left mark, an override, an isolate
                        Case{"\u3164\uFFA0\u115F\u1160", ""},     // the Hangul fillers
                        Case{"\u2800\u2800", ""},                 // the blank braille pattern
                        Case{"\u034F\uFE0F\u180E", ""},           // grapheme joiner, variation selector, vowel separator
                        Case{"\x01\x7F", ""},                     // control characters
                        Case{"Jo", "Jo"}, Case{"  Real Name  ", "Real Name"},
                        Case{"\u00A0Jo\u00A0", "Jo"}, Case{"\u200E\u00ADJo\u3164", "Jo"},
                        Case{"Jo\u200B Reader", "Jo\u200B Reader"},  // what lies between stays
                        Case{"\u2003.", "."}, Case{"\u00E9", "\u00E9"}, Case{"\u5C71", "\u5C71"},
                        Case{"e\u0301", "e\u0301"},               // a letter with a combining mark
                        Case{"\u2003n\u0303o\u0308 ", "n\u0303o\u0308"},
                        Case{"\u2801", "\u2801"},                 // a braille pattern with a dot
                        Case{"\U0001F600", "\U0001F600"},
                        Case{"\xC2", "\xC2"},                     // a cut sequence is no white space
                        Case{"\xFF ", "\xFF"}}) {
    const bool blank = *c.trimmed == '\0';
    EXPECT_EQ(app::isBlankDisplayName(c.name), blank) << '"' << c.name << '"';
    EXPECT_EQ(app::trimmedDisplayName(c.name), c.trimmed) << '"' << c.name << '"';
  }
}

// The name is stored at once and sent in the background: Done closes the editor while the server still
// holds "setnm", trimmed. A name that shows nothing (nothing at all, spaces, no-break or em spaces,
// direction marks, fillers) is refused with a short message under the field, and the editor stays.
TEST_F(EditorsTest, TheDisplayNameEditorRefusesAnEmptyNameAndNeverWaitsForTheServer) {
  defaults->removeObjectForKey("DISPLAY_NAME");
  int doneBlocks = 0;
  auto editor = std::make_shared<PLUserPropertyEditor>();
  editor->setDoneBlock([&] { ++doneBlocks; });
  root->presentViewController(PLUserPropertyEditor::presentable(editor), false);
  person->settle();
  auto field = person->findByIdentifierAs<platform::TextField>("displayName");
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->isFirstResponder()) << "the form opens with its caret in the field";

  // Hidden until a name is refused, so taken from the editor rather than found on the screen.
  auto message = editor->messageLabel.lock();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->isHidden()) << "no message before a name was refused";
  for (const char* refused : {"", "   ", "\u00A0\u00A0", "\u2003\u2003", "\u200E\u00AD", "\u3164", "\u2800"}) {
    SCOPED_TRACE(std::string("\"") + refused + "\"");
    field->setText("");
    message->setHidden(true);
    if (*refused) {
      ASSERT_TRUE(person->typeInto(*field, refused));
    }
    ASSERT_TRUE(person->tapTitle("Done"));
    person->settle();
    EXPECT_TRUE(root->presentedViewController());
    EXPECT_EQ(doneBlocks, 0);
    EXPECT_TRUE(defaults->objectForKey("DISPLAY_NAME").isNil());
    EXPECT_FALSE(message->isHidden());
    EXPECT_EQ(message->text(), "Type a name to show with your public lists.");
  }
  EXPECT_TRUE(server.requests("setnm").empty()) << "nothing was sent";
  if (const char* keep = std::getenv("PELLORAN_KEEP_PICTURES")) {
    EXPECT_TRUE(person->saveScreenshot((std::filesystem::path(keep) / "display-name-refused.png").string()));
  }

  // What shows nothing at either end does not go with the name.
  server.setBehaviour("setnm", {.held = true});
  field->setText("");
  ASSERT_TRUE(person->typeInto(*field, "  Jo Reader\u00A0\u200E"));
  ASSERT_TRUE(person->tapTitle("Done"));
  ASSERT_TRUE(closed());
  EXPECT_EQ(doneBlocks, 1);
  EXPECT_EQ(controller->displayName(), "Jo Reader");
  // The call is on its way, unanswered, while the screens go on.
  ASSERT_TRUE(person->runUntil([&] { return server.requests("setnm").size() == 1; }));
  EXPECT_EQ(server.requests("setnm")[0].status, 0);
  EXPECT_EQ(server.requests("setnm")[0].item("nm")->value, "Jo Reader");

  server.release("setnm");
  ASSERT_TRUE(person->runUntil([&] {
    return !controller->pendingChanges().isPending(PendingKind::displayName, "") &&
           server.requests("setnm")[0].status == 200;
  }));
}

TEST_F(EditorsTest, AnExistingListIsEditedReorderedAndDeleted) {
  defaults->setObject(platform::Value("Jo Reader"), "DISPLAY_NAME");
  auto list = controller->newBookList();
  list->setName("Old Name");
  list->setIsOwned(true);
  controller->saveData();

  // Unchanged "Done": closes, saves nothing, reports NO.
  present(list);
  EXPECT_TRUE(person->findByTitle("Edit List"));
  ASSERT_TRUE(person->tapTitle("Done"));
  ASSERT_TRUE(closed());
  EXPECT_EQ(doneCalls, std::vector<bool>{false});
  EXPECT_TRUE(posted.empty());

  // "Reorder" with a changed name saves it, closes and asks for reordering.
  bool reordering = false;
  auto editor = present(list);
  editor->setReorderBlock([&] { reordering = true; });
  auto field = editor->nameField.lock();
  field->setText("New Name");
  ASSERT_TRUE(person->tapTitle("Reorder"));
  ASSERT_TRUE(closed());
  EXPECT_TRUE(reordering);
  EXPECT_EQ(list->name(), "New Name");
  EXPECT_EQ(posted.size(), 1u);

  // "Delete New Name?": "Cancel" keeps it, "Delete" marks it.
  present(list);
  ASSERT_TRUE(person->tapTitle("Delete"));
  person->settle();
  auto alert = person->topAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Confirm Delete");
  EXPECT_EQ(alert->message(), "Delete New Name?");
  ASSERT_TRUE(person->tapAlertAction("Cancel"));
  person->settle();
  EXPECT_TRUE(root->presentedViewController());
  EXPECT_FALSE(list->userDeleted());
  ASSERT_TRUE(person->tapTitle("Delete"));
  person->settle();
  ASSERT_TRUE(person->tapAlertAction("Delete"));
  ASSERT_TRUE(closed());
  EXPECT_TRUE(list->userDeleted());
  EXPECT_EQ(doneCalls.back(), true);
  EXPECT_EQ(posted.size(), 2u);
}

}  // namespace
