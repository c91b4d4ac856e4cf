/*
 * Answers questions about a home by running SQL on its SQLite store from outside the application.
 * Each question hands readStore a callback that copies columns into a local of the asking
 * function; readStore runs it before returning, so capturing that local by reference holds.
 * Nothing is kept between calls, so two calls may see different states while the application
 * writes. A failed open or prepare reads like a query without rows.
 */
#include "tests/app/main/home_store.h"

#include <sqlite3.h>

#include <cstdlib>

namespace homestore {

// Chapter 2 at 50 s with no listening time gives "chapter 2, position 50.000000, listened NULL".
std::string placeText(const StoredPlace &place) {
  const auto text = [](const auto &value) {
    return value ? std::to_string(*value) : std::string("NULL");
  };
  return "chapter " + text(place.chapter) + ", position " +
         text(place.position) + ", listened " + text(place.listenTime);
}

// Runs one query over the home's store file as another program reads it
// (read-only, waiting while the application writes); `row` sees each row's
// statement.
void readStore(const std::filesystem::path &home, const std::string &sql,
               const std::function<void(sqlite3_stmt *)> &row) {
  const auto file = home / "Documents" / "Pelloran.sqlite";
  if (!std::filesystem::exists(file))
    return;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    // Set before preparing, since that reads the schema and can meet the writer's lock too. After
    // 5000 ms the call gives up with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW)
        row(statement);
    }
    // Must precede the close, which refuses a connection with live statements; a null statement is
    // a no-op.
    sqlite3_finalize(statement);
  }
  // Also reached after a failed open, which usually still leaves a handle to release.
  sqlite3_close(db);
}

// The book the listener opened last: the latest last access.
std::optional<std::int64_t> lastOpenedBook(const std::filesystem::path &home) {
  std::optional<std::int64_t> book;
  readStore(home,
            "SELECT \"bookID\" FROM \"Book\" WHERE \"lastAccessMillis\" IS NOT "
            "NULL ORDER BY \"lastAccessMillis\" DESC "
            "LIMIT 1",
            [&](sqlite3_stmt *row) { book = sqlite3_column_int64(row, 0); });
  return book;
}

// Chapters count from 0 here and positions are in seconds: the server's chapter 3 at 50000 ms is 2
// and 50.0. A missing book looks like a row of NULLs.
StoredPlace storedPlace(const std::filesystem::path &home,
                        std::int64_t bookID) {
  StoredPlace place;
  readStore(home,
            "SELECT \"currentChapter\", \"currentPosition\", \"listenTime\" "
            "FROM \"Book\" WHERE \"bookID\" = " +
                std::to_string(bookID),
            [&](sqlite3_stmt *row) {
              // SQLite reads NULL as 0, which would pass for the first chapter.
              if (sqlite3_column_type(row, 0) != SQLITE_NULL)
                place.chapter = sqlite3_column_int64(row, 0);
              if (sqlite3_column_type(row, 1) != SQLITE_NULL)
                place.position = sqlite3_column_double(row, 1);
              if (sqlite3_column_type(row, 2) != SQLITE_NULL)
                place.listenTime = sqlite3_column_double(row, 2);
            });
  return place;
}

// The names of a book's bookmarks in a home's store file, in the store's order.
std::vector<std::string> storedBookmarks(const std::filesystem::path &home,
                                         std::int64_t bookID) {
  std::vector<std::string> names;
  readStore(home,
            "SELECT m.\"name\" FROM \"Bookmark\" m JOIN \"Book\" b ON "
            "b.\"_pk\" = m.\"book\" WHERE b.\"bookID\" = " +
                std::to_string(bookID) + " ORDER BY m.\"_pk\"",
            [&](sqlite3_stmt *row) {
              const unsigned char *text = sqlite3_column_text(row, 0);
              // Copied because the text lives only until the next step; a NULL name still counts
              // as a bookmark.
              names.emplace_back(text ? reinterpret_cast<const char *>(text)
                                      : "");
            });
  return names;
}

// The books starred in a home's store file.
std::set<std::int64_t> storedFavoriteBooks(const std::filesystem::path &home) {
  std::set<std::int64_t> books;
  readStore(home, "SELECT \"token\" FROM \"Favorite\" WHERE \"type\" = 1",
            [&](sqlite3_stmt *row) {
              const unsigned char *text = sqlite3_column_text(row, 0);
              // The token is the book's id as decimal text, "42" giving 42.
              if (text)
                books.insert(std::strtoll(reinterpret_cast<const char *>(text),
                                          nullptr, 10));
            });
  return books;
}

std::size_t pendingChangeCount(const std::filesystem::path &home) {
  std::size_t count = 0;
  readStore(home, "SELECT COUNT(*) FROM \"PendingChange\"",
            [&](sqlite3_stmt *row) {
              count = static_cast<std::size_t>(sqlite3_column_int64(row, 0));
            });
  return count;
}

} // namespace homestore
