// The cell of one listener review on the book detail screen: title, reviewer and text (server HTML shown
// as styled text in each label's own font, links removed) and the star rating. Its views come from the
// interface file "ReviewView", loaded with the cell as owner. Also `setAsLink`, which marks the first
// occurrence of a phrase of styled text as a link. Owned by its table; main thread only; nothing fails.
#pragma once

#include <memory>
#include <string>

#include "app/data/records/pl_review.h"
#include "app/screens/rate_view.h"
#include "platform/graphics/attributed_string.h"
#include "platform/uikit/table_view.h"

namespace app {

inline constexpr const char* kReviewCellReuseIdentifier = "ReviewCell";
inline constexpr const char* kReviewViewNib = "ReviewView";

// Marks the first occurrence of `text` as a link to `linkURL`; false (text unchanged) when it does not occur.
[[nodiscard]] bool setAsLink(platform::AttributedString& string, const std::string& text, const std::string& linkURL);

class PLReviewCell : public platform::TableViewCell {
 public:
  // Made through `make`, which loads the interface file once the cell is owned.
  static std::shared_ptr<PLReviewCell> make(std::string reuseIdentifier = kReviewCellReuseIdentifier);
  explicit PLReviewCell(std::string reuseIdentifier = kReviewCellReuseIdentifier);

  // Adds "ReviewView" to the process's table (start-up; tests).
  static void registerNibs();

  void customInit();
  void setReview(const std::shared_ptr<PLReview>& review);

  // Outlets, connected by the interface file.
  std::weak_ptr<platform::Label> titleLabel;
  std::weak_ptr<platform::Label> authorLabel;
  std::weak_ptr<platform::Label> reviewLabel;
  std::weak_ptr<RateView> rateView;
};

}  // namespace app
