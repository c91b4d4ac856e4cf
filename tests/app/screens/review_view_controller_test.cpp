// The review editor driven by a person against the stand-in catalogue server: per-book values, the
// rating check, the display-name detour, the failure alert with "Retry", and the player's hook.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/data/wire/installation_ids.h"
#include "app/screens/property_editors.h"
#include "app/screens/review_view_controller.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/focus.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/renderer.h"
#include "tests/app/screens/screens_fixture.h"
#include "tests/support/snapshot.h"

namespace {

using namespace app;

// Stands in for the installation service and leaves every request unanswered: the completion is
// dropped without being called, so whatever the data controller does on receiving an ID does not
// happen in these tests.
class QuietInstallations : public InstallationIDProvider {
 public:
  void installationIDWithCompletion(Completion) override {}
};

// Holds one data controller, one window and one person per test. Editors are presented on an
// otherwise empty root controller, so whether root presents anything tells whether an editor is
// open. Tests change the defaults and the server's behaviour first, then act through person, then
// read the server's request log.
class ReviewEditorTest : public screenstest::ScreensTest {
 protected:
  // The base goes first because it sets the container root and starts the server: the keychain
  // directory and the catalogue address below depend on both.
  void SetUp() override {
    ScreensTest::SetUp();
    // Reset before the pointer is taken, so that the tests and the controller share the same
    // defaults object, obtained after the reset.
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
    // The editors reach the controller through static raw pointers, while this fixture keeps
    // ownership. They are set before any editor is made and must be cleared before the controller
    // goes.
    PLListPropertyEditorViewController::setBooksDataController(controller.get());
    PLListPropertyEditorViewController::registerNibs();
    PLReviewViewController::setBooksDataController(controller.get());
    root = std::make_shared<platform::ViewController>();
    window = std::make_shared<platform::Window>(platform::Rect(0, 0, 375, 812));
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    // The person works on this window and on the base's manual clock. A test that replaces the
    // window has to make a new person as well.
    person = std::make_unique<platform::Person>(window, clock);
  }
  // Takes things down from the outside in: first the person and the window with its screens, then
  // the static pointers, and only then the controller they point to. The base comes last, since it
  // stops the server and clears the container root.
  void TearDown() override {
    person.reset();
    window.reset();
    PLReviewViewController::setBooksDataController(nullptr);
    PLListPropertyEditorViewController::setBooksDataController(nullptr);
    controller.reset();
    platform::UserDefaults::resetStandardUserDefaults();
    ScreensTest::TearDown();
  }

  // Inserts a new object at each call, even for an ID used before. Two calls with 1001 give two
  // objects with the same book ID, which lets a test show that kept values are found by ID and not
  // by object.
  std::shared_ptr<PLBook> makeBook(std::int64_t id, const std::string& title) {
    auto book = controller->managedObjectContext()->insertNewObject<PLBook>(PLBook::kEntityName);
    book->setBookID(id);
    book->setTitle(title);
    return book;
  }
  // Through the player's hook: its own navigation controller, form sheet.
  std::shared_ptr<PLReviewViewController> present(const std::shared_ptr<PLBook>& book) {
    // The presenter is a temporary that ends with this statement, so the presented editor has to
    // live on without it. The result is null when root presents no navigation controller, an empty
    // one, or one whose first screen is not the review editor; callers assert on it.
    PLReviewEditorPresenterImpl(window).presentReviewEditorForBook(book);
    person->settle();
    auto nav = std::dynamic_pointer_cast<platform::NavigationController>(root->presentedViewController());
    if (!nav || nav->viewControllers().empty()) return nullptr;
    return std::dynamic_pointer_cast<PLReviewViewController>(nav->viewControllers().front());
  }
  // Runs the loop until root presents nothing, and gives false if that does not happen within
  // runUntil's default limit. It covers the whole presentation, so an editor with another screen
  // or an alert over it still counts as open.
  bool closed() { return person->runUntil([&] { return !root->presentedViewController(); }); }
  // Goes by the title alone, which sets this alert apart from "Validation Errors". It is a plain
  // check without waiting, so tests wrap it in runUntil.
  bool failureShown() const {
    auto a = person->topAlert();
    return a && a->alertTitle() == "Failed to send review";
  }
  // An editor for a new book rated `stars`, by a listener with a display name, whose first `drops`
  // sends the server drops; null when it did not come.
  std::shared_ptr<PLReviewViewController> editorWhoseSendsAreDropped(std::int64_t id, int stars, int drops) {
    // With a name present, Send goes straight to the server instead of opening the name editor
    // first.
    defaults->setObject(platform::Value("Jo Reader"), "DISPLAY_NAME");
    // The limit on times makes the outcome countable: with drops = 1 the first send fails and the
    // second gets through, with drops = 2 the third does.
    server.setBehaviour("postRev", catalogue::Behaviour{.failure = catalogue::Failure::drop, .times = drops});
    auto editor = present(makeBook(id, "Book " + std::to_string(id)));
    // Without a rating, Send would stop at the validation alert and no request would be made.
    if (editor) editor->rateView.lock()->setRating(stars);
    return editor;
  }
  // A finger on the star at `fraction` of its width.
  bool touchStar(RateView& stars, int index, double fraction) {
    // The index counts from 0, so index 3 is the fourth star. A touch at a quarter of its width
    // gives three whole stars and a half, 3.5.
    auto star = stars.imageViews()[static_cast<std::size_t>(index)];
    const auto f = star->frame();
    // The point is built from the star's frame, in the rating view's coordinates, and converted to
    // the window's, where the person taps. Vertically it is the middle of the star.
    return person->tapAt(stars.convertPointTo(platform::Point{f.origin.x + f.size.width * fraction, f.origin.y + f.size.height / 2}, nullptr));
  }
  // Reads the body of the review request at this position in the server's log, counting from 0
  // since the log was last cleared. A missing request gives a null value and an unreadable body a
  // discarded one, as parsing does not throw here; is_object() is false for both.
  nlohmann::json sentReview(std::size_t index) {
    auto sent = server.requests("postRev");
    if (sent.size() <= index) return {};
    return nlohmann::json::parse(sent[index].body, nullptr, false);
  }

  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<BooksDataController> controller;
  std::shared_ptr<platform::ViewController> root;
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::Person> person;
};

// Follows one review through a refused send, a completed one and a reopening. The order matters:
// the empty log after the validation alert makes the later request number 0, and the values
// checked on reopening are those of the finished send.
TEST_F(ReviewEditorTest, APersonWritesAReviewThatTheServerReceives) {
  defaults->setObject(platform::Value("Jo Reader"), "DISPLAY_NAME");
  auto editor = present(makeBook(1001, "The Long Road"));
  ASSERT_TRUE(editor);
  EXPECT_TRUE(person->findByTitle("Cancel"));  // presented alone: it can be cancelled
  auto stars = editor->rateView.lock();
  ASSERT_TRUE(stars);
  EXPECT_TRUE(stars->editable());

  // No rating: the validation alert and no request.
  ASSERT_TRUE(person->tapIdentifier("sendReview"));
  person->settle();
  auto alert = person->topAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Validation Errors");
  EXPECT_EQ(alert->message(), "Rating must be a value greater than 0.\n");
  ASSERT_TRUE(person->tapAlertAction("OK"));
  person->settle();
  EXPECT_TRUE(server.requests("postRev").empty());

  // The return key closes the keyboard and adds no line.
  ASSERT_TRUE(person->typeInto(*editor->reviewTitleField.lock(), "Worth it"));
  auto text = editor->reviewText.lock();
  ASSERT_TRUE(person->typeInto(*text, "A fine reading."));
  ASSERT_TRUE(person->pressReturn());
  EXPECT_EQ(text->text(), "A fine reading.");
  EXPECT_FALSE(text->isFirstResponder());
  ASSERT_TRUE(touchStar(*stars, 3, 0.25));
  EXPECT_FLOAT_EQ(stars->rating(), 3.5f);

  ASSERT_TRUE(person->tapIdentifier("sendReview"));
  ASSERT_TRUE(closed());
  auto review = sentReview(0);
  ASSERT_TRUE(review.is_object());
  // The exact count makes a field added to the request fail here, not just a missing one.
  EXPECT_EQ(review.size(), 6u);
  EXPECT_EQ(review["title"], "Worth it");
  EXPECT_EQ(review["reviewer"], "Jo Reader");
  EXPECT_EQ(review["msg"], "rev");
  EXPECT_DOUBLE_EQ(review["stars"].get<double>(), 3.5);
  // The dump shows the type too: a number gives 1001, while a string would give the digits within
  // quotes.
  EXPECT_EQ(review["plid"].dump(), "1001");
  EXPECT_EQ(review["text"], "A fine reading.");

  // The values come back for this book, not for another.
  EXPECT_DOUBLE_EQ(defaults->doubleForKey("review_rating_1001"), 3.5);
  EXPECT_EQ(defaults->stringForKey("review_title_1001"), "Worth it");
  // A second object with the same ID: the title and the rating can only have come back through the
  // ID.
  editor = present(makeBook(1001, "The Long Road"));
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->reviewTitleField.lock()->text(), "Worth it");
  EXPECT_FLOAT_EQ(editor->rateView.lock()->rating(), 3.5f);
  ASSERT_TRUE(person->tapTitle("Cancel"));
  ASSERT_TRUE(closed());
  // Another ID must start blank, which shows that the kept values do not leak from one book to the
  // next.
  editor = present(makeBook(1002, "Another"));
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->reviewTitleField.lock()->text(), "");
  EXPECT_FLOAT_EQ(editor->rateView.lock()->rating(), 0.f);
}

// The keys alone write and send a review: Tab reaches the title field, the text and the stars, which
// Right fills half a star a press (Left takes one back); Return on the ringed Send sends it.
TEST_F(ReviewEditorTest, AReviewIsWrittenAndSentByTheKeysAlone) {
  using Key = platform::DesktopInput::Key;
  defaults->setObject(platform::Value("Jo Reader"), "DISPLAY_NAME");
  auto editor = present(makeBook(1003, "By Keys"));
  ASSERT_TRUE(editor);
  auto stars = editor->rateView.lock();
  // Presses Tab until the wanted view has the focus ring and tells whether it got there. The limit
  // of 20 presses keeps a view outside the tab order from looping for ever and turns it into a
  // failed assertion.
  const auto tabTo = [&](const platform::View* stop) {
    for (int i = 0; i < 20 && platform::FocusRing::owner() != stop; ++i) person->pressKey(Key::Tab);
    return platform::FocusRing::owner() == stop;
  };
  ASSERT_TRUE(tabTo(editor->reviewTitleField.lock().get()));
  ASSERT_TRUE(person->type("Keys"));
  ASSERT_TRUE(tabTo(editor->reviewText.lock().get()));
  ASSERT_TRUE(person->type("Typed."));
  ASSERT_TRUE(tabTo(stars.get()));
  // Eight presses of half a star make 4, and one step back leaves 3.5, so both directions show in
  // the one value.
  for (int i = 0; i < 8; ++i) person->pressKey(Key::Right);
  person->pressKey(Key::Left);
  EXPECT_FLOAT_EQ(stars->rating(), 3.5f);
  ASSERT_TRUE(tabTo(person->findByIdentifier("sendReview").get()));
  person->pressKey(Key::Return);
  ASSERT_TRUE(closed());
  auto review = sentReview(0);
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(review["title"], "Keys");
  EXPECT_EQ(review["text"], "Typed.");
  EXPECT_DOUBLE_EQ(review["stars"].get<double>(), 3.5);
  // The focus ring is reached through static calls and so is not part of the fixture; hiding it
  // keeps it from showing in later tests.
  platform::FocusRing::hide();
}

// Runs both ways out of the name editor. Either way the review is sent: Done sends the name typed
// and also a "setnm" request, Cancel sends an empty reviewer and no "setnm".
TEST_F(ReviewEditorTest, WithoutADisplayNameTheNameEditorComesFirst) {
  for (const char* button : {"Done", "Cancel"}) {
    SCOPED_TRACE(button);
    // Removed at each pass, since a name left by the Done pass would let the Cancel pass skip the
    // name editor.
    defaults->removeObjectForKey("DISPLAY_NAME");
    // The log starts empty at each pass, so that review 0 and the "setnm" check belong to this
    // pass alone.
    server.clearRequests();
    auto editor = present(makeBook(1002, "Named"));
    ASSERT_TRUE(editor);
    editor->rateView.lock()->setRating(4);
    ASSERT_TRUE(person->tapIdentifier("sendReview"));
    ASSERT_TRUE(person->runUntil([&] { return person->findByTitle("Display Name") != nullptr; }));
    if (std::string(button) == "Done") {
      auto nameField = person->findByIdentifierAs<platform::TextField>("displayName");
      ASSERT_TRUE(nameField);
      ASSERT_TRUE(person->typeInto(*nameField, "Jo Reader"));
    }
    ASSERT_TRUE(person->tapTitle(button));
    ASSERT_TRUE(closed());
    // The closing of the editor and the arrival of the request are waited for separately, so the
    // test does not depend on which comes first.
    ASSERT_TRUE(person->runUntil([&] { return !server.requests("postRev").empty(); }));
    EXPECT_EQ(sentReview(0)["reviewer"], std::string(button) == "Done" ? "Jo Reader" : "");
    EXPECT_EQ(server.requests("setnm").empty(), std::string(button) != "Done");
  }
}

TEST_F(ReviewEditorTest, AFailedSendOffersRetry) {
  // One drop: the first send fails and the retry succeeds. The server logs the dropped request
  // too, hence the count of 2 at the end.
  auto editor = editorWhoseSendsAreDropped(1003, 2, 1);
  ASSERT_TRUE(editor);
  ASSERT_TRUE(person->tapIdentifier("sendReview"));
  ASSERT_TRUE(person->runUntil([&] { return failureShown(); }));
  EXPECT_EQ(person->topAlert()->message(), "");
  ASSERT_TRUE(person->tapAlertAction("Retry"));
  ASSERT_TRUE(closed());
  EXPECT_EQ(server.requests("postRev").size(), 2u);
}

// The failure alert answers the keys, though its two buttons look alike: Escape is its Cancel (the
// editor stays with the review, nothing is sent again), Return its Retry.
TEST_F(ReviewEditorTest, TheFailureAlertAnswersEscapeWithCancelAndReturnWithRetry) {
  // Two drops cover the first send, ended by Escape, and the second Send. The Return that follows
  // makes the third request, which goes through.
  auto editor = editorWhoseSendsAreDropped(1004, 3, 2);
  ASSERT_TRUE(editor);
  ASSERT_TRUE(person->tapIdentifier("sendReview"));
  ASSERT_TRUE(person->runUntil([&] { return failureShown(); }));
  person->pressKey(platform::DesktopInput::Key::Escape);
  ASSERT_TRUE(person->runUntil([&] { return !person->topAlert(); }));
  // Gives a resend started by mistake the time to reach the server before the count of 1 is
  // checked.
  person->settle();
  EXPECT_TRUE(root->presentedViewController()) << "the editor stays";
  EXPECT_EQ(editor->rateView.lock()->rating(), 3);
  EXPECT_EQ(server.requests("postRev").size(), 1u);

  ASSERT_TRUE(person->tapIdentifier("sendReview"));
  ASSERT_TRUE(person->runUntil([&] { return failureShown(); }));
  person->pressKey(platform::DesktopInput::Key::Return);
  ASSERT_TRUE(closed()) << "Return tried again, and the server took it";
  EXPECT_EQ(server.requests("postRev").size(), 3u);
}

// With the title field or the text holding the keys when Send is pressed, the alert takes them: Return
// is its Retry (a second send, not the field's Return or a new line), typing adds nothing behind it, and
// Escape is Cancel, after which the field has the keys again. "Validation Errors" closes on Return.
TEST_F(ReviewEditorTest, AnAlertOverAFocusedFieldAnswersTheKeysAndGivesThemBack) {
  for (const bool inText : {false, true}) {
    SCOPED_TRACE(inText ? "the text" : "the title");
    // Each pass has its own book, so that values kept for the first cannot fill the fields of the
    // second.
    const std::int64_t id = inText ? 1006 : 1005;
    defaults->setObject(platform::Value("Jo Reader"), "DISPLAY_NAME");
    auto editor = present(makeBook(id, "Book " + std::to_string(id)));
    ASSERT_TRUE(editor);
    // The two fields have different types, so both are cast to the common base for the conditional
    // to yield one reference. The reference is valid only while the editor keeps its views.
    platform::View& field = inText ? static_cast<platform::View&>(*editor->reviewText.lock())
                                   : static_cast<platform::View&>(*editor->reviewTitleField.lock());
    const auto typed = [&] {
      return inText ? editor->reviewText.lock()->text() : editor->reviewTitleField.lock()->text();
    };
    ASSERT_TRUE(person->typeInto(field, "Worth it"));

    // No rating yet: Return closes "Validation Errors", and the field types on.
    ASSERT_TRUE(person->tapIdentifier("sendReview"));
    ASSERT_TRUE(person->runUntil([&] { return person->topAlert() && person->topAlert()->alertTitle() == "Validation Errors"; }));
    EXPECT_FALSE(field.isFirstResponder()) << "the alert has the keys";
    person->pressKey(platform::DesktopInput::Key::Return);
    ASSERT_TRUE(person->runUntil([&] { return !person->topAlert(); })) << "Return is its OK";
    person->settle();
    EXPECT_TRUE(field.isFirstResponder()) << "the field has the keys again";
    ASSERT_TRUE(person->type("!"));
    EXPECT_EQ(typed(), "Worth it!");

    // Rated, the server drops two sends: Return retries, Escape cancels.
    editor->rateView.lock()->setRating(4);
    server.setBehaviour("postRev", catalogue::Behaviour{.failure = catalogue::Failure::drop, .times = 2});
    // Counting from here makes the checks independent of what an earlier pass left in the log:
    // each pass expects exactly two more sends, the first and its retry.
    const std::size_t before = server.requests("postRev").size();
    ASSERT_TRUE(person->tapIdentifier("sendReview"));
    ASSERT_TRUE(person->runUntil([&] { return failureShown(); }));
    // The alert can be found while it is still coming up, so the keys are pressed only once its
    // presentation has ended.
    ASSERT_TRUE(person->runUntil([&] { return person->topAlert() && !person->topAlert()->isBeingPresented(); }));
    EXPECT_FALSE(field.isFirstResponder());
    EXPECT_FALSE(person->type("xyz")) << "nothing behind the alert has the keys";
    person->pressKey(platform::DesktopInput::Key::Return);
    // Waiting for the second request first shows that Return did send again, before the test looks
    // for the next failure alert.
    EXPECT_TRUE(person->runUntil([&] { return server.requests("postRev").size() == before + 2; }))
        << "Return is Retry: " << server.requests("postRev").size() - before << " sends";
    ASSERT_TRUE(person->runUntil([&] { return failureShown(); }));
    person->settle();
    person->pressKey(platform::DesktopInput::Key::Escape);
    ASSERT_TRUE(person->runUntil([&] { return !person->topAlert(); }));
    person->settle();
    EXPECT_TRUE(root->presentedViewController()) << "the editor stays";
    EXPECT_EQ(server.requests("postRev").size(), before + 2);
    EXPECT_EQ(typed(), "Worth it!") << "no line and no letters added";
    EXPECT_TRUE(field.isFirstResponder()) << "the field has the keys again";
    ASSERT_TRUE(person->tapTitle("Cancel"));
    ASSERT_TRUE(closed());
    server.clearBehaviours();
  }
}

// Shown wider than a phone (a tablet's sheet, a window turned), the rows span the table: Send, the title
// field and the text reach its right margin and Send's title sits in its middle.
TEST_F(ReviewEditorTest, ItsRowsSpanATableWiderThanAPhone) {
  // The person made in SetUp drives the narrow window, so it goes first. The new window takes over
  // the same root controller, which keeps present() and closed() working.
  person.reset();
  window = std::make_shared<platform::Window>(platform::Rect(0, 0, 700, 812));
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  person = std::make_unique<platform::Person>(window, clock);
  auto editor = present(makeBook(1004, "Wide"));
  ASSERT_TRUE(editor);
  auto* table = editor->tableView();
  // Converts a view's bounds to window coordinates, so that views nested at different depths can
  // be compared with the table.
  const auto inWindow = [](const platform::View& v) { return v.convertRectTo(v.bounds(), nullptr); };
  const platform::Rect shown = inWindow(*table);
  // Guards the checks below: in a table of phone width they could pass without showing that the
  // rows stretch.
  ASSERT_GT(shown.width(), 600);
  for (const char* id : {"sendReview", "reviewTitle", "reviewText", "reviewRating"}) {
    auto v = person->findByIdentifier(id);
    ASSERT_TRUE(v) << id;
    const platform::Rect at = inWindow(*v);
    // The margin is 16 points with 6 to spare either way: for a table ending at 700, a right edge
    // from 678 to 690 passes.
    EXPECT_NEAR(at.maxX(), shown.maxX() - 16, 6) << id << " reaches the table's right margin";
    EXPECT_GE(at.minX(), shown.minX() + 8) << id;
  }
  auto send = person->findByIdentifierAs<platform::Button>("sendReview");
  ASSERT_TRUE(send);
  EXPECT_NEAR(inWindow(*send).midX(), shown.midX(), 6) << "Send in the middle";
}

TEST_F(ReviewEditorTest, PushedItHasNoCancelAndIsPopped) {
  defaults->setObject(platform::Value("Jo Reader"), "DISPLAY_NAME");
  // A screen below the editor gives it something to be popped to; the stack going back from two to
  // one is the sign that sending closed it.
  auto first = std::make_shared<platform::ViewController>();
  auto nav = std::make_shared<platform::NavigationController>(first);
  root->presentViewController(nav, false);
  person->settle();
  auto editor = std::make_shared<PLReviewViewController>();
  editor->setBook(makeBook(1001, "Pushed"));
  nav->pushViewController(editor, false);
  person->settle();
  EXPECT_FALSE(editor->navigationItem().leftBarButtonItem());
  editor->rateView.lock()->setRating(5);
  ASSERT_TRUE(person->tapIdentifier("sendReview"));
  ASSERT_TRUE(person->runUntil([&] { return nav->viewControllers().size() == 1; }));
  EXPECT_EQ(server.requests("postRev").size(), 1u);
  // Sending only popped the editor, and the navigation controller is still presented on root, so
  // the test dismisses it itself.
  root->dismissViewControllerAnimated(false, {});
  person->settle();
}

TEST_F(ReviewEditorTest, Snapshot) {
  auto book = makeBook(1001, "Pride and Prejudice");
  book->setAuthor("Jane Austen");
  book->setCoverURL(cover(1001));
  auto placeholder = platform::Assets::imageNamed("default_cover");
  auto editor = present(book);
  ASSERT_TRUE(editor);
  // The cover arrives from the picture service in place of the placeholder.
  EXPECT_TRUE(person->runUntil([&] {
    // No image yet, or still the placeholder, keeps the wait going; any other image object counts
    // as the arrived cover. Drawing before that would make the snapshot depend on the timing of
    // the fetch.
    auto image = editor->bookImage.lock()->image();
    return image && image != placeholder;
  }));
  editor->rateView.lock()->setRating(3.5);
  editor->reviewTitleField.lock()->setText("A classic");
  editor->reviewText.lock()->setText("Clear reading, pleasant voice.");
  person->settle();
  auto image = platform::Renderer::renderView(*window);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "app/screens/snapshots/review_editor.png", {.channel = 8, .differingPixels = 0.01}));
}

}  // namespace
