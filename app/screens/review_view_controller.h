// The review editor: a star rating, a title and a text under the book's cover, title and author. The
// texts and rating last entered are kept per book in the standard user defaults; a rating is required;
// an account without a display name is asked for one first; the review goes to the catalogue server
// through the data controller, with the progress display up while it travels. Presented in its own
// navigation controller it has "Cancel" and is dismissed after sending; pushed it is popped. A failed
// send shows "Failed to send review" with "Cancel" and "Retry". Main thread only.
//
// `PLReviewEditorPresenterImpl` is the player's hook: the editor in its own navigation controller, form
// sheet, over the window's top screen.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/pl_book.h"
#include "app/playback/player_collaborators.h"
#include "app/screens/book_detail_view_controller.h"
#include "app/screens/rate_view.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/window.h"

namespace app {

inline constexpr const char* kReviewRatingKeyFormat = "review_rating_%@";
inline constexpr const char* kReviewTitleKeyFormat = "review_title_%@";
inline constexpr const char* kReviewBodyKeyFormat = "review_body_%@";

class PLReviewViewController : public platform::TableViewController,
                               public platform::TextViewDelegate,
                               public PLReviewEditing {
 public:
  PLReviewViewController();
  // The data controller the editor sends through; null: the process's shared one.
  static void setBooksDataController(BooksDataController* controller);
  // Adds the editor's scene ("PLReviewViewController") to a storyboard.
  static void addScene(platform::Storyboard& storyboard);

  void setBook(const std::shared_ptr<PLBook>& book) override { book_ = book; }
  const std::shared_ptr<PLBook>& book() const { return book_; }

  void loadView() override;
  void viewDidLoad() override;
  void viewWillDisappear(bool animated) override;

  void dismiss();
  void saveValues();
  void loadValues();
  void sendReview();
  void sendValidatedReview();
  // `sessionRefused`: the server no longer knew the session, which the alert says with what to do.
  void showFailedToSendReviewAlert(bool sessionRefused = false);
  [[nodiscard]] bool validateReviewValues(std::vector<std::string>& errors) const;
  bool shouldChangeTextInRange(platform::TextView& view, platform::TextRange range,
                               const std::string& replacement) override;
  void resignFirstResponderOfView();
  std::optional<double> heightForRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;

  std::weak_ptr<platform::ImageView> bookImage;
  std::weak_ptr<platform::TextField> reviewTitleField;
  std::weak_ptr<platform::TextView> reviewText;
  std::weak_ptr<RateView> rateView;
  std::weak_ptr<platform::Label> bookTitle;
  std::weak_ptr<platform::Label> bookAuthor;

 private:
  std::string key(const char* format) const;

  std::shared_ptr<PLBook> book_;
  // The static rows keep the outlets alive.
  std::vector<std::shared_ptr<platform::View>> rowViews_;
};

class PLReviewEditorPresenterImpl : public PLReviewEditorPresenter {
 public:
  // `window` gives the screen to present over; null: the application's key window.
  explicit PLReviewEditorPresenterImpl(std::weak_ptr<platform::Window> window = {});
  void presentReviewEditorForBook(const std::shared_ptr<PLBook>& book) override;

 private:
  std::weak_ptr<platform::Window> window_;
};

}  // namespace app
