/*
 * Lets a listener write one review of a book and sends it. loadView builds the rows and connects
 * the outlets, viewDidLoad fills them from the book and then from the stored draft, and
 * viewWillDisappear stores the draft again. Sending runs from sendReview through validation and,
 * if needed, the name editor to sendValidatedReview, whose answer comes back on the main queue and
 * either closes the editor or shows an alert that can start over at sendReview. The book has to be
 * set before the view loads, since the texts and the draft keys come from it.
 */
#include "app/screens/review_view_controller.h"

#include "app/data/controller/books_data_controller.h"
#include "app/data/wire/catalogue_transport.h"
#include "app/screens/property_editors.h"
#include "app/screens/screen_resources.h"
#include "app/screens/text_utils.h"
#include "net/httpclient_uikit/image_view_loading.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/graphics/image.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/storyboard.h"
#include "widgets/progress/progress_hud.h"

namespace app {

namespace {

constexpr const char* kValidationTitle = "Validation Errors";
constexpr const char* kRatingError = "Rating must be a value greater than 0.";
constexpr const char* kOK = "OK";
constexpr const char* kFailedTitle = "Failed to send review";
constexpr const char* kSignedOutMessage =
    "The Pelloran server no longer knows your session. If you were signed in, you have been signed out: sign "
    "in again in Settings to send it under your account, or Retry to send it without.";
constexpr const char* kSessionRenewedMessage =
    "The Pelloran server no longer knew your session; a new one has been started. Retry to send the review.";
constexpr const char* kCancel = "Cancel";
constexpr const char* kRetry = "Retry";
constexpr const char* kLoadingStatus = "Loading..";
constexpr const char* kDefaultCover = "default_cover";
constexpr const char* kReviewMessage = "rev";
constexpr const char* kReturnKey = "\n";
constexpr double kTitleMinimumScale = 0.7;
constexpr double kEditorStarSize = 50;

// The slot borrows the controller and never deletes it, so whoever sets one must keep it alive for
// as long as it is set and a send may still use it.
BooksDataController*& controllerSlot() {
  static BooksDataController* controller = nullptr;
  return controller;
}

// Looked up again on every call, so a controller set while an editor is open is used from its next
// call on.
BooksDataController& dataController() {
  BooksDataController* controller = controllerSlot();
  return controller ? *controller : BooksDataController::sharedInstance();
}

// The rows are drawn for a phone's width and follow the table's (a tablet's sheet is wider): each row's
// content spans its cell, the cell's content view drawn at the same width first so that it grows by
// what the cell grows.
constexpr double kRowWidth = 375;

// With only the width flexible, the margins stay fixed. In a table 540 wide the cell gains 165, so
// a field of 343 grows to 508 and keeps 16 on both sides. The content view must have the cell's
// bounds before the content is added, or the growth would be measured from the wrong width.
std::shared_ptr<platform::TableViewCell> rowWith(const std::shared_ptr<platform::View>& content, double height) {
  auto cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, "");
  cell->selectionStyle = platform::TableViewCellSelectionStyle::None;
  cell->setFrame(platform::Rect(0, 0, kRowWidth, height));
  cell->contentView()->setFrame(cell->bounds());
  content->setAutoresizingMask(platform::FlexibleWidth);
  cell->contentView()->addSubview(content);
  return cell;
}

}  // namespace

void PLReviewViewController::setBooksDataController(BooksDataController* controller) { controllerSlot() = controller; }

void PLReviewViewController::addScene(platform::Storyboard& storyboard) {
  storyboard.addScene(kReviewEditorScene,
                      [](platform::Storyboard&) { return std::make_shared<PLReviewViewController>(); });
}

PLReviewViewController::PLReviewViewController() : platform::TableViewController(platform::TableViewStyle::Grouped) {}

// For book 42, "review_rating_%@" becomes "review_rating_42". Without a book the marker is
// replaced by nothing, so editors without a book share one draft under "review_rating_" and its
// siblings. Changing this format orphans the drafts already stored.
std::string PLReviewViewController::key(const char* format) const {
  std::string result = format;
  const auto at = result.find("%@");
  if (at != std::string::npos) result.replace(at, 2, book_ ? std::to_string(book_->bookID()) : "");
  return result;
}

void PLReviewViewController::loadView() {
  platform::TableViewController::loadView();
  // The interface file's static rows: the book, the stars, the title, the text.
  auto header = platform::View::make(platform::Rect(0, 0, kRowWidth, 110));
  auto cover = platform::View::make<platform::ImageView>(platform::Rect(16, 8, 64, 94));
  cover->setContentMode(platform::ContentMode::ScaleAspectFit);
  header->addSubview(cover);
  auto titleLabel = platform::View::make<platform::Label>(platform::Rect(92, 20, 267, 30));
  titleLabel->setAutoresizingMask(platform::FlexibleWidth);
  titleLabel->setFont(platform::Font::boldSystemFont(20));
  header->addSubview(titleLabel);
  auto authorLabel = platform::View::make<platform::Label>(platform::Rect(92, 56, 267, 24));
  authorLabel->setAutoresizingMask(platform::FlexibleWidth);
  header->addSubview(authorLabel);
  auto stars = RateView::make(platform::Rect(16, 8, 343, 54));
  stars->setAccessibilityIdentifier("reviewRating");
  auto field = platform::View::make<platform::TextField>(platform::Rect(16, 4, 343, 36));
  field->setAccessibilityIdentifier("reviewTitle");
  field->placeholder = localized("Title");
  auto text = platform::View::make<platform::TextView>(platform::Rect(12, 4, 351, 152));
  text->setAccessibilityIdentifier("reviewText");
  auto send = std::make_shared<platform::Button>(platform::ButtonType::System, platform::Rect(16, 4, 343, 36));
  send->setTitle(localized("Send"));
  send->setAccessibilityIdentifier("sendReview");
  // The editor owns the button through rowViews_, so a strong capture in the button's action would
  // keep both alive for good. The static cast below is sound because this pointer came from the
  // editor itself. It also means the editor must be owned by a shared_ptr, or the action finds
  // nothing to call.
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  send->addTarget(this, [weak](platform::Control&, const platform::Event*) {
    if (auto editor = std::static_pointer_cast<PLReviewViewController>(weak.lock())) editor->sendReview();
  }, platform::TouchUpInside);
  bookImage = cover;
  bookTitle = titleLabel;
  bookAuthor = authorLabel;
  rateView = stars;
  reviewTitleField = field;
  reviewText = text;
  rowViews_ = {header, stars, field, text, send};
  // Three sections: header and stars, title and text, then the button. Each height is the content
  // plus its margins, such as 8 + 54 + 8 = 70 for the stars and 4 + 152 + 4 = 160 for the text.
  // heightForRowAtIndexPath reads these frames back, so a height is changed here alone.
  setStaticCells({{rowWith(header, 110), rowWith(stars, 70)}, {rowWith(field, 44), rowWith(text, 160)}, {rowWith(send, 44)}});
}

void PLReviewViewController::viewDidLoad() {
  platform::requireMainThread("PLReviewViewController::viewDidLoad");
  platform::TableViewController::viewDidLoad();
  if (auto label = bookTitle.lock()) {
    // Puts the floor for the 20-point title at 20 * 0.7 = 14 points. Scale and text are both set
    // before the fitting call, which works on the label as it stands.
    label->setMinimumScaleFactor(kTitleMinimumScale);
    label->setText(book_ ? book_->title().value_or("") : "");
    adjustFontSizeToFit(*label);
  }
  if (auto label = bookAuthor.lock()) label->setText(book_ ? book_->author().value_or("") : "");
  if (auto cover = bookImage.lock(); cover && book_ && book_->coverURL()) {
    httpclient::HCImageViewNetworking::setImageWithURL(cover, platform::URL::URLWithString(*book_->coverURL()),
                                                       platform::Assets::imageNamed(kDefaultCover));
  }
  if (auto stars = rateView.lock()) {
    stars->setEditable(true);
    stars->setRating(0);
    stars->setMaxImageSize(platform::Size{kEditorStarSize, kEditorStarSize});
  }
  if (auto text = reviewText.lock()) {
    text->setDelegate(std::dynamic_pointer_cast<platform::TextViewDelegate>(shared_from_this()));
  }
  // Has to follow the reset of the stars to 0 above, or that reset would wipe out the stored
  // rating.
  loadValues();
  auto* nav = navigationController();
  // A stack of one means the editor is the root of its navigation controller and has nothing to go
  // back to, so it needs its own way out. The send's answer uses the same count to choose between
  // popping and dismissing; the two tests should stay in step.
  if (nav && nav->viewControllers().size() == 1) {
    std::weak_ptr<platform::ViewController> weak = weak_from_this();
    navigationItem().setLeftBarButtonItem(platform::BarButtonItem::withSystemItem(
        platform::BarButtonSystemItem::Cancel, [weak](platform::BarButtonItem&) {
          if (auto editor = std::static_pointer_cast<PLReviewViewController>(weak.lock())) editor->dismiss();
        }));
  }
  tableView()->setTableFooterView(platform::View::make(platform::Rect()));
}

void PLReviewViewController::viewWillDisappear(bool animated) {
  // Runs on every way out, after a successful send too, so the text of a sent review is there
  // again when the editor is next opened for the same book.
  saveValues();
  platform::TableViewController::viewWillDisappear(animated);
}

void PLReviewViewController::dismiss() { dismissViewControllerAnimated(true, {}); }

// An outlet that is gone leaves its stored value untouched instead of overwriting it with an empty
// one. The rating is stored as a double and read back as a float, which loses nothing because a
// double holds every float value exactly.
void PLReviewViewController::saveValues() {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  if (auto stars = rateView.lock()) defaults->setDouble(stars->rating(), key(kReviewRatingKeyFormat));
  if (auto field = reviewTitleField.lock()) defaults->setObject(platform::Value(field->text()), key(kReviewTitleKeyFormat));
  if (auto text = reviewText.lock()) defaults->setObject(platform::Value(text->text()), key(kReviewBodyKeyFormat));
}

void PLReviewViewController::loadValues() {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  if (auto stars = rateView.lock()) stars->setRating(static_cast<float>(defaults->doubleForKey(key(kReviewRatingKeyFormat))));
  if (auto field = reviewTitleField.lock()) field->setText(defaults->stringForKey(key(kReviewTitleKeyFormat)).value_or(""));
  if (auto text = reviewText.lock()) text->setText(defaults->stringForKey(key(kReviewBodyKeyFormat)).value_or(""));
}

// Only the rating is checked, so an empty title or text goes through. The message is appended and
// the list is not cleared first, so the caller passes an empty one. Missing stars count as no
// rating.
bool PLReviewViewController::validateReviewValues(std::vector<std::string>& errors) const {
  auto stars = rateView.lock();
  if (!stars || stars->rating() == 0) {
    errors.push_back(localized(kRatingError));
    return false;
  }
  return true;
}

void PLReviewViewController::sendReview() {
  std::vector<std::string> errors;
  if (!validateReviewValues(errors)) {
    std::string message;
    for (const auto& error : errors) message += error + "\n";
    auto alert = platform::AlertController::make(localized(kValidationTitle), message, platform::AlertControllerStyle::Alert);
    alert->addAction(platform::AlertAction::make(kOK, platform::AlertActionStyle::Default));
    presentViewController(alert, true);
    return;
  }
  // The name is asked for only once the rating has passed, so nobody types a name for a review
  // that is then turned down.
  if (!dataController().displayName().empty()) {
    sendValidatedReview();
    return;
  }
  auto nameEditor = std::make_shared<PLUserPropertyEditor>();
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // Goes straight on to the send, without a second validation or another look at the name.
  // sendValidatedReview reads the display name afresh, so it picks up what the name editor stored.
  nameEditor->setDoneBlock([weak] {
    if (auto editor = std::static_pointer_cast<PLReviewViewController>(weak.lock())) editor->sendValidatedReview();
  });
  presentViewController(PLUserPropertyEditor::presentable(nameEditor), true);
}

void PLReviewViewController::sendValidatedReview() {
  auto field = reviewTitleField.lock();
  auto text = reviewText.lock();
  auto stars = rateView.lock();
  platform::Dictionary review;
  // The book's ID goes in as a number; without a book the entry is still present, as an empty
  // text.
  review.set("plid", book_ ? platform::Value(book_->bookID()) : platform::Value(""));
  review.set("title", platform::Value(field ? field->text() : ""));
  review.set("reviewer", platform::Value(dataController().displayName()));
  review.set("text", platform::Value(text ? text->text() : ""));
  review.set("stars", platform::Value(static_cast<double>(stars ? stars->rating() : 0)));
  review.set("msg", platform::Value(kReviewMessage));
  // Queued before the send starts. The main queue runs its blocks in order, so the progress
  // display is up before the answer's block takes it down, even when the answer comes at once.
  platform::DispatchQueue::main()->async([] { widgets::WGProgressHUD::showWithStatus(localized(kLoadingStatus)); });
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  dataController().sendReview(platform::Value(std::move(review)), [weak](std::optional<platform::Error> error) {
    platform::DispatchQueue::main()->async([weak, error] {
      // Comes before the check that the editor still exists: the display is not the editor's own,
      // and would otherwise stay up if the editor had gone in the meantime.
      widgets::WGProgressHUD::dismiss();
      auto editor = std::static_pointer_cast<PLReviewViewController>(weak.lock());
      if (!editor) return;
      if (error && error->domain == kSessionRefusedDomain) {
        // A post does not renew a refused session, so a retry would be refused the same: a plain read
        // renews it (or signs out the account the server forgot, which the tabs say) before the editor
        // says what happened.
        dataController().performInBackground([weak](BooksDataController& controller) {
          // Only the effect on the session matters, so the genres are dropped. The alert follows
          // whether or not this read succeeds, and it is queued after the read so that
          // signedInUser is asked once the session has been settled.
          static_cast<void>(controller.getGenres());
          platform::DispatchQueue::main()->async([weak] {
            if (auto editor = std::static_pointer_cast<PLReviewViewController>(weak.lock())) {
              editor->showFailedToSendReviewAlert(true);
            }
          });
        });
      } else if (error) {
        editor->showFailedToSendReviewAlert();
      } else if (auto* nav = editor->navigationController(); nav && nav->viewControllers().size() > 1) {
        nav->popViewControllerAnimated(true);
      } else {
        editor->dismiss();
      }
    });
  });
}

void PLReviewViewController::showFailedToSendReviewAlert(bool sessionRefused) {
  // A refused session says why, and what the listener can do: an account the server forgot is signed
  // out by now; an anonymous listener has a new session, which a retry uses.
  std::string message;
  // Other failures leave the message empty and show the title alone. The texts are chosen by the
  // state after the read: a user still present means the session was renewed, no user means the
  // signed-out text.
  if (sessionRefused) {
    message = dataController().signedInUser() ? localized(kSessionRenewedMessage) : localized(kSignedOutMessage);
  }
  auto alert = platform::AlertController::make(localized(kFailedTitle), message, platform::AlertControllerStyle::Alert);
  auto cancel = platform::AlertAction::make(localized(kCancel), platform::AlertActionStyle::Default);
  alert->addAction(cancel);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // Retry starts over at sendReview and not at the send itself, so the rating is checked again and
  // a display name that has become empty is asked for.
  alert->addAction(platform::AlertAction::make(localized(kRetry), platform::AlertActionStyle::Default,
                                               [weak](platform::AlertAction&) {
    if (auto editor = std::static_pointer_cast<PLReviewViewController>(weak.lock())) editor->sendReview();
  }));
  // Both look alike; Escape backs out with Cancel and Return tries again.
  alert->cancelAction = cancel;
  presentViewController(alert, true);
}

bool PLReviewViewController::shouldChangeTextInRange(platform::TextView&, platform::TextRange,
                                                     const std::string& replacement) {
  // A single Return ends editing and is not inserted. The comparison is with the whole
  // replacement, so pasted text such as "a\nb" keeps its line breaks.
  if (replacement == kReturnKey) {
    resignFirstResponderOfView();
    return false;
  }
  return true;
}

// The static rows keep the heights they were laid out with.
std::optional<double> PLReviewViewController::heightForRowAtIndexPath(platform::TableView&, platform::IndexPath indexPath) {
  const auto& sections = staticCells();
  // An index outside the static rows gets no height of its own. Within them, section 0, row 1
  // gives the 70 of the stars row.
  if (indexPath.section < 0 || static_cast<std::size_t>(indexPath.section) >= sections.size()) return std::nullopt;
  const auto& rows = sections[static_cast<std::size_t>(indexPath.section)];
  if (indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= rows.size()) return std::nullopt;
  return rows[static_cast<std::size_t>(indexPath.row)]->frame().size.height;
}

void PLReviewViewController::resignFirstResponderOfView() {
  if (isViewLoaded()) (void)view()->endEditing(true);
}

PLReviewEditorPresenterImpl::PLReviewEditorPresenterImpl(std::weak_ptr<platform::Window> window) : window_(std::move(window)) {}

void PLReviewEditorPresenterImpl::presentReviewEditorForBook(const std::shared_ptr<PLBook>& book) {
  platform::requireMainThread("PLReviewEditorPresenter::presentReviewEditorForBook");
  auto window = window_.lock();
  // An expired window is treated like none and falls back to the key window. The locked pointer
  // stays in scope to the end of the method, which keeps the raw target valid.
  platform::Window* target = window ? window.get() : platform::Window::keyWindow();
  if (!target || !target->rootViewController()) return;
  // The book's editor already up (the book ended again while it was open) stays the one: a second over
  // it would hide the first, with what was typed in it.
  const auto editsBook = [&book](std::shared_ptr<platform::ViewController> controller) {
    // Looks through a tab bar at its selected tab only, then at the whole navigation stack, so an
    // editor lying under another pushed screen is found too. A null book matches no editor.
    if (auto tabs = std::dynamic_pointer_cast<platform::TabBarController>(controller)) controller = tabs->selectedViewController();
    auto nav = std::dynamic_pointer_cast<platform::NavigationController>(controller);
    if (!nav) return false;
    for (const auto& shown : nav->viewControllers()) {
      auto editor = std::dynamic_pointer_cast<PLReviewViewController>(shown);
      if (editor && editor->book() && book && editor->book()->bookID() == book->bookID()) return true;
    }
    return false;
  };
  auto presenter = target->rootViewController();
  if (editsBook(presenter)) return;
  // Walks to the end of the chain, since a controller that already presents something cannot
  // present another. With a root showing a sheet that shows an alert, the alert ends up as the
  // presenter. An editor for this book that is being dismissed does not count as open.
  while (auto presented = presenter->presentedViewController()) {
    if (editsBook(presented) && !presented->isBeingDismissed()) return;
    presenter = presented;
  }
  auto editor = std::make_shared<PLReviewViewController>();
  // Must precede the presentation, which loads the view and with it the book's texts and draft.
  editor->setBook(book);
  auto nav = std::make_shared<platform::NavigationController>(editor);
  nav->setModalPresentationStyle(platform::ModalPresentationStyle::FormSheet);
  presenter->presentViewController(nav, true);
}

}  // namespace app
