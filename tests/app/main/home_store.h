// What a running application's home holds in its store file, read as another
// program reads it (read-only, waiting while the application writes). Each call
// opens the file and closes it again; a home without a store file reads as
// empty. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct sqlite3_stmt;

namespace homestore {

// Runs one query over the home's store file; `row` sees each row's statement.
void readStore(const std::filesystem::path &home, const std::string &sql,
               const std::function<void(sqlite3_stmt *)> &row);

// A book's place and listening time; nothing where the column is NULL.
struct StoredPlace {
  std::optional<std::int64_t> chapter;
  std::optional<double> position;
  std::optional<double> listenTime;
};
StoredPlace storedPlace(const std::filesystem::path &home, std::int64_t bookID);
std::string placeText(const StoredPlace &place);

// The book the listener opened last: the latest last access.
std::optional<std::int64_t> lastOpenedBook(const std::filesystem::path &home);
// The names of a book's bookmarks, in the store's order.
std::vector<std::string> storedBookmarks(const std::filesystem::path &home,
                                         std::int64_t bookID);
// The books starred.
std::set<std::int64_t> storedFavoriteBooks(const std::filesystem::path &home);
// How many changes wait for the server.
std::size_t pendingChangeCount(const std::filesystem::path &home);

} // namespace homestore
