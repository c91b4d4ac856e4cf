/*
 * Maps a person's gender to and from its integer form and picks a placeholder avatar from the
 * gender and a hash of the name, so people with the same name and gender share a picture.
 */
#include "app/data/records/person.h"

#include "platform/foundation/utf16.h"

namespace app {

namespace {

constexpr const char* kMaleAvatarPrefix = "male_";
constexpr const char* kFemaleAvatarPrefix = "female_";

// FNV-1a (64-bit) over the UTF-16 code units: stable across launches and builds.
std::uint64_t stableHash(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char16_t unit : platform::toUTF16(text)) {
    // Unsigned multiplication wraps modulo 2^64, which the hash relies on; an empty name skips the
    // loop and keeps the starting value.
    hash ^= unit;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

void Person::setGenderFromIntWithGender(std::int64_t gender) {
  switch (gender) {
    case 1:
      gender_ = Gender::male;
      return;
    case 0:
      gender_ = Gender::female;
      return;
    default:
      gender_ = Gender::unknown;
  }
}

int Person::genderIntValue() const {
  switch (gender_) {
    case Gender::male:
      return 1;
    case Gender::female:
      return 0;
    case Gender::unknown:
      break;
  }
  return -1;
}

std::optional<std::string> Person::defaultAvatarName() const {
  const std::uint64_t h = stableHash(name_);
  switch (gender_) {
    case Gender::male:
      // The remainder is 0 to 6 and the suffix starts at 1: remainder 3 gives male_4. Changing a
      // count moves existing names to other pictures.
      return kMaleAvatarPrefix + std::to_string(h % maleAssetCount + 1);
    case Gender::female:
      return kFemaleAvatarPrefix + std::to_string(h % femaleAssetCount + 1);
    case Gender::unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace app
