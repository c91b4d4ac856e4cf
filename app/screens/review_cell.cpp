/*
 * Builds the table cell of one review and fills it. registerNibs hands buildReviewView to the nib
 * table; make then creates a cell, and customInit instantiates the views with that cell as owner,
 * which connects the weak outlets setReview later writes to. Registration therefore has to come
 * before the first cell is made. setAsLink stands apart and changes a given styled string in
 * place.
 */
#include "app/screens/review_cell.h"

#include "app/screens/text_utils.h"
#include "platform/uikit/storyboard.h"

namespace app {

namespace {

// The interface file: the title and the stars on the first line, the reviewer below, then the text.
std::vector<std::shared_ptr<platform::View>> buildReviewView(platform::Responder* owner) {
  const double width = 375, inset = 16;
  auto root = platform::View::make<platform::View>(platform::Rect(0, 0, width, 120));
  // The title stops short of the stars: it is 375 - 32 - 90 = 253 wide and ends at 269, while the
  // stars start at 375 - 16 - 80 = 279.
  auto title = platform::View::make<platform::Label>(platform::Rect(inset, 8, width - 2 * inset - 90, 22));
  title->setFont(platform::Font::boldSystemFont(16));
  title->setAccessibilityIdentifier("reviewTitle");
  root->addSubview(title);
  auto stars = RateView::make(platform::Rect(width - inset - 80, 12, 80, 15));
  stars->setAccessibilityIdentifier("reviewRating");
  root->addSubview(stars);
  auto author = platform::View::make<platform::Label>(platform::Rect(inset, 32, width - 2 * inset, 18));
  author->setFont(platform::Font::systemFont(13));
  author->setTextColor(platform::Color::systemGray());
  author->setAccessibilityIdentifier("reviewer");
  root->addSubview(author);
  auto text = platform::View::make<platform::Label>(platform::Rect(inset, 54, width - 2 * inset, 60));
  text->setFont(platform::Font::systemFont(14));
  text->setNumberOfLines(0);
  text->setAccessibilityIdentifier("reviewText");
  root->addSubview(text);
  // The outlets are weak, so the root's subviews have to keep these views alive. An owner of
  // another type gets the views without outlets.
  if (auto* cell = dynamic_cast<PLReviewCell*>(owner)) {
    cell->titleLabel = title;
    cell->authorLabel = author;
    cell->reviewLabel = text;
    cell->rateView = stars;
  }
  return {root};
}

}  // namespace

bool setAsLink(platform::AttributedString& string, const std::string& text, const std::string& linkURL) {
  const platform::Range found = string.rangeOfString(text);
  if (found.location == platform::kNotFound) return false;
  platform::TextAttributes link;
  link.link = linkURL;
  string.addAttributes(link, found);
  return true;
}

std::shared_ptr<PLReviewCell> PLReviewCell::make(std::string reuseIdentifier) {
  auto cell = std::make_shared<PLReviewCell>(std::move(reuseIdentifier));
  cell->customInit();
  return cell;
}

PLReviewCell::PLReviewCell(std::string reuseIdentifier)
    : platform::TableViewCell(platform::TableViewCellStyle::Default, std::move(reuseIdentifier)) {}

void PLReviewCell::registerNibs() { platform::Nib::registerNib(kReviewViewNib, buildReviewView); }

void PLReviewCell::customInit() {
  auto views = platform::Nib::instantiate(kReviewViewNib, this);
  if (views.empty()) return;
  // The cell keeps its origin and takes the view's size, 375 by 120. Only then can the cell's
  // bounds serve as the view's frame.
  setFrame(platform::Rect(frame().origin.x, frame().origin.y, views.front()->frame().size.width,
                          views.front()->frame().size.height));
  views.front()->setFrame(bounds());
  contentView()->addSubview(views.front());
}

void PLReviewCell::setReview(const std::shared_ptr<PLReview>& review) {
  // A null review leaves the labels and stars as they were, so a reused cell would still show its
  // previous review.
  if (!review) return;
  if (auto label = titleLabel.lock()) label->setAttributedText(stringWithHtml(review->title(), label->font()));
  if (auto label = authorLabel.lock()) label->setAttributedText(stringWithHtml(review->reviewerName(), label->font()));
  if (auto label = reviewLabel.lock()) label->setAttributedText(stringWithHtml(review->text(), label->font()));
  if (auto stars = rateView.lock()) stars->setRating(review->rating().floatValue());
}

}  // namespace app
