/*
 * Fills a table row that shows an author, reader, genre or favourite as a name beside a round
 * cameo, which holds either a picture or coloured initials. Two cell layouts, phone and tablet,
 * are built in code and registered under nib names, and the table is given the one that fits the
 * device. The cell holds no pointers to its subviews: the layout code tags them and the accessors
 * find them again by tag. The four public fill methods each reduce their entry to a name, an
 * optional picture address, an optional avatar and a colour, and hand these to `setCameo`, which
 * has to overwrite whatever the reused cell showed before.
 */
#include "app/screens/category_cell.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "app/screens/image_loader.h"
#include "app/screens/screen_resources.h"
#include "platform/foundation/exception.h"
#include "platform/system/device.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/storyboard.h"

namespace app {

namespace {

constexpr const char* kNoInitials = "Xx";
// `%lld` needs a `long long` argument, which is why the favourite's type is read into one before
// the switch.
constexpr const char* kUnexpectedFavoriteType = "Unexpected favorite type %lld";
constexpr const char* kProgrammingError = "NSInternalInconsistencyException";
// Favourite types this cell shows.
constexpr long long kFavoriteAuthor = 2, kFavoriteGenre = 3, kFavoriteReader = 4, kFavoriteList = 5;
// Kind names for favourite rows; the fill empties the label that would show them.
constexpr const char* kKindAuthor = "Author";
constexpr const char* kKindGenre = "Genre";
constexpr const char* kKindReader = "Reader";
constexpr const char* kKindList = "List";

std::vector<UChar32> codePoints(const std::string& text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // `U8_NEXT` gives a negative value for malformed UTF-8. U+FFFD takes its place; it is not a
    // letter, so in `nameInitials` a broken byte separates pieces as a space would.
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

void append(std::string& out, UChar32 c) {
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buffer, n, U8_MAX_LENGTH, c, error);
  // A code point that UTF-8 cannot encode sets `error` and adds nothing to `out`.
  if (!error) out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::shared_ptr<platform::Label> makeLabel(const platform::Rect& frame, std::int64_t tag, double size) {
  auto label = platform::View::make<platform::Label>(frame);
  label->setTag(tag);
  label->setFont(platform::Font::systemFont(size));
  return label;
}

// The interface file: name and secondary text beside a round cameo of initials under the picture.
std::vector<std::shared_ptr<platform::View>> buildCell(double width, double height, double cameo, double font) {
  auto cell = std::make_shared<CategoryCell>(platform::TableViewCellStyle::Default, CategoryCell::reuseIdentifier());
  cell->setFrame(platform::Rect(0, 0, width, height));
  auto* content = cell->contentView();
  const double inset = 16;
  // Centres the cameo vertically: (60 - 44) / 2 = 8 on the phone, (72 - 56) / 2 = 8 on the tablet.
  const double y = (height - cameo) / 2;
  auto initials = makeLabel(platform::Rect(inset, y, cameo, cameo), CategoryCell::kInitialsTag, cameo * 0.4);
  initials->setTextAlignment(platform::TextAlignment::Center);
  initials->setTextColor(platform::Color::white(1));
  // Half the side as radius turns the square into a circle.
  initials->layer()->setCornerRadius(cameo / 2);
  initials->setClipsToBounds(true);
  content->addSubview(initials);
  // Same frame as the initials and added after them, so a picture covers the initials and an empty
  // image view lets them show through.
  auto image = platform::View::make<platform::ImageView>(platform::Rect(inset, y, cameo, cameo));
  image->setTag(CategoryCell::kImageTag);
  image->setContentMode(platform::ContentMode::ScaleAspectFill);
  image->layer()->setCornerRadius(cameo / 2);
  image->setClipsToBounds(true);
  content->addSubview(image);
  // The text starts 12 points after the cameo: 16 + 44 + 12 = 72 on the phone, which leaves 375 -
  // 72 - 16 = 287 for its width.
  const double x = inset + cameo + 12;
  auto name = makeLabel(platform::Rect(x, height / 2 - font * 1.3, width - x - inset, font * 1.4), CategoryCell::kNameTag, font);
  content->addSubview(name);
  auto secondary = makeLabel(platform::Rect(x, height / 2 + 2, width - x - inset, font * 1.2), CategoryCell::kSecondaryTag,
                             font * 0.75);
  secondary->setTextColor(platform::Color::systemGray());
  content->addSubview(secondary);
  return {cell};
}

}  // namespace

CategoryCell::CategoryCell(platform::TableViewCellStyle style, std::string reuseIdentifier)
    : platform::TableViewCell(style, std::move(reuseIdentifier)) {}

void CategoryCell::registerNibs() {
  // The arguments are width, height, cameo side and name font size. Each call of the builder makes
  // a new cell.
  platform::Nib::registerNib(kCategoryCellNib, [](platform::Responder*) { return buildCell(375, 60, 44, 17); });
  platform::Nib::registerNib(kCategoryCellNibTablet, [](platform::Responder*) { return buildCell(768, 72, 56, 20); });
}

void CategoryCell::registerNibWithTableView(platform::TableView& tableView) {
  const bool tablet = platform::DeviceInfo::current().idiom == platform::UserInterfaceIdiom::Pad;
  // Both layouts go under the same reuse identifier, so code that dequeues a cell need not know
  // the device.
  tableView.registerNib(tablet ? kCategoryCellNibTablet : kCategoryCellNib, reuseIdentifier());
}

// Null when no view has the tag or the view is of another type; `setCameo` checks for that before
// it uses a label.
platform::Label* CategoryCell::nameLabel() const { return dynamic_cast<platform::Label*>(contentView()->viewWithTag(kNameTag)); }
platform::Label* CategoryCell::secondaryLabel() const {
  return dynamic_cast<platform::Label*>(contentView()->viewWithTag(kSecondaryTag));
}
platform::Label* CategoryCell::initialsLabel() const {
  return dynamic_cast<platform::Label*>(contentView()->viewWithTag(kInitialsTag));
}
std::shared_ptr<platform::ImageView> CategoryCell::cameoView() const {
  return std::dynamic_pointer_cast<platform::ImageView>(contentView()->viewWithTagShared(kImageTag));
}

// Takes the first letters of the first two pieces, or up to two letters of a lone piece, and
// writes the first in upper case and the second in lower case. "Jane Austen" gives "Ja", "J. K.
// Rowling" gives "Jk", "Homer" gives "Ho", and "1984" or an empty name gives "Xx".
std::string CategoryCell::nameInitials(const std::string& name) {
  // Pieces between characters that are not letters, empty ones dropped.
  std::vector<std::vector<UChar32>> pieces(1);
  for (UChar32 c : codePoints(name)) {
    if (u_isalpha(c)) {
      pieces.back().push_back(c);
    } else if (!pieces.back().empty()) {
      // A new piece starts only after a non-empty one, so a run such as ". " opens just one and
      // only the last piece can be empty.
      pieces.emplace_back();
    }
  }
  if (pieces.back().empty()) pieces.pop_back();
  std::vector<UChar32> chosen;
  if (pieces.size() >= 2) {
    chosen = {pieces[0][0], pieces[1][0]};
  } else if (pieces.size() == 1) {
    // The `min` keeps the range inside a one-letter piece: "X" gives "X".
    chosen.assign(pieces[0].begin(), pieces[0].begin() + std::min<std::size_t>(2, pieces[0].size()));
  } else {
    return kNoInitials;
  }
  std::string out;
  for (std::size_t i = 0; i < chosen.size(); ++i) append(out, i == 0 ? u_toupper(chosen[i]) : u_tolower(chosen[i]));
  return out;
}

void CategoryCell::setCameo(const std::string& name, const std::optional<std::string>& imageUrl,
                            const std::optional<std::string>& avatarName, const std::string& colourName) {
  if (auto* label = nameLabel()) label->setText(name);
  auto* initials = initialsLabel();
  if (initials) {
    initials->setText(nameInitials(name));
    // The entry's own colour goes in first; the branches below replace it when a picture or an
    // avatar is to be shown.
    initials->setBackgroundColor(platform::Assets::colorNamed(colourName));
  }
  if (auto* secondary = secondaryLabel()) secondary->setText("");
  auto image = cameoView();
  if (imageUrl) {
    if (initials) initials->setBackgroundColor(platform::Assets::colorNamed(kColorCameoBackground));
    // The avatar name goes along as the loader's default. This path returns before the cancel
    // below, which would stop the load just begun.
    ImageLoader::loadImageOrDefaultWithView(image, imageUrl, avatarName);
    return;
  }
  // No picture to wait for: a load still running for the previous entry must not land here.
  if (image) ImageLoader::cancelImageLoadForView(*image);
  if (avatarName) {
    if (image) image->setImage(platform::Assets::imageNamed(*avatarName));
    if (initials) initials->setBackgroundColor(platform::Assets::colorNamed(kColorCameoBackground));
  } else if (image) {
    // Clears the picture a reused cell may still hold, since it would hide the initials.
    image->setImage(nullptr);
  }
}

void CategoryCell::setAuthorWithAuthor(const Author& author) {
  setCameo(author.name(), author.imageUrl(), author.defaultAvatarName(), kColorAuthor);
}

void CategoryCell::setReaderWithReader(const Reader& reader) {
  setCameo(reader.name(), reader.imageUrl(), reader.defaultAvatarName(), kColorReader);
}

void CategoryCell::setGenreWithGenre(const PLGenre& genre) {
  // Genres have neither picture nor avatar, so the cameo is always initials on the genre colour. A
  // genre without a name shows "Xx" beside an empty name label.
  setCameo(genre.uiName().value_or(""), std::nullopt, std::nullopt, kColorGenre);
}

void CategoryCell::setFavoriteWithFavorite(const PLFavorite& favorite) {
  const long long type = favorite.type().longLongValue();
  const char* colour = nullptr;
  std::string kind;
  // Settles the colour before any label is written; a type outside 2 to 5 raises an exception that
  // names the value.
  switch (type) {
    case kFavoriteAuthor: colour = kColorAuthor; kind = localized(kKindAuthor); break;
    case kFavoriteGenre: colour = kColorGenre; kind = localized(kKindGenre); break;
    case kFavoriteReader: colour = kColorReader; kind = localized(kKindReader); break;
    case kFavoriteList: colour = kColorList; kind = localized(kKindList); break;
    default: platform::raise(kProgrammingError, kUnexpectedFavoriteType, type);
  }
  // The kind name is worked out for the secondary label, which the fill then empties.
  if (auto* secondary = secondaryLabel()) secondary->setText(kind);
  setCameo(favorite.name().value_or(""), std::nullopt, std::nullopt, colour);
}

}  // namespace app
