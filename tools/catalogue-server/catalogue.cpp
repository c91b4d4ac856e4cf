/*
 * Turns an already parsed JSON document into the plain catalogue structs. The entry point at the
 * end walks the top-level arrays in file order and hands books, people and lists to a converter
 * each, while a book's converter in turn converts its chapters and reviews. No state is kept
 * between calls, and an exception from any element abandons the whole load. Duplicate identifiers
 * are not checked, so both entries stay.
 */
#include "tools/catalogue-server/catalogue.h"

namespace catalogue {
namespace {

using nlohmann::json;

// The fallback covers only an absent key. A key that is present with null or a value of the wrong
// type still goes through get() and throws.
template <typename T>
T optionalValue(const json& object, const char* key, T fallback) {
  auto found = object.find(key);
  return found == object.end() ? fallback : found->get<T>();
}

// No key is required here, so {} becomes a chapter of empty strings and zeros.
Chapter chapterFromJson(const json& object) {
  return Chapter{
      .title = optionalValue<std::string>(object, "title", ""),
      .reader = optionalValue<std::string>(object, "reader", ""),
      .link = optionalValue<std::string>(object, "link", ""),
      .altLink = optionalValue<std::string>(object, "alt", ""),
      .duration = optionalValue<std::string>(object, "duration", ""),
      .startMillis = optionalValue<int64_t>(object, "start", 0),
      .volumeMB = optionalValue<double>(object, "volume", 0),
  };
}

// The book's id comes from the enclosing book, as the review's own JSON does not carry it.
Review reviewFromJson(const json& object, int64_t bookId) {
  return Review{
      .id = object.at("id").get<std::string>(),
      .bookId = bookId,
      .title = optionalValue<std::string>(object, "title", ""),
      .reviewer = optionalValue<std::string>(object, "reviewer", ""),
      .text = optionalValue<std::string>(object, "text", ""),
      .dateMillis = optionalValue<int64_t>(object, "date", 0),
      .stars = optionalValue<double>(object, "stars", 0),
  };
}

Book bookFromJson(const json& object) {
  Book book{
      .id = object.at("id").get<int64_t>(),
      .title = optionalValue<std::string>(object, "title", ""),
      .author = optionalValue<std::string>(object, "author", ""),
      .reader = optionalValue<std::string>(object, "reader", ""),
      .coverUrl = optionalValue<std::string>(object, "cover", ""),
      .description = optionalValue<std::string>(object, "description", ""),
      .stars = optionalValue<double>(object, "stars", 0),
      .genres = optionalValue<std::vector<std::string>>(object, "genres", {}),
      .chapters = {},
      .reviews = {},
  };
  // value() returns a copy, which the range-for keeps alive for the whole loop.
  for (const auto& chapter : object.value("chapters", json::array())) {
    book.chapters.push_back(chapterFromJson(chapter));
  }
  for (const auto& review : object.value("reviews", json::array())) {
    book.reviews.push_back(reviewFromJson(review, book.id));
  }
  return book;
}

Person personFromJson(const json& object) {
  return Person{
      .name = object.at("name").get<std::string>(),
      .image = optionalValue<std::string>(object, "image", ""),
      .sex = optionalValue<int>(object, "sex", -1),
  };
}

// The books array is kept as raw JSON, so its elements are not checked here. A list without "pub"
// is public, although the struct's own default is false.
BookList listFromJson(const json& object) {
  BookList list{
      .key = object.at("key").get<std::string>(),
      .name = optionalValue<std::string>(object, "name", ""),
      .owner = optionalValue<std::string>(object, "owner", ""),
      .ownerUid = 0,
      .version = optionalValue<int64_t>(object, "ver", 0),
      .isPublic = optionalValue<bool>(object, "pub", true),
      .deleted = false,
      .flags = std::nullopt,
      .books = object.value("books", json::array()),
  };
  // An absent key leaves the optional empty, while "flags": null stores a JSON null in it.
  if (object.contains("flags")) list.flags = object.at("flags");
  return list;
}

}  // namespace

Catalogue catalogueFromJson(const json& file) {
  Catalogue catalogue;
  // value() throws unless the top level is an object; {} gives an empty catalogue.
  for (const auto& book : file.value("books", json::array())) catalogue.books.push_back(bookFromJson(book));
  for (const auto& genre : file.value("genres", json::array())) {
    // The system name doubles as the displayed one: {"system": "sf"} gives "sf" for both.
    auto system = genre.at("system").get<std::string>();
    catalogue.genres.push_back({system, optionalValue<std::string>(genre, "user", system)});
  }
  for (const auto& author : file.value("authors", json::array())) {
    catalogue.authors.push_back(personFromJson(author));
  }
  for (const auto& reader : file.value("readers", json::array())) {
    catalogue.readers.push_back(personFromJson(reader));
  }
  for (const auto& list : file.value("lists", json::array())) catalogue.lists.push_back(listFromJson(list));
  return catalogue;
}

}  // namespace catalogue
