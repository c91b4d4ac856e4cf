/*
 * Holds the server's data behind one mutex that is not recursive: operations on an instance lock
 * it, work on the maps and the catalogue, and hand back copies, so callers keep no pointer into
 * shared data. Registering a user or exchanging an identity token writes the session that
 * authenticate later looks up. History posts stamp entries with a rising version, and pulls select
 * by that version, then hand out the result page by page under tokens. The helpers takePage and
 * newPageToken take no lock themselves and count on the caller holding it.
 */
#include "tools/catalogue-server/catalogue_state.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace catalogue {
namespace {

// The bytes of base64url text (padding optional); nothing when it holds anything else.
std::optional<std::string> base64UrlDecode(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '-' || c == '+') value = 62;
    else if (c == '_' || c == '/') value = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // Each character adds six bits, and a byte leaves from the top once eight are there. For "TW",
    // 19 and 22 give 19 * 64 + 22 = 1238 with 12 bits; shifted right by 4 that is 77, "M", and 4
    // bits wait for the next character. Older bits shifted out of the unsigned buffer have already
    // been written.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // Fewer than eight bits may be left over here; they are dropped, as unpadded text requires.
  return out;
}

// The account an identity token names: the subject ("sub") of a signed token of three dot-separated
// parts, which stays the same however often the person signs in and on whichever device, as a real
// server keys it; a token of any other shape names itself. The stand-in trusts the token unchecked.
std::string accountOf(const std::string& identityToken) {
  const auto first = identityToken.find('.');
  // Without a first dot the search must not go on, since npos + 1 wraps to 0 and would start again
  // at the beginning.
  const auto second = first == std::string::npos ? first : identityToken.find('.', first + 1);
  if (second == std::string::npos || identityToken.find('.', second + 1) != std::string::npos) return identityToken;
  auto payload = base64UrlDecode(identityToken.substr(first + 1, second - first - 1));
  if (!payload) return identityToken;
  // With exceptions turned off, text that is not JSON gives a discarded value, which the is_object
  // test below turns away as well.
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return identityToken;
  auto subject = claims.find("sub");
  if (subject == claims.end() || !subject->is_string() || subject->get<std::string>().empty()) return identityToken;
  return "sub:" + subject->get<std::string>();
}


template <typename T>
std::vector<T> page(const std::vector<T>& all, const std::function<bool(const T&)>& matches, size_t offset,
                    size_t limit) {
  // The offset counts matching items only, so pages stay whole whatever the filter leaves out.
  // With matches a, b, c, d, e, offset 2 and limit 2, a and b are skipped and c and d returned. A
  // limit of 0 gives an empty page.
  std::vector<T> result;
  size_t skipped = 0;
  for (const auto& item : all) {
    if (result.size() == limit) break;
    if (!matches(item)) continue;
    if (skipped++ < offset) continue;
    result.push_back(item);
  }
  return result;
}

// The book with this identifier in a mutable or a const catalogue, or null.
template <typename Books>
auto findIn(Books& books, int64_t id) -> decltype(&books.front()) {
  // The pointer leads into the vector itself, so it may be used only while the mutex is held and
  // before the vector grows.
  auto found = std::find_if(books.begin(), books.end(), [&](const Book& book) { return book.id == id; });
  return found == books.end() ? nullptr : &*found;
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Session and page tokens: 128 random bits in hexadecimal.
std::string newToken() {
  unsigned char bytes[16];
  // A failed generator leaves the bytes unusable as a token, so the call ends with an exception
  // instead.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xf];
  }
  return token;
}

}  // namespace

CatalogueState::CatalogueState(Catalogue catalogue, int64_t firstUserId)
    : catalogue_(std::move(catalogue)), nextUserId_(firstUserId) {}

User CatalogueState::registerUser() {
  std::lock_guard lock(mutex_);
  // The braces evaluate left to right: if newToken throws, the number is used up but no user or
  // session has been stored.
  User user{nextUserId_++, newToken(), ""};
  sessions_[user.token] = user.uid;
  users_[user.uid] = user;
  return user;
}

void CatalogueState::forgetUsersAndNumberFrom(int64_t firstUserId) {
  // Called before the lock below because forgetUsers takes the same mutex, and locking it twice on
  // one thread would hang.
  forgetUsers();
  std::lock_guard lock(mutex_);
  // Started afresh: what its users had is gone with them.
  stars_.clear();
  histories_.clear();
  // Numbers can be handed out again from here on, and a page token left over would pass
  // historyPage's owner check for the new holder of the number.
  pages_.clear();
  nextUserId_ = firstUserId;
}

int64_t CatalogueState::firstUserIdFromClock() {
  using namespace std::chrono;
  return kDefaultFirstUserId + duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The three maps are emptied together because sessions_ and accounts_ hold identifiers that are
// looked up with users_.at, which throws for a missing user. The numbering goes on, and stars and
// histories stay under the old numbers.
void CatalogueState::forgetUsers() {
  std::lock_guard lock(mutex_);
  users_.clear();
  sessions_.clear();
  accounts_.clear();
}

std::optional<User> CatalogueState::authenticate(int64_t uid, const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto session = sessions_.find(token);
  // Knowing a token is not enough: it must have been issued to this very identifier. Older tokens
  // of the user still match, as issuing a new one removes none.
  if (session == sessions_.end() || session->second != uid) return std::nullopt;
  return users_.at(uid);
}

// If user 10 brings an account first, it is tied to 10; when user 11 brings the same one later,
// try_emplace leaves that tie alone and the answer is user 10 with a new token. The provider is
// part of the key, so equal subjects from two providers are two accounts. For a new account the
// caller must be a known user, or users_.at throws.
User CatalogueState::exchangeIdentity(int64_t callerUid, IdentityProvider provider, const std::string& identityToken) {
  std::lock_guard lock(mutex_);
  // The stand-in trusts the identity token and takes its subject as the account's name.
  auto [account, added] = accounts_.try_emplace({provider, accountOf(identityToken)}, callerUid);
  User& user = users_.at(account->second);
  user.token = newToken();
  sessions_[user.token] = user.uid;
  return user;
}

void CatalogueState::setDisplayName(int64_t uid, const std::string& name) {
  std::lock_guard lock(mutex_);
  // Throws std::out_of_range for an unknown user, where user() would return nothing.
  users_.at(uid).displayName = name;
}

std::optional<User> CatalogueState::user(int64_t uid) const {
  std::lock_guard lock(mutex_);
  auto found = users_.find(uid);
  if (found == users_.end()) return std::nullopt;
  return found->second;
}

std::vector<User> CatalogueState::users() const {
  std::lock_guard lock(mutex_);
  std::vector<User> result;
  for (const auto& [uid, user] : users_) result.push_back(user);
  return result;
}

// The filter runs with the mutex held, here and in authors, readers and publicLists, so it must
// not call back into this object.
std::vector<Book> CatalogueState::books(const std::function<bool(const Book&)>& matches, size_t offset,
                                        size_t limit) const {
  std::lock_guard lock(mutex_);
  return page(catalogue_.books, matches, offset, limit);
}

std::optional<Book> CatalogueState::book(int64_t id) const {
  std::lock_guard lock(mutex_);
  if (const Book* found = findIn(catalogue_.books, id)) return *found;
  return std::nullopt;
}

std::vector<Genre> CatalogueState::genres() const {
  std::lock_guard lock(mutex_);
  return catalogue_.genres;
}

std::vector<Person> CatalogueState::authors(const std::function<bool(const Person&)>& matches, size_t offset,
                                            size_t limit) const {
  std::lock_guard lock(mutex_);
  return page(catalogue_.authors, matches, offset, limit);
}

std::vector<Person> CatalogueState::readers(const std::function<bool(const Person&)>& matches, size_t offset,
                                            size_t limit) const {
  std::lock_guard lock(mutex_);
  return page(catalogue_.readers, matches, offset, limit);
}

bool CatalogueState::likeBook(int64_t bookId) {
  std::lock_guard lock(mutex_);
  if (!findIn(catalogue_.books, bookId)) return false;
  // No user is recorded, so repeated likes each count; a book's first like starts from 0.
  ++bookLikes_[bookId];
  return true;
}

bool CatalogueState::starBook(int64_t uid, int64_t bookId) {
  std::lock_guard lock(mutex_);
  if (!findIn(catalogue_.books, bookId)) return false;
  stars_[uid].insert(bookId);
  return true;
}

bool CatalogueState::unstarBook(int64_t uid, int64_t bookId) {
  std::lock_guard lock(mutex_);
  if (!findIn(catalogue_.books, bookId)) return false;
  // Removing a star that was never set changes nothing and still returns true; false means only an
  // unknown book.
  stars_[uid].erase(bookId);
  return true;
}

int64_t CatalogueState::bookLikes(int64_t bookId) const {
  std::lock_guard lock(mutex_);
  auto found = bookLikes_.find(bookId);
  return found == bookLikes_.end() ? 0 : found->second;
}

std::vector<Book> CatalogueState::starredBooks(int64_t uid) const {
  std::lock_guard lock(mutex_);
  std::vector<Book> result;
  auto starred = stars_.find(uid);
  if (starred == stars_.end()) return result;
  // The lookup cannot come back null: starBook admits only known books and no operation here
  // removes one. The result follows book identifiers, not the order of starring.
  for (int64_t id : starred->second) result.push_back(*findIn(catalogue_.books, id));
  return result;
}

bool CatalogueState::likeList(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& lists = catalogue_.lists;
  if (std::none_of(lists.begin(), lists.end(), [&](const BookList& list) { return list.key == key; })) return false;
  ++listLikes_[key];
  return true;
}

int64_t CatalogueState::listLikes(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = listLikes_.find(key);
  return found == listLikes_.end() ? 0 : found->second;
}

ListPost CatalogueState::postList(int64_t uid, BookList list) {
  std::lock_guard lock(mutex_);
  // Whatever owner the posted list names is overwritten by the caller, so the ownership test below
  // cannot be sidestepped by the message.
  list.ownerUid = uid;
  auto& lists = catalogue_.lists;
  auto stored = std::find_if(lists.begin(), lists.end(), [&](const BookList& l) { return l.key == list.key; });
  if (stored == lists.end()) {
    lists.push_back(std::move(list));
  } else if (stored->ownerUid != uid) {
    // Ownership is tested before deletion, so another user's post to a deleted list gets notOwner.
    // The owner deletes a list by posting it with its deleted flag set, which later posts then run
    // into.
    return ListPost::notOwner;
  } else if (stored->deleted) {
    return ListPost::deleted;
  } else {
    *stored = std::move(list);
  }
  return ListPost::stored;
}

// Private and deleted lists are returned too, as in ownLists; only publicLists hides them.
std::optional<BookList> CatalogueState::list(const std::string& key) const {
  std::lock_guard lock(mutex_);
  for (const auto& list : catalogue_.lists) {
    if (list.key == key) return list;
  }
  return std::nullopt;
}

std::vector<BookList> CatalogueState::ownLists(int64_t uid) const {
  std::lock_guard lock(mutex_);
  std::vector<BookList> result;
  std::copy_if(catalogue_.lists.begin(), catalogue_.lists.end(), std::back_inserter(result),
               [&](const BookList& list) { return list.ownerUid == uid; });
  return result;
}

std::vector<BookList> CatalogueState::publicLists(const std::function<bool(const BookList&)>& matches, size_t offset,
                                                  size_t limit) const {
  std::lock_guard lock(mutex_);
  // Visibility is tested inside the filter so that hidden lists do not use up the offset or the
  // limit. The type is spelled out because a lambda gives the template nothing to deduce it from.
  return page<BookList>(
      catalogue_.lists, [&](const BookList& list) { return list.isPublic && !list.deleted && matches(list); }, offset,
      limit);
}

std::optional<Review> CatalogueState::addReview(Review review) {
  std::lock_guard lock(mutex_);
  Book* book = findIn(catalogue_.books, review.bookId);
  if (!book) return std::nullopt;
  // The identifier and date sent by the caller are replaced, and the copy returned carries the
  // stored values.
  review.id = "rev-" + std::to_string(nextReviewNumber_++);
  review.dateMillis = nowMillis();
  book->reviews.push_back(review);
  return review;
}

int64_t CatalogueState::postHistory(int64_t uid, const std::vector<HistoryEntry>& entries) {
  std::lock_guard lock(mutex_);
  UserHistory& history = histories_[uid];
  // The version rises even for an empty post; a user's first post gives 1.
  ++history.version;
  for (const auto& entry : entries) {
    StoredEntry& stored = history.entries[entry.bookId];
    // Copied before the whole entry is overwritten on the next line. Bookmarks that are present
    // but empty do clear the stored ones.
    std::optional<std::vector<Bookmark>> keptBookmarks = stored.entry.bookmarks;
    stored.entry = entry;
    // A post without bookmarks changes listening only; the bookmarks stored before stay.
    if (!entry.bookmarks) stored.entry.bookmarks = keptBookmarks;
    // Entries of one post share its version. If a post of books 7 and 9 moves the version from 4
    // to 5, a pull from 4 returns both and a pull from 5 returns neither.
    stored.version = history.version;
  }
  return history.version;
}

int64_t CatalogueState::historyVersion(int64_t uid) const {
  std::lock_guard lock(mutex_);
  auto found = histories_.find(uid);
  return found == histories_.end() ? 0 : found->second.version;
}

std::vector<HistoryEntry> CatalogueState::history(int64_t uid) const {
  std::lock_guard lock(mutex_);
  std::vector<HistoryEntry> result;
  auto found = histories_.find(uid);
  if (found == histories_.end()) return result;
  for (const auto& [bookId, stored] : found->second.entries) result.push_back(stored.entry);
  return result;
}

std::optional<HistoryPage> CatalogueState::historyPage(int64_t uid, int64_t fromVersion,
                                                       const std::optional<std::string>& token) {
  std::lock_guard lock(mutex_);
  if (token) {
    auto pending = pages_.find(*token);
    // With a token, fromVersion plays no part: the entries were chosen when the first page was
    // cut.
    if (pending == pages_.end() || pending->second.uid != uid) return std::nullopt;
    // Tokens stay valid, so a page that failed on the way can be asked for again.
    return takePage(newPageToken(), pending->second);
  }
  // The matching entries are copied now, so posts made between two pages change neither the
  // remaining pages nor the version they report. A user without history gets an empty page at
  // version 0.
  PendingPages all{uid, 0, {}};
  auto found = histories_.find(uid);
  if (found != histories_.end()) {
    all.version = found->second.version;
    for (const auto& [bookId, stored] : found->second.entries) {
      if (stored.version > fromVersion) all.entries.push_back(stored.entry);
    }
  }
  return takePage(newPageToken(), all);
}

std::string CatalogueState::newPageToken() {
  return numericPageTokens_ ? std::to_string(nextNumericToken_++) : newToken();
}

void CatalogueState::setNumericPageTokens(bool numeric) {
  std::lock_guard lock(mutex_);
  numericPageTokens_ = numeric;
}

// Works on its own copy of the pending entries, so the stored rest under the token just used stays
// complete. With 45 entries and a page size of 20, the pages hold 20, 20 and 5, and the last has
// no token. Asking again with one token repeats the same entries, if the page size is unchanged,
// but names a new next token.
HistoryPage CatalogueState::takePage(const std::string& token, PendingPages pending) {
  size_t count = std::min(historyPageSize_, pending.entries.size());
  HistoryPage result{{pending.entries.begin(), pending.entries.begin() + static_cast<std::ptrdiff_t>(count)},
                     pending.version,
                     std::nullopt,
                     numericPageTokens_};
  pending.entries.erase(pending.entries.begin(), pending.entries.begin() + static_cast<std::ptrdiff_t>(count));
  if (!pending.entries.empty()) {
    result.nextToken = token;
    pages_[token] = std::move(pending);
  }
  return result;
}

void CatalogueState::setHistoryPageSize(size_t size) {
  std::lock_guard lock(mutex_);
  // A size of 0 would make takePage return empty pages with a next token without end.
  historyPageSize_ = std::max<size_t>(size, 1);
}

}  // namespace catalogue
