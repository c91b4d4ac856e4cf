/*
 * Builds the JSON bodies of the server's answers from catalogue data, without keeping state. The
 * public functions each return a whole answer whose "msg" names its kind; the helpers in the
 * unnamed namespace build the objects inside. Two encodings of lists exist side by side: books,
 * chapters and genres travel as arrays of JSON texts, whereas people, reviews, user lists and
 * histories are arrays of plain objects. A client reads the two differently, so moving a list from
 * one form to the other changes the protocol.
 */
#include "tools/catalogue-server/src/answers.h"

namespace catalogue::answers {
namespace {

json message(const char* name) { return json{{"msg", name}}; }

// Each element becomes a string holding JSON, which the receiver has to parse a second time. An
// empty input gives an empty array, not null. dump throws on text that is not valid UTF-8.
json textEncoded(const std::vector<json>& objects) {
  json texts = json::array();
  for (const auto& object : objects) texts.push_back(object.dump());
  return texts;
}

// The fields a listing and the details share.
json bookSummary(const Book& book) {
  // There is no "msg" here: in a listing this is one element, and bookDetails adds its own.
  return json{{"plid_key", book.id},   {"title_key", book.title},    {"author_key", book.author},
              {"reader", book.reader}, {"cover_key", book.coverUrl}, {"desc", book.description},
              {"stars", book.stars},   {"genres", book.genres}};
}

json chapter(const Chapter& chapter, const std::string& baseUrl) {
  auto absolute = [&](const std::string& link) { return link.starts_with("/") ? baseUrl + link : link; };
  json object{{"title", chapter.title},
              {"link", absolute(chapter.link)},
              {"duration", chapter.duration},
              {"strt", chapter.startMillis},
              {"vol", chapter.volumeMB}};
  // Empty optional fields are left out rather than sent as empty strings.
  if (!chapter.reader.empty()) object["reader"] = chapter.reader;
  if (!chapter.altLink.empty()) object["alt"] = absolute(chapter.altLink);
  return object;
}

json person(const Person& person) {
  json object{{"name", person.name}, {"sex", person.sex}};
  if (!person.image.empty()) object["image"] = person.image;
  return object;
}

// `name` serves as both the kind and the key of the array. Setting the array first makes an empty
// list answer [] and not null.
json people(const char* name, const std::vector<Person>& list) {
  json answer = message(name);
  answer[name] = json::array();
  for (const auto& entry : list) answer[name].push_back(person(entry));
  return answer;
}

json listObject(const BookList& list) {
  json object{{"key", list.key},      {"name", list.name},       {"owner", list.owner}, {"ver", list.version},
              {"pub", list.isPublic}, {"deleted", list.deleted}, {"books", list.books}};
  // Tests presence, not value: flags set to 0 are still sent.
  if (list.flags) object["flags"] = *list.flags;
  return object;
}

json historyEntry(const HistoryEntry& entry) {
  json object{{"book", entry.bookId},
              {"time", entry.timeMillis},
              {"cp", {{"chapter", entry.chapter}, {"position", entry.positionMillis}}}};
  // Absent bookmarks leave "bms" out, while a present but empty list is sent as [], so the two
  // cases stay distinct for the client.
  if (entry.bookmarks) {
    object["bms"] = json::array();
    for (const auto& bookmark : *entry.bookmarks) {
      object["bms"].push_back(
          {{"name", bookmark.name}, {"chapter", bookmark.chapter}, {"position", bookmark.positionMillis}});
    }
  }
  return object;
}

json reviewObject(const Review& review) {
  return json{
      {"id", review.id},     {"plid", review.bookId},     {"title", review.title}, {"reviewer", review.reviewer},
      {"text", review.text}, {"date", review.dateMillis}, {"stars", review.stars}};
}

}  // namespace

json error(int code, const std::string& text) {
  json answer = message("error");
  answer["error"] = code;
  answer["message_key"] = text;
  return answer;
}

json ok() { return message("ok"); }

json user(const User& user) {
  json answer = message("user");
  answer["user_key"] = user.uid;
  answer["token_key"] = user.token;
  return answer;
}

json bookList(const std::vector<Book>& books) {
  std::vector<json> summaries;
  for (const auto& book : books) summaries.push_back(bookSummary(book));
  json answer = message("booklist");
  answer["booklist"] = textEncoded(summaries);
  return answer;
}

// The summary fields lie at the top level of the answer, beside "msg". Chapters are encoded as
// texts but reviews are not.
json bookDetails(const Book& book, const std::string& baseUrl) {
  json answer = bookSummary(book);
  answer["msg"] = "bookdetails";
  std::vector<json> chapters;
  for (const auto& entry : book.chapters) chapters.push_back(chapter(entry, baseUrl));
  answer["chlist"] = textEncoded(chapters);
  answer["reviews"] = json::array();
  for (const auto& entry : book.reviews) answer["reviews"].push_back(reviewObject(entry));
  return answer;
}

json genreList(const std::vector<Genre>& genres) {
  std::vector<json> objects;
  for (const auto& genre : genres) objects.push_back({{"system", genre.systemName}, {"user", genre.uiName}});
  json answer = message("genrelist");
  answer["genrelist"] = textEncoded(objects);
  return answer;
}

json authors(const std::vector<Person>& list) { return people("authors", list); }

json readers(const std::vector<Person>& list) { return people("readers", list); }

json userLists(const std::vector<BookList>& lists) {
  json answer = message("ulists");
  answer["ulists"] = json::array();
  for (const auto& list : lists) answer["ulists"].push_back(listObject(list));
  return answer;
}

// Sends the list's own fields at the top level, unlike userLists, which nests such objects in an
// array.
json userList(const BookList& list) {
  json answer = listObject(list);
  answer["msg"] = "userlist";
  return answer;
}

json launchData(const User& launching, int64_t historyVersion, const std::vector<Book>& starred,
                const std::vector<BookList>& ownLists) {
  json answer = message("ld");
  answer["histver"] = historyVersion;
  // Borrows just the inner arrays of the two full answers, so starred books come as JSON texts and
  // lists as objects, the same as in those answers.
  answer["starlist"] = bookList(starred)["booklist"];
  answer["ulists"] = userLists(ownLists)["ulists"];
  answer["vfd"] = "1";
  answer["vfe"] = "1";
  answer["vff"] = "1";
  answer["email_req"] = false;
  answer["user"] = user(launching);
  // user() builds a complete answer; nested here, it must lose its own "msg".
  answer["user"].erase("msg");
  // The name the user last set ("setnm"), for its other devices.
  if (!launching.displayName.empty()) answer["nm"] = launching.displayName;
  return answer;
}

json histories(const HistoryPage& page) {
  json answer = message("histories");
  answer["histories"] = json::array();
  for (const auto& entry : page.entries) answer["histories"].push_back(historyEntry(entry));
  answer["ver"] = page.version;
  // Without a next token "page" is left out. With one, its JSON type follows numericToken: the
  // token "42" is sent as 42 or as "42". A token flagged numeric must start with a number that
  // fits 64 bits, or stoll throws.
  if (page.nextToken) {
    if (page.numericToken) {
      answer["page"] = std::stoll(*page.nextToken);
    } else {
      answer["page"] = *page.nextToken;
    }
  }
  return answer;
}

// The version sits in an object here, {"ver": 5}, whereas launchData sends "histver" as a bare
// number.
json historyVersion(int64_t version) {
  json answer = message("histver");
  answer["histver"] = {{"ver", version}};
  return answer;
}

// Wraps the review in the same object form that bookDetails uses, so a field added to reviewObject
// shows up in both.
json review(const Review& stored) {
  json answer = message("rev");
  answer["rev"] = reviewObject(stored);
  return answer;
}

}  // namespace catalogue::answers
