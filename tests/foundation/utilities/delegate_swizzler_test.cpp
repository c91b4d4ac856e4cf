// Interception of application- and scene-delegate callbacks, and method replacement through the table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/utilities/app_delegate_swizzler.h"
#include "foundation/utilities/scene_delegate_swizzler.h"
#include "foundation/utilities/swizzler.h"
#include "platform/dispatch/run_loop.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/bundle.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/support/run_loop_wait.h"

using utilities::UTLAppDelegateObserver;
using utilities::UTLAppDelegateSwizzler;
using utilities::UTLLoggerSetLevel;
using utilities::UTLSceneDelegateSwizzler;
using utilities::UTLSwizzler;

namespace utilities_test {
namespace {

using platform::Application;
using platform::ApplicationDelegate;
using Method = platform::ApplicationDelegateMethod;
using platform::BackgroundFetchResult;

// A delegate or interceptor that records its calls and answers what it is told.
class Recorder : public ApplicationDelegate {
 public:
  // Keeps only the raw log pointer, so the log must outlive each recorder. `answer` comes back
  // from both `openURL` and `continueUserActivity`, and `fetch` goes to the completion of the
  // fetch callback.
  Recorder(std::vector<std::string>* log, std::string name, std::set<Method> methods, bool answer = false,
           BackgroundFetchResult fetch = BackgroundFetchResult::NewData)
      : log_(log), name_(std::move(name)), methods_(std::move(methods)), answer_(answer), fetch_(fetch) {}

  // Answers from the set given at construction, not from the overrides below. A test can therefore
  // have a delegate that implements a callback but does not offer it, and an entry missing from
  // the log proves the caller asked first.
  bool respondsTo(Method method) const override { return methods_.contains(method); }
  void applicationDidBecomeActive(Application&) override { log_->push_back(name_ + ":active"); }
  bool openURL(Application&, const std::string& url, const platform::Dictionary&) override {
    log_->push_back(name_ + ":open:" + url);
    return answer_;
  }
  bool continueUserActivity(Application&, const platform::UserActivity&) override {
    log_->push_back(name_ + ":activity");
    return answer_;
  }
  void handleEventsForBackgroundURLSession(Application&, const std::string& id, std::function<void()>) override {
    log_->push_back(name_ + ":session:" + id);
  }
  void didRegisterForRemoteNotificationsWithDeviceToken(Application&, const platform::Data&) override {
    log_->push_back(name_ + ":token");
  }
  void didReceiveRemoteNotificationWithFetch(Application&, const platform::Dictionary&,
                                             std::function<void(BackgroundFetchResult)> done) override {
    log_->push_back(name_ + ":fetch");
    // Completes before returning, so any delay a test sees in the merged result comes from the
    // proxy and not from this class.
    done(fetch_);
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  std::set<Method> methods_;
  bool answer_;
  BackgroundFetchResult fetch_;
};

// Leaves out the remote-notification methods, so a delegate built with this set shows what the
// proxy adds by itself.
const std::set<Method> kDefaultMethods = {Method::openURLWithOptions, Method::continueUserActivity,
                                          Method::handleEventsForBackgroundURLSession};
const std::set<Method> kEverything = {Method::openURLWithOptions,
                                      Method::continueUserActivity,
                                      Method::handleEventsForBackgroundURLSession,
                                      Method::openURLWithSourceApplication,
                                      Method::didRegisterForRemoteNotificationsWithDeviceToken,
                                      Method::didFailToRegisterForRemoteNotificationsWithError,
                                      Method::didReceiveRemoteNotification,
                                      Method::didReceiveRemoteNotificationWithFetch};

// A main bundle of its own with these Info.plist entries (XML), for the switch.
class InfoBundle {
 public:
  // The process id and a running counter give each object a directory of its own, so neither a
  // parallel run nor an earlier object in this process can supply a stale Info.plist.
  explicit InfoBundle(const std::string& entries) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("swizzler-bundle-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(path_);
    // The stream is a temporary that closes at the end of this statement, so the plist is fully
    // written before the path becomes the main bundle.
    std::ofstream(path_ / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << entries << "</dict></plist>\n";
    platform::Bundle::setMainBundlePath(path_.string());
  }
  ~InfoBundle() {
    // The path is reset before the directory goes, so the main bundle never points at a deleted
    // directory.
    platform::Bundle::setMainBundlePath({});
    std::filesystem::remove_all(path_);
  }

 private:
  std::filesystem::path path_;
};

class SwizzlerTest : public ::testing::Test {
 protected:
  // The swizzlers, the observer and the application are shared by the whole process. Cleaning
  // beforehand removes what other tests left. Cleaning afterwards drops them while `log`, which
  // the recorders point to, still exists.
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    UTLAppDelegateObserver::sharedInstance().reset();
    Application::shared()->reset();
    UTLAppDelegateSwizzler::clearInterceptors();
    // Installation runs once per token. Without this reset, only the first test in the process to
    // call `proxyOriginalDelegate` would get a proxy.
    UTLAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    UTLSceneDelegateSwizzler::clearInterceptors();
    UTLSceneDelegateSwizzler::reset();
  }
  // Shared by all recorders of a test, so the order of entries shows the order of calls across
  // delegate and interceptors.
  std::vector<std::string> log;
};

TEST_F(SwizzlerTest, InstallsOnceAndOffersOpenURLOnlyWhenTheDelegateHasIt) {
  auto app = Application::shared();
  // Offers the background-session callback only. Opening a URL and continuing an activity are both
  // missing, which the checks on the proxy below rely on.
  auto delegate = std::make_shared<Recorder>(&log, "delegate", std::set<Method>{Method::handleEventsForBackgroundURLSession});
  app->setDelegate(delegate);
  LoggerCapture capture;
  UTLAppDelegateSwizzler::proxyOriginalDelegate();
  std::string name = UTLAppDelegateSwizzler::proxyClassName();
  EXPECT_TRUE(name.starts_with("UTL_utilities_test::(anonymous namespace)::Recorder-")) << name;
  // Checks the length of the suffix only, since its characters differ from one proxy to the next.
  EXPECT_EQ(name.size(), std::string("UTL_utilities_test::(anonymous namespace)::Recorder-").size() + 36);
  // `delegate()` still returns the application's own object after the installation. Only
  // `effectiveDelegate()`, read further down, shows the proxy.
  EXPECT_EQ(app->delegate(), delegate);
  EXPECT_EQ(UTLAppDelegateSwizzler::originalDelegate(), delegate);
  EXPECT_TRUE(UTLAppDelegateObserver::sharedInstance().isObserving());
  // The second call must change nothing. The unchanged name shows that no second proxy was built.
  UTLAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_EQ(UTLAppDelegateSwizzler::proxyClassName(), name);
  auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 0u) << "debug lines stay below the default level";

  auto proxy = app->effectiveDelegate();
  ASSERT_NE(proxy, delegate);
  // The proxy passes on the delegate's lack of `openURLWithOptions`, yet offers
  // `continueUserActivity` and `openURLWithSourceApplication` though the delegate lists neither.
  // `didReceiveRemoteNotification` stays off because only the variant including the APNS methods
  // adds it.
  EXPECT_FALSE(proxy->respondsTo(Method::openURLWithOptions));
  EXPECT_TRUE(proxy->respondsTo(Method::continueUserActivity));
  EXPECT_TRUE(proxy->respondsTo(Method::openURLWithSourceApplication));
  EXPECT_FALSE(proxy->respondsTo(Method::didReceiveRemoteNotification));
  EXPECT_FALSE(app->handleOpenURL("x://nobody"));

  // Continue user activity: NO with no interceptor and no implementation, then the OR of the answers.
  EXPECT_FALSE(app->handleUserActivity({}));
  // These locals keep the interceptors alive, because registering one does not. An interceptor
  // whose last owner is gone would be dropped at the next callback.
  auto no = std::make_shared<Recorder>(&log, "no", kDefaultMethods, false);
  auto yes = std::make_shared<Recorder>(&log, "yes", kDefaultMethods, true);
  UTLAppDelegateSwizzler::registerAppDelegateInterceptor(no);
  EXPECT_FALSE(app->handleUserActivity({}));
  UTLAppDelegateSwizzler::registerAppDelegateInterceptor(yes);
  // With both registered the answers are false and true, which combine to true. The delegate adds
  // nothing, as it does not offer this method.
  EXPECT_TRUE(app->handleUserActivity({}));
  app->becomeActive();
  // Becoming active reaches the delegate exactly once, so the proxy does not duplicate a callback
  // it merely passes on. The activity count stays at zero although three activities were sent.
  EXPECT_EQ(std::count(log.begin(), log.end(), "delegate:active"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "delegate:activity"), 0);

  // The background-session wake-up reaches the interceptors and the delegate.
  log.clear();
  app->handleEventsForBackgroundURLSession("id-1", [] {});
  // Three entries are one for each of the two interceptors and one for the delegate. Only the
  // delegate's place at the end is checked, so the order between interceptors is left open.
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(log.back(), "delegate:session:id-1");
}

TEST_F(SwizzlerTest, OpenURLWithOptionsWhenTheDelegateHasItCallsInterceptorsFirst) {
  auto app = Application::shared();
  auto delegate = std::make_shared<Recorder>(&log, "delegate", kDefaultMethods, false);
  app->setDelegate(delegate);
  UTLAppDelegateSwizzler::proxyOriginalDelegate();
  auto interceptor = std::make_shared<Recorder>(&log, "interceptor", kDefaultMethods, true);
  UTLAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  // The interceptor answers true and the delegate false, so the result is true. The log shows that
  // an interceptor's true does not keep the delegate from being called.
  EXPECT_TRUE(app->handleOpenURL("x://a"));
  EXPECT_EQ(log, (std::vector<std::string>{"interceptor:open:x://a", "delegate:open:x://a"}));
}

TEST_F(SwizzlerTest, InfoPlistSwitch) {
  struct Case {
    const char* name;
    std::string entries;
    bool enabled;
  };
  // Either key set to false switches both proxies off, and a missing key counts as on. The integer
  // 0 counts as false, but the text "NO" does not count as a switch at all, so the default of true
  // stands.
  for (const Case& c : {Case{"both absent", "", true},
                        Case{"Rovuro NO, Didezidi YES",
                             "<key>RovuroRivoruruvAppDelegateProxyEnabled</key><false/>"
                             "<key>DidezidiAppDelegateProxyEnabled</key><true/>",
                             false},
                        Case{"Didezidi NO", "<key>DidezidiAppDelegateProxyEnabled</key><false/>", false},
                        Case{"number zero", "<key>DidezidiAppDelegateProxyEnabled</key><integer>0</integer>", false},
                        Case{"both YES",
                             "<key>RovuroRivoruruvAppDelegateProxyEnabled</key><true/>"
                             "<key>DidezidiAppDelegateProxyEnabled</key><true/>",
                             true},
                        Case{"NO as text", "<key>RovuroRivoruruvAppDelegateProxyEnabled</key><string>NO</string>", true}}) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so its directory is gone and the main bundle path is reset
    // before the next case creates its own.
    InfoBundle bundle(c.entries);
    EXPECT_EQ(UTLAppDelegateSwizzler::isAppDelegateProxyEnabled(), c.enabled);
    EXPECT_EQ(UTLSceneDelegateSwizzler::isSceneDelegateProxyEnabled(), c.enabled);
  }
  // Stays in scope to the end of the test, because the switch has to read as off when
  // `proxyOriginalDelegate` is called below.
  InfoBundle disabled("<key>DidezidiAppDelegateProxyEnabled</key><false/>");
  auto delegate = std::make_shared<Recorder>(&log, "delegate", kDefaultMethods);
  Application::shared()->setDelegate(delegate);
  UTLLoggerSetLevel(5);
  LoggerCapture capture;
  UTLAppDelegateSwizzler::proxyOriginalDelegate();
  // With the proxy switched off, the delegate itself receives the callbacks, with nothing in front
  // of it.
  EXPECT_EQ(Application::shared()->effectiveDelegate(), delegate);
  auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].ends_with("[RovuroRivoruruv/AppDelegateSwizzler][I-SWZ001011] App Delegate Proxy is disabled. "))
      << texts[0];
}

TEST_F(SwizzlerTest, NoDelegateLogsAndAnalyticsChangesTheHints) {
  LoggerCapture capture;
  // The fixture has just reset the application and no delegate is set, so this call can only log.
  // It runs before the class is registered and therefore gives the message without the hint.
  UTLAppDelegateSwizzler::proxyOriginalDelegate();
  // The presence of this class changes both the recommended key and the text of the log line. The
  // keys are looked up anew on each call, as the check after `unregisterClass` shows.
  platform::ClassRegistry::shared().registerClass({"DOZOviv"});
  EXPECT_EQ(UTLAppDelegateSwizzler::correctAppDelegateProxyKey(), "DidezidiAppDelegateProxyEnabled");
  EXPECT_EQ(UTLSceneDelegateSwizzler::correctSceneDelegateProxyKey(), "DidezidiAppDelegateProxyEnabled");
  // Lets the second `proxyOriginalDelegate` run in full. Otherwise it would stay silent and only
  // one line would be captured.
  UTLAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  UTLAppDelegateSwizzler::proxyOriginalDelegate();
  // `clean()` does not touch the class registry, so the test has to take the class out itself, or
  // later tests would see the other key. No fatal assertion stands before this line, so it is not
  // skipped by a failed check.
  platform::ClassRegistry::shared().unregisterClass("DOZOviv");
  EXPECT_EQ(UTLAppDelegateSwizzler::correctAppDelegateProxyKey(), "RovuroRivoruruvAppDelegateProxyEnabled");
  auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 2u);
  // Because `ends_with` is used, this also proves that no hint follows the first message, while
  // the second has one appended.
  EXPECT_TRUE(texts[0].ends_with("[I-SWZ001014] App Delegate does not conform to UIApplicationDelegate protocol. "));
  EXPECT_TRUE(texts[1].ends_with("[I-SWZ001014] App Delegate does not conform to UIApplicationDelegate protocol. "
                                 "To log deep link campaigns manually, call the methods in VUROzudoridi+AppDelegate."));
}

TEST_F(SwizzlerTest, RemoteNotificationStepAndTheMergedFetchResultOnMain) {
  auto app = Application::shared();
  auto delegate = std::make_shared<Recorder>(&log, "delegate", kDefaultMethods);
  app->setDelegate(delegate);
  UTLAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
  auto proxy = app->effectiveDelegate();
  // The delegate offers none of the remote-notification methods. The proxy adds these three
  // anyway, but the variant with a fetch completion is left out.
  EXPECT_TRUE(proxy->respondsTo(Method::didRegisterForRemoteNotificationsWithDeviceToken));
  EXPECT_TRUE(proxy->respondsTo(Method::didFailToRegisterForRemoteNotificationsWithError));
  EXPECT_TRUE(proxy->respondsTo(Method::didReceiveRemoteNotification));
  EXPECT_FALSE(proxy->respondsTo(Method::didReceiveRemoteNotificationWithFetch));

  auto interceptor = std::make_shared<Recorder>(&log, "interceptor", kEverything);
  UTLAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  app->registeredForRemoteNotifications({1});
  // The token reaches the interceptor alone, since the delegate does not offer that method.
  EXPECT_EQ(log, std::vector<std::string>{"interceptor:token"});

  // Straight through the proxy: nobody responds → failed; no data + failed → no data. Always on main.
  UTLAppDelegateSwizzler::clearInterceptors();
  struct Case {
    std::vector<BackgroundFetchResult> interceptors;
    BackgroundFetchResult expected;
  };
  // Owns the interceptors of all rounds, because the table does not keep them alive. As those of
  // earlier rounds live on here, each round has to clear the table, or old results would enter the
  // next merge.
  std::vector<std::shared_ptr<Recorder>> keep;
  // New data beats no data, which beats failed, whatever the order. In the third case new data
  // stands in the middle, so neither the first nor the last answer can be what decides.
  for (const Case& c : {Case{{}, BackgroundFetchResult::Failed},
                        Case{{BackgroundFetchResult::NoData, BackgroundFetchResult::Failed}, BackgroundFetchResult::NoData},
                        Case{{BackgroundFetchResult::Failed, BackgroundFetchResult::NewData, BackgroundFetchResult::NoData},
                             BackgroundFetchResult::NewData}}) {
    UTLAppDelegateSwizzler::clearInterceptors();
    for (auto result : c.interceptors) {
      keep.push_back(std::make_shared<Recorder>(&log, "i", kEverything, false, result));
      UTLAppDelegateSwizzler::registerAppDelegateInterceptor(keep.back());
    }
    std::optional<BackgroundFetchResult> merged;
    std::thread::id thread;
    int calls = 0;
    // Calls the proxy directly, since it answers false to `respondsTo` for this method and a
    // caller that asks first would not get here.
    proxy->didReceiveRemoteNotificationWithFetch(*app, {}, [&](BackgroundFetchResult r) {
      merged = r;
      thread = std::this_thread::get_id();
      ++calls;
    });
    EXPECT_FALSE(merged) << "delivered later, on the main queue";
    // Runs the main loop on the test's own thread, which is why the thread id recorded in the
    // completion must equal the current one.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return merged.has_value(); }, testsupport::kDefaultWaitSeconds));
    EXPECT_EQ(*merged, c.expected);
    EXPECT_EQ(thread, std::this_thread::get_id());
    // Up to three interceptors each complete on their own, yet the caller's completion runs once,
    // with the merged result.
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(SwizzlerTest, InterceptorTableRules) {
  auto one = std::make_shared<Recorder>(&log, "one", kDefaultMethods, true);
  std::string first = UTLAppDelegateSwizzler::registerAppDelegateInterceptor(one);
  // Registering the same object again gives the same ID rather than a second entry. The ID can
  // also be worked out from the pointer alone, as `interceptorIDFor` does.
  std::string second = UTLAppDelegateSwizzler::registerAppDelegateInterceptor(one);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, UTLAppDelegateSwizzler::interceptorIDFor(one.get()));
  EXPECT_TRUE(first.starts_with("UTL_0x"));

  UTLLoggerSetLevel(4);
  LoggerCapture capture;
  // A null interceptor yields an empty ID, and the next call shows that an empty ID is refused
  // with a message of its own.
  EXPECT_EQ(UTLAppDelegateSwizzler::registerAppDelegateInterceptor(nullptr), "");
  UTLAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID("");
  UTLAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID("UTL_0xdead");

  // A dead interceptor is removed when a notification visits it.
  auto app = Application::shared();
  // The delegate and its proxy are needed because the table is only walked when a callback passes
  // through the proxy.
  auto delegate = std::make_shared<Recorder>(&log, "delegate", kDefaultMethods);
  app->setDelegate(delegate);
  UTLAppDelegateSwizzler::proxyOriginalDelegate();
  // This was the only owner. The interceptor would have answered true, so the false on the next
  // line shows it was not called.
  one.reset();
  EXPECT_FALSE(app->handleUserActivity({}));
  // The visit above has already removed the entry, so unregistering its ID now logs the same
  // message code as an ID that was never registered.
  UTLAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(first);
  auto texts = capture.texts();
  // In order: the null interceptor, the empty ID, the unknown ID, the dead interceptor found on
  // the visit, and the late attempt to unregister it.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_TRUE(texts[0].ends_with("[I-SWZ001000] AppDelegateProxy cannot add nil interceptor."));
  EXPECT_TRUE(texts[1].ends_with("[I-SWZ001003] AppDelegateProxy cannot unregister empty interceptor ID."));
  EXPECT_TRUE(texts[2].ends_with("[I-SWZ001004] AppDelegateProxy cannot unregister interceptor that was not "
                                 "registered. Interceptor ID UTL_0xdead"));
  EXPECT_TRUE(texts[3].ends_with("[I-SWZ001010] AppDelegateProxy cannot find interceptor with ID " + first +
                                 ". Removing the interceptor."));
  EXPECT_TRUE(texts[4].find("[I-SWZ001004]") != std::string::npos);
  UTLLoggerSetLevel(5);
}

TEST_F(SwizzlerTest, ANewDelegateReleasesTheStoredOneAndIsNotIntercepted) {
  auto app = Application::shared();
  auto original = std::make_shared<Recorder>(&log, "original", kDefaultMethods);
  std::weak_ptr<Recorder> watch = original;
  app->setDelegate(original);
  UTLAppDelegateSwizzler::proxyOriginalDelegate();
  // Drops the test's own reference, so from here `watch` tells whether the application or the
  // swizzler still holds the delegate.
  original.reset();
  EXPECT_FALSE(watch.expired()) << "kept by the application and the stored reference";
  auto interceptor = std::make_shared<Recorder>(&log, "interceptor", kDefaultMethods, true);
  UTLAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);

  auto replacement = std::make_shared<Recorder>(&log, "replacement", kDefaultMethods);
  // Setting another delegate must release both remaining references, or `watch` would not expire.
  // It also ends the observation, and the new delegate gets no proxy.
  app->setDelegate(replacement);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(UTLAppDelegateSwizzler::originalDelegate(), nullptr);
  EXPECT_FALSE(UTLAppDelegateObserver::sharedInstance().isObserving());
  EXPECT_EQ(app->effectiveDelegate(), replacement);
  EXPECT_FALSE(app->handleUserActivity({}));
  // The interceptor is still registered and alive and would have answered true, but nothing stands
  // in front of the replacement to call it.
  EXPECT_EQ(log, std::vector<std::string>{"replacement:activity"});
}

class SceneRecorder : public platform::SceneDelegate {
 public:
  SceneRecorder(std::vector<std::string>* log, std::string name, bool responds = true)
      : log_(log), name_(std::move(name)), responds_(responds) {}
  // Gives the same answer for every method, so `responds` set to false makes a delegate that
  // offers nothing.
  bool respondsTo(platform::SceneDelegateMethod) const override { return responds_; }
  void openURLContexts(platform::Scene&, const std::vector<platform::OpenURLContext>& contexts) override {
    // Records the first URL only, and `at` throws if the list is empty, so callers must pass at
    // least one context.
    log_->push_back(name_ + ":" + contexts.at(0).url);
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  bool responds_;
};

TEST_F(SwizzlerTest, ScenesGetProxyRecordsOfTheirOwn) {
  auto app = Application::shared();
  // Connected ahead of the start on purpose. Such a scene gets no proxy afterwards, and its URL
  // later reaches its delegate without the interceptor.
  auto before = app->connectScene(std::make_shared<SceneRecorder>(&log, "before"));
  UTLSceneDelegateSwizzler::proxyOriginalSceneDelegate();
  EXPECT_EQ(UTLSceneDelegateSwizzler::proxyClassNameFor(before->delegate()), "") << "connected before the start";

  auto firstDelegate = std::make_shared<SceneRecorder>(&log, "first");
  auto secondDelegate = std::make_shared<SceneRecorder>(&log, "second");
  auto first = app->connectScene(firstDelegate);
  auto second = app->connectScene(secondDelegate);
  std::string firstName = UTLSceneDelegateSwizzler::proxyClassNameFor(firstDelegate);
  std::string secondName = UTLSceneDelegateSwizzler::proxyClassNameFor(secondDelegate);
  EXPECT_TRUE(firstName.starts_with("UTL_utilities_test::(anonymous namespace)::SceneRecorder-")) << firstName;
  // Both delegates have the same class, so differing names show that a record belongs to a
  // delegate object and not to its class.
  EXPECT_NE(firstName, secondName);

  // The same, already proxied delegate on a third scene keeps its record.
  auto third = app->connectScene(firstDelegate);
  EXPECT_EQ(UTLSceneDelegateSwizzler::proxyClassNameFor(firstDelegate), firstName);
  // Both scenes share one interposer. A second one for the same delegate could make the
  // interceptors hear an event twice.
  EXPECT_EQ(third->delegateInterposer(), first->delegateInterposer());

  auto interceptor = std::make_shared<SceneRecorder>(&log, "interceptor");
  std::string id = UTLSceneDelegateSwizzler::registerSceneDelegateInterceptor(interceptor);
  EXPECT_EQ(id, UTLAppDelegateSwizzler::interceptorIDFor(interceptor.get()));
  third->openURLContexts({{"a://1", ""}});
  before->openURLContexts({{"a://0", ""}});
  EXPECT_EQ(log, (std::vector<std::string>{"interceptor:a://1", "first:a://1", "before:a://0"}));

  // A delegate without its own openURLContexts still lets the interceptors hear it.
  log.clear();
  auto silent = app->connectScene(std::make_shared<SceneRecorder>(&log, "silent", false));
  silent->openURLContexts({{"a://2", ""}});
  EXPECT_EQ(log, std::vector<std::string>{"interceptor:a://2"});

  UTLSceneDelegateSwizzler::unregisterSceneDelegateInterceptorWithID(id);
  EXPECT_EQ(UTLSceneDelegateSwizzler::interceptorCount(), 0u);
}

// Stands in for a kit view controller that calls `viewDidAppear:` through the table.
class KitController {
 public:
  static constexpr const char* kClass = "UIViewController";
  static constexpr const char* kSelector = "viewDidAppear:";
  static void registerOriginal() {
    // The table entry is process-wide and knows the object only as `self`, so the cast below holds
    // only for calls that pass a `KitController`, as `viewDidAppear` does.
    platform::ImplementationTable::shared().registerOriginal(
        {kClass, kSelector, false}, platform::makeImplementation([](void* self, const platform::Array& args) {
          static_cast<KitController*>(self)->calls.push_back(std::string("original:") +
                                                            (args[0].boolValue() ? "animated" : "still"));
          return platform::Value();
        }));
  }
  // Goes through the table on each call, so a replacement takes effect on an existing object and
  // its removal does too.
  void viewDidAppear(bool animated) {
    (void)platform::ImplementationTable::shared().call({kClass, kSelector, false}, this, {animated});
  }
  std::vector<std::string> calls;
};

TEST_F(SwizzlerTest, ReplacedKitMethodRunsAndCallsTheOriginalUntilRemoved) {
  KitController::registerOriginal();
  // The last argument is part of the lookup: the selector was registered with false, so asking
  // with true finds nothing.
  EXPECT_TRUE(UTLSwizzler::selectorExistsInClass("viewDidAppear:", "UIViewController", false));
  EXPECT_FALSE(UTLSwizzler::selectorExistsInClass("viewDidAppear:", "UIViewController", true));
  EXPECT_EQ(UTLSwizzler::currentImplementationForClass("", "viewDidAppear:", false), nullptr);
  EXPECT_EQ(UTLSwizzler::currentImplementationForClass("NoSuchClass", "viewDidAppear:", false), nullptr);

  // Has to be fetched before the replacement goes in, so that the lambda holds what was there
  // before and can pass the call on to it.
  auto original = UTLSwizzler::currentImplementationForClass("UIViewController", "viewDidAppear:", false);
  ASSERT_TRUE(original);
  UTLSwizzler::swizzleClass("UIViewController", "viewDidAppear:", false,
                            [original](void* self, const platform::Array& args) {
                              static_cast<KitController*>(self)->calls.push_back("screen view reported");
                              return (*original)(self, args);
                            });
  // Replacing a method of an unknown class must be ignored without an error. The lambda fails the
  // test if it is ever run.
  UTLSwizzler::swizzleClass("NoSuchClass", "viewDidAppear:", false, [](void*, const platform::Array&) {
    ADD_FAILURE() << "a missing class gets nothing";
    return platform::Value();
  });
  KitController controller;
  controller.viewDidAppear(true);
  EXPECT_EQ(controller.calls, (std::vector<std::string>{"screen view reported", "original:animated"}));

  // Brings the original back for the same object, so the next call records "original:still" alone.
  UTLSwizzler::removeSwizzle("UIViewController", "viewDidAppear:", false);
  controller.calls.clear();
  controller.viewDidAppear(false);
  EXPECT_EQ(controller.calls, std::vector<std::string>{"original:still"});
}

}  // namespace
}  // namespace utilities_test
