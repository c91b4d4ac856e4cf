// The whole application in one process, driven as a person would: the launched window with its tabs,
// a title of the stand-in server played through the player, the mini player's line and progress, the
// player screen opened from it, the pause that posts the listening history, and a relaunch over the
// same container that resumes where the listener stopped.
#include <gtest/gtest.h>

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/screens/book_detail_view_controller.h"
#include "app/screens/book_list_view_controller.h"
#include "app/screens/author_view_controller.h"
#include "app/screens/catalog_view_controller.h"
#include "app/main/application.h"
#include "platform/media/playable_content_manager.h"
#include "platform/system/application.h"
#include "platform/notifications/notification_center.h"
#include "platform/dispatch/queue.h"
#include "app/screens/play_view_controller.h"
#include "platform/uikit/control.h"
#include "tests/app/main/app_fixture.h"

namespace maintest {
namespace {

using namespace app;

class AppEndToEndTest : public AppTest {};

TEST_F(AppEndToEndTest, TabsThenAChapterPlaysWithTheMiniPlayerAndARelaunchResumes) {
  launch();
  // The login dialog of the first launch is closed as a person would.
  ASSERT_TRUE(closeLoginDialog());

  // The tab bar, read and tapped.
  for (const char* title : {"Favorites", "Catalog", "Collections", "Search", "Settings"}) {
    EXPECT_TRUE(person->findByTitle(title)) << title;
  }
  ASSERT_TRUE(person->tapIdentifier("Tab.2"));
  EXPECT_EQ(tabs()->selectedIndex(), kCollectionsTab);
  ASSERT_TRUE(person->tapIdentifier("Tab.1"));
  EXPECT_EQ(tabs()->selectedIndex(), kCatalogueTab);
  EXPECT_TRUE(tabs()->miniPlayer()->isHidden()) << "nothing played yet";

  // The server's first title plays its first chapter.
  auto book = firstTitle();
  ASSERT_TRUE(book);
  const std::string title = book->title().value_or("");
  auto player = environment->player();
  player->playBook(book);
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying() && !tabs()->miniPlayer()->isHidden(); }));
  const std::string chapterTitle = book->chapters().at(0)->title().value_or("");
  auto line = person->findByIdentifierAs<platform::Label>(kMiniPlayerTitleIdentifier);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text(), title + " - " + chapterTitle);
  ASSERT_TRUE(waitUntil([&] { return tabs()->miniPlayer()->progressBar()->progress() > 0; }))
      << "the position reports move the bar";
  for (const auto& child : tabs()->viewControllers()) EXPECT_DOUBLE_EQ(child->additionalSafeAreaInsets().bottom, 50);

  // Tapping the bar opens the player screen over the whole window (the tab bar, covered, stops listening).
  ASSERT_TRUE(person->tap(*line));
  ASSERT_TRUE(waitUntil([&] { return tabs()->presentedViewController() != nullptr; }));
  auto presented = std::dynamic_pointer_cast<PLNavigationController>(tabs()->presentedViewController());
  ASSERT_TRUE(presented);
  EXPECT_TRUE(std::dynamic_pointer_cast<PLPlayViewController>(presented->viewControllers().front()));
  EXPECT_EQ(presented->modalPresentationStyle(), platform::ModalPresentationStyle::FullScreen);
  EXPECT_TRUE(waitUntil([&] { return tabs()->appearance() == platform::ViewController::Appearance::Disappeared; }))
      << "the tab bar and its bar are covered";
  tabs()->dismissViewControllerAnimated(false);
  ASSERT_TRUE(waitUntil([&] { return !tabs()->hidePlayer() && !tabs()->miniPlayer()->isHidden(); }))
      << "back from the player screen, the bar shows again";

  // Pausing keeps the place and posts the listening history.
  ASSERT_TRUE(waitUntil([&] { return player->currentTime().seconds() >= 1.0; }));
  player->pause();
  ASSERT_TRUE(waitUntil([&] { return !server.requests("postUserHistory").empty(); }));
  const double position = book->currentPosition();
  EXPECT_GT(position, 0);
  const auto bookId = book->bookID();

  // A relaunch over the same container resumes there.
  endRun();
  launch();
  EXPECT_FALSE(tabs()->presentedViewController()) << "the login dialog was offered today already";
  auto stored = environment->dataController().localBookForId(bookId);
  ASSERT_TRUE(stored);
  EXPECT_DOUBLE_EQ(stored->currentPosition(), position);
  auto again = environment->player();
  again->playBook(stored);
  ASSERT_TRUE(waitUntil([&] { return again->isPlaying(); }));
  EXPECT_GE(again->currentTime().seconds(), position - 0.01) << "resumed, not restarted";
  ASSERT_TRUE(waitUntil([&] { return !tabs()->miniPlayer()->isHidden(); }));
  EXPECT_EQ(tabs()->miniPlayer()->titleLabel()->text(), title + " - " + chapterTitle);
}

// A book the signed-in account played offers "Resume" on its Titles row and shows in Recent. Once the
// account signs out, and once the server no longer knows its session, neither shows, also after a
// relaunch; the account's return brings them back.
TEST_F(AppEndToEndTest, TheBooksOfAnAccountThatLeftOfferNoResumeBeforeOrAfterARelaunch) {
  recordLoginOfferNow();
  launch();
  auto signIn = [&] {
    int launched = 0;
    const auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
        kPLLaunchDataNotification, nullptr, platform::DispatchQueue::main(),
        [&](const platform::Notification&) { ++launched; });
    delegate->didSignInForUser(ZuderuUser{"id-token-1", "listener@example.org"}, std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return launched > 0; })) << "the account's launch data";
    platform::NotificationCenter::defaultCenter().removeObserver(token);
  };
  auto resumeShown = [&] { return person->findByIdentifier("resumeButton") != nullptr; };
  // A relaunch draws the Titles rows afresh.
  auto relaunchOnTitles = [&] {
    endRun();
    launch();
    ASSERT_TRUE(person->tapIdentifier("Tab.1"));
    ASSERT_TRUE(waitUntil([&] { return person->findByIdentifier("cover") != nullptr; })) << "the Titles rows";
  };
  signIn();
  auto book = firstTitle();
  ASSERT_TRUE(book);
  auto player = environment->player();
  player->playBook(book);
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying() && player->currentTime().seconds() >= 1.0; }));
  player->pause();
  ASSERT_TRUE(waitUntil([&] { return !server.requests("postUserHistory").empty(); }));
  player.reset();
  book.reset();
  relaunchOnTitles();
  ASSERT_TRUE(waitUntil(resumeShown)) << "the played book's row offers Resume";
  ASSERT_EQ(environment->dataController().getRecent()->size(), 1u);

  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the server no longer knows the session" : "a sign-out");
    if (refused) {
      server.state().forgetUsers();
      firstTitle();  // the call that finds the session refused
    } else {
      delegate->didDisconnectWithUser(std::nullopt, std::nullopt);
    }
    ASSERT_TRUE(waitUntil([&] { return !environment->dataController().signedInUser(); }));
    EXPECT_TRUE(waitUntil([&] { return !resumeShown(); })) << "no Resume on the Titles rows";
    EXPECT_TRUE(environment->dataController().getRecent()->empty()) << "nothing in Recent";
    relaunchOnTitles();
    EXPECT_FALSE(resumeShown()) << "no Resume after the relaunch either";
    EXPECT_TRUE(environment->dataController().getRecent()->empty());
    if (refused) break;
    // The account's return brings its marks back.
    signIn();
    relaunchOnTitles();
    EXPECT_TRUE(waitUntil(resumeShown)) << "the account's Resume is back";
  }
}

}  // namespace
}  // namespace maintest

namespace maintest {
namespace {

using namespace app;

// The main road as a person walks it: a book's details open from the search tab's list (as a book link
// does), "LISTEN" plays chapter 1, the mini player names it and tapping it opens the player screen.
TEST_F(AppEndToEndTest, TheDetailsListenButtonPlaysChapterOneAndTheMiniPlayerNamesIt) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto book = firstTitle();
  ASSERT_TRUE(book);
  ASSERT_TRUE(person->tapIdentifier("Tab.3"));
  auto& navigation = dynamic_cast<platform::NavigationController&>(*tabs()->viewControllers()[3]);
  auto list = std::dynamic_pointer_cast<PLBookListViewController>(navigation.topViewController());
  ASSERT_TRUE(list) << "the search tab lists books";
  list->openBook(book->bookID());
  ASSERT_TRUE(waitUntil([&] { return navigation.viewControllers().size() == 2 && person->findByTitle("LISTEN"); }));
  EXPECT_TRUE(std::dynamic_pointer_cast<PLBookDetailViewController>(navigation.topViewController()));

  ASSERT_TRUE(person->tapTitle("LISTEN"));
  auto player = environment->player();
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying() && !tabs()->miniPlayer()->isHidden(); }));
  EXPECT_EQ(player->currentChapter()->chapterId(), 0) << "chapter 1";
  const std::string expected = book->title().value_or("") + " - " + book->chapters().at(0)->title().value_or("");
  EXPECT_EQ(person->findByIdentifierAs<platform::Label>(kMiniPlayerTitleIdentifier)->text(), expected);

  ASSERT_TRUE(person->tap(*tabs()->miniPlayer()));
  ASSERT_TRUE(waitUntil([&] { return tabs()->presentedViewController() != nullptr; }));
  auto presented = std::dynamic_pointer_cast<PLNavigationController>(tabs()->presentedViewController());
  ASSERT_TRUE(presented);
  EXPECT_TRUE(std::dynamic_pointer_cast<PLPlayViewController>(presented->viewControllers().front()));
  player->pause();
}

// The catalogue tab shows the server's titles, read as text, and the car head unit browses the same
// pages: the root, Titles without a second request, then a pick that is answered once the chapter plays.
TEST_F(AppEndToEndTest, TheCatalogueTabAndTheCarShareTheTitles) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  ASSERT_EQ(tabs()->selectedIndex(), kCatalogueTab);
  auto& navigation = dynamic_cast<platform::NavigationController&>(*tabs()->viewControllers()[kCatalogueTab]);
  auto catalogue = std::dynamic_pointer_cast<PLCatalogViewController>(navigation.topViewController());
  ASSERT_TRUE(catalogue) << "the catalogue tab lists the catalogue";
  const std::size_t books = server.state().books([](const catalogue::Book&) { return true; }, 0, 1000).size();
  const bool loaded = waitUntil([&] {
    return catalogue->bookList().size() == books && catalogue->catalogSegmentedContol()->isUserInteractionEnabled();
  });
  ASSERT_TRUE(loaded);
  person->settle(0.5);
  const auto first = firstTitle();
  ASSERT_TRUE(first);
  const auto rows = person->visibleRows(*catalogue->tableView());
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows.front().find(first->title().value_or("?")), std::string::npos) << rows.front();
  EXPECT_NE(rows.front().find(first->author().value_or("?")), std::string::npos) << rows.front();

  // The head unit.
  auto& headUnit = platform::PlayableContentManager::sharedContentManager();
  auto tree = headUnit.dataSource();
  ASSERT_TRUE(tree);
  const auto asked = server.requests("getrecs").size();
  EXPECT_EQ(tree->numberOfChildItemsAtIndexPath({}), 7);
  EXPECT_EQ(tree->contentItemAtIndexPath({PLContentCategoryTitles})->title(), "Titles");
  EXPECT_EQ(tree->numberOfChildItemsAtIndexPath({PLContentCategoryTitles}), static_cast<std::int64_t>(books));
  const auto item = tree->contentItemAtIndexPath({PLContentCategoryTitles, 0});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->identifier(), "3.0");
  EXPECT_EQ(item->title(), first->title().value_or("?"));
  EXPECT_TRUE(item->isPlayable());
  person->settle(0.5);
  EXPECT_EQ(server.requests("getrecs").size(), asked) << "the phone's pages serve the car";

  std::vector<std::string> answers;
  headUnit.initiatePlaybackOfContentItemAtIndexPath({PLContentCategoryTitles, 0}, [&](std::optional<platform::Error> e) {
    answers.push_back(e ? e->domain : "started");
  });
  auto player = environment->player();
  ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }));
  EXPECT_EQ(answers, std::vector<std::string>{"started"});
  EXPECT_TRUE(player->isPlaying());
  EXPECT_EQ(player->currentBook()->bookID(), first->bookID());
  EXPECT_TRUE(platform::Application::shared()->isReceivingRemoteControlEvents());
  player->pause();
}

// Web links land on the catalogue tab's stack: a book link opens the book's details on top of what is
// there, an author link resets the stack to the catalogue and opens the author, even one no page lists.
TEST_F(AppEndToEndTest, BookAndAuthorLinksOpenTheirScreensOnTheCatalogueTab) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto& navigation = dynamic_cast<platform::NavigationController&>(*tabs()->viewControllers()[kCatalogueTab]);
  tabs()->setSelectedIndex(4);
  ASSERT_TRUE(app::openWebLink("https://pelloran.example/book/1001"));
  EXPECT_EQ(tabs()->selectedIndex(), kCatalogueTab);
  ASSERT_TRUE(waitUntil([&] { return navigation.viewControllers().size() == 2; }));
  auto details = std::dynamic_pointer_cast<PLBookDetailViewController>(navigation.topViewController());
  ASSERT_TRUE(details);
  ASSERT_TRUE(details->book());
  EXPECT_EQ(details->book()->bookID(), 1001);
  // A second book link goes on top of the first.
  ASSERT_TRUE(app::openWebLink("https://pelloran.example/book/1002"));
  ASSERT_TRUE(waitUntil([&] { return navigation.viewControllers().size() == 3; }));
  person->settle(0.5);

  ASSERT_TRUE(app::openWebLink("https://pelloran.example/author/Jane+Austen"));
  ASSERT_TRUE(waitUntil([&] { return navigation.viewControllers().size() == 2; }));
  EXPECT_TRUE(std::dynamic_pointer_cast<PLCatalogViewController>(navigation.viewControllers().front()));
  auto author = std::dynamic_pointer_cast<PLAuthorViewController>(navigation.topViewController());
  ASSERT_TRUE(author);
  EXPECT_EQ(author->author()->name(), "Jane Austen");
  person->settle(0.5);
  ASSERT_TRUE(app::openWebLink("https://pelloran.example/author/AC%2FDC"));
  ASSERT_TRUE(waitUntil([&] {
    auto top = std::dynamic_pointer_cast<PLAuthorViewController>(navigation.topViewController());
    return navigation.viewControllers().size() == 2 && top && top->author()->name() == "AC/DC";
  }));
  person->settle(0.5);
}

}  // namespace
}  // namespace maintest
