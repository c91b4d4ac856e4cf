// Optional delegate callbacks, the delegate interposer slot, delegate-change observers and scenes.

#include <gtest/gtest.h>

#include "platform/foundation/error.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/system/scene.h"

namespace platform {
namespace {

// Writes each callback to a shared log as "name:event", so one list shows both which delegate was
// called and in what order. The log pointer starts null and must be set before a logging callback
// can arrive.
class Recorder : public ApplicationDelegate {
 public:
  explicit Recorder(std::string name, bool remote = false) : name(std::move(name)), remote(remote) {}
  std::vector<std::string>* log = nullptr;
  std::string name;
  bool remote;

  bool respondsTo(ApplicationDelegateMethod method) const override {
    // Relies on the enumerator order: openURLWithSourceApplication and whatever follows it are
    // answered by the remote flag, and earlier methods keep the base class's answer. Moving an
    // enumerator across that point changes what this recorder claims to support.
    if (method >= ApplicationDelegateMethod::openURLWithSourceApplication) return remote;
    return ApplicationDelegate::respondsTo(method);
  }
  void applicationDidBecomeActive(Application&) override { log->push_back(name + ":active"); }
  bool openURL(Application&, const std::string& url, const Dictionary&) override {
    log->push_back(name + ":open:" + url);
    return true;
  }
  bool openURLWithSourceApplication(Application&, const std::string& url, const std::string& source,
                                    const Value&) override {
    log->push_back(name + ":openSource:" + url + ":" + source);
    return true;
  }
  void didRegisterForRemoteNotificationsWithDeviceToken(Application&, const Data& token) override {
    log->push_back(name + ":token:" + std::to_string(token.size()));
  }
  void didFailToRegisterForRemoteNotificationsWithError(Application&, const Error&) override {
    log->push_back(name + ":tokenFailed");
  }
  void didReceiveRemoteNotification(Application&, const Dictionary&) override { log->push_back(name + ":remote"); }
  void didReceiveRemoteNotificationWithFetch(Application&, const Dictionary&,
                                             std::function<void(BackgroundFetchResult)> done) override {
    log->push_back(name + ":fetch");
    // Completes before returning, so a test can read the result straight after the call.
    done(BackgroundFetchResult::NewData);
  }
};

class InterposerTest : public ::testing::Test {
 protected:
  // The application is one shared object, so it is reset before a test as well as after it;
  // neither a delegate nor a scene from one test should reach the next.
  void SetUp() override { Application::shared()->reset(); }
  void TearDown() override { Application::shared()->reset(); }
  // Recorders hold its address. TearDown runs before the fixture's members are destroyed, so the
  // reset happens while the log still exists.
  std::vector<std::string> log;
};

TEST_F(InterposerTest, OptionalCallbacksAreCalledOnlyWhenTheDelegateRespondsToThem) {
  auto app = Application::shared();
  auto plain = std::make_shared<Recorder>("plain");
  plain->log = &log;
  app->setDelegate(plain);
  EXPECT_FALSE(app->handleOpenURLWithSourceApplication("x://a", "com.src"));
  app->registeredForRemoteNotifications({1, 2});
  app->receiveRemoteNotification({});
  // Starts at a value other than the expected one, so Failed proves that the completion ran even
  // though the delegate lacks the callback.
  BackgroundFetchResult result = BackgroundFetchResult::NewData;
  app->receiveRemoteNotificationWithFetch({}, [&](BackgroundFetchResult r) { result = r; });
  EXPECT_EQ(result, BackgroundFetchResult::Failed);
  EXPECT_TRUE(app->handleOpenURL("x://b"));
  EXPECT_EQ(log, (std::vector<std::string>{"plain:open:x://b"}));

  log.clear();
  auto remote = std::make_shared<Recorder>("remote", true);
  remote->log = &log;
  app->setDelegate(remote);
  EXPECT_TRUE(app->handleOpenURLWithSourceApplication("x://a", "com.src"));
  app->registeredForRemoteNotifications({1, 2});
  app->failedToRegisterForRemoteNotifications(Error{});
  app->receiveRemoteNotification({});
  // The result still holds Failed from the first half, so NewData can only come from this
  // delegate's own completion.
  app->receiveRemoteNotificationWithFetch({}, [&](BackgroundFetchResult r) { result = r; });
  EXPECT_EQ(result, BackgroundFetchResult::NewData);
  // The 2 in "token:2" is the token's size in bytes, from {1, 2}.
  EXPECT_EQ(log, (std::vector<std::string>{"remote:openSource:x://a:com.src", "remote:token:2", "remote:tokenFailed",
                                           "remote:remote", "remote:fetch"}));
}

TEST_F(InterposerTest, InterposerTakesTheCallsOnlyWhileItsObjectIsTheDelegate) {
  auto app = Application::shared();
  auto real = std::make_shared<Recorder>("real");
  auto interposer = std::make_shared<Recorder>("interposer", true);
  real->log = interposer->log = &log;
  app->setDelegate(real);
  // The second argument names the delegate the interposer stands in for. delegate() goes on
  // answering that object, while calls go to effectiveDelegate().
  app->setDelegateInterposer(interposer, real);
  EXPECT_EQ(app->delegate(), real);
  EXPECT_EQ(app->effectiveDelegate(), interposer);
  app->becomeActive();
  // The real delegate was made without the remote flag and does not respond to this method, so
  // true shows that the interposer itself was asked.
  EXPECT_TRUE(app->handleOpenURLWithSourceApplication("x://a", "s"));

  auto other = std::make_shared<Recorder>("other");
  other->log = &log;
  // Setting a different delegate is enough to end the interposer's turn; nothing clears it
  // explicitly. The next activation is therefore logged by "other" alone.
  app->setDelegate(other);
  app->becomeActive();
  EXPECT_EQ(log, (std::vector<std::string>{"interposer:active", "interposer:openSource:x://a:s", "other:active"}));
}

TEST_F(InterposerTest, DelegateObserversHearEverySet) {
  auto app = Application::shared();
  auto first = std::make_shared<Recorder>("first");
  auto second = std::make_shared<Recorder>("second");
  // Raw pointers serve for comparison only; first and second keep the objects alive until the
  // check at the end.
  std::vector<std::pair<ApplicationDelegate*, ApplicationDelegate*>> changes;
  auto token = app->addDelegateObserver([&](const auto& oldDelegate, const auto& newDelegate) {
    changes.emplace_back(oldDelegate.get(), newDelegate.get());
  });
  app->setDelegate(first);
  // Setting the same delegate again is still reported, as the pair (first, first), so observers
  // must not take a call to mean that the delegate differs.
  app->setDelegate(first);
  app->setDelegate(second);
  // Removed before the last set, so the change from second to null must be absent from the list.
  app->removeDelegateObserver(token);
  app->setDelegate(nullptr);
  EXPECT_EQ(changes, (std::vector<std::pair<ApplicationDelegate*, ApplicationDelegate*>>{
                         {nullptr, first.get()}, {first.get(), first.get()}, {first.get(), second.get()}}));
}

// The scene counterpart of Recorder. One flag answers for every method, so a silent instance shows
// what happens when a delegate lacks the callback.
class SceneRecorder : public SceneDelegate {
 public:
  SceneRecorder(std::vector<std::string>* log, std::string name, bool responds = true)
      : log(log), name(std::move(name)), responds(responds) {}
  bool respondsTo(SceneDelegateMethod) const override { return responds; }
  void openURLContexts(Scene&, const std::vector<OpenURLContext>& contexts) override {
    // Logs the first URL only; at() throws if the list is empty.
    log->push_back(name + ":" + contexts.at(0).url);
  }
  std::vector<std::string>* log;
  std::string name;
  bool responds;
};

TEST_F(InterposerTest, ConnectingAScenePostsAndScenesRouteThroughTheirInterposer) {
  auto app = Application::shared();
  EXPECT_TRUE(app->connectedScenes().empty());
  std::vector<const void*> connected;
  auto& center = NotificationCenter::defaultCenter();
  auto token = center.addObserverForName(kSceneWillConnectNotification, nullptr, nullptr, [&](const Notification& n) {
    connected.push_back(n.object.get());
    // The scene must already be findable when the notification arrives, so connectScene has to
    // register it before posting. The observer is added before the scene connects, or it would
    // miss the post.
    EXPECT_TRUE(Application::shared()->connectedScene(n.object.get()));
  });
  std::vector<std::string> posted;
  auto foreground = center.addObserverForName(kSceneWillEnterForegroundNotification, nullptr, nullptr,
                                              [&](const Notification&) { posted.push_back("foreground"); });
  auto deactivate = center.addObserverForName(kSceneWillDeactivateNotification, nullptr, nullptr,
                                              [&](const Notification&) { posted.push_back("deactivate"); });
  auto delegate = std::make_shared<SceneRecorder>(&log, "delegate");
  auto scene = app->connectScene(delegate);
  // Also shows that the notification's object is the scene itself and that it was posted exactly
  // once.
  EXPECT_EQ(connected, std::vector<const void*>{scene.get()});
  scene->enterForeground();
  scene->deactivate();
  EXPECT_EQ(posted, (std::vector<std::string>{"foreground", "deactivate"}));

  scene->openURLContexts({{"a://1", ""}});
  auto interposer = std::make_shared<SceneRecorder>(&log, "interposer");
  scene->setDelegateInterposer(interposer, delegate);
  EXPECT_EQ(scene->delegate(), delegate);
  scene->openURLContexts({{"a://2", ""}});
  scene->setDelegate(std::make_shared<SceneRecorder>(&log, "silent", false));
  scene->openURLContexts({{"a://3", ""}});
  EXPECT_EQ(log, (std::vector<std::string>{"delegate:a://1", "interposer:a://2"}));
  // The callbacks capture local vectors by reference and the center is shared, so an observer left
  // behind could write to destroyed objects on a later post.
  for (auto t : {token, foreground, deactivate}) center.removeObserver(t);
}

}  // namespace
}  // namespace platform
