// The car delegate with the real player: a pick answered when playback really starts, the book already
// playing answered at once, a pick superseded by the next, a chapter that cannot be fetched, and picks
// that are not books; remote-control events are off while the head unit hears the answer.
#include <gtest/gtest.h>

#include <atomic>

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_favorite.h"
#include "app/playback/pl_content_delegate.h"
#include "platform/dispatch/queue.h"
#include "platform/system/application.h"
#include "tests/app/playback/content_fixture.h"

namespace contenttest {
namespace {

class ContentDelegateTest : public ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    delegate_ = PLContentDelegate::create(player(), dataSource_);
    manager().setDelegate(delegate_);
    platform::Application::shared()->beginReceivingRemoteControlEvents();
    ASSERT_FALSE(load({3}));
  }
  void TearDown() override {
    delegate_.reset();
    ContentTest::TearDown();
  }

  // The head unit's pick; the answer (and whether remote-control events were on as it came) recorded.
  void pick(const platform::ContentIndexPath& path, const std::string& name) {
    manager().initiatePlaybackOfContentItemAtIndexPath(path, [this, name](std::optional<platform::Error> error) {
      answers.calls.push_back(name + (error ? ":" + error->domain + " " + std::to_string(error->code) : ":ok"));
      remoteControlOnAtAnswer.push_back(platform::Application::shared()->isReceivingRemoteControlEvents());
    });
  }
  // The row of Titles holding the book.
  std::size_t rowOf(std::int64_t bookID) {
    const auto titles = dataSource_->itemsForCategory(3);
    for (std::size_t i = 0; i < titles.size(); ++i) {
      auto book = std::dynamic_pointer_cast<PLBook>(titles[i]);
      if (book && book->bookID() == bookID) return i;
    }
    ADD_FAILURE() << "book " << bookID << " is not on the first page";
    return 0;
  }
  bool answered(std::size_t count) { return pumpUntil([&] { return answers.calls.size() >= count; }); }

  std::shared_ptr<PLContentDelegate> delegate_;
  Answers answers;
  std::vector<bool> remoteControlOnAtAnswer;
};

TEST_F(ContentDelegateTest, APickIsAnsweredWhenPlaybackStartsAndAgainAtOnceForTheBookPlaying) {
  int started = 0;
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      kPLPlayerPlaybackStarted, nullptr, nullptr, [&](const platform::Notification&) { ++started; });
  pick({3, rowOf(1001)}, "pride");
  EXPECT_TRUE(delegate_->isWaiting());
  drain();
  EXPECT_TRUE(answers.calls.empty()) << "not before the player started";
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers.calls, std::vector<std::string>{"pride:ok"});
  EXPECT_EQ(started, 1);
  EXPECT_EQ(player()->currentBook()->bookID(), 1001);
  EXPECT_TRUE(player()->isPlaying());
  EXPECT_EQ(remoteControlOnAtAnswer, std::vector<bool>{false}) << "off while the head unit hears the answer";
  EXPECT_TRUE(platform::Application::shared()->isReceivingRemoteControlEvents()) << "on again afterwards";
  EXPECT_FALSE(delegate_->isWaiting());

  // The same book again: the player posts the start again at once.
  const auto details = server_.requests("getbookdetails").size();
  pick({3, rowOf(1001)}, "again");
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(answers.calls.back(), "again:ok");
  EXPECT_EQ(server_.requests("getbookdetails").size(), details);
  platform::NotificationCenter::defaultCenter().removeObserver(token);

  // A later start of the player answers nobody.
  player()->pause();
  player()->play();
  drain();
  EXPECT_EQ(answers.calls.size(), 2u);
}

TEST_F(ContentDelegateTest, ASecondQuickPickEndsTheFirstWithTheError) {
  // Both books know their chapters, so the player takes them in the order they were picked.
  std::atomic<int> loaded{0};
  platform::DispatchQueue::global()->async([&, controller = controller_] {
    for (std::int64_t id : {1001, 1002}) loaded += controller->getDetailsForBookId(platform::Value(id)) ? 1 : 0;
  });
  ASSERT_TRUE(pumpUntil([&] { return loaded == 2; }));
  drain();
  pick({3, rowOf(1001)}, "first");
  pick({3, rowOf(1002)}, "second");
  EXPECT_EQ(answers.calls, std::vector<std::string>{"first:PLContentDelegateErrorDomain -1"});
  ASSERT_TRUE(answered(2));
  drain();
  EXPECT_EQ(answers.calls.back(), "second:ok");
  EXPECT_EQ(answers.calls.size(), 2u) << "the doubled observation finds nobody waiting";
  EXPECT_EQ(player()->currentBook()->bookID(), 1002);
}

TEST_F(ContentDelegateTest, AChapterThatCannotBeFetchedEndsWithTheError) {
  EXPECT_FALSE(load({4}));  // newest first: the unplayable book leads New
  const auto entry = dataSource_->objectAtIndexPath({4, 0}).objectAs<PLBook>();
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->bookID(), kUnplayableId);
  pick({4, 0}, "lost");
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers.calls, std::vector<std::string>{"lost:PLContentDelegateErrorDomain -1"});
  EXPECT_TRUE(platform::Application::shared()->isReceivingRemoteControlEvents());
  // Both the link and its alternative were tried.
  std::vector<std::string> paths;
  for (const auto& r : server_.requests()) paths.push_back(r.path);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/files/7000/gone.wav"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/files/7000/also-gone.wav"), paths.end());
}

TEST_F(ContentDelegateTest, AFavouriteOfABookPlaysTheBookAndOtherEntriesAreRefusedAtOnce) {
  EXPECT_FALSE(load({5}));
  EXPECT_FALSE(load({6}));
  // Entries that are not books give nothing to play: answered at once, nothing observed, nothing played.
  for (const platform::ContentIndexPath& path : std::vector<platform::ContentIndexPath>{{6, 0}, {5, 0}, {3}, {3, 900}}) {
    answers.calls.clear();
    pick(path, "entry");
    EXPECT_EQ(answers.calls, std::vector<std::string>{"entry:PLContentDelegateErrorDomain -1"});
    EXPECT_FALSE(delegate_->isWaiting());
  }
  drain();
  EXPECT_FALSE(player()->currentBook());

  auto book = std::dynamic_pointer_cast<PLBook>(dataSource_->objectAtIndexPath({3, rowOf(1002)}).asObject());
  controller_->createFavoriteForObject(book, PLFavorite::kTypeBook);
  controller_->saveData();
  EXPECT_FALSE(load({1}));
  answers.calls.clear();
  pick({1, 0}, "favourite");
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers.calls, std::vector<std::string>{"favourite:ok"});
  EXPECT_EQ(player()->currentBook(), book);
}

}  // namespace
}  // namespace contenttest
