// The history and list messages as an independent JSON reader sees them, and history entries applied
// to books of a real store: listen time, position, bookmark replacement, refused chapter numbers, and
// the one detail load for a book stored without chapters.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/import/history_places.h"
#include "app/data/import/pl_parser.h"
#include "platform/foundation/json.h"
#include "tests/app/data/records/record_fixture.h"
#include "tests/support/run_loop_wait.h"

using namespace app;

namespace {

using nlohmann::json;
using platform::Value;

// Fixture for both directions of the history messages. Books are built in `main_`, entries come in
// through `apply` and are read back with `stored`, and refusals are checked through the captured
// log. On the wire chapters count from 1 and times are whole milliseconds; records hold chapters
// from 0 and seconds.
class HistoryMessageTest : public record_testing::RecordTest {
 protected:
  // Chapter ids run from 0 in list order, so `chapters()[i]` has id i and goes out as chapter i +
  // 1. No author is set, which is why log lines about these books read "by (null)". Nothing is
  // saved here: a test that applies an entry to the book calls `save` itself.
  std::shared_ptr<PLBook> book(std::int64_t id, int chapterCount, platform::ManagedObjectContext& context) {
    auto b = insert<PLBook>(context);
    b->setBookID(id);
    b->setTitle("Title " + std::to_string(id));
    std::vector<std::shared_ptr<PLChapter>> chapters;
    for (int i = 0; i < chapterCount; ++i) {
      auto chapter = insert<PLChapter>(context);
      chapter->setChapterId(i);
      chapters.push_back(chapter);
    }
    b->setChapters(chapters);
    return b;
  }

  // Returns null when no book has the id, and the last match when several do, so tests that care
  // about duplicates count the records with `fetchAll` instead.
  std::shared_ptr<PLBook> stored(std::int64_t id) {
    auto found = fetchAll<PLBook>(*main_, platform::Predicate::equal("bookID", id));
    return found.empty() ? nullptr : found.back();
  }

  // Applies the entry in a fresh import context and waits until it is applied or dropped.
  std::optional<bool> apply(const std::string& entryJson, const PLParser::DetailLoader& loader = nullptr) {
    auto import = platform::ManagedObjectContext::privateQueueContext(main_);
    // Three results are possible: true for applied, false for dropped, and empty when the wait
    // ended with no callback. Comparing with `false` therefore also proves that the parser
    // reported the drop.
    std::optional<bool> outcome;
    PLParser::parseUserHistory(platform::parseJSON(entryJson), import, loader,
                               [&](bool applied) { outcome = applied; });
    // The main loop has to run while the import works: a loader may hand work to the main queue
    // with `sync`, as the one in the last test does, and would never return if this thread merely
    // blocked.
    testsupport::runMainLoopUntil([&] { return outcome.has_value(); });
    return outcome;
  }

  // Matches anywhere in a line, so whatever the logger puts before the text does not matter.
  bool logged(const std::string& text) {
    for (const auto& line : log_->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(HistoryMessageTest, HistoryMessageCarriesEachBookInOrderInMilliseconds) {
  auto first = book(12, 3, *main_);
  first->setCurrentChapter(0);
  first->setCurrentPosition(12.3456);
  first->setListenTime(90.5);
  auto mark = insert<PLBookmark>(*main_);
  mark->setName("Start");
  mark->setPosition(1.5);
  mark->setChapter(first->chapters()[0]);
  auto late = insert<PLBookmark>(*main_);
  late->setName("Late");
  late->setPosition(61.25);
  late->setChapter(first->chapters()[2]);
  first->setBookmarks({mark, late});
  auto second = book(3000000000, 1, *main_);  // beyond 32 bits
  second->setCurrentChapter(0);

  platform::Data bytes = PLParser::historyForBooks({first, second}, true);
  json message = json::parse(bytes.begin(), bytes.end());
  // Key order is ignored by this comparison but array order is not, so the books and bookmarks
  // must come in the order given. The id goes out as a string. 12.3456 s becomes 12345, cut and
  // not rounded to 12346; chapter index 2 becomes 3, and 61.25 s becomes 61250.
  EXPECT_EQ(message, json::parse(R"({"msg": "histories", "histories": [
      {"book": "12", "time": 90500, "cp": {"chapter": 1, "position": 12345},
       "bms": [{"name": "Start", "chapter": 1, "position": 1500}, {"name": "Late", "chapter": 3, "position": 61250}]},
      {"book": "3000000000", "time": 0, "cp": {"chapter": 1, "position": 0}, "bms": []}]})"));

  // With false the key is absent, not an empty list. The difference matters to a reader: an entry
  // without "bms" leaves the bookmarks alone, as the replacement test below shows.
  json withoutBookmarks = json::parse(PLParser::historyForBooks({first}, false));
  EXPECT_FALSE(withoutBookmarks["histories"][0].contains("bms"));
  EXPECT_EQ(withoutBookmarks["histories"][0]["time"], 90500);
}

// A place the server sent (whole milliseconds) goes back as the same numbers; a fraction of a
// millisecond is still cut off.
TEST_F(HistoryMessageTest, APlaceFromTheServerGoesBackAsTheSameMilliseconds) {
  struct Case {
    double seconds;
    std::int64_t millis;
  };
  // A quotient such as 8078 / 1000 has no exact double, so multiplying by 1000 can land just under
  // the whole number, and plain truncation would then lose a millisecond. 12.3456 and 8.0789 guard
  // the other side: rounding to the nearest would give 12346 and 8079.
  for (const Case& c : {Case{1001 / 1000.0, 1001}, Case{8078 / 1000.0, 8078}, Case{12320 / 1000.0, 12320},
                        Case{123457 / 1000.0, 123457}, Case{12.3456, 12345}, Case{8.0789, 8078}, Case{0, 0}}) {
    // Each pass inserts another book 40. That does no harm, because the record is handed over
    // directly and never looked up by id.
    auto b = book(40, 1, *main_);
    b->setCurrentChapter(0);
    b->setCurrentPosition(c.seconds);
    b->setListenTime(c.seconds);
    const json entry = json::parse(PLParser::historyForBooks({b}, false))["histories"][0];
    EXPECT_EQ(entry["cp"]["position"], c.millis) << c.seconds;
    EXPECT_EQ(entry["time"], c.millis) << c.seconds;
    EXPECT_EQ(wireMillis(c.seconds), c.millis) << c.seconds;
  }
}

TEST_F(HistoryMessageTest, ListMessageLeavesOutWhatTheListLacks) {
  auto full = insert<PLBookList>(*main_);
  full->setKey("k-1");
  full->setName("Sea & stars");
  full->setVersion(1700000000123);
  full->setIsPublic(true);
  full->setBookIds({Value(5), Value(3)});
  full->setFlags(4);
  // Book ids are numbers here, unlike the strings of the history message. The owner is taken from
  // the argument, not from the list.
  EXPECT_EQ(json::parse(*platform::writeJSON(Value(PLParser::encodeUserList(*full, "Ann")))),
            json::parse(R"({"msg": "userlist", "key": "k-1", "name": "Sea & stars", "ver": 1700000000123,
                            "pub": true, "books": [5, 3], "flags": 4, "deleted": false, "owner": "Ann"})"));

  auto bare = insert<PLBookList>(*main_);
  bare->setKey("k-2");
  bare->setUserDeleted(true);
  // Name, version, books and flags were never set and so are missing, while "pub", "deleted" and
  // "owner" are sent even when false or empty.
  EXPECT_EQ(json::parse(*platform::writeJSON(Value(PLParser::encodeUserList(*bare, "")))),
            json::parse(R"({"msg": "userlist", "key": "k-2", "pub": false, "deleted": true, "owner": ""})"));
}

TEST_F(HistoryMessageTest, EntrySetsListenTimeChapterAndPositionAndIsSaved) {
  // Starts as synced, so that the check after the entry can tell whether applying it marked the
  // listen time as a local change.
  book(7, 4, *main_)->setListenTimeSynced(true);
  ASSERT_TRUE(main_->save());

  EXPECT_EQ(apply(R"({"book": 7, "time": 90500, "cp": {"chapter": 3, "position": 61000}})"), true);
  auto b = stored(7);
  EXPECT_DOUBLE_EQ(b->listenTime().doubleValue(), 90.5);
  EXPECT_EQ(b->currentChapter(), 2);
  EXPECT_DOUBLE_EQ(b->currentPosition(), 61.0);
  EXPECT_TRUE(b->listenTimeSynced());  // the server's values are not an unsynced change

  // A "cp" chapter the book does not have leaves the place as it was; the listen time still counts.
  for (const char* chapter : {"0", "5"}) {
    // The book has 4 chapters, so 0 and 5 lie just outside the valid 1 to 4. The position is
    // dropped together with its chapter: 9 s in another chapter would mean nothing in this one.
    // The id is a string here and a number above; both forms are accepted.
    EXPECT_EQ(
        apply(std::string(R"({"book": "7", "time": 1000, "cp": {"chapter": )") + chapter + R"(, "position": 9000}})"),
        true);
    EXPECT_EQ(stored(7)->currentChapter(), 2) << chapter;
    EXPECT_DOUBLE_EQ(stored(7)->currentPosition(), 61.0) << chapter;
    EXPECT_DOUBLE_EQ(stored(7)->listenTime().doubleValue(), 1.0) << chapter;
  }
}

TEST_F(HistoryMessageTest, IncomingBookmarksReplaceTheOldOnesAndBadChaptersAreSkipped) {
  auto b = book(8, 2, *main_);
  auto old = insert<PLBookmark>(*main_);
  old->setName("Old");
  old->setChapter(b->chapters()[0]);
  b->setBookmarks({old});
  ASSERT_TRUE(main_->save());

  // Without "bms" the bookmarks stay.
  EXPECT_EQ(apply(R"({"book": 8, "time": 0, "cp": {"chapter": 1, "position": 0}})"), true);
  ASSERT_EQ(stored(8)->bookmarks().size(), 1u);

  // "B" comes before "A" although its chapter is later, which shows that the entry's order is kept
  // and not sorted by chapter. With 2 chapters, 0 and 3 are the nearest numbers out of range on
  // either side.
  EXPECT_EQ(apply(R"({"book": 8, "time": 0, "cp": {"chapter": 1, "position": 0}, "bms": [
      {"name": "B", "chapter": 2, "position": 2500}, {"name": "Zero", "chapter": 0, "position": 1},
      {"name": "Far", "chapter": 3, "position": 1}, {"name": "A", "chapter": 1, "position": 500}]})"),
            true);
  auto marks = stored(8)->bookmarks();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0]->name(), "B");
  EXPECT_EQ(marks[0]->chapter()->chapterId(), 1);
  EXPECT_DOUBLE_EQ(marks[0]->position().doubleValue(), 2.5);
  EXPECT_EQ(marks[1]->name(), "A");
  EXPECT_DOUBLE_EQ(marks[1]->position().doubleValue(), 0.5);
  // The old bookmark is gone, and the skipped ones left no record behind.
  EXPECT_EQ(fetchAll<PLBookmark>(*main_).size(), 2u);
  // The log names the chapter as the server numbered it, counted from 1, not as an index.
  EXPECT_TRUE(logged(" $ Bookmark found for chapter 0, but Book 8 (Title 8 by (null)) only contains 2 chapters"));
  EXPECT_TRUE(logged(" $ Bookmark found for chapter 3, but Book 8 (Title 8 by (null)) only contains 2 chapters"));
}

TEST_F(HistoryMessageTest, IdentifiersAboveThirtyTwoBitsReachTheirOwnBook) {
  // 4294967297 read as 32 bits is 1; 3000000001 is -1294967295.
  for (std::int64_t id : {std::int64_t{1}, std::int64_t{4294967297}, std::int64_t{-1294967295}, std::int64_t{3000000001}}) {
    book(id, 2, *main_)->setListenTime(1.0);
  }
  ASSERT_TRUE(main_->save());
  EXPECT_EQ(apply(R"({"book": 4294967297, "time": 7000, "cp": {"chapter": 2, "position": 1500}})"), true);
  // This id is a string and the one before a number, so both ways of reading an id are held to 64
  // bits.
  EXPECT_EQ(apply(R"({"book": "3000000001", "time": 9000, "cp": {"chapter": 2, "position": 2500}})"), true);
  EXPECT_DOUBLE_EQ(stored(4294967297)->listenTime().doubleValue(), 7.0);
  EXPECT_EQ(stored(4294967297)->currentChapter(), 1);
  EXPECT_DOUBLE_EQ(stored(3000000001)->listenTime().doubleValue(), 9.0);
  for (std::int64_t id : {std::int64_t{1}, std::int64_t{-1294967295}}) {
    EXPECT_DOUBLE_EQ(stored(id)->listenTime().doubleValue(), 1.0) << id;
  }
  EXPECT_EQ(fetchAll<PLBook>(*main_).size(), 4u);
}

TEST_F(HistoryMessageTest, NumbersOutOfRangeLeaveTheirFieldAndGoOutInRange) {
  auto b = book(9, 2, *main_);
  b->setListenTime(3.0);
  ASSERT_TRUE(main_->save());
  // Each field is judged alone. Chapter 2 is taken although the time and position beside it are
  // refused. Bookmark "Far" stays, with position 0, because its chapter is valid; "Huge chapter"
  // has no chapter to belong to and is dropped.
  EXPECT_EQ(apply(R"({"book": 9, "time": 1e300, "cp": {"chapter": 2, "position": 1e300},
                      "bms": [{"name": "Far", "chapter": 1, "position": 1e300},
                              {"name": "Huge chapter", "chapter": 1e300, "position": 1}]})"),
            true);
  auto applied = stored(9);
  EXPECT_DOUBLE_EQ(applied->listenTime().doubleValue(), 3.0) << "the time is refused";
  EXPECT_EQ(applied->currentChapter(), 1);
  EXPECT_DOUBLE_EQ(applied->currentPosition(), 0) << "the position is refused";
  ASSERT_EQ(applied->bookmarks().size(), 1u);
  EXPECT_DOUBLE_EQ(applied->bookmarks()[0]->position().doubleValue(), 0);
  // A negative time and a fractional chapter are refused too: 1.5 is not cut to 1, which would
  // have moved the place from index 1 to 0.
  EXPECT_EQ(apply(R"({"book": 9, "time": -5, "cp": {"chapter": 1.5, "position": 100}})"), true);
  EXPECT_DOUBLE_EQ(stored(9)->listenTime().doubleValue(), 3.0);
  EXPECT_EQ(stored(9)->currentChapter(), 1);

  // A value an older version stored is sent as the nearest number the wire holds, never wrapped.
  b->setListenTime(1e300);
  b->setCurrentPosition(-1e300);
  json entry = json::parse(PLParser::historyForBooks({b}, true))["histories"][0];
  EXPECT_EQ(entry["time"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(entry["cp"]["position"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(entry["bms"][0]["position"], 0);
}

TEST_F(HistoryMessageTest, EntryWithoutBookIsLoggedAndDropped) {
  // In turn: no id, zero, not a number, too large, fractional, negative. No loader is passed,
  // since an entry without a usable id has no book to ask for.
  for (const char* entry : {R"({"time": 5})", R"({"book": "0", "time": 5})", R"({"book": "abc", "time": 5})",
                            R"({"book": 1e300, "time": 5})", R"({"book": 2.5, "time": 5})",
                            R"({"book": -4, "time": 5})"}) {
    EXPECT_EQ(apply(entry), false) << entry;
  }
  EXPECT_TRUE(logged(" $ Unsupported book id 1e+300"));
  EXPECT_TRUE(logged(" $ Unsupported book id (null)"));
  EXPECT_TRUE(logged(" $ Unsupported book id 0"));
  EXPECT_TRUE(logged(" $ Unsupported book id abc"));
  // The refusal comes without leaving a placeholder book in the store.
  EXPECT_TRUE(fetchAll<PLBook>(*main_).empty());
}

TEST_F(HistoryMessageTest, BookWithoutChaptersIsLoadedOnceThenApplied) {
  // The loader stands in for the detail request: it stores the book with its chapters in the main
  // context, as the transport's import does.
  std::atomic<int> loads{0};
  auto loadWithChapters = [&](std::int64_t id) {
    ++loads;
    // `main_` belongs to the main queue, so the loader does its work there. `sync` returns after
    // the save, so the book and its chapters are in place before the loader reports success.
    platform::DispatchQueue::main()->sync([&] {
      book(id, 2, *main_);
      main_->save();
    });
    return true;
  };
  EXPECT_EQ(apply(R"({"book": 21, "time": 4000, "cp": {"chapter": 2, "position": 3000}})", loadWithChapters), true);
  EXPECT_EQ(loads, 1);
  auto books = fetchAll<PLBook>(*main_, platform::Predicate::equal("bookID", 21));
  ASSERT_EQ(books.size(), 1u);  // the placeholder made for the look-up did not survive
  EXPECT_DOUBLE_EQ(books[0]->listenTime().doubleValue(), 4.0);
  EXPECT_EQ(books[0]->currentChapter(), 1);

  // A load that fails, and one that brings no chapters: each asked once, then the entry is dropped.
  loads = 0;
  EXPECT_EQ(apply(R"({"book": 22, "time": 1})", [&](std::int64_t) { return ++loads, false; }), false);
  // This loader reports success but stores nothing, so the result alone is not enough: the parser
  // has to find chapters before it applies the entry. Both failures end in the same log text.
  EXPECT_EQ(apply(R"({"book": 23, "time": 1})", [&](std::int64_t) { return ++loads, true; }), false);
  EXPECT_EQ(loads, 2);
  EXPECT_TRUE(logged(" $ Could not load book 22"));
  EXPECT_TRUE(logged(" $ Could not load book 23"));
}

}  // namespace
