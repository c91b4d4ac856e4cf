// The table cell for a person (author or reader), a genre or a favourite that is not a book: the name
// beside a cameo that is the person's picture, a default avatar, or the initials on the kind's colour
// (authors green, readers blue, genres gold, lists pink). Its views come from the interface file
// "PLCategoryCell" ("PLCategoryCell_iPad" on a tablet): labels tagged 1 (name), 2 (secondary text, left
// empty), 3 (initials) and an image view tagged 4.
//
// Owned by its table; main thread only. The picture arrives through the image loader, which lets the
// newest request of the image view win, so a reused cell never shows the previous entry's picture.
// A favourite of a kind this cell does not show is a programming error ("NSInternalInconsistencyException").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/data/records/person.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_genre.h"
#include "platform/uikit/table_view.h"

namespace app {

inline constexpr const char* kCategoryCellNib = "PLCategoryCell";
inline constexpr const char* kCategoryCellNibTablet = "PLCategoryCell_iPad";
inline constexpr const char* kColorAuthor = "plTransparentGreen";
inline constexpr const char* kColorReader = "plTransparentBlue";
inline constexpr const char* kColorGenre = "plTransparentGold";
inline constexpr const char* kColorList = "plTransparentPink";
inline constexpr const char* kColorCameoBackground = "plCameoBackground";

class CategoryCell : public platform::TableViewCell {
 public:
  static constexpr const char* reuseIdentifier() { return "CategoryCell"; }
  enum Tag : std::int64_t { kNameTag = 1, kSecondaryTag = 2, kInitialsTag = 3, kImageTag = 4 };

  CategoryCell(platform::TableViewCellStyle style, std::string reuseIdentifier);

  // Registers the interface file for this device under the reuse identifier.
  static void registerNibWithTableView(platform::TableView& tableView);
  // Adds the interface files to the process's table (start-up; tests).
  static void registerNibs();

  void setAuthorWithAuthor(const Author& author);
  void setReaderWithReader(const Reader& reader);
  void setGenreWithGenre(const PLGenre& genre);
  void setFavoriteWithFavorite(const PLFavorite& favorite);

  // The initials shown for a name: "jane austen" -> "Ja", "John Smith" -> "Js", "1984" -> "Xx".
  static std::string nameInitials(const std::string& name);

  platform::Label* nameLabel() const;
  platform::Label* secondaryLabel() const;
  platform::Label* initialsLabel() const;
  std::shared_ptr<platform::ImageView> cameoView() const;

 private:
  void setCameo(const std::string& name, const std::optional<std::string>& imageUrl,
                const std::optional<std::string>& avatarName, const std::string& colourName);
};

}  // namespace app
