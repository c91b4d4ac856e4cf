/*
 * Turns posted JSON into HistoryEntry, BookList and Review values, or into a problem text. Each
 * public reader hands a lambda to parse, which catches a Refusal thrown at whatever depth and
 * returns it as Parsed::problem. Inside the lambda expectKeys has to come first, because the typed
 * getters look keys up with at() and count on them being there. The checks cover form and ranges
 * only; whether a book or list exists is left to the endpoints and the state.
 */
#include "tools/catalogue-server/src/messages.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <stdexcept>

namespace catalogue::messages {
namespace {

using nlohmann::json;

// Thrown inside this file only; each reader turns it into its Parsed problem.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks the shape in three steps: it is an object, every required key is there, and no key is
// outside the two lists. A field added to a message must therefore be named here too, or the
// message is refused.
void expectKeys(const json& object, const char* what, std::initializer_list<const char*> required,
                std::initializer_list<const char*> optional = {}) {
  if (!object.is_object()) throw Refusal(std::string(what) + " is not an object");
  for (const char* key : required) {
    if (!object.contains(key)) throw Refusal(std::string(what) + " lacks \"" + key + "\"");
  }
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    auto known = [&](std::initializer_list<const char*> keys) {
      return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
    };
    if (!known(required) && !known(optional)) throw Refusal(std::string(what) + " has unknown key \"" + key + "\"");
  }
}

// Call it only for keys known to be present: at() throws a json exception for a missing key, and
// parse does not catch that.
const json& typed(const json& object, const char* key, json::value_t type, const char* typeName) {
  const json& value = object.at(key);
  // The parser stores 5 as unsigned and -5 as signed, so a wanted integer accepts both. A wanted
  // float accepts every number, so 4 is as good as 4.0, while 4.0 is refused where an integer is
  // wanted.
  bool matches = value.type() == type ||
                 (type == json::value_t::number_integer && value.type() == json::value_t::number_unsigned) ||
                 (type == json::value_t::number_float && value.is_number());
  if (!matches) throw Refusal("\"" + std::string(key) + "\" is not " + typeName);
  return value;
}

int64_t integer(const json& object, const char* key) {
  return typed(object, key, json::value_t::number_integer, "an integer").get<int64_t>();
}

std::string text(const json& object, const char* key) {
  return typed(object, key, json::value_t::string, "a text").get<std::string>();
}

bool boolean(const json& object, const char* key) {
  return typed(object, key, json::value_t::boolean, "a boolean").get<bool>();
}

// Comes after expectKeys, which has made sure that "msg" exists.
void expectMessage(const json& body, const char* name) {
  if (text(body, "msg") != name) throw Refusal(std::string("\"msg\" is not \"") + name + "\"");
}

// Takes digits only, so signs, spaces and an empty text are refused. At most 18 digits are allowed
// because the largest such number, 999999999999999999, still fits int64_t; stoll then cannot throw
// an out-of-range exception, which parse would not catch.
int64_t decimalBookId(const std::string& digits) {
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    throw Refusal("\"book\" is not a decimal text: " + digits);
  }
  return std::stoll(digits);
}

HistoryEntry historyEntry(const json& object) {
  expectKeys(object, "history entry", {"book", "time", "cp"}, {"bms"});
  const json& position = object.at("cp");
  expectKeys(position, "\"cp\"", {"chapter", "position"});
  // Filled by position, so the order here must follow the order of the fields in HistoryEntry.
  HistoryEntry entry{decimalBookId(text(object, "book")), integer(object, "time"), integer(position, "chapter"),
                     integer(position, "position"), std::nullopt};
  if (object.contains("bms")) {
    // Made before the loop so that an empty "bms" array gives an empty list of bookmarks, while a
    // missing key leaves the optional without a value. The two cases stay distinguishable.
    entry.bookmarks.emplace();
    for (const auto& bookmark : typed(object, "bms", json::value_t::array, "an array")) {
      expectKeys(bookmark, "bookmark", {"name", "chapter", "position"});
      entry.bookmarks->push_back({text(bookmark, "name"), integer(bookmark, "chapter"), integer(bookmark, "position")});
    }
  }
  return entry;
}

// T is named by the caller, since it cannot be deduced from the lambda. Only Refusal is turned
// into a problem; other exceptions pass through.
template <typename T, typename Read>
Parsed<T> parse(const json& body, Read read) {
  try {
    return {read(body), ""};
  } catch (const Refusal& refusal) {
    return {std::nullopt, refusal.what()};
  }
}

}  // namespace

// One bad entry refuses the whole message, so no part of a history is handed on.
Parsed<std::vector<HistoryEntry>> history(const json& body) {
  return parse<std::vector<HistoryEntry>>(body, [](const json& message) {
    expectKeys(message, "history message", {"msg", "histories"});
    expectMessage(message, "histories");
    std::vector<HistoryEntry> entries;
    for (const auto& entry : typed(message, "histories", json::value_t::array, "an array")) {
      entries.push_back(historyEntry(entry));
    }
    return entries;
  });
}

// Optional keys that are missing leave the BookList field at its default. A deleted list still has
// to send "key", "pub" and "deleted", but can do without a name and books.
Parsed<BookList> list(const json& body) {
  return parse<BookList>(body, [](const json& message) {
    expectKeys(message, "list message", {"msg", "key", "pub", "deleted"}, {"name", "ver", "books", "flags", "owner"});
    expectMessage(message, "userlist");
    BookList list;
    list.key = text(message, "key");
    if (list.key.empty()) throw Refusal("\"key\" is empty");
    list.isPublic = boolean(message, "pub");
    list.deleted = boolean(message, "deleted");
    if (message.contains("name")) list.name = text(message, "name");
    if (message.contains("owner")) list.owner = text(message, "owner");
    if (message.contains("ver")) list.version = integer(message, "ver");
    if (message.contains("flags")) list.flags = typed(message, "flags", json::value_t::number_float, "a number");
    if (message.contains("books")) {
      list.books = typed(message, "books", json::value_t::array, "an array");
      // getlist later reads each identifier either as text or as an integer, so other types, such
      // as null or 1.5, have to be stopped here.
      for (const auto& id : list.books) {
        if (!id.is_string() && !id.is_number_integer()) throw Refusal("a book identifier is neither text nor integer");
      }
    }
    return list;
  });
}

Parsed<Review> review(const json& body) {
  return parse<Review>(body, [](const json& message) {
    expectKeys(message, "review message", {"msg", "plid", "title", "reviewer", "text", "stars"});
    expectMessage(message, "rev");
    Review review;
    review.bookId = integer(message, "plid");
    review.title = text(message, "title");
    review.reviewer = text(message, "reviewer");
    review.text = text(message, "text");
    review.stars = typed(message, "stars", json::value_t::number_float, "a number").get<double>();
    // Both ends are allowed, and values between them need not be half steps: 0.5, 3.7 and 5 pass,
    // 0.4 and 5.1 do not.
    if (review.stars < 0.5 || review.stars > 5) throw Refusal("\"stars\" is outside 0.5 to 5");
    return review;
  });
}

}  // namespace catalogue::messages
