// The screen of one book: a heading (cover, title, author, reader, listen or resume, save to favourites or
// lists, download, download progress, remove downloads), the description with the three list buttons, and
// one list below: the chapters (7), the reviews with "Review this book" (8) or similar books (9). It loads
// the book's details and the similar books on global queues when it opens, keeps its buttons in step with
// the player and with downloads while it is visible, and opens the author's, the reader's and the review
// editor's screens through segues. Its actions (listen, save, download, share) are in
// book_detail_actions.cpp.
//
// The cells are the storyboard's prototype cells ("HeadingCell", "DescriptionCell", "ChapterCell",
// "EmptyCell") with their controls found by tag, and "ReviewCell" registered by class. Each heading cell
// and label keeps one minimum-width constraint and one tap recogniser, updated rather than added again on
// each refresh. A failed details request shows the book-load error dialog; similar books that could not
// be fetched read "Unable to contact server" in their list and are asked for again when that list is
// chosen again. Main thread only, except the catalogue calls on global queues, which touch the screen
// only from the main queue.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "app/data/records/pl_chapter.h"
#include "app/screens/book_list_view_controller.h"
#include "platform/uikit/alert.h"

namespace app {

inline constexpr const char* kHeadingCellIdentifier = "HeadingCell";
inline constexpr const char* kDescriptionCellIdentifier = "DescriptionCell";
inline constexpr const char* kChapterCellIdentifier = "ChapterCell";
inline constexpr const char* kEmptyCellIdentifier = "EmptyCell";
inline constexpr const char* kRuntimeException = "RuntimeException";
inline constexpr const char* kUnexpectedIndexPathFormat = "Unexpected index path %@";
inline constexpr const char* kLoadedDetailBreadcrumb = "Loaded PLBookDetailView for %@";
inline constexpr const char* kAbortPlayBreadcrumb =
    "Aborting play request - we are not the visible view controller";
inline constexpr const char* kShowReviewEditorSegue = "ShowReviewEditor";
inline constexpr const char* kReviewEditorScene = "PLReviewViewController";
inline constexpr const char* kListenButtonFormat = "H:[listenButton(>=padding)]";
inline constexpr std::int32_t kDetailTypeChapters = 7;
inline constexpr std::int32_t kDetailTypeReviews = 8;
inline constexpr std::int32_t kDetailTypeSimilar = 9;
inline constexpr double kListenRetrySeconds = 0.1;

// Tags of the prototype cells' views.
enum HeadingTag : std::int64_t {
  kHeadingAuthor = 1, kHeadingTitle = 2, kHeadingCover = 3, kHeadingSave = 4, kHeadingDownload = 6,
  kHeadingProgress = 8, kHeadingReader = 9, kHeadingRemove = 10, kHeadingListen = 11, kHeadingActivity = 12,
};
enum DescriptionTag : std::int64_t { kDescriptionLabel = 1, kDescriptionCaret = 2 };
enum ChapterTag : std::int64_t {
  kChapterTitle = 1, kChapterDuration = 2, kChapterDownload = 3, kChapterProgress = 4, kChapterDelete = 5,
  kChapterReader = 6,
};

// A screen that edits a review of one book (the review editor).
class PLReviewEditing {
 public:
  virtual ~PLReviewEditing() = default;
  virtual void setBook(const std::shared_ptr<PLBook>& book) = 0;
};

class PLBookDetailViewController : public PLBookListViewController, public PLBookShowing {
 public:
  PLBookDetailViewController() = default;
  ~PLBookDetailViewController() override;

  // Authors and readers shown without a link to their screen.
  static const std::set<std::string>& unlinkedAuthors();
  static const std::set<std::string>& unlinkedReaders();
  // The prototype cells (the storyboard's part of the screen), registered with the screen's table.
  void registerPrototypeCells(platform::TableView& table);

  const std::shared_ptr<PLBook>& book() const { return book_; }
  void setBook(const std::shared_ptr<PLBook>& book) override;
  std::int32_t bookDetailType() const { return bookDetailType_; }
  void setBookDetailType(std::int32_t type) { bookDetailType_ = type; }
  std::int32_t bookDescriptionMode() const { return bookDescriptionMode_; }
  bool downloading() const { return downloading_; }
  void setDownloading(bool downloading) { downloading_ = downloading; }
  bool loadingBookDetails() const { return loadingBookDetails_; }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  std::int64_t numberOfSectionsInTableView(platform::TableView&) override { return 2; }
  std::int64_t numberOfRowsInSection(platform::TableView& table, std::int64_t section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 platform::IndexPath indexPath) override;
  void didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  void prepareForSegue(platform::StoryboardSegue& segue, const std::any& sender) override;

  std::shared_ptr<platform::TableViewCell> headingCellForTableView(platform::TableView& table, platform::IndexPath ip);
  std::shared_ptr<platform::TableViewCell> descriptionCellForTableView(platform::TableView& table, platform::IndexPath ip);
  std::shared_ptr<platform::TableViewCell> chapterCellForTableView(platform::TableView& table, platform::IndexPath ip);
  std::shared_ptr<platform::TableViewCell> reviewCellForTableView(platform::TableView& table, platform::IndexPath ip);
  std::shared_ptr<platform::TableViewCell> relatedCellForTableView(platform::TableView& table, platform::IndexPath ip);

  // The download ring shows while `downloading` is set and a chapter of the book is downloading.
  void setupHeadingButtons(platform::TableViewCell& cell);
  bool isBookDownloading();
  void initSaveButton(platform::Button& button);
  void setDownloadStatusForChapterCell(platform::TableViewCell& cell, const std::shared_ptr<PLChapter>& chapter);
  // 0: not this book or neither playing nor buffering; 1: this book buffering; 2: this book playing.
  std::int32_t getPlaybackState() const;

  void registerObservers();
  void updatePlayButton();
  void updateChapterRows(const std::shared_ptr<PLChapter>& chapter);
  void reset();
  void switchBookDetails(platform::View& sender);
  // The first page of similar books, appended on arrival; one request at a time.
  void loadSimilarBooks();

  // Actions (book_detail_actions.cpp).
  void resumePlay(platform::View* sender);
  // LISTEN or RESUME (with the screen, not the actions): the account's history first, when signed in
  // (another device may have listened since), for at most about a second, then resumePlay. A tap while
  // it is asked adds nothing.
  void listenTapped(platform::View* sender);
  void editLists(platform::Button& sender);
  void createList();
  void downloadBook(platform::View& sender);
  void startBookDownload();
  void cancelDownloadBook(platform::View& sender);
  void cancelBookDownload();
  void removeDownloads(platform::View& sender);
  void downloadChapter(platform::View& sender);
  void cancelDownloadChapter(platform::View& sender);
  void deleteChapter(platform::View& sender);
  void actionSheetForButton(platform::View& button, const std::string& text, const std::string& cancelLabel,
                            const std::string& destructiveLabel, std::function<void()> action);
  void shareBook();
  void loadAuthor();
  void loadReader();

 private:
  std::shared_ptr<PLChapter> chapterForControl(platform::View& control);
  void connectHeadingLabel(platform::Label& label, bool linked, void (PLBookDetailViewController::*action)());

  std::shared_ptr<PLBook> book_;
  std::int32_t bookDetailType_ = kDetailTypeChapters;
  std::int32_t bookDescriptionMode_ = 0;
  bool downloading_ = false;
  bool loadingBookDetails_ = false;
  bool askingHistory_ = false;  // a LISTEN or RESUME waits for the account's history
  bool loadingSimilarBooks_ = false;
  // The last similar-books request did not reach the server.
  bool similarBooksFailed_ = false;
};

}  // namespace app
