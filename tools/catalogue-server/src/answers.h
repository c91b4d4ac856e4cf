#pragma once

// The JSON answers of the catalogue server, one builder per message ("msg"). Lists that the client
// decodes twice (books, chapters, genres) carry one JSON text per element.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/catalogue-server/catalogue_state.h"

namespace catalogue::answers {

using nlohmann::json;

json error(int code, const std::string& message);
json ok();
json user(const User& user);
// Listing entries: the book without chapters and reviews, so that a listing never clears details.
json bookList(const std::vector<Book>& books);
// baseUrl makes the chapter links that are server paths absolute.
json bookDetails(const Book& book, const std::string& baseUrl);
json genreList(const std::vector<Genre>& genres);
json authors(const std::vector<Person>& people);
json readers(const std::vector<Person>& people);
json userLists(const std::vector<BookList>& lists);
json userList(const BookList& list);
json launchData(const User& user, int64_t historyVersion, const std::vector<Book>& starred,
                const std::vector<BookList>& ownLists);
json histories(const HistoryPage& page);
json historyVersion(int64_t version);
json review(const Review& review);

}  // namespace catalogue::answers
