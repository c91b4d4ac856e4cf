/*
 * Builds and fills the table cell that shows a book list or a genre with up to four covers, and
 * supplies a "loading" row and a button with a progress bar. Configuring a cell sets its texts at
 * once, then fetches the books in the background and comes back to the main queue to fill the
 * covers. Cells are reused, so each fetch carries a number, and a result whose number is no longer
 * the cell's newest is dropped. The controller used for fetching is one setting shared by all
 * cells.
 */
#include "app/screens/list_cell.h"

#include "app/screens/image_loader.h"
#include "app/screens/screen_resources.h"
#include "platform/dispatch/queue.h"
#include "platform/system/device.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/constraints.h"
#include "platform/uikit/storyboard.h"

namespace app {

namespace {

constexpr int kCoverCount = 4;
constexpr double kLoadingFontSize = 18.0;
// The names in brackets must match the two constants below, which are the keys under which the
// views are passed with the format.
constexpr const char* kLoadingFormat = "H:[titleLabel]-[activityIndicator]";
constexpr const char* kLoadingLabelName = "titleLabel";
constexpr const char* kLoadingIndicatorName = "activityIndicator";
constexpr double kProgressInsetX = 0.15;
constexpr double kProgressInsetY = 0.25;

// A plain pointer that owns nothing: whoever sets it must keep the controller alive while cells
// use it, or set null to go back to the shared instance.
BooksDataController*& controllerSlot() {
  static BooksDataController* controller = nullptr;
  return controller;
}

// The interface file: four covers in a row, then the title, the owner and the public/private mark.
std::vector<std::shared_ptr<platform::View>> buildListCell(double width, double coverSide, double font) {
  auto cell = std::make_shared<PLListCell>();
  const double inset = 16, gap = 4;
  // With covers of 60 and a font of 17 the height is 60 + 20 + 47.6 = 127.6.
  const double height = coverSide + 2 * 10 + font * 2.8;
  cell->setFrame(platform::Rect(0, 0, width, height));
  auto* content = cell->contentView();
  // The outlets are weak and the content view keeps the covers alive, so each cover is added there
  // before its outlet is set.
  std::weak_ptr<platform::ImageView>* outlets[kCoverCount] = {&cell->cover1, &cell->cover2, &cell->cover3, &cell->cover4};
  // On the phone layout the covers start at 16, 80, 144 and 208, one side of 60 plus a gap of 4
  // apart.
  for (int i = 0; i < kCoverCount; ++i) {
    auto cover = platform::View::make<platform::ImageView>(
        platform::Rect(inset + i * (coverSide + gap), 10, coverSide, coverSide));
    cover->setContentMode(platform::ContentMode::ScaleAspectFill);
    cover->setClipsToBounds(true);
    cover->setAccessibilityIdentifier("cover" + std::to_string(i + 1));
    content->addSubview(cover);
    *outlets[i] = cover;
  }
  const double textY = 10 + coverSide + 6;
  // The 28 taken off the width leaves room for the icon: at width 375 the text ends at 331 and the
  // icon starts at 339.
  auto title = platform::View::make<platform::Label>(platform::Rect(inset, textY, width - 2 * inset - 28, font * 1.3));
  title->setFont(platform::Font::boldSystemFont(font));
  content->addSubview(title);
  cell->titleLabel_ = title;
  auto owner = platform::View::make<platform::Label>(
      platform::Rect(inset, textY + font * 1.35, width - 2 * inset - 28, font * 1.2));
  owner->setFont(platform::Font::systemFont(font * 0.8));
  owner->setTextColor(platform::Color::systemGray());
  content->addSubview(owner);
  cell->ownerLabel_ = owner;
  auto icon = platform::View::make<platform::ImageView>(platform::Rect(width - inset - 20, textY + 2, 20, 20));
  icon->setAccessibilityIdentifier("sharedIcon");
  content->addSubview(icon);
  cell->sharedIcon_ = icon;
  return {cell};
}

}  // namespace

PLListCell::PLListCell(std::string reuseIdentifier)
    : platform::TableViewCell(platform::TableViewCellStyle::Default, std::move(reuseIdentifier)) {}

// Registers a builder for each of the two names that registerNibForTableView chooses between. The
// figures are the width, the cover side and the title font size.
void PLListCell::registerNibs() {
  platform::Nib::registerNib(kListCellNib, [](platform::Responder*) { return buildListCell(375, 60, 17); });
  platform::Nib::registerNib(kListCellNibTablet, [](platform::Responder*) { return buildListCell(768, 90, 20); });
}

// Both layouts go under the same reuse identifier, so code that dequeues a cell needn't know the
// device.
void PLListCell::registerNibForTableView(platform::TableView& table) {
  const bool tablet = platform::DeviceInfo::current().idiom == platform::UserInterfaceIdiom::Pad;
  table.registerNib(tablet ? kListCellNibTablet : kListCellNib, kListCellReuseIdentifier);
}

void PLListCell::setBooksDataController(BooksDataController* controller) { controllerSlot() = controller; }

// Counts from 1, as the outlets do; any other index gives null.
std::shared_ptr<platform::ImageView> PLListCell::cover(int index) const {
  switch (index) {
    case 1: return cover1.lock();
    case 2: return cover2.lock();
    case 3: return cover3.lock();
    case 4: return cover4.lock();
    default: return nullptr;
  }
}

// Starts a new load for the cell and runs the given fetch in the background. The fetch outlives
// the call, so it must own what it captures.
void PLListCell::fetchCovers(
    std::function<std::optional<std::vector<std::shared_ptr<PLBook>>>(BooksDataController&)> fetch) {
  resetLoad_ = false;
  // If this load is 5 and the cell is reused before the books arrive, the cell is at 6 and the
  // result of 5 is ignored.
  const std::uint64_t load = ++load_;
  BooksDataController* controller = controllerSlot();
  if (!controller) controller = &BooksDataController::sharedInstance();
  // Weak, so a slow fetch doesn't keep a discarded cell alive.
  std::weak_ptr<platform::View> weakSelf = shared_from_this();
  // Through the controller, so that a controller going meanwhile waits for the fetch or skips it.
  controller->performInBackground([fetch = std::move(fetch), weakSelf, load](BooksDataController& controller) {
    // A fetch that gives nothing counts as an empty list, so the covers are cleared rather than
    // left as they were.
    auto books = fetch(controller).value_or(std::vector<std::shared_ptr<PLBook>>{});
    platform::DispatchQueue::main()->async([weakSelf, books, load] {
      auto self = std::dynamic_pointer_cast<PLListCell>(weakSelf.lock());
      // The cell was reused, or configured again, since this fetch began: these books are another list's.
      if (!self || self->load_ != load) return;
      self->showCovers(books);
    });
  });
}

// A null list leaves the cell as it is. The owner kept on the list is written first and replaced
// by the listener's own name only for an owned list and only when that name isn't empty.
void PLListCell::setList(const std::shared_ptr<PLBookList>& list) {
  if (!list) return;
  if (auto label = titleLabel()) label->setText(list->name().value_or(""));
  if (auto label = ownerLabel()) label->setText(list->owner().value_or(""));
  auto icon = sharedIcon();
  if (list->isOwned()) {
    if (icon) {
      // Shown again explicitly, because the cell may have been used for a genre or someone else's
      // list, which hide the icon.
      icon->setHidden(false);
      icon->setImage(platform::Assets::imageNamed(list->isPublic() ? kSharedListImage : kPrivateListImage));
    }
    BooksDataController* controller = controllerSlot();
    if (!controller) controller = &BooksDataController::sharedInstance();
    // The listener's name is the one the list goes out with. A home that has none yet (another home of
    // the account) shows the name the server keeps on the list rather than none.
    const std::string name = controller->displayName();
    if (auto label = ownerLabel(); label && !name.empty()) label->setText(name);
  } else if (icon) {
    icon->setHidden(true);
  }
  // The capture shares ownership of the list, so it lasts until the background fetch is done.
  fetchCovers([list](BooksDataController& controller) { return controller.getBooksForList(*list); });
}

void PLListCell::setGenre(const PLGenre& genre) {
  if (auto label = titleLabel()) label->setText(genre.uiName().value_or(""));
  if (auto label = ownerLabel()) label->setText("");
  if (auto icon = sharedIcon()) icon->setHidden(true);
  // Copied out because the genre is only a reference, which may be gone by the time the fetch
  // runs.
  const std::string systemName = genre.systemName().value_or("");
  fetchCovers([systemName](BooksDataController& controller) { return controller.getBooksInGenre(systemName, 0); });
}

// Books count from 0 and covers from 1, so book 0 goes to cover 1. Books past the fourth are
// ignored, and a null book leaves its view untouched.
void PLListCell::loadImagesForBooks(const std::vector<std::shared_ptr<PLBook>>& books) {
  if (resetLoad_) return;
  for (int i = 0; i < kCoverCount && i < static_cast<int>(books.size()); ++i) {
    auto view = cover(i + 1);
    if (view && books[static_cast<std::size_t>(i)]) books[static_cast<std::size_t>(i)]->loadImageInView(ImageViewTarget::make(view));
  }
}

// The covers of the cell's own list: the views it has no book for are emptied, so that a cell configured
// again without a reuse keeps nothing of what it showed before.
void PLListCell::showCovers(const std::vector<std::shared_ptr<PLBook>>& books) {
  if (resetLoad_) return;
  // With 2 books the loop clears covers 3 and 4; with 4 or more it does nothing.
  for (int i = static_cast<int>(books.size()) + 1; i <= kCoverCount; ++i) {
    if (auto view = cover(i)) {
      // Without this, a picture still on its way from the earlier list would land in the view just
      // emptied.
      ImageLoader::cancelImageLoadForView(*view);
      view->setImage(nullptr);
    }
  }
  loadImagesForBooks(books);
}

// Stops three kinds of late arrival: the new number drops a book fetch under way, the flag blocks
// loading covers until the next fetch begins, and the cancellation drops pictures already
// requested.
void PLListCell::prepareForReuse() {
  resetLoad_ = true;
  ++load_;
  for (int i = 1; i <= kCoverCount; ++i) {
    if (auto view = cover(i)) {
      view->setImage(nullptr);
      ImageLoader::cancelImageLoadForView(*view);
    }
  }
  platform::TableViewCell::prepareForReuse();
}

std::shared_ptr<LoadingTableViewCell> LoadingTableViewCell::make() {
  return make(platform::TableViewCellStyle::Default, "");
}

// The constructor only passes on the style and identifier; the label, the indicator and their
// constraints come from initialize, so cells should be made here.
std::shared_ptr<LoadingTableViewCell> LoadingTableViewCell::make(platform::TableViewCellStyle style,
                                                                 std::string reuseIdentifier) {
  auto cell = std::make_shared<LoadingTableViewCell>(style, std::move(reuseIdentifier));
  cell->initialize();
  return cell;
}

LoadingTableViewCell::LoadingTableViewCell(platform::TableViewCellStyle style, std::string reuseIdentifier)
    : platform::TableViewCell(style, std::move(reuseIdentifier)) {}

void LoadingTableViewCell::initialize() {
  title = localized(kLoadingTitle);
  titleLabel = platform::View::make<platform::Label>();
  titleLabel->setText(title);
  titleLabel->setFont(platform::Font::systemFont(kLoadingFontSize));
  // Measured after the text and font are set, since both decide the size.
  titleLabel->sizeToFit();
  // Turned off because the position comes from the constraints below, and ones derived from the
  // frame would conflict with them.
  titleLabel->setTranslatesAutoresizingMaskIntoConstraints(false);
  contentView()->addSubview(titleLabel);
  activityIndicator = std::make_shared<platform::ActivityIndicatorView>(platform::ActivityIndicatorView::Style::Medium);
  activityIndicator->startAnimating();
  activityIndicator->setTranslatesAutoresizingMaskIntoConstraints(false);
  contentView()->addSubview(activityIndicator);
  auto content = contentViewShared();
  // Only the label is centred; the indicator follows it at the standard spacing with their tops
  // aligned, so the pair as a whole sits right of the centre.
  addConstraint(platform::LayoutConstraint::make(titleLabel, platform::LayoutAttribute::CenterX,
                                                 platform::LayoutRelation::Equal, content,
                                                 platform::LayoutAttribute::CenterX, 1.0, 0));
  addConstraint(platform::LayoutConstraint::make(titleLabel, platform::LayoutAttribute::CenterY,
                                                 platform::LayoutRelation::Equal, content,
                                                 platform::LayoutAttribute::CenterY, 1.0, 0));
  addConstraints(platform::LayoutConstraint::constraintsWithVisualFormat(
      kLoadingFormat, platform::AlignAllTop, {},
      {{kLoadingLabelName, titleLabel}, {kLoadingIndicatorName, activityIndicator}}));
}

std::shared_ptr<ProgressButton> ProgressButton::make(const platform::Rect& frame) {
  auto button = std::make_shared<ProgressButton>(frame);
  button->initialize();
  return button;
}

ProgressButton::ProgressButton(const platform::Rect& frame) : platform::Button(platform::ButtonType::Custom, frame) {}

void ProgressButton::initialize() {
  setBackgroundImage(platform::Assets::imageNamed(kProgressButtonBackground));
  // The insets are shares of the button's size: for 100 by 40 they are 15 and 10, leaving a bar
  // area of 70 by 20. They are worked out once here, from the size the button has when it is made.
  const platform::Rect b = bounds();
  const double dx = b.size.width * kProgressInsetX, dy = b.size.height * kProgressInsetY;
  progressView = platform::View::make<platform::ProgressView>(
      platform::Rect(b.origin.x + dx, b.origin.y + dy, b.size.width - 2 * dx, b.size.height - 2 * dy));
  progressView->setProgress(0);
  progressView->setCenter(platform::Point{b.size.width / 2, b.size.height / 2});
  // Lets touches on the bar reach the button underneath.
  progressView->setUserInteractionEnabled(false);
  addSubview(progressView);
}

}  // namespace app
