#pragma once

// Everything the stand-in catalogue server knows, in one thread-safe place: the users it issued, the
// catalogue, each user's listening history with its version, lists, reviews, stars and likes. The
// endpoints and the tests read and change it only through these operations.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/catalogue-server/catalogue.h"

namespace catalogue {

struct User {
  int64_t uid = 0;
  std::string token{};  // the newest session token issued to this user
  std::string displayName{};
};

// Which identity token a user exchanged: "updatev3gid" (Zuderu) or "updateaid" (Apple).
enum class IdentityProvider { zuderu, apple };

struct Bookmark {
  std::string name{};
  int64_t chapter = 0;  // counted from 1
  int64_t positionMillis = 0;

  bool operator==(const Bookmark&) const = default;
};

// One book of a user's history, as the history message carries it.
struct HistoryEntry {
  int64_t bookId = 0;
  int64_t timeMillis = 0;
  int64_t chapter = 0;  // counted from 1
  int64_t positionMillis = 0;
  std::optional<std::vector<Bookmark>> bookmarks{};  // absent when the poster left them out

  bool operator==(const HistoryEntry&) const = default;
};

struct HistoryPage {
  std::vector<HistoryEntry> entries{};
  int64_t version = 0;                     // the user's history version the pages were cut at
  std::optional<std::string> nextToken{};  // absent on the last page
  bool numericToken = false;               // the token goes out as a JSON number
};

// A list deleted by its owner stays deleted: a later post of it (a change made elsewhere before the
// deletion was known) is refused.
enum class ListPost { stored, notOwner, deleted };

class CatalogueState {
 public:
  // User identifiers start above 2^31 so that clients reading them as 32-bit fail visibly.
  static constexpr int64_t kDefaultFirstUserId = 2147484648;
  static constexpr size_t kDefaultHistoryPageSize = 20;

  explicit CatalogueState(Catalogue catalogue = sampleCatalogue(), int64_t firstUserId = kDefaultFirstUserId);

  // Users and sessions.
  User registerUser();
  // The user whose identifier and session token match, if any.
  std::optional<User> authenticate(int64_t uid, const std::string& token) const;
  // Ties the account named by an identity token to a user: an account seen before gives back its user,
  // a new one is tied to the calling user. Either way a fresh session token is issued. A signed token
  // (three dot-separated parts) names its account by its subject claim ("sub"), so every sign-in of one
  // person, on any device, finds the same user; a token of any other shape names itself.
  User exchangeIdentity(int64_t callerUid, IdentityProvider provider, const std::string& identityToken);
  void setDisplayName(int64_t uid, const std::string& name);
  std::optional<User> user(int64_t uid) const;
  std::vector<User> users() const;
  // Forgets every user, session and tied account, as a server that lost or revoked them: their calls are
  // refused (401) from now on. New users get new identifiers.
  void forgetUsers();
  // As a server started again whose numbering starts over: users and what they had (stars, history)
  // are forgotten and the next one gets `firstUserId` (a number an earlier user may have had).
  void forgetUsersAndNumberFrom(int64_t firstUserId);
  // A first user number no earlier start of the program handed out: above the default, counted from
  // the clock in microseconds (so still exact in a JSON number read as a double).
  static int64_t firstUserIdFromClock();

  // Catalogue reads; copies, in catalogue order.
  std::vector<Book> books(const std::function<bool(const Book&)>& matches, size_t offset, size_t limit) const;
  std::optional<Book> book(int64_t id) const;
  std::vector<Genre> genres() const;
  std::vector<Person> authors(const std::function<bool(const Person&)>& matches, size_t offset, size_t limit) const;
  std::vector<Person> readers(const std::function<bool(const Person&)>& matches, size_t offset, size_t limit) const;

  // Stars and likes; false when the book or list is unknown.
  bool likeBook(int64_t bookId);
  bool starBook(int64_t uid, int64_t bookId);
  bool unstarBook(int64_t uid, int64_t bookId);
  int64_t bookLikes(int64_t bookId) const;
  std::vector<Book> starredBooks(int64_t uid) const;
  bool likeList(const std::string& key);
  int64_t listLikes(const std::string& key) const;

  // Lists.
  ListPost postList(int64_t uid, BookList list);
  std::optional<BookList> list(const std::string& key) const;
  std::vector<BookList> ownLists(int64_t uid) const;
  std::vector<BookList> publicLists(const std::function<bool(const BookList&)>& matches, size_t offset,
                                    size_t limit) const;

  // Reviews: stored with a new identifier and the current date; nothing when the book is unknown.
  std::optional<Review> addReview(Review review);

  // History. Each post moves the user's version up by one; entries remember the version that wrote them.
  int64_t postHistory(int64_t uid, const std::vector<HistoryEntry>& entries);
  int64_t historyVersion(int64_t uid) const;
  std::vector<HistoryEntry> history(int64_t uid) const;
  // The first page of the entries written after fromVersion (token absent), or the page a token names.
  // Nothing when the token is unknown or belongs to another user.
  std::optional<HistoryPage> historyPage(int64_t uid, int64_t fromVersion, const std::optional<std::string>& token);
  void setHistoryPageSize(size_t size);
  // Page tokens as JSON numbers (decimal digits above 2^32) instead of texts, as some servers send them.
  void setNumericPageTokens(bool numeric);

 private:
  struct StoredEntry {
    HistoryEntry entry;
    int64_t version = 0;
  };
  struct UserHistory {
    int64_t version = 0;
    std::map<int64_t, StoredEntry> entries;  // by book identifier
  };
  // The rest of a history pull, cut when its first page was asked for.
  struct PendingPages {
    int64_t uid = 0;
    int64_t version = 0;
    std::vector<HistoryEntry> entries;
  };

  HistoryPage takePage(const std::string& token, PendingPages pending);
  std::string newPageToken();  // under mutex_

  mutable std::mutex mutex_;
  Catalogue catalogue_;
  int64_t nextUserId_;
  std::map<int64_t, User> users_;
  std::map<std::string, int64_t> sessions_;  // session token -> uid
  std::map<std::pair<IdentityProvider, std::string>, int64_t> accounts_;
  std::map<int64_t, std::set<int64_t>> stars_;
  std::map<int64_t, int64_t> bookLikes_;
  std::map<std::string, int64_t> listLikes_;
  std::map<int64_t, UserHistory> histories_;
  std::map<std::string, PendingPages> pages_;  // page token -> what is left to hand out
  size_t historyPageSize_ = kDefaultHistoryPageSize;
  bool numericPageTokens_ = false;
  int64_t nextNumericToken_ = 9000000001;
  int64_t nextReviewNumber_ = 1;
};

}  // namespace catalogue
