#pragma once

// The catalogue the stand-in server serves: books with chapters and reviews, genres, authors, readers and
// public lists. Loaded from a JSON file (see catalogueFromJson for its format) or the built-in sample.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace catalogue {

struct Chapter {
  std::string title{};
  std::string reader{};
  // Absolute address, or a path starting with "/" that the server makes absolute with its own address.
  std::string link{};
  std::string altLink{};
  std::string duration{};  // "hh:mm:ss" as the catalogue writes it
  int64_t startMillis = 0;
  double volumeMB = 0;
};

struct Review {
  std::string id{};
  int64_t bookId = 0;
  std::string title{};
  std::string reviewer{};
  std::string text{};
  int64_t dateMillis = 0;
  double stars = 0;
};

struct Book {
  int64_t id = 0;
  std::string title{};
  std::string author{};
  std::string reader{};
  std::string coverUrl{};
  std::string description{};
  double stars = 0;
  std::vector<std::string> genres{};  // system names
  std::vector<Chapter> chapters{};
  std::vector<Review> reviews{};
};

struct Genre {
  std::string systemName{};
  std::string uiName{};
};

// An author or a reader. sex: 1 male, 0 female, -1 unknown.
struct Person {
  std::string name{};
  std::string image{};
  int sex = -1;
};

struct BookList {
  std::string key{};
  std::string name{};
  std::string owner{};   // display name shown with the list
  int64_t ownerUid = 0;  // 0 for the catalogue's own lists
  int64_t version = 0;   // milliseconds since 1970
  bool isPublic = false;
  bool deleted = false;
  std::optional<nlohmann::json> flags{};
  nlohmann::json books = nlohmann::json::array();  // identifiers exactly as the owner sent them
};

struct Catalogue {
  std::vector<Book> books{};
  std::vector<Genre> genres{};
  std::vector<Person> authors{};
  std::vector<Person> readers{};
  std::vector<BookList> lists{};
};

// Reads the catalogue file format:
// {"books": [{"id", "title", "author", "reader", "cover", "description", "stars", "genres": [system names],
//             "chapters": [{"title", "reader", "link", "alt", "duration", "start", "volume"}],
//             "reviews": [{"id", "title", "reviewer", "text", "date", "stars"}]}],
//  "genres": [{"system", "user"}], "authors": [{"name", "image", "sex"}], "readers": [same],
//  "lists": [{"key", "name", "owner", "ver", "pub", "flags", "books"}]}
// Every key but a book's "id", a genre's "system", a person's "name" and a list's "key" may be left out.
// Throws nlohmann::json::exception when the file does not have this shape.
Catalogue catalogueFromJson(const nlohmann::json& file);

// A small catalogue with real-looking books, used when no file is given.
Catalogue sampleCatalogue();

}  // namespace catalogue
