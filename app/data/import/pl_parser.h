// Turns the catalogue server's decoded JSON answers into records of an import context and into plain
// objects, dispatching on the answer's "msg". Stateless: every record change happens in the given
// context and lasts only when the caller saves it; launch settings go to the user defaults at once.
//
// Many answers carry lists whose elements are JSON texts holding one object each ("text-encoded"):
// each such element is decoded a second time. Elements that are not texts, and texts that decode to
// something other than an object, are skipped.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {
class ManagedObjectContext;
class UserDefaults;
}  // namespace platform

namespace app {

class Author;
class HistoryPlaces;
class PendingChanges;
class PLBook;
class PLBookmark;
class PLBookList;
class PLChapter;
class PLFavorite;
class PLGenre;
class PLReview;
class PLUser;
class Person;
class Reader;

inline constexpr const char* kPLParserErrorDomain = "PLParserErrorDomain";

// The account's side of an answer (the account implements it): where the launch settings are kept,
// and the user an answer brings.
class ParserAccountSink {
 public:
  virtual ~ParserAccountSink() = default;

  virtual const std::shared_ptr<platform::UserDefaults>& userDefaults() const = 0;
  // The server user the device has now (0: none).
  virtual std::int64_t currentUid() const = 0;
  // Whose records the device user's are (the owner answers are asked for; 0: none). Without owners of
  // its own, the server user.
  virtual std::int64_t currentOwner() const { return currentUid(); }
  virtual void saveUser(const std::shared_ptr<PLUser>& user, const std::optional<std::string>& accountId) = 0;
  // The user an answer asked for the owner `askedFor` (0: not known) brings; the account may refuse it when that
  // user no longer speaks for the device.
  virtual void saveAnsweredUser(const std::shared_ptr<PLUser>& user, std::int64_t /*askedFor*/) {
    saveUser(user, std::nullopt);
  }
  // The display name the server keeps for the user an answer was asked for (the owner `askedFor`).
  virtual void serverDisplayName(const std::string& /*name*/, std::int64_t /*askedFor*/) {}
};

// The device's changes an answer must leave alone: those made after the answer was asked for, and those
// the server has not taken yet (the pending changes' rule). Without a ledger nothing is kept.
struct LocalChanges {
  PendingChanges* pending = nullptr;
  std::int64_t askedAt = 0;  // the generation noted when the answer was asked for
  // The server user the answer was asked for (0: not known). An answer for another user than the
  // device's now speaks for that user only, and changes nothing here.
  std::int64_t askedFor = 0;
  // What the device knows of the books' places besides their records (null: nothing).
  HistoryPlaces* places = nullptr;
  // Whether the record of this kind and key keeps the device's version.
  bool keep(const char* kind, const std::string& key) const;
  // Whether the answer was asked for another owner than `current`, the device's now.
  bool forAnotherUser(std::int64_t current) const { return askedFor != 0 && askedFor != current; }
};

// The listening history's side of an answer (the history implements it).
class ParserHistorySink {
 public:
  virtual ~ParserHistorySink() = default;

  // A history version an answer carries.
  virtual void versionFromAnswer(std::int64_t version) = 0;
  // The same, for an answer asked for `askedFor` (0: not known); a version of another user than the
  // device's is not the device's.
  virtual void versionFromAnswerFor(std::int64_t version, std::int64_t /*askedFor*/) { versionFromAnswer(version); }
  // A "histories" answer came, with or without entries: the server spoke, though it may have had
  // nothing newer.
  virtual void historyAnswered() {}
  // Schedules the application of a "histories" answer's entries on the main queue, in order, against
  // the import context; returns at once. `local` says whose bookmarks stay as the device has them.
  virtual void applyHistoryEntries(platform::Array entries,
                                   std::shared_ptr<platform::ManagedObjectContext> importContext,
                                   LocalChanges local) = 0;
};

// Where an answer's effects beyond its records go. Both sides must outlive the parsing.
struct ParserSink {
  ParserSink(ParserAccountSink& account, ParserHistorySink& history) : account(account), history(history) {}
  // One object that takes both sides; implicit on purpose, so callers hand that object over as it is.
  template <class Both>
    requires std::derived_from<Both, ParserAccountSink> && std::derived_from<Both, ParserHistorySink>
  ParserSink(Both& both) : account(both), history(both) {}

  ParserSink(ParserAccountSink& account, ParserHistorySink& history, LocalChanges local)
      : account(account), history(history), local(local) {}

  ParserAccountSink& account;
  ParserHistorySink& history;
  // Set for each answer by the import, from the generation its request noted.
  LocalChanges local{};
};

class PLParser {
 public:
  using Context = platform::ManagedObjectContext;
  using Books = std::vector<std::shared_ptr<PLBook>>;
  using Chapters = std::vector<std::shared_ptr<PLChapter>>;
  using Genres = std::vector<std::shared_ptr<PLGenre>>;
  using Lists = std::vector<std::shared_ptr<PLBookList>>;
  using Reviews = std::vector<std::shared_ptr<PLReview>>;

  // The result of the answer's message: a record, an array of records or plain objects, a plain
  // object, a value of the answer, or nil. Nil with `error` set for an "error" answer (the server's
  // code and "message_key") and for a message not known here (code -1). A decoding error inside a
  // text-encoded list is left in `error`, even when a result comes back (see parseBookList).
  static platform::Value parseJson(const platform::Value& answer, Context& context, ParserSink sink,
                                   platform::Error* error);
  // "user_key" (a 64-bit identifier) and "token_key" (text, or a number written in decimal).
  static std::shared_ptr<PLUser> parseUser(const platform::Value& answer);

  // The books of a text-encoded list, in order. Nil, after one breadcrumb line, when an element does
  // not decode or when `error` already holds an error when an element has been decoded (an earlier
  // book's chapter list that failed): that error is sticky.
  static std::optional<Books> parseBookList(const platform::Value& list, Context& context, platform::Error* error);
  // The book of "plid_key", created when missing; each key present overwrites its field.
  static std::shared_ptr<PLBook> parseBook(const platform::Value& answer, Context& context, platform::Error* error);
  // Element i updates the book's chapter i (or a new one); nil with the decoder's error in `error` when
  // an element does not decode. Sets the book's `lastLoadTime` after the last element.
  static std::optional<Chapters> parseChapterList(const platform::Value& list, const std::shared_ptr<PLBook>& book,
                                                  Context& context, platform::Error* error);
  static Reviews parseReviewsList(const platform::Value& list, const std::shared_ptr<PLBook>& book, Context& context);
  // The review of token "id" for `book`, or without a book for the stored book of "plid". A JSON null
  // keeps a field; an absent key clears it.
  static std::shared_ptr<PLReview> parseReview(const platform::Value& review, std::shared_ptr<PLBook> book,
                                               Context& context);
  // The genres of the text-encoded "genrelist"; nil with the decoder's error in `error`.
  static std::optional<Genres> parseGenreList(const platform::Value& answer, platform::Error* error);
  // One person per object that has a "name"; objects without one are skipped.
  static std::vector<std::shared_ptr<Author>> parseAuthorList(const platform::Value& list);
  static std::vector<std::shared_ptr<Reader>> parseReaderList(const platform::Value& list);
  // "image" and, when present, "sex".
  static void parseData(const platform::Value& data, Person& person);
  static Lists parseUserLists(const platform::Value& answer, Context& context, const LocalChanges& local = {});
  // The list of "key", created when missing; each key present overwrites its field. The list is
  // marked as a server update, so that saving the import neither restamps it nor posts it back. A list
  // the device changed since the answer was asked for, or whose change the server has not taken, is
  // left as it is.
  static std::shared_ptr<PLBookList> parseUserList(const platform::Value& list, Context& context,
                                                   const LocalChanges& local = {});
  // "ver" inside "histver", as the history version.
  static void parseUserHistoryVersion(const platform::Value& answer, ParserHistorySink& history,
                                      const LocalChanges& local = {});
  // Hands the entries of "histories" to the history and stores "ver"; answers "page", or nil (and
  // stores nothing) when there are no entries.
  static platform::Value parseUserHistoryList(const platform::Value& answer, Context& context,
                                              ParserHistorySink& history, const LocalChanges& local = {});
  // Favourites for the books of "starlist" (but for a book whose favourite the device changed since the
  // answer was asked for, or still has to tell the server of), own lists from "ulists", the launch
  // settings and the user; answers "histver".
  static platform::Value parseLaunchData(const platform::Value& answer, Context& context,
                                         ParserAccountSink& account, platform::Error* error,
                                         const LocalChanges& local = {});
  // The favourite whose token is the book's identifier, or a new book favourite.
  // Removes the book favourites missing from the account's stars, unless changed on the device since the
  // answer was asked for or not taken by the server yet.
  static void removeUnstarredFavorites(const std::set<std::string>& starred, Context& context,
                                       const LocalChanges& local);
  static std::shared_ptr<PLFavorite> fetchOrCreateFavoriteForBook(const std::shared_ptr<PLBook>& book,
                                                                  Context& context);

  // The outgoing history and list messages and the history import (pl_parser_history.cpp).
  // Loads a book's details from the server; whether the book then has chapters. Blocks the caller.
  using DetailLoader = std::function<bool(std::int64_t bookID)>;
  // {"msg": "histories", "histories": [one entry per book, in order]} as JSON bytes.
  static platform::Data historyForBooks(const Books& books, bool includeBookmarks);
  // One history entry: "book" (decimal text), "time" and "cp" in milliseconds, and "bms" when asked.
  static platform::Dictionary encodeBook(const PLBook& book, bool includeBookmarks);
  // The list message; keys whose value the list lacks are left out. `owner` is the display name.
  static platform::Dictionary encodeUserList(const PLBookList& list, const std::string& owner);
  // Applies one history entry to its book in `context`; main thread. A book without chapters first
  // has its details loaded on a global queue (when `loadDetails` is given) and the entry is applied
  // again on the main queue, once. `done` runs on the main queue when the entry is applied or dropped,
  // with whether it was applied. The bookmarks of a book that `local` keeps stay as they are.
  static void parseUserHistory(const platform::Value& entry, const std::shared_ptr<Context>& context,
                               const DetailLoader& loadDetails, const std::function<void(bool applied)>& done,
                               const LocalChanges& local = {});
  // Replaces the book's bookmarks with those of the entry, in order; bookmarks naming a chapter the
  // book does not have are logged and skipped.
  static void parseBookmarks(const platform::Value& bookmarks, const std::shared_ptr<PLBook>& book, Context& context);

  // Bookmarks between devices travel as the change, laid over the server's list. A bookmark's identity
  // is its place (chapter and position); its name is what a rename changes.
  // The bookmark as the history message carries it.
  static platform::Dictionary encodeBookmark(const PLBookmark& bookmark);
  // This device's changes of a book's bookmarks (`changes`, as the pending change keeps them) with one
  // more: the bookmark (as encoded) added or renamed, or removed.
  static platform::Value noteBookmarkChange(const platform::Value& changes, const platform::Value& bookmark,
                                            bool removed);
  // The server's bookmarks of a book with this device's changes applied by identity.
  static platform::Array overlayBookmarks(const platform::Value& server, const platform::Value& changes);
  // A new bookmark in `context`; main thread only.
  static std::shared_ptr<PLBookmark> newBookmarkInManagedObjectContext(Context& context);

  // Look-ups in the context: the last match wins; a record is inserted when none matches.
  static std::shared_ptr<PLBook> getBook(const platform::Value& bookID, Context& context);
  static std::shared_ptr<PLBookList> getBookList(const platform::Value& key, Context& context);
  static std::shared_ptr<PLReview> getReviewByToken(const platform::Value& token, Context& context);

  // A chapter duration with its leading zero parts dropped: "7" -> "0:07", "00:05:30" -> "05:30",
  // "1:02:03" unchanged, "0:00:00" -> "".
  static std::string normalizedDuration(std::string_view duration);
};

}  // namespace app
