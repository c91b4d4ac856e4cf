#include "app/data/records/person.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_genre.h"
#include "app/data/records/pl_review.h"
#include "platform/foundation/exception.h"
#include "tests/app/data/records/record_fixture.h"

using namespace app;

namespace record_testing {
namespace {

using RecordsTest = RecordTest;

// Reports a chosen frame height, which is what decides between the two placeholder names in
// BookOperations: 101 gives default_cover_large and 100 gives default_cover.
struct FixedHeightView : PLImageViewing {
  explicit FixedHeightView(double h) : height(h) {}
  double frameHeight() const override { return height; }
  double height;
};

// A text of one or two characters is taken as seconds and padded, so "5" becomes "0:05", while a
// text with colons passes through unchanged. Other text is returned as it is and logged, the empty
// string included; a missing duration gives "" without a log line. "é" is two bytes in UTF-8 yet
// becomes "0:0é", so the length is counted in characters and the character need not be a digit.
TEST_F(RecordsTest, FormattedDurations) {
  struct Case {
    std::optional<std::string> duration;
    std::string shown;
    bool logged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", false},     {"5", "0:05", false}, {"45", "0:45", false}, {"3:07", "3:07", false},
      {"1:02:03", "1:02:03", false}, {"", "", true},       {"123", "123", true},  {"é", "0:0é", false},
  };
  auto chapter = insert<PLChapter>(*main_);
  for (const auto& c : cases) {
    chapter->setDuration(c.duration);
    // The log keeps growing from case to case, so each case compares against the count taken just
    // before its call.
    const auto linesBefore = log_->lines().size();
    EXPECT_EQ(chapter->formattedDuration(), c.shown) << c.duration.value_or("(none)");
    auto lines = log_->lines();
    ASSERT_EQ(lines.size(), linesBefore + (c.logged ? 1 : 0)) << c.shown;
    if (c.logged) {
      // Only the two ends of the message are compared, which leaves the text between them free to
      // change when the source file is edited.
      EXPECT_TRUE(lines.back().starts_with("formattedDuration line ")) << lines.back();
      // Dereferencing the duration relies on each logged case holding a string; a logged case with
      // nullopt would need a different expectation.
      EXPECT_TRUE(lines.back().ends_with(" $ Unexpected format for duration string: " + *c.duration)) << lines.back();
    }
  }
}

TEST_F(RecordsTest, ChapterNumbersAddresses) {
  auto chapter = insert<PLChapter>(*main_);
  // A stored chapter without an index reads as the first.
  for (const auto& [id, number] : std::vector<std::pair<platform::Value, int>>{{0, 1}, {9, 10}, {{}, 1}}) {
    // Ids count from zero and chapter numbers from one, so id 9 reads as 10, and a null id gives 1
    // just as id 0 does.
    chapter->setValue(PLChapter::Key::chapterId, id);
    EXPECT_EQ(chapter->chapterNumber(), number) << id.description();
  }

  // With neither a local file nor a link there is no address at all, rather than an empty one.
  EXPECT_FALSE(chapter->url(*controller_).has_value());
  chapter->setLink("https://audio.example/book/1.mp3");
  EXPECT_EQ(chapter->url(*controller_)->absoluteString(), "https://audio.example/book/1.mp3");
  // The link set above is still in place, so the file address expected next shows that a local
  // file takes precedence over the link.
  controller_->file = "/data/Documents/7/1.mp3";
  EXPECT_EQ(chapter->url(*controller_)->absoluteString(), "file:///data/Documents/7/1.mp3");
}

TEST_F(RecordsTest, ChapterAsDictionary) {
  auto chapter = insert<PLChapter>(*main_);
  chapter->setTitle("Opening");
  // The title is the outer key and the fields sit in a nested dictionary. Unset fields appear as 0
  // or "" instead of being left out, so a reader of the dictionary finds the same five keys for a
  // bare chapter as for a full one.
  EXPECT_EQ(chapter->getAsDictionary(),
            (platform::Dictionary{
                {"Opening",
                 platform::Dictionary{
                     {"bookID", 0}, {"duration", ""}, {"link", ""}, {"reader", ""}, {"startPositionMillis", 0}}}}));
  // The bookID entry comes from the related book, so linking book 7 changes it from 0 to 7 without
  // any field of the chapter holding that number.
  auto book = insert<PLBook>(*main_);
  book->setBookID(7);
  chapter->setBook(book);
  chapter->setDuration("1:00");
  chapter->setLink("l");
  chapter->setReader("r");
  chapter->setStartPositionMillis(1500);
  EXPECT_EQ(chapter->getAsDictionary()["Opening"],
            platform::Value(platform::Dictionary{
                {"bookID", 7}, {"duration", "1:00"}, {"link", "l"}, {"reader", "r"}, {"startPositionMillis", 1500}}));
}

TEST_F(RecordsTest, DownloadStatusFromTheDownloadedFraction) {
  auto book = insert<PLBook>(*main_);
  // Only exactly 0 gives status 0 and only exactly 1 gives status 2. Anything else counts as
  // partly downloaded: 0.0001 is not rounded down to 0, and 1.5 yields 1, not 2.
  const std::vector<std::pair<float, int>> cases = {{0.0f, 0}, {0.5f, 1}, {1.0f, 2}, {0.0001f, 1}, {1.5f, 1}};
  for (const auto& [fraction, status] : cases) {
    controller_->fraction = fraction;
    book->updateDownloadStatus();
    EXPECT_EQ(book->downloadStatus(), platform::Value(status)) << fraction;
  }
  // One invalidation is expected per update, even when the status stays the same: the last two
  // cases both give 1 and still add an entry each.
  EXPECT_EQ(dataSource_->invalidated, std::vector<unsigned>(cases.size(), PLContentCategoryDownloaded));
  ASSERT_TRUE(main_->save());
  open();
  // The last case, 1.5, left the status at 1, so that is the value the file must return. Adding a
  // case at the end of the list changes this expectation.
  EXPECT_EQ(fetchAll<PLBook>(*main_).at(0)->downloadStatus(), platform::Value(1));
}

TEST_F(RecordsTest, BookOperations) {
  auto book = insert<PLBook>(*main_);
  book->setBookID(7);
  // Missing title and author print as "(null)" instead of failing or leaving a gap.
  EXPECT_EQ(book->description(), "Book 7 ((null) by (null))");
  book->setTitle("War and Peace");
  book->setAuthor("Leo Tolstoy");
  EXPECT_EQ(book->description(), "Book 7 (War and Peace by Leo Tolstoy)");

  // The flag starts as true so that the false expected below can only come from recordListenTime,
  // which also adds to the total: 30.5 + 10 = 40.5.
  book->setListenTimeSynced(true);
  book->recordListenTime(30.5);
  book->recordListenTime(10);
  EXPECT_EQ(book->listenTime().doubleValue(), 40.5);
  EXPECT_FALSE(book->listenTimeSynced());

  EXPECT_FALSE(book->hasFavorite());
  controller_->favorite = insert<PLFavorite>(*main_);
  EXPECT_TRUE(book->hasFavorite());
  // Two calls to hasFavorite make two lookups, so the answer is not cached and a favorite added
  // between the calls is noticed.
  ASSERT_EQ(controller_->favoriteLookups.size(), 2u);
  EXPECT_EQ(controller_->favoriteLookups[1].first, book);
  EXPECT_EQ(controller_->favoriteLookups[1].second, PLFavorite::kTypeBook);

  book->setCoverURL("https://covers.example/7.jpg");
  book->loadImageInView(std::make_shared<FixedHeightView>(101));
  book->loadImageInView(std::make_shared<FixedHeightView>(100));
  EXPECT_EQ(images_->loads,
            (std::vector<std::pair<std::string, std::string>>{{"https://covers.example/7.jpg", "default_cover_large"},
                                                              {"https://covers.example/7.jpg", "default_cover"}}));

  // The artwork asks for image data when an image is requested, not when it is created: the same
  // object first falls back to the default cover and then returns the data supplied afterwards.
  // Its bounds fix the size of the request, so asking for 64 or for 600 both lead to a request for
  // 300.
  auto artwork = book->mediaItemArtwork();
  EXPECT_EQ(artwork->bounds(), (platform::MediaItemArtwork::Size{300, 300}));
  EXPECT_EQ(artwork->imageWithSize({64, 64})->description(), "asset:default_cover");
  images_->data = platform::Data{'j', 'p', 'g'};
  EXPECT_EQ(artwork->imageWithSize({600, 600})->description(), "data:jpg");
  EXPECT_EQ(images_->dataRequests, (std::vector<std::pair<std::string, int>>{{"https://covers.example/7.jpg", 300},
                                                                             {"https://covers.example/7.jpg", 300}}));
}

// A genre counts as explicit when its whole name matches, whatever the case of its letters, so
// "Erotic" alone does not. One such name anywhere in the list makes the book explicit.
TEST_F(RecordsTest, ExplicitGenres) {
  struct Case {
    std::vector<std::string> genres;
    bool isExplicit;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"Romance"}, false},
      {{"Erotica"}, true},
      {{"Romance", "EROTIC LITERATURE"}, true},
      {{"eRoTiCa", "Romance"}, true},
      {{"Erotic"}, false},
  };
  auto book = insert<PLBook>(*main_);
  for (const auto& c : cases) {
    book->setGenres(c.genres);
    EXPECT_EQ(book->isExplicit(), c.isExplicit) << ::testing::PrintToString(c.genres);
    PLGenre genre;
    // An empty list stands for a genre with no system name, which must count as not explicit. Both
    // this line and the && in the next keep genres[0] from being read when there is no element.
    genre.setSystemName(c.genres.empty() ? std::nullopt : std::optional(c.genres[0]));
    EXPECT_EQ(genre.isExplicit(), !c.genres.empty() && PLGenre::isSystemNameExplicit(c.genres[0]));
  }
  // An ordered set: answer order, each name once, kept in the file.
  book->setGenres({"History", "Poetry", "History"});
  ASSERT_TRUE(main_->save());
  open();
  EXPECT_EQ(fetchAll<PLBook>(*main_).at(0)->genres(), (std::vector<std::string>{"History", "Poetry"}));
}

// Only 1 and 0 map to a known gender. Any other number tried becomes unknown and reads back as -1,
// so the conversion loses the original: 7 does not return as 7.
TEST_F(RecordsTest, PersonsGenderAndAvatarNames) {
  struct Case {
    std::int64_t genderInt;
    Gender gender;
    int backToInt;
  };
  for (const auto& c : std::vector<Case>{{1, Gender::male, 1},
                                         {0, Gender::female, 0},
                                         {-1, Gender::unknown, -1},
                                         {7, Gender::unknown, -1},
                                         {-5, Gender::unknown, -1}}) {
    Reader reader("Anyone");
    // Starting from male shows that a number without a meaning resets the gender to unknown
    // instead of leaving the earlier value.
    reader.setGender(Gender::male);
    reader.setGenderFromIntWithGender(c.genderInt);
    EXPECT_EQ(reader.gender(), c.gender) << c.genderInt;
    EXPECT_EQ(reader.genderIntValue(), c.backToInt) << c.genderInt;
  }

  // The avatar depends on name and gender together: Mark Twain gives male_7 or female_8. Without a
  // known gender there is none. A change to how names are mapped would give people different
  // avatars, and these literals would catch it.
  struct Avatar {
    std::string name;
    Gender gender;
    std::optional<std::string> avatar;
  };
  // The names are fixed: the same in every launch and on every machine.
  const std::vector<Avatar> avatars = {
      {"Leo Tolstoy", Gender::male, "male_6"},        {"Mark Twain", Gender::male, "male_7"},
      {"Anna Akhmatova", Gender::female, "female_2"}, {"Mark Twain", Gender::female, "female_8"},
      {"Émile Zola", Gender::male, "male_6"},         {"Leo Tolstoy", Gender::unknown, std::nullopt},
  };
  for (const auto& a : avatars) {
    Author author(a.name);
    author.setGender(a.gender);
    EXPECT_EQ(author.defaultAvatarName(), a.avatar) << a.name;
    // A reader and an author with the same name and gender must get the same avatar, so the class
    // must not enter into the choice.
    Reader sameName(a.name);
    sameName.setGender(a.gender);
    EXPECT_EQ(sameName.defaultAvatarName(), author.defaultAvatarName()) << a.name;
  }
  Author fresh("New");
  EXPECT_EQ(fresh.gender(), Gender::unknown);
  EXPECT_FALSE(fresh.imageUrl().has_value());
}

// Books and book lists are found among the stored records by token, a book by its ID written as
// text. Genres, authors and readers are built from the favorite's own fields, since no such record
// is inserted here.
TEST_F(RecordsTest, FavoriteObjectsByType) {
  auto book = insert<PLBook>(*main_);
  book->setBookID(12);
  book->setTitle("Stored");
  auto list = insert<PLBookList>(*main_);
  list->setKey("LIST-KEY");
  auto favorite = insert<PLFavorite>(*main_);

  favorite->setToken("12");
  favorite->setType(PLFavorite::kTypeBook);
  EXPECT_EQ(favorite->getObject(), book);
  // No book has ID 13, and a missing book is reported as null, unlike an unknown type, which
  // throws.
  favorite->setToken("13");
  EXPECT_EQ(favorite->getObject(), nullptr);

  favorite->setToken("LIST-KEY");
  favorite->setType(PLFavorite::kTypeBookList);
  EXPECT_EQ(favorite->getObject(), list);

  favorite->setToken("history");
  favorite->setName("History");
  favorite->setType(PLFavorite::kTypeGenre);
  auto genre = std::dynamic_pointer_cast<PLGenre>(favorite->getObject());
  ASSERT_NE(genre, nullptr);
  EXPECT_EQ(genre->systemName(), "history");
  EXPECT_EQ(genre->uiName(), "History");

  favorite->setToken("Anna Akhmatova");
  favorite->setImageUrl("https://img.example/anna.jpg");
  favorite->setGender(0);
  favorite->setType(PLFavorite::kTypeAuthor);
  auto author = std::dynamic_pointer_cast<Author>(favorite->getObject());
  ASSERT_NE(author, nullptr);
  EXPECT_EQ(author->name(), "Anna Akhmatova");
  EXPECT_EQ(author->imageUrl(), "https://img.example/anna.jpg");
  EXPECT_EQ(author->gender(), Gender::female);

  favorite->setType(PLFavorite::kTypeReader);
  // A null gender must become unknown; were it read as the number 0, the reader would come out
  // female.
  favorite->setGender({});
  auto reader = std::dynamic_pointer_cast<Reader>(favorite->getObject());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->gender(), Gender::unknown);

  // These types match no kind of favorite. The failure is recorded only if getObject returns, and
  // the reason must carry the offending number.
  for (int type : {0, 6}) {
    favorite->setType(type);
    try {
      favorite->getObject();
      ADD_FAILURE() << "no exception for type " << type;
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "IllegalStateException");
      EXPECT_EQ(e.reason(), "Unknown favorite type " + std::to_string(type));
    }
  }
}

// Children are linked only from their own side with setBook, yet the book's collections are read
// back, so the inverse relations are covered too.
TEST_F(RecordsTest, EveryFieldAndRelationSurvivesTheFile) {
  auto book = insert<PLBook>(*main_);
  book->setBookID(3);
  book->setReader("Narrator");
  book->setBookDescription("About");
  book->setStars(4.5);
  book->setStarred(true);
  book->setCurrentChapter(1);
  book->setCurrentPosition(61.5);
  // This number is too large for a 32-bit integer, and a float would lose its last digits, so it
  // survives only if double precision is kept all the way to the file and back.
  book->setLastAccessMillis(1700000000123.0);
  book->setLastLoadTime(platform::Date{1700000000});
  auto chapter = insert<PLChapter>(*main_);
  chapter->setBook(book);
  chapter->setAltLink("alt");
  chapter->setVolumeMB(-300);
  auto bookmark = insert<PLBookmark>(*main_);
  bookmark->setName("Here");
  bookmark->setPosition(12.5);
  bookmark->setBook(book);
  bookmark->setChapter(chapter);
  auto review = insert<PLReview>(*main_);
  review->setToken("r1");
  review->setTitle("Good");
  review->setReviewerName("Ann");
  review->setDate(platform::Date{1600000000});
  review->setText("Liked it");
  review->setRating(4.0);
  review->setBook(book);
  ASSERT_TRUE(main_->save());
  open();

  // The variable now refers to the record fetched after open(). The pointer comparisons below
  // therefore hold only if the context gives one object per row, however it is reached.
  book = fetchAll<PLBook>(*main_).at(0);
  EXPECT_EQ(book->reader(), "Narrator");
  EXPECT_EQ(book->bookDescription(), "About");
  EXPECT_EQ(book->stars().floatValue(), 4.5f);
  EXPECT_TRUE(book->starred());
  EXPECT_EQ(book->currentChapter(), platform::Value(1));
  EXPECT_EQ(book->currentPosition(), 61.5);
  EXPECT_EQ(book->lastAccessMillis().doubleValue(), 1700000000123.0);
  EXPECT_EQ(book->lastLoadTime()->secondsSince1970, 1700000000);
  ASSERT_EQ(book->chapters().size(), 1u);
  EXPECT_EQ(book->chapters()[0]->altLink(), "alt");
  EXPECT_EQ(book->chapters()[0]->volumeMB().doubleValue(), -300);
  ASSERT_EQ(book->bookmarks().size(), 1u);
  EXPECT_EQ(book->bookmarks()[0]->name(), "Here");
  EXPECT_EQ(book->bookmarks()[0]->position().doubleValue(), 12.5);
  EXPECT_EQ(book->bookmarks()[0]->chapter(), book->chapters()[0]);
  ASSERT_EQ(book->reviews().size(), 1u);
  review = book->reviews()[0];
  EXPECT_EQ(review->title(), "Good");
  EXPECT_EQ(review->reviewerName(), "Ann");
  EXPECT_EQ(review->date()->secondsSince1970, 1600000000);
  EXPECT_EQ(review->text(), "Liked it");
  EXPECT_EQ(review->rating().floatValue(), 4.0f);
  EXPECT_EQ(review->book(), book);

  // The book owns its chapters, bookmarks and reviews.
  main_->deleteObject(book);
  // Saving and reopening before the fetches means that children left behind in the file would be
  // found.
  ASSERT_TRUE(main_->save());
  open();
  EXPECT_TRUE(fetchAll<PLChapter>(*main_).empty());
  EXPECT_TRUE(fetchAll<PLBookmark>(*main_).empty());
  EXPECT_TRUE(fetchAll<PLReview>(*main_).empty());
}

TEST_F(RecordsTest, ConcurrentImportsOfTheSameRecordsMakeOneRowEach) {
  // Two imports that both looked up before either saved.
  auto first = platform::ManagedObjectContext::privateQueueContext(main_);
  // Both contexts have main_ as parent, so main_ itself must be saved after them before the file
  // is reopened.
  auto second = platform::ManagedObjectContext::privateQueueContext(main_);
  for (const auto& [context, title] : {std::pair{first, "First"}, std::pair{second, "Second"}}) {
    context->performAndWait([&, context = context, title = title] {
      auto book = insert<PLBook>(*context);
      book->setBookID(42);
      book->setTitle(title);
      auto chapter = insert<PLChapter>(*context);
      chapter->setChapterId(0);
      chapter->setBook(book);
      auto list = insert<PLBookList>(*context);
      list->setKey("K");
      auto review = insert<PLReview>(*context);
      review->setToken("T");
    });
  }
  // Both sets of inserts are finished before the first save, so neither import could have found
  // the other's records. performAndWait fixes the save order, first and then second, which is why
  // the surviving title is "Second".
  for (const auto& context : {first, second}) {
    context->performAndWait([&, context = context] { EXPECT_TRUE(context->save()); });
  }
  ASSERT_TRUE(main_->save());
  open();
  auto books = fetchAll<PLBook>(*main_);
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0]->title(), "Second");
  // The chapters share index 0 and belong to books with the same ID, so they too must merge into
  // one row.
  EXPECT_EQ(fetchAll<PLChapter>(*main_).size(), 1u);
  EXPECT_EQ(fetchAll<PLBookList>(*main_).size(), 1u);
  EXPECT_EQ(fetchAll<PLReview>(*main_).size(), 1u);
}

}  // namespace
}  // namespace record_testing
