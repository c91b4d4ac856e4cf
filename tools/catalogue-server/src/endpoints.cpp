/*
 * Maps endpoint names to handlers and turns a logged request into a status and a JSON body.
 * findEndpoint looks the name up in a static table, and answerCall checks the method and the
 * required items before it runs the handler. Handlers read their input through the small helpers
 * at the top, ask CatalogueState for the work and shape the result with a builder from answers. A
 * helper or handler refuses a request by throwing BadRequest, which answerCall turns into an error
 * answer, so handlers have to be run through answerCall.
 */
#include "tools/catalogue-server/src/endpoints.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <stdexcept>

#include "tools/catalogue-server/src/answers.h"
#include "tools/catalogue-server/src/messages.h"

namespace catalogue {
namespace {

using nlohmann::json;

// Passed as the limit, with offset 0, when a handler needs the whole catalogue instead of one
// page.
constexpr size_t kAll = std::numeric_limits<size_t>::max();
// Scoped searches: "title:" (the car browsing tree and the search screen's Titles scope), "author:" and
// "reader:", each followed by the text, bare or in double quotes.
constexpr const char* kTitlePrefix = "title:";
// Matched with starts_with, so case counts: "Author:x" is not scoped and is searched as plain text
// in all three fields.
constexpr const char* kAuthorPrefix = "author:";
constexpr const char* kReaderPrefix = "reader:";

// A request the endpoint cannot read; answered with its status and text.
struct BadRequest : std::runtime_error {
  // The text becomes what(), which answerCall puts into the error answer, so it is written for the
  // client to read.
  BadRequest(int status, const std::string& text) : std::runtime_error(text), status(status) {}
  // Sent both as the answer's status and as the code inside its JSON error.
  int status;
};

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char holding a UTF-8 byte can have. In the "C" locale only ASCII
// letters change, so accented letters match only in the same case.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// An empty part is found at position 0 of every text, so an empty query matches everything.
bool containsIgnoringCase(const std::string& text, const std::string& part) {
  return lower(text).find(lower(part)) != std::string::npos;
}

// An item that is absent, has no value or has an empty value gives "" in all three cases. Handlers
// that must tell absence apart rely on the required items check in answerCall.
std::string text(const EndpointCall& call, const char* name) {
  const QueryItem* item = call.request.item(name);
  return item && item->value ? *item->value : "";
}

// Accepts a whole, non-negative decimal number that fits int64_t. from_chars skips no spaces and
// takes no "+", and the comparison of end with the end of the text refuses trailing characters:
// "12" gives 12, while "12x", " 12", "-1", "" and a number too large all end in a 400.
int64_t number(const EndpointCall& call, const char* name) {
  std::string digits = text(call, name);
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0) {
    throw BadRequest(400, "Item \"" + std::string(name) + "\" is not a number: " + digits);
  }
  return value;
}

// The cast cannot turn a negative number into a huge size, because number() has already refused
// negatives.
size_t offset(const EndpointCall& call) { return static_cast<size_t>(number(call, "offset")); }
size_t limit(const EndpointCall& call) { return static_cast<size_t>(number(call, "limit")); }

// Reads the posted body as JSON. The prefix test on the type lets parameters through, as in
// "application/json; charset=utf-8".
json body(const EndpointCall& call) {
  auto type = call.request.header("Content-Type");
  if (!type || !type->starts_with("application/json")) throw BadRequest(400, "Body is not JSON");
  // The false argument makes the parser return a discarded value instead of throwing. A json
  // exception would not be caught by answerCall, which handles BadRequest only.
  json parsed = json::parse(call.request.body, nullptr, false);
  if (parsed.is_discarded()) throw BadRequest(400, "Body is not valid JSON");
  return parsed;
}

// Joins the strict readers in messages to the error path here: their problem text becomes a 400.
// The parameter is taken by value, so the parsed message can be moved out of it.
template <typename T>
T accepted(messages::Parsed<T> parsed) {
  if (!parsed.value) throw BadRequest(400, parsed.problem);
  return std::move(*parsed.value);
}

// Returns a copy, so the caller holds its own Book whatever it asks of the state next.
Book knownBook(const EndpointCall& call, int64_t id) {
  auto book = call.state.book(id);
  if (!book) throw BadRequest(404, "Unknown book " + std::to_string(id));
  return *book;
}

EndpointAnswer answer(json body) { return {200, std::move(body)}; }

// Common path of the paged listings: the filter goes to the state together with the offset and
// limit of the request. Endpoints that use it need both items in their table row, since a missing
// one reads as "" and is refused as not a number.
EndpointAnswer booksWhere(const EndpointCall& call, const std::function<bool(const Book&)>& matches) {
  return answer(answers::bookList(call.state.books(matches, offset(call), limit(call))));
}

// The member pointer picks the field to compare, so authors and readers share this code. The name
// must match exactly, case included, unlike in the searches, and all matches are returned in one
// answer without paging.
EndpointAnswer booksBy(const EndpointCall& call, std::string Book::*field, const char* item) {
  std::string name = text(call, item);
  return answer(answers::bookList(call.state.books([&](const Book& book) { return book.*field == name; }, 0, kAll)));
}

EndpointAnswer getrecs(const EndpointCall& call) {
  return booksWhere(call, [](const Book&) { return true; });
}

// The text of a scoped query after its prefix, without the double quotes around it.
std::string scopedText(const std::string& query, std::string_view prefix) {
  // For title:"Dune" the rest is "Dune" with its quotes, 6 characters, and substr(1, 4) leaves the
  // bare word. The size test keeps a single quote character from counting as both the opening and
  // the closing one.
  std::string rest = query.substr(prefix.size());
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
  return rest;
}

// Tries the scopes first: the first matching prefix limits the search to its field. Without a
// prefix the whole query is looked for in each field. A prefix with nothing after it matches every
// book, because the wanted text is empty.
EndpointAnswer search(const EndpointCall& call) {
  std::string query = text(call, "query");
  // Both the scoped and the unscoped search walk this array, so a scope added here also widens the
  // unscoped search by its field.
  const std::pair<const char*, std::string Book::*> scopes[] = {
      {kTitlePrefix, &Book::title}, {kAuthorPrefix, &Book::author}, {kReaderPrefix, &Book::reader}};
  for (const auto& [prefix, field] : scopes) {
    if (!query.starts_with(prefix)) continue;
    const std::string wanted = scopedText(query, prefix);
    return booksWhere(call, [&, field = field](const Book& book) { return containsIgnoringCase(book.*field, wanted); });
  }
  // Unscoped: any of the three, as the search screen's hint promises ("by title, author or reader").
  return booksWhere(call, [&](const Book& book) {
    return std::any_of(std::begin(scopes), std::end(scopes),
                       [&](const auto& scope) { return containsIgnoringCase(book.*scope.second, query); });
  });
}

EndpointAnswer newbooks(const EndpointCall& call) {
  // The catalogue lists books in the order they were added; the newest come first here.
  auto all = call.state.books([](const Book&) { return true; }, 0, kAll);
  // Paging has to come after the reversal; a page taken by the state would count from the oldest
  // book. That is why the whole catalogue is fetched first.
  std::reverse(all.begin(), all.end());
  // Clamping from to the size keeps the subtraction on the next line from wrapping below zero.
  // With books 1, 2, 3, offset 1 and limit 5, the reversed list is 3, 2, 1, from is 1, count is
  // min(5, 2) = 2 and the answer holds 2, 1. An offset past the end gives an empty list.
  size_t from = std::min(offset(call), all.size());
  size_t count = std::min(limit(call), all.size() - from);
  return answer(answers::bookList(
      {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(from + count)}));
}

// Similar means sharing at least one genre, compared exactly. The book itself is left out, and a
// book without genres has no similar ones.
EndpointAnswer getsimilar(const EndpointCall& call) {
  Book similarTo = knownBook(call, number(call, "book"));
  return booksWhere(call, [&](const Book& book) {
    return book.id != similarTo.id && std::any_of(book.genres.begin(), book.genres.end(), [&](const std::string& g) {
             return std::find(similarTo.genres.begin(), similarTo.genres.end(), g) != similarTo.genres.end();
           });
  });
}

// Treats a deleted list like an unknown one, so its books are no longer served. getlistdetails
// looks the list up itself and does answer deleted lists.
BookList knownList(const EndpointCall& call) {
  auto list = call.state.list(text(call, "key"));
  if (!list || list->deleted) throw BadRequest(404, "Unknown list " + text(call, "key"));
  return *list;
}

EndpointAnswer getlist(const EndpointCall& call) {
  std::vector<Book> books;
  // The loop's range refers to a data member of the returned temporary, which keeps the whole list
  // alive until the loop ends. An accessor function returning a reference would not extend its
  // life this way before C++23.
  for (const auto& id : knownList(call).books) {
    // Posted lists may name books by text or by integer, and messages::list admits both, so both
    // are read here. strtoll gives 0 for text that does not start with a number.
    int64_t bookId = id.is_string() ? std::strtoll(id.get<std::string>().c_str(), nullptr, 10) : id.get<int64_t>();
    // Identifiers without a book in the catalogue are skipped, so the answer can be shorter than
    // the list; the order of the list is kept.
    if (auto book = call.state.book(bookId)) books.push_back(*book);
  }
  return answer(answers::bookList(books));
}

EndpointAnswer getbookdetails(const EndpointCall& call) {
  return answer(answers::bookDetails(knownBook(call, number(call, "book")), call.baseUrl));
}

EndpointAnswer getgenres(const EndpointCall& call) { return answer(answers::genreList(call.state.genres())); }

// Compares the genre name exactly, case included; a name that no book carries gives an empty
// listing, not an error.
EndpointAnswer getgenre(const EndpointCall& call) {
  std::string genre = text(call, "genre");
  return booksWhere(call, [&](const Book& book) {
    return std::find(book.genres.begin(), book.genres.end(), genre) != book.genres.end();
  });
}

// The query is captured by value because the returned function is used after this one has ended.
std::function<bool(const Person&)> nameContains(const EndpointCall& call) {
  return [query = text(call, "query")](const Person& person) { return containsIgnoringCase(person.name, query); };
}

EndpointAnswer searchauthors(const EndpointCall& call) {
  return answer(answers::authors(call.state.authors(nameContains(call), offset(call), limit(call))));
}

EndpointAnswer searchreaders(const EndpointCall& call) {
  return answer(answers::readers(call.state.readers(nameContains(call), offset(call), limit(call))));
}

EndpointAnswer loadauthor(const EndpointCall& call) { return booksBy(call, &Book::author, "author"); }
EndpointAnswer loadreader(const EndpointCall& call) { return booksBy(call, &Book::reader, "reader"); }

// Must not touch call.caller, which is absent for this endpoint.
EndpointAnswer newuser(const EndpointCall& call) { return answer(answers::user(call.state.registerUser())); }

// Shared by the two identity endpoints, which differ in provider and header. A missing and an
// empty header both give 401 before the state is asked. The caller is dereferenced unchecked, so
// these endpoints must be reached with a known user.
EndpointAnswer exchange(const EndpointCall& call, IdentityProvider provider, const char* header) {
  auto token = call.request.header(header);
  if (!token || token->empty()) throw BadRequest(401, "Missing identity token " + std::string(header));
  return answer(answers::user(call.state.exchangeIdentity(call.caller->uid, provider, *token)));
}

EndpointAnswer updatev3gid(const EndpointCall& call) { return exchange(call, IdentityProvider::zuderu, "X-GTOKEN"); }
EndpointAnswer updateaid(const EndpointCall& call) { return exchange(call, IdentityProvider::apple, "X-APPLE-TOKEN"); }

EndpointAnswer setnm(const EndpointCall& call) {
  call.state.setDisplayName(call.caller->uid, text(call, "nm"));
  return answer(answers::ok());
}

EndpointAnswer startup(const EndpointCall& call) {
  int64_t uid = call.caller->uid;
  return answer(answers::launchData(*call.caller, call.state.historyVersion(uid), call.state.starredBooks(uid),
                                    call.state.ownLists(uid)));
}

EndpointAnswer getUserHistory(const EndpointCall& call) {
  // Not null here, because "page" is a required item and answerCall has checked it. The item may
  // still be empty or have no value, in which case no token is passed on; a token the state does
  // not accept gives a 400.
  const QueryItem* page = call.request.item("page");
  std::optional<std::string> token;
  if (page->value && !page->value->empty()) token = page->value;
  auto found = call.state.historyPage(call.caller->uid, number(call, "ver"), token);
  if (!found) throw BadRequest(400, "Unknown page token");
  return answer(answers::histories(*found));
}

// The state change has already run when this is called, as it is the argument bookKnown; a false
// result becomes a 404. The error text repeats the item as the client sent it.
EndpointAnswer okForBook(const EndpointCall& call, bool bookKnown) {
  if (!bookKnown) throw BadRequest(404, "Unknown book " + text(call, "book"));
  return answer(answers::ok());
}

EndpointAnswer like(const EndpointCall& call) { return okForBook(call, call.state.likeBook(number(call, "book"))); }

EndpointAnswer star(const EndpointCall& call) {
  return okForBook(call, call.state.starBook(call.caller->uid, number(call, "book")));
}

EndpointAnswer unstar(const EndpointCall& call) {
  return okForBook(call, call.state.unstarBook(call.caller->uid, number(call, "book")));
}

EndpointAnswer srchlsts(const EndpointCall& call) {
  std::string query = text(call, "query");
  auto lists = call.state.publicLists([&](const BookList& list) { return containsIgnoringCase(list.name, query); },
                                      offset(call), limit(call));
  return answer(answers::userLists(lists));
}

// Unlike knownList, this lets a deleted list through, so its details can still be fetched.
EndpointAnswer getlistdetails(const EndpointCall& call) {
  auto list = call.state.list(text(call, "key"));
  if (!list) throw BadRequest(404, "Unknown list " + text(call, "key"));
  return answer(answers::userList(*list));
}

EndpointAnswer lklst(const EndpointCall& call) {
  if (!call.state.likeList(text(call, "key"))) throw BadRequest(404, "Unknown list " + text(call, "key"));
  return answer(answers::ok());
}

// The form of the message is checked first, then the state decides whether the book exists. The
// answer is built from the stored review, not from the posted one.
EndpointAnswer postRev(const EndpointCall& call) {
  Review review = accepted(messages::review(body(call)));
  auto stored = call.state.addReview(review);
  if (!stored) throw BadRequest(404, "Unknown book " + std::to_string(review.bookId));
  return answer(answers::review(*stored));
}

EndpointAnswer postlist(const EndpointCall& call) {
  BookList list = accepted(messages::list(body(call)));
  // The user is passed next to the list because the "owner" in the message is only what the client
  // wrote. A new ListPost value needs a case of its own: without one it would leave the switch and
  // be answered as ok.
  switch (call.state.postList(call.caller->uid, list)) {
    case ListPost::notOwner:
      throw BadRequest(403, "List " + list.key + " belongs to another user");
    case ListPost::deleted:
      throw BadRequest(410, "List " + list.key + " was deleted");
    case ListPost::stored:
      break;
  }
  return answer(answers::ok());
}

EndpointAnswer postUserHistory(const EndpointCall& call) {
  auto entries = accepted(messages::history(body(call)));
  return answer(answers::historyVersion(call.state.postHistory(call.caller->uid, entries)));
}

// Each row holds the name, the method, the required items and the handler. An item listed here
// must be sent even when the handler does not read it, as with "syslang", "format" and "country".
// The POST rows list none, since their input is the body. The table is built on the first call and
// lives until the program ends.
const std::vector<Endpoint>& endpoints() {
  static const std::vector<Endpoint> table = {
      {"getrecs", "GET", {"limit", "offset"}, getrecs},
      {"search", "GET", {"limit", "offset", "query"}, search},
      {"newbooks", "GET", {"limit", "offset"}, newbooks},
      {"getsimilar", "GET", {"limit", "offset", "book"}, getsimilar},
      {"getlist", "GET", {"key"}, getlist},
      {"getbookdetails", "GET", {"book"}, getbookdetails},
      {"getgenres", "GET", {"syslang"}, getgenres},
      {"getgenre", "GET", {"genre", "limit", "offset"}, getgenre},
      {"searchauthors", "GET", {"query", "limit", "offset", "format"}, searchauthors},
      {"loadauthor", "GET", {"author"}, loadauthor},
      {"searchreaders", "GET", {"query", "limit", "offset"}, searchreaders},
      {"loadreader", "GET", {"reader"}, loadreader},
      {"newuser", "GET", {}, newuser},
      {"updatev3gid", "GET", {}, updatev3gid},
      {"updateaid", "GET", {}, updateaid},
      {"setnm", "GET", {"nm"}, setnm},
      {"startup", "GET", {"country"}, startup},
      {"getUserHistory", "GET", {"ver", "page"}, getUserHistory},
      {"like", "GET", {"book"}, like},
      {"star", "GET", {"book"}, star},
      {"unstar", "GET", {"book"}, unstar},
      {"srchlsts", "GET", {"query", "limit", "offset"}, srchlsts},
      {"getlistdetails", "GET", {"key"}, getlistdetails},
      {"lklst", "GET", {"key"}, lklst},
      {"postRev", "POST", {}, postRev},
      {"postlist", "POST", {}, postlist},
      {"postUserHistory", "POST", {}, postUserHistory},
  };
  return table;
}

}  // namespace

// Names are compared exactly. The pointer leads into the static table, so it stays valid and must
// not be deleted; an unknown name gives nullptr.
const Endpoint* findEndpoint(std::string_view name) {
  const auto& table = endpoints();
  auto found = std::find_if(table.begin(), table.end(), [&](const Endpoint& e) { return e.name == name; });
  return found == table.end() ? nullptr : &*found;
}

// The method is checked before the items, so a call that is wrong in both ways gets the 405.
EndpointAnswer answerCall(const Endpoint& endpoint, const EndpointCall& call) {
  if (call.request.method != endpoint.method) {
    return {405,
            answers::error(405, "Endpoint " + std::string(endpoint.name) + " takes " + std::string(endpoint.method))};
  }
  // Only presence counts: "query=" passes and reaches the handler as an empty text. The first
  // missing item in table order is the one reported.
  for (std::string_view item : endpoint.requiredItems) {
    if (!call.request.item(std::string(item))) {
      return {400, answers::error(400, "Missing item \"" + std::string(item) + "\"")};
    }
  }
  // Only BadRequest becomes an answer. Other exceptions, such as those thrown by the state or the
  // JSON library, go on to the caller.
  try {
    return endpoint.answer(call);
  } catch (const BadRequest& bad) {
    return {bad.status, answers::error(bad.status, bad.what())};
  }
}

}  // namespace catalogue
