/*
 * Checks which observers a notification center calls for a post, in what order and on which
 * thread. Observers write into locals captured by reference, and the assertions read those locals
 * once post has returned, because delivery is complete by then even for an observer that runs on a
 * queue. Most cases build their own center on the stack, so their registrations end with the test.
 * The one that uses the shared default center has to remove its observer itself.
 */
#include "platform/notifications/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/run_loop.h"

namespace platform {
namespace {

// An upper bound in seconds for pumping the main run loop, so that a lost notification fails the
// test instead of hanging it.
constexpr double kTimeout = 10.0;
constexpr char kPlaybackStarted[] = "test.PlaybackStarted";
constexpr char kPlaybackPaused[] = "test.PlaybackPaused";

struct Sender {
  int id;
};

TEST(NotificationCenter, DeliversToMatchingObserversInRegistrationOrderWithObjectAndUserInfo) {
  NotificationCenter center;
  std::vector<std::string> calls;
  auto sender = std::make_shared<Sender>(Sender{7});
  // The first nullptr accepts a post from any object, the second names no queue, so the callback
  // runs inside post on the calling thread.
  center.addObserverForName(kPlaybackStarted, nullptr, nullptr, [&](const Notification& n) {
    calls.push_back("first " + n.name + " " + std::to_string(n.objectAs<Sender>()->id) + " " +
                    std::to_string(n.userInfo.get("chapter").integerValue()));
  });
  // An empty name matches every notification name; the observer still keeps its place in
  // registration order and so runs between "first" and "second".
  center.addObserverForName("", nullptr, nullptr, [&](const Notification& n) { calls.push_back("all " + n.name); });
  center.addObserverForName(kPlaybackPaused, nullptr, nullptr, [&](const Notification&) { calls.push_back("paused"); });
  center.addObserverForName(kPlaybackStarted, nullptr, nullptr,
                            [&](const Notification&) { calls.push_back("second"); });

  Dictionary userInfo;
  userInfo.set("chapter", Value(3));
  center.post(kPlaybackStarted, sender, userInfo);
  // "paused" is absent because its name differs. The first entry ends in "7 3": the sender's id,
  // then the chapter from the user info.
  EXPECT_EQ(calls, (std::vector<std::string>{"first test.PlaybackStarted 7 3", "all test.PlaybackStarted", "second"}));
}

TEST(NotificationCenter, ObjectFilterMatchesBySenderIdentity) {
  NotificationCenter center;
  auto mine = std::make_shared<Sender>(Sender{1});
  // Holds the same id as mine but lives at another address, so a filter that compared values
  // instead of pointers would count it.
  auto equalButOther = std::make_shared<Sender>(Sender{1});
  int forMine = 0;
  int forAny = 0;
  // The filter is the raw pointer, used for identity; posts carry the shared_ptr to the same
  // object.
  center.addObserverForName(kPlaybackStarted, mine.get(), nullptr, [&](const Notification&) { ++forMine; });
  center.addObserverForName(kPlaybackStarted, nullptr, nullptr, [&](const Notification&) { ++forAny; });

  center.post(kPlaybackStarted, mine);
  center.post(kPlaybackStarted, equalButOther);
  // A post without an object does not satisfy an object filter, but still reaches the unfiltered
  // observer. That makes 1 for mine and 3 for any.
  center.post(kPlaybackStarted);
  EXPECT_EQ(forMine, 1);
  EXPECT_EQ(forAny, 3);
}

TEST(NotificationCenter, RemovalByTokenAndByOwner) {
  NotificationCenter center;
  int owner = 0;  // any identity serves as the owner
  int otherOwner = 0;
  std::vector<std::string> calls;
  // Registration by name hands back a token for later removal, while addObserver ties the entry to
  // an owner pointer instead.
  const ObserverToken token = center.addObserverForName(kPlaybackStarted, nullptr, nullptr,
                                                        [&](const Notification&) { calls.push_back("token"); });
  center.addObserver(&owner, kPlaybackStarted, nullptr, [&](const Notification&) { calls.push_back("owner started"); });
  center.addObserver(&owner, kPlaybackPaused, nullptr, [&](const Notification&) { calls.push_back("owner paused"); });
  center.addObserver(&otherOwner, kPlaybackPaused, nullptr, [&](const Notification&) { calls.push_back("other"); });
  EXPECT_EQ(center.observerCount(kPlaybackStarted), 2u);
  EXPECT_EQ(center.observerCount(kPlaybackPaused), 2u);

  center.removeObserver(token);
  // Removes only the owner's entry for this one name. Its paused entry stays, which is why that
  // count is still 2 below.
  center.removeObserver(&owner, kPlaybackStarted);
  EXPECT_EQ(center.observerCount(kPlaybackStarted), 0u);
  EXPECT_EQ(center.observerCount(kPlaybackPaused), 2u);
  center.post(kPlaybackStarted);
  center.post(kPlaybackPaused);
  EXPECT_EQ(calls, (std::vector<std::string>{"owner paused", "other"}));

  calls.clear();
  // Without a name, everything registered for this owner goes, and entries of other owners are
  // untouched.
  center.removeObserver(&owner);
  center.post(kPlaybackPaused);
  EXPECT_EQ(calls, (std::vector<std::string>{"other"}));
}

TEST(NotificationCenter, ObserverRemovedByAnEarlierOneInTheSamePostIsNotCalled) {
  NotificationCenter center;
  std::vector<std::string> calls;
  // Captured by reference and filled in after the first observer is registered. It must hold the
  // real token before post runs, as the callback reads it then.
  ObserverToken second = 0;
  center.addObserverForName(kPlaybackStarted, nullptr, nullptr, [&](const Notification&) {
    calls.push_back("first");
    center.removeObserver(second);
    // An observer added during a post is not part of that post, so "added" first shows up in the
    // next one.
    center.addObserverForName(kPlaybackStarted, nullptr, nullptr,
                              [&](const Notification&) { calls.push_back("added"); });
  });
  second = center.addObserverForName(kPlaybackStarted, nullptr, nullptr,
                                     [&](const Notification&) { calls.push_back("second"); });
  // Declared before the registration so that the callback can capture it; by the time the callback
  // runs, the assignment below has happened.
  ObserverToken self = 0;
  self = center.addObserverForName(kPlaybackStarted, nullptr, nullptr, [&](const Notification&) {
    calls.push_back("self-removing");
    center.removeObserver(self);
  });

  center.post(kPlaybackStarted);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "self-removing"}));
  calls.clear();
  // The second and the self-removing observer are gone. "first" adds yet another observer here,
  // but only the one added during the previous post is called, hence a single "added".
  center.post(kPlaybackStarted);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

TEST(NotificationCenter, ObserverWithAQueueRunsThereAndPostWaitsForIt) {
  NotificationCenter center;
  auto queue = DispatchQueue::serial("test.observer");
  std::string label;
  // The callback records the label of the queue it runs on, which proves that the given queue was
  // used and not the posting thread.
  center.addObserverForName(kPlaybackStarted, nullptr, queue,
                            [&](const Notification&) { label = DispatchQueue::currentLabel(); });
  center.post(kPlaybackStarted);
  EXPECT_EQ(label, "test.observer");  // already set: post returned after the observer ran
}

TEST(NotificationCenter, PostFromAnotherThreadReachesAMainQueueObserverOnTheMainThread) {
  NotificationCenter center;
  bool onMain = false;
  // Atomic because the poster thread sets it while the main thread polls it in the run loop.
  std::atomic<bool> posted{false};
  center.addObserverForName(kPlaybackStarted, nullptr, DispatchQueue::main(),
                            [&](const Notification&) { onMain = isMainThread(); });
  std::thread poster([&] {
    center.post(kPlaybackStarted);
    posted = true;
  });
  // The post blocks its thread until the observer has run on the main queue, so the main thread
  // must pump its loop here. Joining first would deadlock: the poster would wait for the main
  // queue and the main thread for the poster.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return posted.load(); }, kTimeout));
  poster.join();
  EXPECT_TRUE(onMain);
}

TEST(NotificationCenter, ObserversWithoutAQueueRunOnThePostingThread) {
  auto& center = NotificationCenter::defaultCenter();
  EXPECT_EQ(&center, &NotificationCenter::defaultCenter());
  std::thread::id postingThread;
  std::thread::id observerThread;
  const ObserverToken token = center.addObserverForName(
      kPlaybackPaused, nullptr, nullptr, [&](const Notification&) { observerThread = std::this_thread::get_id(); });
  // Both ids are plain variables written on the poster thread; the join below makes them visible
  // to this thread before they are compared.
  std::thread poster([&] {
    postingThread = std::this_thread::get_id();
    center.post(kPlaybackPaused);
  });
  poster.join();
  // The default center outlives this test and the callback refers to a local of it, so the
  // observer must not stay registered.
  center.removeObserver(token);
  EXPECT_EQ(observerThread, postingThread);
}

TEST(NotificationCenter, ConcurrentPostsAndRemovalsAreSafe) {
  NotificationCenter center;
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads add, post and remove on one center at once, so registrations change while other
    // threads' posts are being delivered.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const ObserverToken token =
            center.addObserverForName(kPlaybackStarted, nullptr, nullptr, [&](const Notification&) { ++delivered; });
        center.post(kPlaybackStarted);
        center.removeObserver(token);
      }
    });
  }
  // Joining before the check also keeps delivered and the center alive for as long as a callback
  // can use them.
  for (auto& thread : threads) thread.join();
  // 4 threads times 200 posts gives the minimum of 800. The total may be higher, because a post
  // also reaches observers that other threads have registered at that moment.
  EXPECT_GE(delivered, 800);  // each post sees at least its own observer
}

}  // namespace
}  // namespace platform
