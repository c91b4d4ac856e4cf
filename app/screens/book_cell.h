// The cell of one book in every book list: cover, title, author, reader line ("Read by %@"), star rating
// (shown above 0) and, for a book the listener has played, a bordered resume button that starts playback
// on touch-down through the list screen's `resume`. Its layout comes from the interface files "PLBookCell"
// (phone) and "PLBookCell_iPad" (tablet), which connect the outlets below.
//
// The button keeps one "at least its title plus padding" width constraint whose padding each fill
// updates, so a reused cell does not pile constraints up; reuse clears the cover and drops a cover still
// on its way, so a reused cell never shows the previous book's cover.
// Owned by its table; main thread only; nothing fails.
#pragma once

#include <memory>

#include "app/data/records/pl_book.h"
#include "app/screens/rate_view.h"
#include "platform/uikit/constraints.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/table_view.h"

namespace app {

class PLBookListViewController;

inline constexpr const char* kBookCellReuseIdentifier = "BookCell";
inline constexpr const char* kBookCellNib = "PLBookCell";
inline constexpr const char* kBookCellNibTablet = "PLBookCell_iPad";
inline constexpr const char* kReadByFormat = "Read by %@";
inline constexpr const char* kResumeButtonFormat = "H:[resumeButton(>=padding)]";
inline constexpr const char* kResumeButtonViewName = "resumeButton";
inline constexpr const char* kResumeButtonPaddingMetric = "padding";
// The row height the interface files lay the cell out for.
inline constexpr double kBookCellHeight = 100;
inline constexpr double kBookCellHeightTablet = 130;

// The localised "Read by %@" filled with the reader.
std::string readByLine(const std::string& reader);

class PLBookCell : public platform::TableViewCell {
 public:
  explicit PLBookCell(std::string reuseIdentifier = kBookCellReuseIdentifier);

  // Adds the interface files to the process's table (start-up; tests).
  static void registerNibs();

  void setBook(const std::shared_ptr<PLBook>& book, PLBookListViewController& controller);
  void prepareForReuse() override;
  void layoutSubviews() override;

  // The "at least padding" width constraint of the resume button (null before the first played book).
  const std::shared_ptr<platform::LayoutConstraint>& resumeButtonMinimumWidthConstraint() const {
    return minimumWidth_;
  }

  // Outlets, connected by the interface file.
  std::weak_ptr<platform::ImageView> coverView;
  std::weak_ptr<platform::Label> titleLabel;
  std::weak_ptr<platform::Label> authorLabel;
  std::weak_ptr<platform::Label> readerLabel;
  std::weak_ptr<RateView> ratingView;
  std::weak_ptr<platform::Button> resumeButton;
  // Strong: a deactivated constraint is held by no view.
  std::shared_ptr<platform::LayoutConstraint> resumeButtonWidthConstraint;
  std::shared_ptr<platform::LayoutConstraint> resumeButtonZeroWidthConstraint;

 private:
  void showResumeButton(platform::Button& button, PLBookListViewController& controller);

  std::shared_ptr<platform::LayoutConstraint> minimumWidth_;
};

}  // namespace app
