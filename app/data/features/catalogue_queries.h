// The read operations of the catalogue: listings fetched from the server in pages of 40, book details
// kept for seven days, genre, author and reader lists, and local queries over the stored books.
//
// Server operations block the calling thread (run them on a global queue) and answer records of the
// main context, or nothing when the request failed. Local operations read the main context inside a
// synchronous perform, so they may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/wire/catalogue_calls.h"
#include "platform/coredata/predicate.h"
#include "platform/foundation/value.h"
#include "platform/net/url.h"

namespace platform {
class ManagedObjectContext;
}  // namespace platform

namespace app {

class Author;
class PLBook;
class PLBookList;
class PLGenre;
class Reader;

class CatalogueQueries {
 public:
  using Books = std::vector<std::shared_ptr<PLBook>>;
  template <class T>
  using Plain = std::vector<std::shared_ptr<T>>;

  static constexpr int kPageSize = 40;
  static constexpr double kDetailsMaxAgeSeconds = 604800;

  // `calls` must outlive the queries.
  CatalogueQueries(const CatalogueCalls& calls, std::shared_ptr<platform::ManagedObjectContext> mainContext);

  // Search types: 0 titles ("getrecs"), 1 text search ("search", `query` is the text), 2 new books
  // ("newbooks"), 3 similar books ("getsimilar", `query` is the book identifier). Any other type raises
  // "RuntimeException".
  [[nodiscard]] std::optional<Books> getBooks(std::int64_t offset, std::int64_t searchType,
                                             const platform::Value& searchQuery) const;
  // The stored books of the list when every one is stored, else the server's list.
  [[nodiscard]] std::optional<Books> getBooksForList(const PLBookList& list) const;
  std::optional<Books> remoteBooksForList(const PLBookList& list) const;
  std::shared_ptr<PLBook> getDetailsForBook(const PLBook& book) const;
  // The stored book while its details are younger than seven days; else the server's; else, when the
  // server cannot be reached, the stored book if it has chapters.
  // `notFound`, when given, is set when the server answered that it has no such book (404).
  std::shared_ptr<PLBook> getDetailsForBookId(const platform::Value& bookID, bool* notFound = nullptr) const;
  [[nodiscard]] std::optional<Plain<PLGenre>> getGenres() const;
  // Every call asks the server. Sorted by display name; a filter keeps names containing it, in any case.
  [[nodiscard]] std::optional<Plain<PLGenre>> getGenresWithFilter(const std::optional<std::string>& filter) const;
  [[nodiscard]] std::optional<Books> getBooksInGenre(const std::string& genre, std::int64_t offset) const;
  [[nodiscard]] std::optional<Plain<Author>> getAuthorsWithFilter(const std::string& filter, std::int64_t offset) const;
  [[nodiscard]] std::optional<Books> getBooksForAuthor(const std::string& author) const;
  [[nodiscard]] std::optional<Plain<Reader>> getReadersWithFilter(const std::string& filter, std::int64_t offset) const;
  [[nodiscard]] std::optional<Books> getBooksForReader(const std::string& reader) const;

  // Local operations.
  std::shared_ptr<PLBook> localBookForId(const platform::Value& bookID) const;
  static std::shared_ptr<PLBook> localBookForId(const platform::Value& bookID, platform::ManagedObjectContext& context);
  // Books in the order of the identifiers (numbers or digit texts): missing ones are skipped, repeated
  // ones repeat.
  Books localBooksForIds(const platform::Array& bookIds) const;
  [[nodiscard]] std::optional<Books> getRecent() const;
  [[nodiscard]] std::optional<Books> getDownloaded() const;
  [[nodiscard]] std::optional<Books> getUnsynced() const;
  [[nodiscard]] std::optional<Books> getBooksForPredicate(const platform::Predicate& predicate) const;
  // In the store's order; nothing when the fetch fails.
  [[nodiscard]] static std::optional<Books> getBooksForPredicate(const platform::Predicate& predicate,
                                                   platform::ManagedObjectContext& context);

 private:
  // A paged listing: "limit", "offset", then the endpoint's own items.
  std::optional<Books> page(std::string_view endpoint, std::int64_t offset,
                            std::vector<platform::URLQueryItem> extra = {}) const;
  std::optional<Books> books(std::string_view endpoint, std::vector<platform::URLQueryItem> params) const;

  const CatalogueCalls& calls_;
  std::shared_ptr<platform::ManagedObjectContext> context_;
};

}  // namespace app
