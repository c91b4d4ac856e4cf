// Small views shared by several screens: the cell of a book list or genre with up to four covers
// (`PLListCell`, from the interface file "PLListCell", "PLListCell_iPad" on a tablet), the "Loading" row
// at the foot of paged tables (`LoadingTableViewCell`) and the download button with a progress bar
// (`ProgressButton`).
//
// A list cell fetches its books on a global queue (a blocking catalogue call) and loads the covers on the
// main queue. Each configuration (`setList`, `setGenre`) and each reuse starts a new load: a fetch that
// comes back for an earlier one is dropped, even when the cell has been configured again meanwhile, and
// reuse also drops covers still on their way, so a cell only ever shows its own list's covers. Views are owned by their
// tables or superviews; main thread only (except the fetch, which touches no view).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_genre.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/table_view.h"

namespace app {

inline constexpr const char* kListCellReuseIdentifier = "ListCell";
inline constexpr const char* kListCellNib = "PLListCell";
inline constexpr const char* kListCellNibTablet = "PLListCell_iPad";
inline constexpr const char* kSharedListImage = "shared";
inline constexpr const char* kPrivateListImage = "private";
inline constexpr const char* kLoadingTitle = "Loading";
inline constexpr const char* kProgressButtonBackground = "progressbtn_bg";

class PLListCell : public platform::TableViewCell {
 public:
  explicit PLListCell(std::string reuseIdentifier = kListCellReuseIdentifier);

  static void registerNibForTableView(platform::TableView& table);
  // Adds the interface files to the process's table (start-up; tests).
  static void registerNibs();
  // The data controller the cells read from; null: the process's shared one.
  static void setBooksDataController(BooksDataController* controller);

  void setList(const std::shared_ptr<PLBookList>& list);
  void setGenre(const PLGenre& genre);
  void loadImagesForBooks(const std::vector<std::shared_ptr<PLBook>>& books);
  void prepareForReuse() override;

  std::shared_ptr<platform::ImageView> cover(int index) const;  // 1...4
  std::shared_ptr<platform::Label> titleLabel() const { return titleLabel_.lock(); }
  std::shared_ptr<platform::Label> ownerLabel() const { return ownerLabel_.lock(); }
  std::shared_ptr<platform::ImageView> sharedIcon() const { return sharedIcon_.lock(); }
  bool resetLoad() const { return resetLoad_; }
  void setResetLoad(bool reset) { resetLoad_ = reset; }

  // Outlets, connected by the interface file.
  std::weak_ptr<platform::ImageView> cover1, cover2, cover3, cover4;
  std::weak_ptr<platform::Label> titleLabel_, ownerLabel_;
  std::weak_ptr<platform::ImageView> sharedIcon_;

 private:
  void fetchCovers(std::function<std::optional<std::vector<std::shared_ptr<PLBook>>>(BooksDataController&)> fetch);
  void showCovers(const std::vector<std::shared_ptr<PLBook>>& books);
  bool resetLoad_ = false;
  // Counts the cell's loads: a fetch's books are shown only while the load it belongs to is the latest.
  std::uint64_t load_ = 0;
};

// Both are made through `make`, which finishes them once they are owned (views must be shared to take
// subviews).
class LoadingTableViewCell : public platform::TableViewCell {
 public:
  static std::shared_ptr<LoadingTableViewCell> make();
  static std::shared_ptr<LoadingTableViewCell> make(platform::TableViewCellStyle style, std::string reuseIdentifier);
  LoadingTableViewCell(platform::TableViewCellStyle style, std::string reuseIdentifier);

  std::shared_ptr<platform::Label> titleLabel;
  std::shared_ptr<platform::ActivityIndicatorView> activityIndicator;
  std::string title;

 private:
  void initialize();
};

class ProgressButton : public platform::Button {
 public:
  static std::shared_ptr<ProgressButton> make(const platform::Rect& frame);
  explicit ProgressButton(const platform::Rect& frame = {});
  std::shared_ptr<platform::ProgressView> progressView;

 private:
  void initialize();
};

}  // namespace app
