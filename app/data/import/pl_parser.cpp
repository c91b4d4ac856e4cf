#include "app/data/import/pl_parser.h"

#include <set>
#include <algorithm>
#include <utility>

#include "app/data/records/crash_log.h"
#include "app/data/records/html_text.h"
#include "app/data/records/person.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_genre.h"
#include "app/data/records/pl_review.h"
#include "app/data/records/pl_user.h"
#include "app/data/import/answer_numbers.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "platform/foundation/utf16.h"
#include "services/crash/vadizeridar.h"

namespace app {

using platform::Value;

namespace {

constexpr const char* kUnknownMessage = "Unable to recognize JSON type %@";
constexpr const char* kUnableToParseBook = "Unable to parse book as JSON: %@";
constexpr const char* kUnsupportedBookId = "Unsupported book id %@";

// Launch settings the server sends and the application keeps without reading them.
constexpr const char* kLaunchSettingKeys[] = {"vfd", "vfe", "vff"};
constexpr const char* kEmailRequestKey = "email_req";

// Where a caller gives no error location, failures still need one to be noticed.
class ErrorSlot {
 public:
  explicit ErrorSlot(platform::Error* given) : error_(given ? given : &local_) {}
  platform::Error* get() const { return error_; }
  bool isSet() const { return error_->isSet(); }

 private:
  platform::Error local_;
  platform::Error* error_;
};

bool isPresent(const Value& v) { return !v.isNil() && !v.isNullObject(); }

// Text for a plain object's field: texts as they are, numbers in decimal; nothing for other kinds.
std::optional<std::string> plainText(const Value& v) {
  if (v.isString() || v.isNumber()) return v.stringValue();
  return std::nullopt;
}

// "key == value", where no value matches the records that have none, as a nil argument does.
platform::Predicate keyPredicate(const char* key, const Value& value) {
  if (!isPresent(value)) return platform::Predicate::isNil(key);
  return platform::Predicate::equal(key, value);
}

template <class T>
std::shared_ptr<T> fetchMatch(PLParser::Context& context, const char* entity, const platform::Predicate& predicate,
                              bool last) {
  auto found = context.executeFetchRequest(platform::FetchRequest(entity, predicate));
  if (!found || found->empty()) return nullptr;  // a failed fetch counts as no match
  return std::dynamic_pointer_cast<T>(last ? found->back() : found->front());
}

// The last record whose `key` equals `value`, or a new one with that key.
template <class T>
std::shared_ptr<T> lastOrInsert(PLParser::Context& context, const char* key, const Value& value) {
  if (auto found = fetchMatch<T>(context, T::kEntityName, keyPredicate(key, value), true)) return found;
  auto inserted = context.insertNewObject<T>(T::kEntityName);
  inserted->setValue(key, value);
  return inserted;
}

// The element of a text-encoded list as JSON; nil when it is not a text or does not decode (the
// decoder's error then in `error`).
Value decodeElement(const Value& element, platform::Error* error) {
  if (!element.isString()) return {};
  return platform::parseJSON(element.asString(), 0, error);
}

// What a field accepts. Texts and other values are stored as they come; a numeric field takes only a
// number within its range, and anything else leaves the field as it was.
enum class Accepts {
  asItComes,
  stars,     // a rating from 0 to 5
  millis,    // a time, position or date in whole milliseconds (a fraction is dropped)
  volume,    // a chapter's gain in millibels
  integer,   // a whole number that fits 64 bits
};

// Ratings are out of five stars.
constexpr double kMostStars = 5;
// +-100 dB: far beyond any real chapter's correction, and a power of ten that a float still holds.
constexpr double kLoudestVolumeMB = 10000;

template <class T>
std::optional<Value> asValue(const std::optional<T>& number) {
  if (!number) return std::nullopt;
  return Value(*number);
}

// Text the screens show is cut to this many bytes (at a character boundary): far above any real
// description, so a hostile answer cannot put megabytes into the store and onto a screen.
constexpr std::size_t kLongestText = 64 * 1024;

Value capped(const Value& value) {
  if (!value.isString() || value.asString().size() <= kLongestText) return value;
  const std::string& text = value.asString();
  std::size_t end = kLongestText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;  // not inside a character
  return Value(text.substr(0, end));
}

std::optional<Value> accepted(const Value& value, Accepts accepts) {
  using namespace answer_numbers;
  switch (accepts) {
    case Accepts::asItComes: return capped(value);
    case Accepts::stars: return asValue(number(value, 0, kMostStars));
    case Accepts::millis: {
      // Within 2^53, so the conversion is exact and defined.
      const auto checked = millis(value);
      return checked ? std::optional<Value>(Value(static_cast<std::int64_t>(*checked))) : std::nullopt;
    }
    case Accepts::volume: return asValue(number(value, -kLoudestVolumeMB, kLoudestVolumeMB));
    case Accepts::integer: return asValue(integer(value));
  }
  return std::nullopt;
}

// Each key of `fields` that `source` carries overwrites its attribute of `record`, when it is accepted.
struct FieldKey {
  const char* answerKey;
  const char* attribute;
  Accepts accepts = Accepts::asItComes;
};

template <std::size_t N>
void copyPresent(const Value& source, platform::ManagedObject& record, const FieldKey (&fields)[N]) {
  for (const auto& field : fields) {
    const Value* v = source.asDictionary().find(field.answerKey);
    if (!v) continue;
    if (auto value = accepted(*v, field.accepts)) record.setValue(field.attribute, *value);
  }
}

constexpr FieldKey kBookFields[] = {{"author_key", PLBook::Key::author},
                                    {"title_key", PLBook::Key::title},
                                    {"reader", PLBook::Key::reader},
                                    {"cover_key", PLBook::Key::coverURL},
                                    {"desc", PLBook::Key::bookDescription},
                                    {"stars", PLBook::Key::stars, Accepts::stars}};
constexpr FieldKey kChapterFields[] = {{"title", PLChapter::Key::title},
                                       {"reader", PLChapter::Key::reader},
                                       {"link", PLChapter::Key::link},
                                       {"alt", PLChapter::Key::altLink},
                                       {"strt", PLChapter::Key::startPositionMillis, Accepts::millis},
                                       {"vol", PLChapter::Key::volumeMB, Accepts::volume}};
constexpr FieldKey kListFields[] = {{"ver", PLBookList::Key::version, Accepts::millis},
                                    {"flags", PLBookList::Key::flags, Accepts::integer},
                                    {"books", PLBookList::Key::bookIds}};

// Whether the user defaults can hold the value: JSON's null has no property-list form, at any depth.
bool storableSetting(const Value& value) {
  if (value.isNil() || value.isNullObject()) return false;
  if (value.isArray()) {
    for (const auto& element : value.asArray()) {
      if (!storableSetting(element)) return false;
    }
  }
  if (value.isDictionary()) {
    for (const auto& element : value.asDictionary().values()) {
      if (!storableSetting(element)) return false;
    }
  }
  return true;
}

std::string messageOf(const Value& answer) {
  const Value& message = answer["msg"];
  return message.isString() ? message.asString() : std::string();
}

template <class T>
Value arrayValue(const std::vector<std::shared_ptr<T>>& objects) {
  return Value(platform::Array(objects.begin(), objects.end()));
}

template <class T>
Value arrayValue(const std::optional<std::vector<std::shared_ptr<T>>>& objects) {
  return objects ? arrayValue(*objects) : Value();
}

template <class P>
std::vector<std::shared_ptr<P>> parsePersons(const Value& list) {
  std::vector<std::shared_ptr<P>> persons;
  for (const auto& object : list.asArray()) {
    auto name = plainText(object["name"]);
    if (!name) continue;  // a person is never without a name
    auto person = std::make_shared<P>(*name);
    PLParser::parseData(object, *person);
    persons.push_back(std::move(person));
  }
  return persons;
}

double now() { return platform::Clock::current()->now(); }

// A history version is a whole number from 0; anything else is refused and the stored one stays.
std::optional<std::int64_t> historyVersion(const Value& value) {
  auto version = answer_numbers::integer(value);
  if (!version || *version < 0) return std::nullopt;
  return version;
}

}  // namespace

Value PLParser::parseJson(const Value& answer, Context& context, ParserSink sink, platform::Error* error) {
  const std::string message = messageOf(answer);
  if (message == "ok") return {};
  if (message == "user") return parseUser(answer);
  if (message == "booklist") return arrayValue(parseBookList(answer["booklist"], context, error));
  if (message == "bookdetails") return parseBook(answer, context, error);
  if (message == "genrelist") return arrayValue(parseGenreList(answer, error));
  if (message == "list") return answer["list"];
  if (message == "ld") return parseLaunchData(answer, context, sink.account, error, sink.local);
  if (message == "histories") return parseUserHistoryList(answer, context, sink.history, sink.local);
  if (message == "histver") {
    parseUserHistoryVersion(answer, sink.history, sink.local);
    return {};
  }
  if (message == "ulists") return arrayValue(parseUserLists(answer, context, sink.local));
  if (message == "userlist") return parseUserList(answer, context, sink.local);
  if (message == "authors") return arrayValue(parseAuthorList(answer["authors"]));
  if (message == "readers") return arrayValue(parseReaderList(answer["readers"]));
  if (message == "rev") return parseReview(answer["rev"], nullptr, context);
  if (!error) return {};
  if (message == "error") {
    *error = platform::Error(kPLParserErrorDomain, answer["error"].integerValue(),
                             {{platform::NSLocalizedDescriptionKey, answer["message_key"]}});
  } else {
    *error = platform::Error(kPLParserErrorDomain, -1,
                             {{platform::NSLocalizedDescriptionKey, platform::format(kUnknownMessage, answer["msg"])}});
  }
  return {};
}

std::shared_ptr<PLUser> PLParser::parseUser(const Value& answer) {
  auto user = std::make_shared<PLUser>();
  user->setUid(answer_numbers::identifier(answer["user_key"]).value_or(0));
  user->setToken(plainText(answer["token_key"]));
  return user;
}

std::optional<PLParser::Books> PLParser::parseBookList(const Value& list, Context& context, platform::Error* error) {
  ErrorSlot slot(error);
  Books books;
  for (const auto& element : list.asArray()) {
    if (!element.isString()) continue;
    Value object = decodeElement(element, slot.get());
    // The location is examined after every decoding, so an error an earlier book left stops the list.
    if (slot.isSet()) {
      logLine(__func__, __LINE__, kUnableToParseBook, slot.get()->description());
      return std::nullopt;
    }
    if (!object.isDictionary()) continue;
    if (auto book = parseBook(object, context, slot.get())) books.push_back(std::move(book));
  }
  return books;
}

std::shared_ptr<PLBook> PLParser::parseBook(const Value& answer, Context& context, platform::Error* error) {
  // An answer without a usable identifier would otherwise make or overwrite a book of identifier 0.
  const std::optional<std::int64_t> id = answer_numbers::identifier(answer["plid_key"]);
  if (!id) {
    logLine(__func__, __LINE__, kUnsupportedBookId, answer["plid_key"]);
    return nullptr;
  }
  auto book = getBook(Value(*id), context);
  copyPresent(answer, *book, kBookFields);
  if (const Value* chapters = answer.asDictionary().find("chlist")) {
    book->setChapters(parseChapterList(*chapters, book, context, error).value_or(Chapters()));
  }
  if (const Value* reviews = answer.asDictionary().find("reviews")) {
    book->setReviews(parseReviewsList(*reviews, book, context));
  }
  if (const Value* genres = answer.asDictionary().find("genres"); genres && genres->isArray()) {
    std::vector<std::string> names;
    for (const auto& genre : genres->asArray()) {
      if (genre.isString()) names.push_back(genre.asString());
    }
    book->setGenres(names);
  }
  return book;
}

std::optional<PLParser::Chapters> PLParser::parseChapterList(const Value& list, const std::shared_ptr<PLBook>& book,
                                                             Context& context, platform::Error* error) {
  const Chapters existing = book->chapters();
  Chapters chapters;
  for (const auto& element : list.asArray()) {
    if (!element.isString()) continue;
    Value object = decodeElement(element, error);
    if (object.isNil()) return std::nullopt;
    if (!object.isDictionary()) continue;
    // Numbered by the chapters made, so that the position in the book stays the chapter's index.
    const std::size_t index = chapters.size();
    auto chapter =
        index < existing.size() ? existing[index] : context.insertNewObject<PLChapter>(PLChapter::kEntityName);
    chapter->setChapterId(static_cast<std::int64_t>(index));
    chapter->setBook(book);
    copyPresent(object, *chapter, kChapterFields);
    if (const Value* duration = object.asDictionary().find("duration")) {
      chapter->setValue(PLChapter::Key::duration, duration->isString() ? Value(normalizedDuration(duration->asString())) : *duration);
    }
    chapters.push_back(std::move(chapter));
  }
  book->setLastLoadTime(platform::Date{now()});
  return chapters;
}

PLParser::Reviews PLParser::parseReviewsList(const Value& list, const std::shared_ptr<PLBook>& book, Context& context) {
  Reviews reviews;
  for (const auto& review : list.asArray()) reviews.push_back(parseReview(review, book, context));
  return reviews;
}

std::shared_ptr<PLReview> PLParser::parseReview(const Value& review, std::shared_ptr<PLBook> book, Context& context) {
  auto record = getReviewByToken(review["id"], context);
  if (!book) {
    if (auto id = answer_numbers::identifier(review["plid"])) {
      book = fetchMatch<PLBook>(context, PLBook::kEntityName, platform::Predicate::equal(PLBook::Key::bookID, *id), false);
    }
  }
  record->setBook(book);
  // A JSON null keeps the stored field; an absent key reads as no value.
  auto unlessNull = [&](const char* key, auto&& apply) {
    const Value& v = review[key];
    if (!v.isNullObject()) apply(v);
  };
  unlessNull("title", [&](const Value& v) { record->setValue(PLReview::Key::title, capped(v)); });
  unlessNull("reviewer", [&](const Value& v) { record->setValue(PLReview::Key::reviewerName, capped(v)); });
  // A number out of range is refused like a missing one.
  unlessNull("date", [&](const Value& v) {
    const double millis = v.isNil() ? 0 : answer_numbers::number(v, -answer_numbers::kMaxMillis,
                                                                 answer_numbers::kMaxMillis).value_or(0);
    record->setDate(platform::Date{millis / 1000.0});
  });
  unlessNull("text", [&](const Value& v) { record->setValue(PLReview::Key::text, capped(v)); });
  unlessNull("stars", [&](const Value& v) {
    record->setRating(static_cast<float>(answer_numbers::number(v, 0, kMostStars).value_or(0)));
  });
  return record;
}

std::optional<PLParser::Genres> PLParser::parseGenreList(const Value& answer, platform::Error* error) {
  Genres genres;
  for (const auto& element : answer["genrelist"].asArray()) {
    if (!element.isString()) continue;
    Value object = decodeElement(element, error);
    if (object.isNil()) return std::nullopt;
    if (!object.isDictionary()) continue;
    auto genre = std::make_shared<PLGenre>();
    genre->setSystemName(plainText(object["system"]));
    genre->setUiName(plainText(object["user"]));
    genres.push_back(std::move(genre));
  }
  return genres;
}

std::vector<std::shared_ptr<Author>> PLParser::parseAuthorList(const Value& list) { return parsePersons<Author>(list); }

std::vector<std::shared_ptr<Reader>> PLParser::parseReaderList(const Value& list) { return parsePersons<Reader>(list); }

void PLParser::parseData(const Value& data, Person& person) {
  person.setImageUrl(plainText(data["image"]));
  if (const Value& sex = data["sex"]; sex.isNumber() || sex.isString())
    person.setGenderFromIntWithGender(sex.integerValue());
}

PLParser::Lists PLParser::parseUserLists(const Value& answer, Context& context, const LocalChanges& local) {
  Lists lists;
  for (const auto& list : answer["ulists"].asArray()) lists.push_back(parseUserList(list, context, local));
  return lists;
}

std::shared_ptr<PLBookList> PLParser::parseUserList(const Value& list, Context& context, const LocalChanges& local) {
  auto record = getBookList(list["key"], context);
  // A change of the listener's made after this answer was asked for, or not on the server yet, is newer
  // than the server's copy.
  if (record->key() && local.keep(PendingKind::list, *record->key())) return record;
  const platform::Dictionary& fields = list.asDictionary();
  if (const Value* deleted = fields.find("deleted")) record->setUserDeleted(deleted->boolValue());
  // Names come as HTML; a value that is not text is kept as it comes.
  auto plain = [](const Value& v) { return v.isString() ? Value(stringByConvertingHTMLToPlainText(v.asString())) : v; };
  if (const Value* name = fields.find("name")) record->setValue(PLBookList::Key::name, plain(*name));
  if (const Value* owner = fields.find("owner")) record->setValue(PLBookList::Key::owner, plain(*owner));
  if (const Value* isPublic = fields.find("pub")) record->setIsPublic(isPublic->boolValue());
  copyPresent(list, *record, kListFields);
  record->setServerUpdate(true);
  return record;
}

void PLParser::parseUserHistoryVersion(const Value& answer, ParserHistorySink& history, const LocalChanges& local) {
  const Value& version = answer["histver"]["ver"];
  if (version.isNil()) {
    history.versionFromAnswerFor(0, local.askedFor);
  } else if (auto checked = historyVersion(version)) {
    history.versionFromAnswerFor(*checked, local.askedFor);
  }
}

Value PLParser::parseUserHistoryList(const Value& answer, Context& context, ParserHistorySink& history,
                                     const LocalChanges& local) {
  history.historyAnswered();
  const platform::Array& entries = answer["histories"].asArray();
  if (entries.empty()) return {};
  history.applyHistoryEntries(entries, context.shared_from_this(), local);
  if (auto version = historyVersion(answer["ver"])) history.versionFromAnswerFor(*version, local.askedFor);
  return answer["page"];
}

Value PLParser::parseLaunchData(const Value& answer, Context& context, ParserAccountSink& account,
                                platform::Error* error, const LocalChanges& local) {
  // Asked for an account that signed out meanwhile: its favourites and lists are not the device's now.
  const bool anotherUsers = local.forAnotherUser(account.currentOwner());
  const Value noStars;
  if (auto starred = parseBookList(anotherUsers ? noStars : answer["starlist"], context, error)) {
    std::set<std::string> tokens;
    for (const auto& book : *starred) {
      const std::string token = std::to_string(book->bookID());
      tokens.insert(token);
      // A favourite the listener changed since this answer was asked for, or whose change the server has
      // not taken yet, stays as the listener left it.
      if (local.keep(PendingKind::favorite, token)) continue;
      fetchOrCreateFavoriteForBook(book, context);
    }
    // The account's stars as they are: a book favourite it no longer has was unstarred elsewhere.
    if (!anotherUsers && answer["starlist"].isArray()) removeUnstarredFavorites(tokens, context, local);
  }
  if (!anotherUsers) {
    for (const auto& list : parseUserLists(answer, context, local)) list->setIsOwned(true);
  }
  const auto& defaults = account.userDefaults();
  for (const char* key : kLaunchSettingKeys) {
    const Value& value = answer[key];
    // Kept as they come, whatever their type; a JSON null (which no setting can hold) counts as missing.
    if (storableSetting(value)) {
      defaults->setObject(value, key);
    } else {
      defaults->removeObjectForKey(key);
    }
  }
  if (const Value& emailRequest = answer[kEmailRequestKey]; !emailRequest.isNil()) {
    defaults->setBool(emailRequest.boolValue(), kEmailRequestKey);
  }
  // The user it speaks for, only while that user is still the device's: an answer held past a sign-out
  // never makes the signed-out account the device's again.
  if (const Value& user = answer["user"]; user.isDictionary() && !anotherUsers) {
    account.saveAnsweredUser(parseUser(user), local.askedFor);
  }
  if (const Value& name = answer["nm"];
      name.isString() && !name.asString().empty() && !anotherUsers && !local.keep(PendingKind::displayName, "")) {
    account.serverDisplayName(name.asString(), local.askedFor);
  }
  defaults->synchronize();
  return answer["histver"];
}

void PLParser::removeUnstarredFavorites(const std::set<std::string>& starred, Context& context,
                                        const LocalChanges& local) {
  context.performAndWait([&] {
    auto found = context.executeFetchRequest(platform::FetchRequest(
        PLFavorite::kEntityName, platform::Predicate::equal(PLFavorite::Key::type, PLFavorite::kTypeBook)));
    for (const auto& object : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
      auto favorite = std::dynamic_pointer_cast<PLFavorite>(object);
      if (!favorite || favorite->isDeleted()) continue;
      const auto token = favorite->token();
      if (!token || starred.count(*token) != 0 || local.keep(PendingKind::favorite, *token)) continue;
      context.deleteObject(favorite);
    }
  });
}

bool LocalChanges::keep(const char* kind, const std::string& key) const {
  return pending && pending->changedSince(kind, key, askedAt);
}

std::shared_ptr<PLFavorite> PLParser::fetchOrCreateFavoriteForBook(const std::shared_ptr<PLBook>& book,
                                                                   Context& context) {
  const std::string token = std::to_string(book->bookID());
  return context.performAndWait([&] {
    if (auto found = fetchMatch<PLFavorite>(context, PLFavorite::kEntityName,
                                            platform::Predicate::equal(PLFavorite::Key::token, token), false)) {
      return found;
    }
    auto favorite = context.insertNewObject<PLFavorite>(PLFavorite::kEntityName);
    favorite->setType(PLFavorite::kTypeBook);
    favorite->setToken(token);
    favorite->setValue(PLFavorite::Key::name, book->value(PLBook::Key::title));
    favorite->setLastAccess(platform::Date{now()});
    return favorite;
  });
}

std::shared_ptr<PLBook> PLParser::getBook(const Value& bookID, Context& context) {
  return lastOrInsert<PLBook>(context, PLBook::Key::bookID, bookID);
}

std::shared_ptr<PLBookList> PLParser::getBookList(const Value& key, Context& context) {
  return lastOrInsert<PLBookList>(context, PLBookList::Key::key, key);
}

std::shared_ptr<PLReview> PLParser::getReviewByToken(const Value& token, Context& context) {
  return lastOrInsert<PLReview>(context, PLReview::Key::token, token);
}

std::string PLParser::normalizedDuration(std::string_view duration) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = duration.find(':', start);
    parts.push_back(duration.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::string result = parts.size() == 1 ? "0" : "";
  bool leading = parts.size() > 1;
  for (const auto part : parts) {
    if (leading) {
      if (part == "0" || part == "00") continue;
      result += part;
      leading = false;
      continue;
    }
    result += ':';
    if (platform::utf16Length(part) == 1) result += '0';
    result += part;
  }
  return result;
}

}  // namespace app
