// The listener's history and own lists as the server receives them, and the history entries of a
// "histories" answer applied to the stored books.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "app/data/import/history_places.h"
#include "app/data/records/crash_log.h"
#include "app/data/records/main_thread.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/import/pl_parser.h"
#include "app/data/import/answer_numbers.h"
#include "platform/coredata/context.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "services/crash/vadizeridar.h"

namespace app {

using platform::Value;

namespace {

constexpr const char* kJSONEncodingException = "JSONEncodingException";
constexpr const char* kUnsupportedBookId = "Unsupported book id %@";
constexpr const char* kUnableToSaveHistory = "Unable to save user history data: %@";
constexpr const char* kCouldNotLoadBook = "Could not load book %@";
constexpr const char* kBookmarkBeyondChapters =
    "Bookmark found for chapter %@, but %@ only contains %lu chapters";

// Milliseconds as the wire's whole number, truncated toward zero. A stored value too large for 64 bits
// (left by an older version that took any number from the server) is sent as the nearest end of the
// range rather than converted with undefined behaviour; NaN goes as 0.
std::int64_t wholeMillis(double millis) {
  if (std::isnan(millis)) return 0;
  if (millis >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (millis < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(millis);
}


// The 1-based chapter number of a stored index; the index is one the book has, so the sum cannot
// overflow, but a damaged store is not trusted with that.
std::int64_t chapterNumber(std::int64_t chapter) {
  return chapter < std::numeric_limits<std::int64_t>::max() ? chapter + 1 : chapter;
}

void setIfPresent(platform::Dictionary& message, std::string_view key, const Value& value) {
  if (!value.isNil()) message.set(key, value);
}

// The chapter index of a 1-based chapter number from the server, when the book has that chapter.
// Chapter 0, numbers beyond the book and anything but a whole number are refused rather than wrapped
// around.
std::optional<std::size_t> chapterIndex(const Value& number, std::size_t chapterCount) {
  const auto chapter = answer_numbers::integer(number);
  if (!chapter || *chapter < 1 || static_cast<std::uint64_t>(*chapter) > chapterCount) return std::nullopt;
  return static_cast<std::size_t>(*chapter - 1);
}

// Listen time, current chapter and position, and the bookmarks when the entry has them (each unless
// the book's own are still to be sent); then the import context is saved, which hands the changes to the
// main context.
// A time or position that is not a number of milliseconds in range leaves its field as it was.
//
// A place the device moved since the pull was asked for, or has not told the server yet, or whose sound
// plays here now, meets the server's:
// - a server entry the device saw before it moved its place gives way to the device's later change;
// - while the book plays here the place played here stays the book's (the sound is never moved under
//   the listener), and another device's place is offered to the listener instead;
// - otherwise the one with more listening time is the newer (listening time only grows, on whichever
//   device); the device's with more stays and goes, one with no more gives way.
// Either way the listening the device has not sent yet (what the record holds beyond the server place
// it saw last, kept on the record for the user) is added to the server's, so no second listened on
// either device is lost.
void applyPlace(const Value& entry, const std::shared_ptr<PLBook>& book, const LocalChanges& local) {
  const std::string placeKey = std::to_string(book->bookID());
  const std::int64_t bookID = book->bookID();
  const auto serverTime = answer_numbers::millis(entry["time"]);
  const Value& position = entry["cp"];
  const auto serverChapter = chapterIndex(position["chapter"], book->chapters().size());
  const double serverPosition = answer_numbers::millis(position["position"]).value_or(0) / 1000.0;
  std::optional<ServerPlace> server;
  if (serverTime && serverChapter) server = ServerPlace{*serverTime, static_cast<std::int64_t>(*serverChapter), serverPosition};
  HistoryPlaces* places = local.places;
  // The answer's user: the one it was asked for, else the device's now.
  const std::int64_t user = local.askedFor != 0 ? local.askedFor : places ? places->placesUser() : 0;
  std::optional<SeenPlace> seen = places && user != 0 ? places->seenInThisRun(user, bookID) : std::nullopt;
  if (!seen) seen = seenPlaceOf(*book, user);
  const bool playing = places && places->playing(bookID);
  const bool waiting = local.keep(PendingKind::place, placeKey);
  // Listening time on the server only grows: an entry with less than the server place the device saw
  // last is older than that (an answer asked before one of its posts was taken, come late). The
  // device's place stands, as it is.
  if ((waiting || playing) && server && seen && server->timeMillis + 1.0 < seen->place.timeMillis) return;
  // A server place this run learned after the answer was asked (the server took a post of the device's
  // meanwhile) is newer than the answer's, unless the answer holds more listening: the record stands.
  if (server && seen && seen->seenAt > local.askedAt && server->timeMillis <= seen->place.timeMillis + 1.0) return;
  // What the server holds now holds as much of the record's listening as the server place seen last did.
  if (server && user != 0) {
    const SeenPlace now{*server, server->timeMillis, 0, local.askedAt};
    noteSeenPlace(*book, user, now);
    if (places) places->sawInThisRun(user, bookID, now);
  }

  const auto takeServers = [&] {
    if (serverTime) book->setListenTime(*serverTime / 1000.0);
    if (serverChapter) {
      book->setCurrentChapter(static_cast<std::int64_t>(*serverChapter));
      book->setCurrentPosition(serverPosition);
    }
  };
  if (!waiting && !playing) {
    takeServers();
    return;
  }
  const double localMillis = book->listenTime().doubleValue() * 1000.0;
  std::optional<double> unsent;
  if (seen && localMillis >= seen->listenedMillis) unsent = localMillis - seen->listenedMillis;
  // Both devices' listening: the server's and what this device added to the server's it saw last.
  const auto mergedTime = [&] {
    if (!serverTime) return localMillis;
    return unsent ? *serverTime + *unsent : std::max(localMillis, *serverTime);
  };
  // The device saw this very entry before it moved its place: its later change stands, and goes, with
  // the server's listening and the device's not sent yet.
  if (server && seen && server->sameAs(seen->place)) {
    // Only a record that holds the seen listening is moved (a sign-in's hand-over noted it so); within
    // the millisecond the wire drops, the record's own time is already that.
    if (const double merged = *serverTime + unsent.value_or(0); unsent && std::fabs(merged - localMillis) > 1.0) {
      book->setListenTime(merged / 1000.0);
      book->setListenTimeSynced(false);
    }
    return;
  }
  if (playing) {
    book->setListenTime(mergedTime() / 1000.0);
    book->setListenTimeSynced(false);
    constexpr double kOtherPlaceSeconds = 1.0;
    if (server && (server->chapter != book->currentChapter() ||
                   std::fabs(server->position - book->currentPosition()) >= kOtherPlaceSeconds)) {
      places->otherPlaceWhilePlaying(bookID, *server);
    }
    return;
  }
  const bool givesWay = serverTime && localMillis <= *serverTime;
  if (!givesWay) {
    book->setListenTime(mergedTime() / 1000.0);
    return;
  }
  const double merged = mergedTime();
  takeServers();
  if (serverTime && merged > *serverTime) {
    // The server's place, with this device's listening on top: the waiting change carries it.
    book->setListenTime(merged / 1000.0);
    book->setListenTimeSynced(false);
    return;
  }
  // The server's is the book's place now: nothing of the device's goes.
  book->setListenTimeSynced(true);
  if (local.pending && local.pending->isPending(PendingKind::place, placeKey)) {
    local.pending->forgetAndSave(PendingKind::place, placeKey);
  }
}

bool applyEntry(const Value& entry, const std::shared_ptr<PLBook>& book, PLParser::Context& context,
                const LocalChanges& local) {
  applyPlace(entry, book, local);
  // Bookmarks changed on the device since the pull was asked for, or not taken by the server yet, are
  // newer than the server's: this device's changes not taken yet are laid over the server's list (so
  // another device's bookmarks stay), and go again with it.
  const std::string key = std::to_string(book->bookID());
  if (entry["bms"].isArray() && !local.keep(PendingKind::bookmarks, key)) {
    PLParser::parseBookmarks(entry["bms"], book, context);
  } else if (entry["bms"].isArray() && local.pending) {
    const Value changes = local.pending->valueOf(PendingKind::bookmarks, key);
    if (changes.isDictionary()) {
      PLParser::parseBookmarks(Value(PLParser::overlayBookmarks(entry["bms"], changes)), book, context);
      // The list with both devices' bookmarks is what goes, also when an upload is on its way.
      local.pending->recordAndSave(PendingKind::bookmarks, key, changes);
    }
  }
  platform::Error error;
  if (context.save(&error)) return true;
  logLine(__func__, __LINE__, kUnableToSaveHistory, error.localizedDescription());
  return false;
}

}  // namespace

std::int64_t wireMillis(double seconds) {
  // Truncated at the microsecond first: a place the server sent (whole milliseconds, divided by 1000)
  // goes back as the same number, not as one less by the product's rounding (8.078 s is 8077.99... ms).
  return wholeMillis(std::round(seconds * 1e6) / 1000.0);
}

bool ServerPlace::sameAs(const ServerPlace& other) const {
  return chapter == other.chapter && std::fabs(timeMillis - other.timeMillis) <= 1.0 &&
         std::fabs(position - other.position) <= 0.001;
}

std::optional<SeenPlace> seenPlaceOf(const PLBook& book, std::int64_t user) {
  if (user == 0) return std::nullopt;
  const Value places = book.serverPlaces();
  if (!places.isDictionary()) return std::nullopt;
  const Value entry = places.asDictionary().get(std::to_string(user));
  if (!entry["time"].isNumber() || !entry["chapter"].isNumber() || !entry["position"].isNumber()) return std::nullopt;
  SeenPlace seen{ServerPlace{entry["time"].doubleValue(), entry["chapter"].longLongValue(), entry["position"].doubleValue()},
                 entry["listened"].isNumber() ? entry["listened"].doubleValue() : entry["time"].doubleValue(),
                 entry["adoptedFrom"].isNumber() ? entry["adoptedFrom"].longLongValue() : 0};
  return seen;
}

void noteSeenPlace(PLBook& book, std::int64_t user, const SeenPlace& seen) {
  if (user == 0) return;
  const Value stored = book.serverPlaces();
  platform::Dictionary places = stored.isDictionary() ? stored.asDictionary() : platform::Dictionary{};
  platform::Dictionary entry{{"time", seen.place.timeMillis},
                             {"chapter", seen.place.chapter},
                             {"position", seen.place.position},
                             {"listened", seen.listenedMillis}};
  if (seen.adoptedFrom != 0) entry.set("adoptedFrom", seen.adoptedFrom);
  const std::string key = std::to_string(user);
  // Written only when it changes: an unchanged record is not saved again.
  if (places.get(key) == Value(entry)) return;
  places.set(key, std::move(entry));
  book.setServerPlaces(Value(std::move(places)));
}

platform::Data PLParser::historyForBooks(const Books& books, bool includeBookmarks) {
  platform::Array entries;
  entries.reserve(books.size());
  for (const auto& book : books) entries.emplace_back(encodeBook(*book, includeBookmarks));
  platform::Dictionary message{{"msg", "histories"}, {"histories", std::move(entries)}};
  platform::Error error;
  auto json = platform::writeJSON(Value(std::move(message)), 0, &error);
  if (!json) platform::raise(kJSONEncodingException, "%@", error.localizedDescription());
  return platform::Data(json->begin(), json->end());
}

platform::Dictionary PLParser::encodeBookmark(const PLBookmark& bookmark) {
  auto chapter = bookmark.chapter();
  // Single precision, as the position is stored.
  float positionMillis = bookmark.position().floatValue() * 1000.0f;
  return platform::Dictionary{
      {"name", bookmark.name().value_or("")},
      {"chapter", chapter ? chapter->chapterNumber() : 0},
      {"position", wholeMillis(positionMillis)},
  };
}

namespace {

// One bookmark's place is another's when the chapters are one and the positions differ by no more than
// the millisecond a stored position may lose on its way to the server and back.
bool samePlace(const Value& a, const Value& b) {
  const auto chapterA = answer_numbers::integer(a["chapter"]);
  const auto chapterB = answer_numbers::integer(b["chapter"]);
  const auto positionA = answer_numbers::millis(a["position"]);
  const auto positionB = answer_numbers::millis(b["position"]);
  if (!chapterA || !chapterB || !positionA || !positionB || *chapterA != *chapterB) return false;
  return std::fabs(*positionA - *positionB) <= 1.0;
}

platform::Array withoutPlace(const Value& list, const Value& bookmark) {
  platform::Array kept;
  if (!list.isArray()) return kept;
  for (const Value& other : list.asArray()) {
    if (!samePlace(other, bookmark)) kept.push_back(other);
  }
  return kept;
}

}  // namespace

Value PLParser::noteBookmarkChange(const Value& changes, const Value& bookmark, bool removed) {
  platform::Array set = withoutPlace(changes["set"], bookmark);
  platform::Array gone = withoutPlace(changes["removed"], bookmark);
  (removed ? gone : set).push_back(bookmark);
  return platform::Dictionary{{"set", std::move(set)}, {"removed", std::move(gone)}};
}

platform::Array PLParser::overlayBookmarks(const Value& server, const Value& changes) {
  platform::Array merged;
  if (server.isArray()) merged = server.asArray();
  if (changes["removed"].isArray()) {
    for (const Value& gone : changes["removed"].asArray()) merged = withoutPlace(Value(std::move(merged)), gone);
  }
  if (changes["set"].isArray()) {
    for (const Value& mine : changes["set"].asArray()) {
      // Renamed here: the place keeps its spot in the server's order with this device's name.
      auto same = std::find_if(merged.begin(), merged.end(), [&](const Value& other) { return samePlace(other, mine); });
      if (same != merged.end()) {
        *same = mine;
      } else {
        merged.push_back(mine);
      }
    }
  }
  return merged;
}

platform::Dictionary PLParser::encodeBook(const PLBook& book, bool includeBookmarks) {
  platform::Dictionary entry;
  entry.set("book", std::to_string(book.bookID()));
  if (includeBookmarks) {
    platform::Array bookmarks;
    for (const auto& bookmark : book.bookmarks()) bookmarks.emplace_back(encodeBookmark(*bookmark));
    entry.set("bms", std::move(bookmarks));
  }
  entry.set("time", wireMillis(book.listenTime().doubleValue()));
  entry.set("cp", platform::Dictionary{
                      {"chapter", chapterNumber(book.currentChapter())},
                      {"position", wireMillis(book.currentPosition())},
                  });
  return entry;
}

platform::Dictionary PLParser::encodeUserList(const PLBookList& list, const std::string& owner) {
  platform::Dictionary message{{"msg", "userlist"}};
  setIfPresent(message, "key", list.value(PLBookList::Key::key));
  setIfPresent(message, "name", list.value(PLBookList::Key::name));
  setIfPresent(message, "ver", list.version());
  message.set("pub", list.isPublic());
  setIfPresent(message, "books", list.value(PLBookList::Key::bookIds));
  setIfPresent(message, "flags", list.flags());
  message.set("deleted", list.userDeleted());
  message.set("owner", owner);
  return message;
}

void PLParser::parseUserHistory(const Value& entry, const std::shared_ptr<Context>& context,
                                const DetailLoader& loadDetails, const std::function<void(bool)>& done,
                                const LocalChanges& local) {
  // Identifiers are 64-bit: a 32-bit read lands an id above 2^31 on another book.
  const std::optional<std::int64_t> id = answer_numbers::identifier(entry["book"]);
  if (!id) {
    logLine(__func__, __LINE__, kUnsupportedBookId, entry["book"]);
    done(false);
    return;
  }
  const std::int64_t bookID = *id;
  enum class Outcome { applied, notSaved, needsDetails };
  Outcome outcome = context->performAndWait([&] {
    auto book = getBook(Value(bookID), *context);
    if (!book->chapters().empty()) return applyEntry(entry, book, *context, local) ? Outcome::applied : Outcome::notSaved;
    // A book made here only to be found is dropped, so that the retry reads the loaded one.
    if (book->isInserted()) context->deleteObject(book);
    return Outcome::needsDetails;
  });
  if (outcome != Outcome::needsDetails) {
    done(outcome == Outcome::applied);
    return;
  }
  if (!loadDetails) {
    logLine(__func__, __LINE__, kCouldNotLoadBook, entry["book"]);
    done(false);
    return;
  }
  platform::DispatchQueue::global()->async([entry, context, loadDetails, done, bookID, local] {
    if (!loadDetails(bookID)) {
      logLine(__func__, __LINE__, kCouldNotLoadBook, entry["book"]);
      platform::DispatchQueue::main()->async([done] { done(false); });
      return;
    }
    // Applied again once; a book that still has no chapters then is not loaded a second time.
    platform::DispatchQueue::main()->async(
        [entry, context, done, local] { parseUserHistory(entry, context, nullptr, done, local); });
  });
}

void PLParser::parseBookmarks(const Value& bookmarks, const std::shared_ptr<PLBook>& book, Context& context) {
  const auto oldBookmarks = book->bookmarks();
  const auto chapters = book->chapters();
  std::vector<std::shared_ptr<PLBookmark>> replacement;
  for (const Value& object : bookmarks.asArray()) {
    auto index = chapterIndex(object["chapter"], chapters.size());
    if (!index) {
      logLine(__func__, __LINE__, kBookmarkBeyondChapters, object["chapter"],
              std::static_pointer_cast<platform::Object>(book), static_cast<unsigned long>(chapters.size()));
      continue;
    }
    auto bookmark = newBookmarkInManagedObjectContext(context);
    bookmark->setName(object["name"].isString() ? std::optional(object["name"].stringValue()) : std::nullopt);
    bookmark->setChapter(chapters[*index]);
    bookmark->setPosition(answer_numbers::millis(object["position"]).value_or(0) / 1000.0);
    replacement.push_back(std::move(bookmark));
  }
  for (const auto& old : oldBookmarks) context.deleteObject(old);
  book->setBookmarks(replacement);
}

std::shared_ptr<PLBookmark> PLParser::newBookmarkInManagedObjectContext(Context& context) {
  assertMainThread(__func__);
  return context.insertNewObject<PLBookmark>(PLBookmark::kEntityName);
}

}  // namespace app
