/*
 * Answers catalogue reads in two ways: by asking the server through `calls_`, or by fetching
 * stored books from a managed object context. Server listings pair their values with an endpoint's
 * item names and turn the imported array into typed records. Local lookups all end in one static
 * fetch that runs on its context's queue. Lists and book details join the two paths, trying the
 * store first and the server when the store falls short. Records are read inside a synchronous
 * perform, while requests are made outside it, so a slow answer doesn't hold the context's queue.
 */
#include "app/data/features/catalogue_queries.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "app/data/wire/catalogue_endpoints.h"
#include "app/data/records/person.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_genre.h"
#include "platform/coredata/context.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/foundation/utf16.h"
#include "platform/system/device.h"

namespace app {

using platform::Value;

namespace {

constexpr const char* kRuntimeException = "RuntimeException";
constexpr const char* kUnexpectedSearchType = "Unexpected search type %ld";
constexpr const char* kListingFormat = "v2";
constexpr int kHTTPNotFound = 404;

// The endpoint's own items, named in the endpoint table's order, with these values.
std::vector<platform::URLQueryItem> itemsFor(const CatalogueEndpoint& endpoint,
                                             std::initializer_list<std::optional<std::string>> values) {
  // Names and values are matched by position alone: for getrecs, {limit, "80"} gives the first
  // name the limit and the second "80". A caller must keep the table's order and pass no more
  // values than the endpoint has names. An absent value still yields an item, so the values after
  // it keep their names.
  std::vector<platform::URLQueryItem> items;
  std::size_t index = 0;
  for (const auto& value : values) items.push_back({std::string(endpoint.ownItems[index++]), value});
  return items;
}

std::string decimal(std::int64_t n) { return platform::format("%lld", n); }

template <class T>
std::optional<std::vector<std::shared_ptr<T>>> elementsAs(const Value& result) {
  // An answer that is no array, the nil of a failed request included, becomes nothing, while an
  // empty array becomes an empty list. Callers can so tell a failure from no results.
  if (!result.isArray()) return std::nullopt;
  std::vector<std::shared_ptr<T>> elements;
  for (const auto& element : result.asArray()) {
    // Elements of another type are dropped without a word, so the list can be shorter than the
    // answer.
    if (auto typed = element.template objectAs<T>()) elements.push_back(std::move(typed));
  }
  return elements;
}

// Case folded as the platform folds for case-insensitive search.
std::u16string foldCase(const std::string& text) {
  std::u16string source = platform::toUTF16(text);
  // Full case folding can turn one UTF-16 unit into as many as three; the extra unit leaves room
  // for the terminator. "Straße" has 6 units, gets a buffer of 19 and folds to the 7 units of
  // "strasse", to which the buffer is then cut.
  std::u16string folded(source.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), source.data(),
                                 static_cast<int32_t>(source.size()), U_FOLD_CASE_DEFAULT, &status);
  // Text that can't be folded is compared as it stands, so its match becomes case-sensitive.
  if (U_FAILURE(status)) return source;
  folded.resize(static_cast<std::size_t>(length));
  return folded;
}

bool hasChapters(const std::shared_ptr<PLBook>& book) { return book && !book->chapters().empty(); }

}  // namespace

CatalogueQueries::CatalogueQueries(const CatalogueCalls& calls, std::shared_ptr<platform::ManagedObjectContext> mainContext)
    : calls_(calls), context_(std::move(mainContext)) {}

std::optional<CatalogueQueries::Books> CatalogueQueries::books(std::string_view endpoint,
                                                               std::vector<platform::URLQueryItem> params) const {
  return elementsAs<PLBook>(calls_.get(endpoint, std::move(params)));
}

std::optional<CatalogueQueries::Books> CatalogueQueries::getBooks(std::int64_t offset, std::int64_t searchType,
                                                                  const Value& searchQuery) const {
  const std::string limit(kCataloguePageLimit);
  switch (searchType) {
    case 0:
      return books(endpoints::getrecs.name, itemsFor(endpoints::getrecs, {limit, decimal(offset)}));
    case 1:
      return books(endpoints::search.name,
                   itemsFor(endpoints::search, {limit, decimal(offset), searchQuery.description()}));
    case 2:
      return books(endpoints::newbooks.name, itemsFor(endpoints::newbooks, {limit, decimal(offset)}));
    case 3:
      return books(endpoints::getsimilar.name,
                   itemsFor(endpoints::getsimilar, {limit, decimal(offset), searchQuery.description()}));
    default:
      // Nothing is returned after this call, so it must not come back. The cast matches the %ld of
      // the message.
      platform::raise(kRuntimeException, kUnexpectedSearchType, static_cast<long>(searchType));
  }
}

std::optional<CatalogueQueries::Books> CatalogueQueries::getBooksForList(const PLBookList& list) const {
  const platform::Array ids = context_->performAndWait([&] { return list.bookIds(); });
  // A repeated identifier repeats its book, so the sizes compare fairly: {7, 9, 7} with both books
  // stored gives 3 and 3. One missing book sends the whole list to the server, as does a failed
  // fetch, which yields no books. An empty list is answered with no request.
  Books stored = localBooksForIds(ids);
  if (stored.size() < ids.size()) return remoteBooksForList(list);
  return stored;
}

std::optional<CatalogueQueries::Books> CatalogueQueries::remoteBooksForList(const PLBookList& list) const {
  auto key = context_->performAndWait([&] { return list.key(); });
  return books(endpoints::getlist.name, itemsFor(endpoints::getlist, {key}));
}

std::shared_ptr<PLBook> CatalogueQueries::getDetailsForBook(const PLBook& book) const {
  return getDetailsForBookId(context_->performAndWait([&] { return Value(book.bookID()); }));
}

std::shared_ptr<PLBook> CatalogueQueries::getDetailsForBookId(const Value& bookID, bool* notFound) const {
  // Cleared first, so the caller's flag is valid on every path, also when no request is made.
  if (notFound) *notFound = false;
  auto local = localBookForId(bookID);
  const bool fresh = context_->performAndWait([&] {
    // Tested before the load time because it also rules out a null book. Details without chapters
    // are never fresh, however recent; with chapters, an age of 604799 seconds is fresh and 604800
    // is not.
    if (!hasChapters(local)) return false;
    auto loaded = local->lastLoadTime();
    return loaded && platform::Clock::current()->now() - loaded->secondsSince1970 < kDetailsMaxAgeSeconds;
  });
  if (fresh) return local;

  SendOutcome outcome(false);
  auto loaded = calls_.getWithOutcome(endpoints::getbookdetails.name,
                                      itemsFor(endpoints::getbookdetails, {decimal(bookID.longLongValue())}), &outcome);
  if (auto book = loaded.objectAs<PLBook>()) return book;
  // The flag doesn't decide the result: after a 404 a stored book with chapters is still returned,
  // with the flag set.
  if (notFound) *notFound = outcome.kind() == SendOutcome::Kind::Refused && outcome.status() == kHTTPNotFound;
  // Stale details are better than none.
  return context_->performAndWait([&] { return hasChapters(local); }) ? local : nullptr;
}

std::optional<CatalogueQueries::Plain<PLGenre>> CatalogueQueries::getGenres() const {
  // Only the first preferred language is sent; with none, the item goes without a value.
  const auto languages = platform::DeviceInfo::current().preferredLanguages;
  return elementsAs<PLGenre>(calls_.get(
      endpoints::getgenres.name,
      itemsFor(endpoints::getgenres, {languages.empty() ? std::nullopt : std::optional<std::string>(languages.front())})));
}

std::optional<CatalogueQueries::Plain<PLGenre>> CatalogueQueries::getGenresWithFilter(
    const std::optional<std::string>& filter) const {
  auto genres = getGenres();
  if (!genres) return std::nullopt;
  if (filter && !filter->empty()) {
    const std::u16string part = foldCase(*filter);
    // Folding leaves accents alone, so "poe" doesn't find "Poésie". A genre without a name counts
    // as an empty one: a filter drops it, and unfiltered it sorts first.
    std::erase_if(*genres, [&](const std::shared_ptr<PLGenre>& genre) {
      return foldCase(genre->uiName().value_or("")).find(part) == std::u16string::npos;
    });
  }
  // Compares UTF-16 units, not a language's alphabet: "Zen" comes before "art", since capitals
  // have lower values. Genres of equal name keep the server's order.
  std::stable_sort(genres->begin(), genres->end(), [](const auto& a, const auto& b) {
    return platform::toUTF16(a->uiName().value_or("")) < platform::toUTF16(b->uiName().value_or(""));
  });
  return genres;
}

std::optional<CatalogueQueries::Books> CatalogueQueries::getBooksInGenre(const std::string& genre,
                                                                         std::int64_t offset) const {
  // Here the genre precedes the limit and offset, unlike the listings of `getBooks`, where the
  // limit is first.
  return books(endpoints::getgenre.name,
               itemsFor(endpoints::getgenre, {genre, std::string(kCataloguePageLimit), decimal(offset)}));
}

std::optional<CatalogueQueries::Plain<Author>> CatalogueQueries::getAuthorsWithFilter(const std::string& filter,
                                                                                      std::int64_t offset) const {
  return elementsAs<Author>(
      calls_.get(endpoints::searchauthors.name,
           itemsFor(endpoints::searchauthors, {filter, std::string(kCataloguePageLimit), decimal(offset), kListingFormat})));
}

std::optional<CatalogueQueries::Books> CatalogueQueries::getBooksForAuthor(const std::string& author) const {
  return books(endpoints::loadauthor.name, itemsFor(endpoints::loadauthor, {author}));
}

std::optional<CatalogueQueries::Plain<Reader>> CatalogueQueries::getReadersWithFilter(const std::string& filter,
                                                                                      std::int64_t offset) const {
  return elementsAs<Reader>(calls_.get(endpoints::searchreaders.name,
                                 itemsFor(endpoints::searchreaders, {filter, std::string(kCataloguePageLimit), decimal(offset)})));
}

std::optional<CatalogueQueries::Books> CatalogueQueries::getBooksForReader(const std::string& reader) const {
  return books(endpoints::loadreader.name, itemsFor(endpoints::loadreader, {reader}));
}

std::shared_ptr<PLBook> CatalogueQueries::localBookForId(const Value& bookID) const {
  return localBookForId(bookID, *context_);
}

std::shared_ptr<PLBook> CatalogueQueries::localBookForId(const Value& bookID, platform::ManagedObjectContext& context) {
  auto found = getBooksForPredicate(platform::Predicate::equal(PLBook::Key::bookID, bookID.longLongValue()), context);
  // A failed fetch and an unknown identifier both answer null.
  return found && !found->empty() ? found->front() : nullptr;
}

CatalogueQueries::Books CatalogueQueries::localBooksForIds(const platform::Array& bookIds) const {
  platform::Array numbers;
  // Digit texts become numbers here, so the predicate and the comparison below see one type.
  for (const auto& id : bookIds) numbers.emplace_back(id.longLongValue());
  auto found = getBooksForPredicate(platform::Predicate::in(PLBook::Key::bookID, numbers));
  Books ordered;
  if (!found) return ordered;
  context_->performAndWait([&] {
    // The fetch returns each match once and in the store's order; walking the identifiers restores
    // their order and repeats.
    for (const auto& id : numbers) {
      auto match = std::find_if(found->begin(), found->end(), [&](const std::shared_ptr<PLBook>& book) {
        return book->bookID() == id.longLongValue();
      });
      if (match != found->end()) ordered.push_back(*match);
    }
  });
  return ordered;
}

std::optional<CatalogueQueries::Books> CatalogueQueries::getRecent() const {
  // This selects but doesn't sort: the most recently accessed book need not come first.
  return getBooksForPredicate(platform::Predicate::greaterThan(PLBook::Key::lastAccessMillis, 0));
}

std::optional<CatalogueQueries::Books> CatalogueQueries::getDownloaded() const {
  return getBooksForPredicate(platform::Predicate::greaterThan(PLBook::Key::downloadStatus, 0));
}

std::optional<CatalogueQueries::Books> CatalogueQueries::getUnsynced() const {
  return getBooksForPredicate(platform::Predicate::equal(PLBook::Key::listenTimeSynced, false));
}

std::optional<CatalogueQueries::Books> CatalogueQueries::getBooksForPredicate(
    const platform::Predicate& predicate) const {
  return getBooksForPredicate(predicate, *context_);
}

std::optional<CatalogueQueries::Books> CatalogueQueries::getBooksForPredicate(const platform::Predicate& predicate,
                                                                              platform::ManagedObjectContext& context) {
  return context.performAndWait([&]() -> std::optional<Books> {
    auto found = context.executeFetchRequest(platform::FetchRequest(PLBook::kEntityName, predicate));
    if (!found) return std::nullopt;
    Books books;
    // The unchecked cast relies on the fetch naming the PLBook entity; another entity name here
    // would make it invalid.
    for (auto& record : *found) books.push_back(std::static_pointer_cast<PLBook>(record));
    return books;
  });
}

}  // namespace app
