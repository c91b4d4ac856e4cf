// A person of the catalogue, author or reader: name, picture address and gender.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace app {

enum class Gender { male, female, unknown };

class Person : public platform::Object {
 public:
  static constexpr int femaleAssetCount = 8;
  static constexpr int maleAssetCount = 7;

  // The only way to make one: no picture, gender unknown.
  explicit Person(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  const std::optional<std::string>& imageUrl() const { return imageUrl_; }
  void setImageUrl(std::optional<std::string> v) { imageUrl_ = std::move(v); }
  Gender gender() const { return gender_; }
  void setGender(Gender v) { gender_ = v; }

  // 1 male, 0 female, -1 unknown; any other number (as a server may send) also gives unknown.
  void setGenderFromIntWithGender(std::int64_t gender);
  int genderIntValue() const;
  // "male_1".."male_7" or "female_1".."female_8", picked by a hash of the name that is the same in
  // every launch; nothing for an unknown gender.
  std::optional<std::string> defaultAvatarName() const;

  std::string description() const override { return name_; }

 private:
  std::string name_;
  std::optional<std::string> imageUrl_;
  Gender gender_ = Gender::unknown;
};

class Author : public Person {
 public:
  using Person::Person;
};

class Reader : public Person {
 public:
  using Person::Person;
};

}  // namespace app
