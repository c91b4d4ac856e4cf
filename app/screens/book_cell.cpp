/*
 * Builds the book row in code, fills it from a book and fits the text lines around the resume
 * button. `registerNibs` enters the builder under the phone and tablet names, each with its own
 * measures. `setBook` writes the texts and activates one of two stored button widths;
 * `layoutSubviews` later reads the width that results and stretches the labels up to it. The view
 * tree owns the subviews while the outlets are weak, so each use locks its outlet first.
 */
#include "app/screens/book_cell.h"

#include <algorithm>

#include "app/screens/book_list_view_controller.h"
#include "app/screens/image_loader.h"
#include "app/screens/screen_resources.h"
#include "platform/system/device.h"
#include "platform/uikit/layer.h"
#include "platform/uikit/storyboard.h"

namespace app {

namespace {

constexpr double kResumeBorderWidth = 1.0;
constexpr double kTextInset = 16;
constexpr double kTextGap = 10;
constexpr double kResumeCornerRadius = 5.0;
constexpr double kResumePadding = 8;
constexpr double kResumeTrailingInset = 16;
constexpr const char* kResumeTitle = "Resume";

platform::Color resumeBorderColor() { return platform::Color::rgba(0, 122.0 / 255.0, 1, 1); }

// The interface file: cover on the left, three lines of text and the stars, the resume button on the
// right (its width set by constraints: shown at 76 points, or collapsed to 0).
std::vector<std::shared_ptr<platform::View>> buildBookCell(double width, double height, double coverWidth, double font) {
  auto cell = std::make_shared<PLBookCell>();
  cell->setFrame(platform::Rect(0, 0, width, height));
  auto* content = cell->contentView();
  content->setFrame(cell->bounds());
  const double inset = kTextInset, gap = kTextGap;
  auto cover = platform::View::make<platform::ImageView>(platform::Rect(inset, 8, coverWidth, height - 16));
  cover->setContentMode(platform::ContentMode::ScaleAspectFit);
  cover->setClipsToBounds(true);
  cover->setAccessibilityIdentifier("cover");
  content->addSubview(cover);
  cell->coverView = cover;

  auto button = std::make_shared<platform::Button>(platform::ButtonType::System);
  button->setTitle(localized(kResumeTitle));
  button->titleLabel()->setFont(platform::Font::systemFont(font * 0.85));
  button->setAccessibilityIdentifier("resumeButton");
  // Otherwise the button's autoresizing mask would turn into constraints that compete with the
  // ones added below.
  button->setTranslatesAutoresizingMaskIntoConstraints(false);
  content->addSubview(button);
  cell->resumeButton = button;
  auto contentShared = cell->contentViewShared();
  auto anchors = platform::anchorsOf(button);
  auto contentAnchors = platform::anchorsOf(contentShared);
  cell->addConstraint(anchors.centerY().constraintEqualToAnchor(contentAnchors.centerY()));
  cell->addConstraint(anchors.height().constraintEqualToConstant(30));
  // Below required priority, so the minimum width made in `showResumeButton` can push the button
  // past 76 when a localised title needs more room.
  auto shown = anchors.width().constraintEqualToConstant(76);
  shown->priority = platform::kLayoutPriorityDefaultHigh;
  auto collapsed = anchors.width().constraintEqualToConstant(0);
  // A new cell starts collapsed, as for a book never played; `shown` stays inactive until
  // `setBook` needs it.
  collapsed->setActive(true);
  cell->resumeButtonWidthConstraint = shown;
  cell->resumeButtonZeroWidthConstraint = collapsed;

  // On the phone the text starts at 16 + 56 + 10 = 82 and is 375 - 82 - 16 - 76 - 10 = 191 wide.
  // Room for the button is always taken off here; `layoutSubviews` gives it back when the button
  // is collapsed.
  const double textX = inset + coverWidth + gap;
  const double textWidth = width - textX - inset - 76 - gap;
  auto line = [&](double y, double size, bool bold, platform::Color colour, const char* identifier) {
    auto label = platform::View::make<platform::Label>(platform::Rect(textX, y, textWidth, size * 1.3));
    label->setFont(bold ? platform::Font::boldSystemFont(size) : platform::Font::systemFont(size));
    label->setTextColor(colour);
    label->setAccessibilityIdentifier(identifier);
    content->addSubview(label);
    return label;
  };
  // The offsets scale with the font: at size 16 the lines start at 10, 32.4 and 51.6 and the stars
  // at 70.8, which ends them at 85.8 within the row of 100.
  cell->titleLabel = line(10, font, true, platform::Color::black(), "title");
  cell->authorLabel = line(10 + font * 1.4, font * 0.85, false, platform::Color::darkGray(), "author");
  cell->readerLabel = line(10 + font * 2.6, font * 0.8, false, platform::Color::systemGray(), "reader");
  auto stars = RateView::make(platform::Rect(textX, 10 + font * 3.8, 80, 15));
  stars->setAccessibilityIdentifier("rating");
  content->addSubview(stars);
  cell->ratingView = stars;
  return {cell};
}

}  // namespace

// Fills the first placeholder only. A translation without one comes back unchanged, without the
// reader's name.
std::string readByLine(const std::string& reader) {
  std::string out = localized(kReadByFormat);
  if (auto at = out.find("%@"); at != std::string::npos) out.replace(at, 2, reader);
  return out;
}

PLBookCell::PLBookCell(std::string reuseIdentifier)
    : platform::TableViewCell(platform::TableViewCellStyle::Default, std::move(reuseIdentifier)) {}

void PLBookCell::registerNibs() {
  platform::Nib::registerNib(kBookCellNib, [](platform::Responder*) { return buildBookCell(375, kBookCellHeight, 56, 16); });
  platform::Nib::registerNib(kBookCellNibTablet,
                             [](platform::Responder*) { return buildBookCell(768, kBookCellHeightTablet, 78, 19); });
}

void PLBookCell::setBook(const std::shared_ptr<PLBook>& book, PLBookListViewController& controller) {
  if (!book) return;
  if (auto label = titleLabel.lock()) label->setText(book->title().value_or(""));
  const std::string reader = book->reader().value_or("");
  // Stays empty when the list hides readers or the book names none, so "Read by" never stands
  // alone.
  const std::string readerLine = controller.showReaders() && !reader.empty() ? readByLine(reader) : "";
  if (controller.showAuthors()) {
    if (auto label = authorLabel.lock()) label->setText(book->author().value_or(""));
    if (auto label = readerLabel.lock()) label->setText(readerLine);
  } else {
    // With authors hidden, the reader line moves up into the author's place. The reader label is
    // blanked because a reused cell may still hold the previous book's text.
    if (auto label = readerLabel.lock()) label->setText("");
    if (auto label = authorLabel.lock()) label->setText(readerLine);
  }
  if (auto cover = coverView.lock()) book->loadImageInView(ImageViewTarget::make(cover));
  if (auto stars = ratingView.lock()) {
    const float rating = book->stars().floatValue();
    // Set in both directions, as a reused cell may have hidden or shown its stars before. The
    // negated test also hides a rating that is not a number.
    stars->setHidden(!(rating > 0));
    if (rating > 0) stars->setRating(rating);
  }
  auto button = resumeButton.lock();
  if (!button) return;
  // A last access time of 1 or more marks a played book; 0 collapses the button.
  if (book->lastAccessMillis().integerValue() >= 1) {
    showResumeButton(*button, controller);
  } else {
    button->setHidden(true);
    if (resumeButtonWidthConstraint) resumeButtonWidthConstraint->setActive(false);
    if (resumeButtonZeroWidthConstraint) resumeButtonZeroWidthConstraint->setActive(true);
  }
}

void PLBookCell::showResumeButton(platform::Button& button, PLBookListViewController& controller) {
  button.setHidden(false);
  if (resumeButtonWidthConstraint) resumeButtonWidthConstraint->setActive(true);
  if (resumeButtonZeroWidthConstraint) resumeButtonZeroWidthConstraint->setActive(false);
  button.layer()->setBorderWidth(kResumeBorderWidth);
  button.layer()->setBorderColor(resumeBorderColor());
  button.layer()->setCornerRadius(kResumeCornerRadius);
  // A title 52 wide gives a minimum of 60 and the button stays at 76; a title 80 wide gives 88,
  // which overrules the weaker 76.
  const double padding = button.intrinsicContentSize().width + kResumePadding;
  if (!minimumWidth_) {
    auto made = platform::LayoutConstraint::constraintsWithVisualFormat(
        kResumeButtonFormat, platform::AlignNone, {{kResumeButtonPaddingMetric, padding}},
        {{kResumeButtonViewName, std::static_pointer_cast<platform::View>(button.shared_from_this())}});
    if (!made.empty()) {
      minimumWidth_ = made.front();
      button.addConstraint(minimumWidth_);
    }
  } else {
    minimumWidth_->setConstant(padding);
  }
  // The same target and action are kept once, as the platform does.
  button.removeTarget(&controller, platform::TouchDown);
  // Weak, so that a button inside the list's own cell does not keep the list screen alive.
  std::weak_ptr<platform::ViewController> weakController = controller.shared_from_this();
  button.addTarget(&controller, [weakController](platform::Control& sender, const platform::Event*) {
    if (auto list = std::dynamic_pointer_cast<PLBookListViewController>(weakController.lock())) list->resume(sender);
  }, platform::TouchDown);
}

void PLBookCell::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  // The button's width comes from its own constraints; it stays against the trailing edge.
  auto button = resumeButton.lock();
  if (!button) return;
  // Pending constraint changes have to be resolved first, or the frame read below would still have
  // the width from before `setBook` switched it.
  contentView()->setNeedsLayout();
  contentView()->layoutIfNeeded();
  button->setNeedsLayout();
  button->layoutIfNeeded();
  platform::Rect frame = button->frame();
  // The constraints give width, height and vertical centre but no horizontal position, so it is
  // set here. In a row 375 wide, a button of 76 goes to 283 and the text ends at 273; a collapsed
  // one goes to 359 and the text ends there too.
  frame.origin.x = contentView()->bounds().size.width - kResumeTrailingInset - frame.size.width;
  button->setFrame(frame);
  // The text lines reach to the resume button when it shows, else to the row's edge.
  const double right = frame.size.width > 0 ? frame.minX() - kTextGap : contentView()->bounds().size.width - kTextInset;
  for (const auto& weak : {titleLabel, authorLabel, readerLabel}) {
    if (auto label = weak.lock()) {
      platform::Rect f = label->frame();
      // The left edge stays and only the width changes: 273 - 82 = 191 with the button, 359 - 82 =
      // 277 without it. The lower bound stops a very narrow row from producing a negative width.
      f.size.width = std::max(0.0, right - f.minX());
      label->setFrame(f);
    }
  }
}

// The cover is the only content reset here; the text lines keep their old values until `setBook`
// overwrites them.
void PLBookCell::prepareForReuse() {
  if (auto cover = coverView.lock()) {
    cover->setImage(nullptr);
    ImageLoader::cancelImageLoadForView(*cover);
  }
  platform::TableViewCell::prepareForReuse();
}

}  // namespace app
