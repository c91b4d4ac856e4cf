// The engine with the application around it: links opened while it runs, user activities and launch links
// reported as campaigns, the deferred deep link asked from the stand-in service server and handed to the
// app delegate stand-in, store purchases reaching the store as purchase rows, and the background task held
// after resigning active. A real store, keychain and settings in a temporary home, on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/files.h"
#include "analytics/base/user_defaults.h"
#include "analytics/engine/campaigns.h"
#include "analytics/engine/conditional_user_properties.h"
#include "analytics/engine/iap_reporter.h"
#include "analytics/engine/lifecycle.h"
#include "analytics/engine/measurement.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/support/aeu.h"
#include "analytics/support/app_delegate_interceptor.h"
#include "analytics/support/consent_settings.h"
#include "foundation/utilities/app_delegate_swizzler.h"
#include "foundation/utilities/network.h"
#include "platform/dispatch/clock.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "platform/store/payments.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/engine/receipt_builder.h"
#include "tests/analytics/messages/protoc.h"
#include "tests/support/run_loop_wait.h"
#include "tools/service-server/service_server.h"

using utilities::UTLAppDelegateObserver;
using utilities::UTLAppDelegateSwizzler;
using utilities::UTLNetwork;

namespace analytics::enginetest {
namespace {

using platform::Dictionary;
using platform::Value;

constexpr const char* kAppID = "1:123:ios:abc";
constexpr const char* kBundleID = "com.example.links";
// The deferred-link test expects this value back as the request's "rdid" item, sent with id type
// "idfa".
constexpr const char* kAdvertisingID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
constexpr const char* kMay1Text = "2024-05-01T10:00:00Z";
// The same instant as kMay1Text in epoch seconds: 1714521600 is midnight UTC and ten hours add
// 36000. The purchase test puts the text in the receipt and this number in the transaction, so the
// two must change together.
constexpr double kMay1 = 1714557600;

// Tracking authorised with an advertising ID, not limited; or, when not tracked, neither.
class Advertising final : public MSRIdentitySupport {
 public:
  explicit Advertising(bool tracked = true) : tracked_(tracked) {}
  // True for both settings, so an untracked device counts as one whose user answered "denied", not
  // as one with no answer.
  bool hasAppDataConsentStatus() const override { return true; }
  std::uint64_t appDataConsentStatus() const override {
    return tracked_ ? kMSRATTStatusAuthorized : kMSRATTStatusDenied;
  }
  bool hasLimitedAdTracking() const override { return true; }
  bool limitedAdTracking() const override { return !tracked_; }
  // An untracked device gives no ID at all instead of an empty or zeroed one.
  std::optional<std::string> resettableDeviceID() const override {
    if (!tracked_) return std::nullopt;
    return std::string(kAdvertisingID);
  }

 private:
  bool tracked_;
};

// The front end as far as these roads need it: internal events it is handed go to the engine's road. Like
// the front end's operation queue, it holds what comes before the engine is known.
class ForwardingHooks final : public MSRAnalyticsHooks {
 public:
  // The mutex covers only the engine lookup and the holding list. The engine is called after the
  // lock is released, kept alive by the local shared pointer, so an event that the engine reports
  // back through these hooks does not meet a mutex already held.
  void logInternalEvent(const std::string& origin, const std::string& name, const Dictionary& parameters,
                        std::optional<double> timestamp) override {
    // A missing timestamp is filled in on arrival, so an event that waits in the list keeps the
    // time it happened and not the time an engine turned up.
    Held event{origin, name, parameters, timestamp.value_or(platform::Clock::current()->now())};
    std::shared_ptr<MSRMeasurement> engine;
    {
      platform::MutexLock lock(mutex_);
      engine = engine_.lock();
      if (!engine) {
        held_.push_back(std::move(event));
        return;
      }
    }
    forward(*engine, event);
  }
  void setEngine(const std::shared_ptr<MSRMeasurement>& engine) {
    std::vector<Held> held;
    {
      platform::MutexLock lock(mutex_);
      engine_ = engine;
      // Taking the whole list under the lock empties it in the same step, so a held event is
      // forwarded once, in arrival order, even if another engine is set later.
      held = std::exchange(held_, {});
    }
    for (const auto& event : held) forward(*engine, event);
  }

 private:
  struct Held {
    std::string origin;
    std::string name;
    Dictionary parameters;
    double timestamp;
  };
  static void forward(MSRMeasurement& engine, const Held& event) {
    engine.logEventWithOrigin(event.origin, false, event.name, event.timestamp, event.parameters, {}, false, false,
                              nullptr);
  }
  platform::Mutex mutex_;
  // Weak, so the hooks do not keep a stopped engine alive. Once its last owner lets go, events are
  // held again until the next make() sets a new engine.
  std::weak_ptr<MSRMeasurement> engine_ PL_GUARDED_BY(mutex_);
  std::vector<Held> held_ PL_GUARDED_BY(mutex_);
};

// The front end's part of the link and purchase roads: opened links go to the engine, store updates
// through the engine's duplicate filter to the purchase reporter.
class FrontEndStandIn final : public platform::SKPaymentTransactionObserver {
 public:
  // `engine` is asked on the main thread each time the front end needs the engine.
  explicit FrontEndStandIn(std::function<std::shared_ptr<MSRMeasurement>()> engine) : engine_(std::move(engine)) {
    // The handler captures a copy of the engine getter and not this object. Asking the getter for
    // each link means an engine restarted by the test is picked up, and a link opened while there
    // is none is ignored here.
    MSRAppDelegateInterceptor::sharedInstance()->setLinkHandler([engine = engine_](const std::string& url) {
      if (auto e = engine()) e->handleNonFirstOpenEventURL(url, platform::Clock::current()->now());
    });
    (void)MSRAppDelegateInterceptor::registerInterceptor();
  }
  // The interceptor is a shared instance that outlives this object, and the getter it would keep
  // refers to the test fixture. Clearing the handler stops later links from calling into a fixture
  // that is gone.
  ~FrontEndStandIn() override { MSRAppDelegateInterceptor::sharedInstance()->setLinkHandler(nullptr); }
  void paymentQueueUpdatedTransactions(platform::SKPaymentQueue&,
                                       const std::vector<platform::SKPaymentTransactionRef>& transactions) override {
    auto engine = engine_();
    // With collection off the update ends here, before the duplicate filter sees it. The last part
    // of the purchase test depends on this.
    if (!engine || !engine->isEnabled()) return;
    // The filter answers through a callback with the transactions it kept, and those alone reach
    // the purchase reporter. The updated list must not be passed on directly, or a repeated
    // transaction would be reported twice.
    engine->filterPurchaseTransactions(transactions, [](std::vector<platform::SKPaymentTransactionRef> kept) {
      MSRInAppPurchaseTransactionReporter::sharedInstance().paymentQueueUpdatedFilteredTransactions(kept);
    });
  }

 private:
  std::function<std::shared_ptr<MSRMeasurement>()> engine_;
};

// The app delegate stand-in: records the links it is given; without the open-URL handler when asked.
class AppDelegate final : public platform::ApplicationDelegate {
 public:
  explicit AppDelegate(bool opensURLs = true) : opensURLs_(opensURLs) {}
  // Answers for the open-URL method from the flag and leaves the other methods to the base class.
  // openURL() exists either way, so a caller learns that links are unsupported only by asking here
  // first.
  bool respondsTo(platform::ApplicationDelegateMethod method) const override {
    if (method == platform::ApplicationDelegateMethod::openURLWithOptions) return opensURLs_;
    return platform::ApplicationDelegate::respondsTo(method);
  }
  bool openURL(platform::Application&, const std::string& url, const Dictionary& options) override {
    opened.push_back(url);
    // Keeps the options of the latest link only, while `opened` gathers all the links.
    lastOptions = options;
    return true;
  }
  bool continueUserActivity(platform::Application&, const platform::UserActivity& activity) override {
    continued.push_back(activity.webpageURL);
    return true;
  }
  std::vector<std::string> opened;
  std::vector<std::string> continued;
  Dictionary lastOptions;

 private:
  bool opensURLs_;
};

// Fixture for an engine over a real store. SetUp puts process-wide state into a known condition,
// make() starts an engine from the current members, and stored(), sql() and logged() let queued
// worker work finish before they read. A test that wants another identity, front end, network or
// bundle must put it in place before make(), because parts() reads the members at that moment.
class EngineLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setCurrent(clock);
    // Each draw returns 0, so values that the persisted configuration takes from the random source
    // are the same in every run.
    MSRPersistedConfig::setRandomSource([] { return std::uint64_t{0}; });
    platform::Application::shared()->reset();
    UTLAppDelegateSwizzler::clearInterceptors();
    UTLAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    platform::SKStoreCatalogue::reset();
    platform::SKPaymentQueue::defaultQueue().removeAllObservers();
    MSRInAppPurchaseProductCache::sharedInstance().resetForTesting();
    MSRResetOriginalVersionForTesting();
    MSRAEU::resetForTesting();
    // The bundle must be in place before the identity is made further down, because the identity
    // reads it. Tests that change the bundle version make a new identity for the same reason.
    useBundle("");
    MSRAnalyticsHooks::install(hooks);
    MSRScreenViewReporter::resetSharedInstanceForTesting();
    MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
    MSRMeasurement::setReports({});
    // The first open is reported at the time the front end was loaded.
    frontEnd->setLoadTimestamp(clock->now());
    persisted = MSRPersistedConfig::initWithSuiteName("com.example.links");
    identity = MSRIdentity::initWithPersistedConfig(persisted, std::make_shared<Advertising>());
  }
  void TearDown() override {
    // Comes first, while the clock, configuration and bundle are still in place, because it runs
    // the work still waiting on the worker queue. The manual clock is taken away last for the same
    // reason.
    stopEngine();
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    platform::SKPaymentQueue::defaultQueue().removeAllObservers();
    UTLAppDelegateSwizzler::clearInterceptors();
    UTLAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    UTLAppDelegateObserver::sharedInstance().reset();
    platform::Application::shared()->reset();
    MSRConditionalUserPropertyController::sharedInstance()->setEngine({});
    MSRScreenViewReporter::resetSharedInstanceForTesting();
    MSRMeasurement::setReports({});
    MSRAppDelegateInterceptor::sharedInstance()->setUserActivityResolver(nullptr);
    MSRAnalyticsHooks::install(nullptr);
    MSRRemoteConfig::setCurrent(nullptr);
    MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
    MSRInAppPurchaseProductCache::sharedInstance().resetForTesting();
    platform::SKStoreCatalogue::reset();
    MSRResetOriginalVersionForTesting();
    MSRAEU::resetForTesting();
    identity.reset();
    persisted.reset();
    platform::Bundle::setMainBundlePath("");
    MSRPersistedConfig::setRandomSource(nullptr);
    platform::Clock::setCurrent(nullptr);
  }

  // A main bundle (version 17) with these extra Info.plist entries (raw XML) and an empty receipt folder.
  void useBundle(const std::string& entries) {
    // Shared by all tests in the process, so each call gets a folder of its own (Links1.bundle,
    // Links2.bundle and so on) and no bundle kept for an earlier path is met again.
    static int made = 0;
    bundle = std::filesystem::path(root.path) / ("Links" + std::to_string(++made) + ".bundle");
    std::filesystem::create_directories(bundle / "StoreKit");
    std::ofstream plist(bundle / "Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "<key>CFBundleIdentifier</key><string>"
          << kBundleID << "</string>\n<key>CFBundleVersion</key><string>17</string>\n"
          << entries << "</dict>\n</plist>\n";
    // Closing flushes the text to disk before the path is made current, so a reader of the bundle
    // finds a complete Info.plist.
    plist.close();
    platform::Bundle::setMainBundlePath(bundle.string());
  }
  // Writes into the folder of the latest useBundle() call. Calling useBundle() afterwards moves to
  // a new folder without a receipt, so the receipt must come second.
  void writeReceipt(const platform::Data& bytes) {
    std::ofstream out(bundle / "StoreKit" / "receipt", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  MSRMeasurementParts parts() {
    MSRMeasurementParts p;
    p.persistedConfig = persisted;
    p.frontEnd = frontEnd;
    // The provider watches the identity object that is current now. It does not keep it alive, and
    // it does not follow the member: after a test replaces `identity`, an engine made earlier no
    // longer finds the old one once it is released, and a new make() is needed to use the new one.
    std::weak_ptr<MSRIdentity> weak = identity;
    p.identityProvider = [weak] { return weak.lock(); };
    // Left unset, network and origin keep the defaults of MSRMeasurementParts. DeferredLinks fills
    // both so that requests go to its local server.
    if (network) p.network = network;
    if (!origin.empty()) p.deferredDeepLinkOrigin = origin;
    return p;
  }
  // An engine as the front end makes it, once its start has run on the worker queue.
  void make() {
    // Ends the previous engine first, so two engines do not work on the same store and calling
    // make() twice acts as a restart.
    stopEngine();
    engine = MSRMeasurement::initWithParts(parts(), kAppID, true, false, {});
    ASSERT_TRUE(engine);
    engine->drainWorkerQueue();
    // Events reported during the start were held by the hooks, as they knew no engine yet. They
    // are forwarded now, and the second drain lets what they queue reach the store before the test
    // reads it.
    hooks->setEngine(engine);
    engine->drainWorkerQueue();
  }
  // Does nothing without an engine, so tests, make() and both TearDowns can call it freely.
  // Pending work is run first, then the lifecycle reporter is unsubscribed so that later
  // application notifications do not reach the stopped engine.
  void stopEngine() {
    if (!engine) return;
    engine->drainWorkerQueue();
    if (auto reporter = engine->lifecycleReporter()) reporter->unsubscribe();
    engine.reset();
  }
  // The application with the app delegate stand-in, its delegate proxied as the front end's start does.
  std::shared_ptr<AppDelegate> useAppDelegate(bool opensURLs = true) {
    auto delegate = std::make_shared<AppDelegate>(opensURLs);
    platform::Application::shared()->setDelegate(delegate);
    // Must follow setDelegate(): the proxy is put on the delegate the application has at this
    // moment.
    UTLAppDelegateSwizzler::proxyOriginalDelegate();
    return delegate;
  }

  std::string file() const { return MSRApplicationSupportPath(kMSRDatabaseFileName); }
  // Reads over a connection of its own, so the engine's pending writes have to be done first. It
  // also works with no engine running. Rows come back as text, each ended by a line break, so a
  // count of one reads "1\n".
  std::string sql(const std::string& query) {
    if (engine) engine->drainWorkerQueue();
    test::Connection connection(file());
    return connection.rows(query);
  }
  // Runs the query on the worker queue and waits, so work queued there earlier is done and its
  // rows are seen. Rows come in insertion order, so index 0 is the oldest. It needs a running
  // engine and must not be called from the worker queue itself.
  std::vector<std::shared_ptr<MSREvent>> stored(const std::string& name) {
    std::vector<std::shared_ptr<MSREvent>> out;
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
      auto rows = engine->database()->sqliteStore()->recordsForQuery(
          "SELECT rowid, * FROM raw_events WHERE name = ? ORDER BY rowid", {Value(name)}, nullptr);
      // A failed query gives an empty list, just like no matches, and a row that cannot be decoded
      // is skipped. A test for absence therefore says more when it also checks a log code.
      if (!rows) return;
      for (const auto& row : *rows) {
        if (auto data = rawEventDataFromDictionary(&row, nullptr)) out.push_back(data->rawEvent());
      }
    });
    return out;
  }
  // Gives "" for a missing parameter as well as for one that is not a string. To show that a
  // parameter is absent, tests ask event->parameter() instead.
  static std::string text(const std::shared_ptr<MSREvent>& event, const char* name) {
    auto value = event->parameter(name);
    if (!value || value->valueType() != MSRValue::kString) return "";
    return value->stringValue().value_or("");
  }
  // Accepts 64-bit integers only: a parameter stored as a double gives nullopt, which is why the
  // click timestamp is read with doubleValue().
  static std::optional<std::int64_t> number(const std::shared_ptr<MSREvent>& event, const char* name) {
    auto value = event->parameter(name);
    if (!value || value->valueType() != MSRValue::kInt64) return std::nullopt;
    return value->int64Value();
  }
  // Tells whether the code was logged at any time in this test so far, not since the last
  // question: take() empties the sink, so the lines are gathered in `lines`. A check that a code
  // is absent must therefore come before the step that logs it.
  bool logged(std::int64_t code) {
    if (engine) engine->drainWorkerQueue();
    for (auto& line : capture.sink->take()) lines.push_back(std::move(line));
    for (const auto& line : lines) {
      if (line.code == code) return true;
    }
    return false;
  }
  // Runs the main loop while it waits, which lets work handed to the main queue go on. Blocking
  // the test's thread instead would hold that work up until the limit.
  bool waitFor(const std::function<bool()>& condition) { return testsupport::runMainLoopUntil(condition, 20); }

  // Declared first, so it is built before the other members and destroyed after them. The folder
  // is still there when the engine and the configuration go.
  test::TempRoot root;
  test::MonitorCapture capture;
  std::vector<test::MonitorLine> lines;
  std::filesystem::path bundle;
  // Expected times in the tests are worked out from this start: after advance(60), for example, an
  // event carries 1700000060.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1700000000.0);
  std::shared_ptr<ForwardingHooks> hooks = std::make_shared<ForwardingHooks>();
  std::shared_ptr<MSRMeasurementFrontEnd> frontEnd = std::make_shared<MSRMeasurementFrontEnd>();
  std::shared_ptr<MSRPersistedConfig> persisted;
  std::shared_ptr<MSRIdentity> identity;
  std::shared_ptr<UTLNetwork> network;
  std::string origin;
  std::shared_ptr<MSRMeasurement> engine;
};

// ---- links opened while the app runs ---------------------------------------------------------------------

TEST_F(EngineLinks, OpenedLinksAndBrowsingActivitiesBecomeCampaigns) {
  make();
  MSRMeasurement::install();  // the engine's user-activity resolver
  // Registers the link interceptor before useAppDelegate() proxies the delegate, the same order as
  // in the deferred-link test.
  auto frontEndLinks = std::make_shared<FrontEndStandIn>([this] { return engine; });
  auto delegate = useAppDelegate();
  auto app = platform::Application::shared();
  // Sets the link apart from the first open: that is dated 1700000000, the campaign below
  // 1700000060.
  clock->advance(60);

  // The app's own delegate still answers; the engine reports the campaign from the link.
  EXPECT_TRUE(app->handleOpenURL("myapp://open?utm_source=news&utm_medium=mail&utm_campaign=spring&gclid=G1&x=1"));
  EXPECT_EQ(delegate->opened, (std::vector<std::string>{
                                  "myapp://open?utm_source=news&utm_medium=mail&utm_campaign=spring&gclid=G1&x=1"}));
  auto campaigns = stored("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_EQ(text(campaigns[0], "source"), "news");
  EXPECT_EQ(text(campaigns[0], "medium"), "mail");
  EXPECT_EQ(text(campaigns[0], "campaign"), "spring");
  EXPECT_EQ(text(campaigns[0], "gclid"), "G1");  // tracking is authorised
  // The delegate saw the whole URL, but a query item that is not a campaign parameter does not
  // reach the event.
  EXPECT_FALSE(campaigns[0]->parameter("x"));
  EXPECT_EQ(campaigns[0]->timestamp(), 1700000060.0);

  // Only utm_id: no campaign link.
  EXPECT_TRUE(app->handleOpenURL("myapp://open?utm_id=7"));
  EXPECT_TRUE(logged(23001));
  EXPECT_EQ(stored("_cmp").size(), 1u);

  // A browsing activity's web link is reported the same way; another activity type is not.
  EXPECT_TRUE(app->handleUserActivity({platform::kUserActivityTypeBrowsingWeb, "https://example.org/b?utm_source=web"}));
  EXPECT_TRUE(app->handleUserActivity({"org.example.reading", "https://example.org/c?utm_source=other"}));
  // Both activities returned true because the delegate accepts them all, so the return value says
  // nothing about reporting. This code and the count of two below show that the second activity
  // made no campaign.
  EXPECT_TRUE(logged(23006));
  campaigns = stored("_cmp");
  ASSERT_EQ(campaigns.size(), 2u);
  EXPECT_EQ(text(campaigns[1], "source"), "web");

  // A campaign dated before the first open carries the first open's time.
  engine->handleNonFirstOpenEventURL("myapp://open?utm_source=early", 1600000000.0);
  campaigns = stored("_cmp");
  ASSERT_EQ(campaigns.size(), 3u);
  // The configuration keeps milliseconds while events carry seconds, hence the division by 1000.
  EXPECT_EQ(campaigns[2]->timestamp(), static_cast<double>(persisted->firstOpenTimestampMilliseconds()) / 1000.0);
}

TEST_F(EngineLinks, WithoutTrackingTheClickIdentifierIsDropped) {
  // Replaced before make(), which hands the current identity to the engine.
  identity = MSRIdentity::initWithPersistedConfig(persisted, std::make_shared<Advertising>(false));
  make();
  // The term alone still makes this a campaign link. The empty source is left out instead of being
  // stored as an empty text, and the click identifier is dropped because tracking is denied.
  engine->handleNonFirstOpenEventURL("myapp://open?utm_source=&gclid=G2&utm_term=t", clock->now());
  auto campaigns = stored("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_FALSE(campaigns[0]->parameter("gclid"));
  EXPECT_FALSE(campaigns[0]->parameter("source"));
  EXPECT_EQ(text(campaigns[0], "term"), "t");
}

TEST_F(EngineLinks, AnOpenedLinkIsNotHandedOverOnTheWorkerQueueItself) {
  make();
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID(
      "test", [&] { engine->handleNonFirstOpenEventURL("myapp://open?utm_source=worker", clock->now()); });
  // A link handed over from the worker queue is refused with this code and not kept for later, so
  // the store stays without a campaign.
  EXPECT_TRUE(logged(23163));
  EXPECT_TRUE(stored("_cmp").empty());
}

// ---- launch links ----------------------------------------------------------------------------------------

TEST_F(EngineLinks, ALaunchActivityBeatsTheLaunchURLAndIsReportedWithTheFirstOpen) {
  // Installed with no engine running: the launch below can only leave its link in the user
  // defaults, and the engine made later picks it up.
  MSRMeasurement::install();
  platform::UserActivity web{platform::kUserActivityTypeBrowsingWeb, "https://example.org/a?utm_source=activity"};
  // Both links are given at once. They differ in their source, "url" against "activity", so the
  // stored link shows which one won.
  Dictionary options{{kMSRLaunchOptionsURLKey, Value("myapp://launch?utm_source=url")},
                     {kMSRLaunchOptionsUserActivityDictionaryKey,
                      Dictionary{{kMSRLaunchOptionsUserActivityKey, Value(std::make_shared<MSRUserActivityObject>(web))}}}};
  ASSERT_TRUE(platform::Application::shared()->finishLaunching(options));
  auto defaults = MSRUserDefaults::standardUserDefaults();
  EXPECT_EQ(defaults->objectForKey(kMSRStoredDeepLinkKey), Value("https://example.org/a?utm_source=activity"));

  // 1,700,000,000 s lies in the hour starting at 1,699,999,200 s; "_cc" is the start of the hour before.
  make();
  auto campaigns = stored("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_EQ(text(campaigns[0], "source"), "activity");
  // One hour before 1,699,999,200 s is 1,699,995,600 s, written here in milliseconds.
  EXPECT_EQ(number(campaigns[0], "_cc"), std::int64_t{1699995600000});
  ASSERT_TRUE(campaigns[0]->parameter("click_timestamp"));
  // The clock stood at 1700000000 s when the link was stored, and the click is dated one
  // millisecond earlier: 1699999999999.
  EXPECT_EQ(campaigns[0]->parameter("click_timestamp")->doubleValue(), 1700000000000.0 - 1);
  // The link is removed once reported, so a further start does not report it again.
  EXPECT_TRUE(defaults->objectForKey(kMSRStoredDeepLinkKey).isNil());
  EXPECT_TRUE(stored("_cmpx").empty());
}

TEST_F(EngineLinks, AStoredLinkOlderThanTheAttributionTimeToLiveIsReportedAsNotSet) {
  make();  // the first open is behind us
  auto defaults = MSRUserDefaults::standardUserDefaults();
  defaults->setObject(Value("myapp://old?utm_source=old"), kMSRStoredDeepLinkKey);
  defaults->setObject(Value(clock->now()), kMSRStoredDeepLinkTimestampKey);
  // Eight days are 691,200 s against 604,800 s for the week, so the link stored just before is one
  // day too old when the next engine starts.
  clock->advance(8 * 86400.0);  // past the default week
  make();
  auto stale = stored("_cmpx");
  ASSERT_EQ(stale.size(), 1u);
  // The old link's own source, "old", is not passed on: the stale campaign goes under a separate
  // event name with placeholders.
  EXPECT_EQ(text(stale[0], "source"), "(not set)");
  EXPECT_EQ(text(stale[0], "medium"), "(not set)");
  EXPECT_EQ(number(stale[0], "_cc"), 1);
  EXPECT_TRUE(stored("_cmp").empty());
  EXPECT_TRUE(defaults->objectForKey(kMSRStoredDeepLinkKey).isNil());
}

// ---- the deferred deep link --------------------------------------------------------------------------------

class DeferredLinks : public EngineLinks {
 protected:
  // The base set-up runs first because it resets shared state and sets a bundle of its own, which
  // the last line here replaces. Origin, network and bundle must all be ready before a test calls
  // make().
  void SetUp() override {
    EngineLinks::SetUp();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server.start();
    // The port is asked for after start(), once the server is listening.
    origin = "http://127.0.0.1:" + std::to_string(server.port());
    network = UTLNetwork::create("127.0.0.1");
    ASSERT_TRUE(network);
    useBundle("<key>ZUDERU_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED</key><true/>\n");
  }
  void TearDown() override {
    // The engine stops before the server does, so its remaining work does not run against a server
    // that has gone.
    stopEngine();
    server.stop();
    network.reset();
    platform::ProcessInfo::reset();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    EngineLinks::TearDown();
  }
  // Starts an engine and waits until its deferred request has been answered and handled.
  void startAndWaitForRequest(std::size_t requestsBefore) {
    make();
    // Both conditions are needed: the server counts a request on receipt, while the engine is
    // still waiting for the answer. `requestsBefore` is the number already seen. Passing 0 when
    // one request was made earlier waits only until nothing is pending, which is how a test shows
    // that a new start asked for nothing.
    ASSERT_TRUE(waitFor([&] {
      return server.deepLinks().requests().size() > requestsBefore && !engine->isNetworkRequestPending();
    }));
    engine->drainWorkerQueue();
  }

  serviceserver::ServiceServer server;
};

TEST_F(DeferredLinks, AFailedRequestIsRetriedAtTheNextStartWithItsCount) {
  server.deepLinks().setBehaviour({.status = 500});
  startAndWaitForRequest(0);
  EXPECT_TRUE(logged(23199));
  // Read through a second configuration object over the same suite, so the count is not merely a
  // value held by the fixture's own object.
  EXPECT_EQ(MSRPersistedConfig::initWithSuiteName("com.example.links")->deferredDeepLinkRetryCount(), 1);
  // Still nil after a failure. A finished retrieval, with or without a link, stores 0 instead.
  EXPECT_TRUE(persisted->deferredDeepLinkRetrievalComplete().isNil());

  // The next start asks again, telling the service how often it failed.
  startAndWaitForRequest(1);
  auto requests = server.deepLinks().requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sdk_version", std::to_string(MSRIdentity::verUravaveziveLibraryVersion())},
      {"rdid", kAdvertisingID},
      {"id_type", "idfa"},
      {"bundleid", kBundleID},
      {"retry", "1"}};
  // Compares the order of the items as well as their values. "retry" is 1 because one request
  // failed before this one; this one fails too, which brings the stored count to 2.
  EXPECT_EQ(requests[1].items, expected);
  EXPECT_EQ(persisted->deferredDeepLinkRetryCount(), 2);
}

TEST_F(DeferredLinks, TheAnsweredLinkGoesToTheAppDelegateOnMainAndThenBecomesACampaign) {
  // The front end intercepts the app delegate's links; the deferred link is still reported once.
  auto frontEndLinks = std::make_shared<FrontEndStandIn>([this] { return engine; });
  auto delegate = useAppDelegate();
  // Not a store install, launched with the test argument: the service is asked for its test link.
  platform::ProcessInfo launched = platform::ProcessInfo::current();
  // The first entry stands for the program itself; the test argument follows it.
  launched.arguments = {"app", kMSRDeferredDeepLinkDebugArgument};
  platform::ProcessInfo::setCurrent(launched);
  server.deepLinks().setAnswerJSON(
      R"({"deeplink": "myapp://promo?utm_source=ddl&utm_campaign=c1", "gclid": "G7", "timestamp": 1699990000})");
  startAndWaitForRequest(0);
  // The request has been made by now, so the argument is no longer needed, and the later start
  // runs without it.
  platform::ProcessInfo::reset();
  ASSERT_EQ(server.deepLinks().requests().size(), 1u);
  EXPECT_EQ(server.deepLinks().requests()[0].items.back(), (std::pair<std::string, std::string>{"ddl_test", "1"}));
  // The link is opened on the main queue, so it may not have arrived when the request is done. The
  // wait runs the main loop until it has.
  ASSERT_TRUE(waitFor([&] { return !delegate->opened.empty(); }));
  EXPECT_EQ(delegate->opened, (std::vector<std::string>{"myapp://promo?utm_source=ddl&utm_campaign=c1"}));
  EXPECT_EQ(delegate->lastOptions.get("timestamp").longLongValue(), 1699990000);
  EXPECT_EQ(persisted->deferredDeepLinkRetrievalComplete(), Value(0));
  std::vector<std::shared_ptr<MSREvent>> campaigns;
  // The campaign follows the hand-over to the delegate, so it is waited for separately.
  ASSERT_TRUE(waitFor([&] {
    campaigns = stored("_cmp");
    return !campaigns.empty();
  }));
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_EQ(text(campaigns[0], "_cis"), "ddp");
  EXPECT_EQ(text(campaigns[0], "source"), "ddl");
  EXPECT_EQ(text(campaigns[0], "campaign"), "c1");
  // The click identifier comes from the answer's own "gclid" field; the link's query has none.
  EXPECT_EQ(text(campaigns[0], "gclid"), "G7");

  // Retrieved once: the next start asks no more.
  startAndWaitForRequest(0);
  EXPECT_EQ(server.deepLinks().requests().size(), 1u);
  EXPECT_TRUE(logged(23194));
}

TEST_F(DeferredLinks, AnEmptyAnswerCompletesWithoutHandOverAndADelegateWithoutTheHandlerGetsNoCampaign) {
  auto delegate = useAppDelegate(false);
  server.deepLinks().setBehaviour({.status = 204, .emptyBody = true});
  startAndWaitForRequest(0);
  // An empty answer counts as finished although there was no link, unlike the failed request in
  // the retry test.
  EXPECT_EQ(persisted->deferredDeepLinkRetrievalComplete(), Value(0));
  EXPECT_TRUE(logged(23201));
  EXPECT_FALSE(logged(23203));

  // A usable answer, but the app delegate cannot open links: logged, no campaign.
  persisted->setDeferredDeepLinkRetrievalComplete(Value());
  server.deepLinks().setBehaviour({});
  server.deepLinks().setAnswerJSON(R"({"deeplink": "myapp://promo?utm_source=ddl"})");
  // The empty answer above was request number one, so this waits for a second.
  startAndWaitForRequest(1);
  ASSERT_TRUE(waitFor([&] { return logged(23204); }));
  // Lets any work queued along with the log line finish, so that the missing campaign below is not
  // just one that is late.
  engine->drainWorkerQueue();
  EXPECT_TRUE(delegate->opened.empty());
  EXPECT_TRUE(stored("_cmp").empty());
}

// ---- purchases ---------------------------------------------------------------------------------------------

TEST_F(EngineLinks, AStorePurchaseBecomesOnePurchaseRow) {
  platform::SKProduct coins;
  coins.productIdentifier = "coins";
  coins.price = "2.01";
  coins.currencyCode = "EUR";
  coins.localizedTitle = "Coins";
  platform::SKStoreCatalogue::setProducts({coins});
  // The receipt and the catalogue are both in place before the engine starts and before the
  // transaction arrives.
  writeReceipt(ReceiptBuilder().purchase("coins", "42", "42", kMay1Text, 1).build());
  make();
  auto frontEndPurchases = std::make_shared<FrontEndStandIn>([this] { return engine; });
  platform::SKPaymentQueue::defaultQueue().addTransactionObserver(frontEndPurchases);

  auto purchase = std::make_shared<platform::SKPaymentTransaction>();
  purchase->transactionState = platform::SKPaymentTransactionState::Purchased;
  purchase->transactionIdentifier = "42";
  // A quarter of a second after the receipt's date, which has whole seconds only. The purchase
  // must still give its row.
  purchase->transactionDate = platform::Date{kMay1 + 0.25};
  purchase->payment.productIdentifier = "coins";
  purchase->payment.quantity = 1;
  auto& queue = platform::SKPaymentQueue::defaultQueue();
  queue.updateTransactions({purchase});
  std::vector<std::shared_ptr<MSREvent>> rows;
  ASSERT_TRUE(waitFor([&] {
    rows = stored("_iap");
    return !rows.empty();
  }));
  ASSERT_EQ(rows.size(), 1u);
  // The price is stored in millionths: 2.01 x 1,000,000 = 2,010,000.
  EXPECT_EQ(number(rows[0], "price"), 2'010'000);
  EXPECT_EQ(text(rows[0], "currency"), "EUR");
  EXPECT_EQ(text(rows[0], "product_id"), "coins");

  // The same transaction again is known to the store and dropped.
  queue.updateTransactions({purchase});
  // Waiting for the drop to be logged shows that the repeat was handled. Counting rows at once
  // could pass simply because nothing had happened yet.
  ASSERT_TRUE(waitFor([&] { return logged(23141); }));
  EXPECT_EQ(stored("_iap").size(), 1u);

  // While collection is off, nothing is reported.
  engine->setEnabled(false);
  engine->drainWorkerQueue();
  // A new identifier, so the duplicate filter cannot be what stops this transaction. The front end
  // turns it away at once because the engine is off, before collection is switched on again.
  purchase->transactionIdentifier = "43";
  queue.updateTransactions({purchase});
  engine->setEnabled(true);
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name IN ('_iap', '_iapx')"), "1\n");
}

// ---- the application lifecycle -----------------------------------------------------------------------------

TEST_F(EngineLinks, ResigningActiveHoldsOneBackgroundTaskAndQueuesTheUpload) {
  // Atomic because the report is counted from the worker queue while the test's thread reads it.
  std::atomic<int> uploads{0};
  MSRMeasurementReports reports;
  reports.uploadData = [&] { ++uploads; };
  MSRMeasurement::setReports(reports);
  make();
  auto app = platform::Application::shared();

  app->resignActive();
  // The task is held as soon as resignActive() returns, while the upload is only queued. That is
  // why the count is read after a drain.
  const auto first = engine->backgroundUpdateTask();
  EXPECT_NE(first, kMSRBackgroundTaskInvalid);
  EXPECT_EQ(app->runningBackgroundTaskNames(), (std::vector<std::string>{kMSRBackgroundTaskName}));
  engine->drainWorkerQueue();
  EXPECT_EQ(uploads.load(), 1);

  // A second resignation ends the first task before holding its own.
  app->resignActive();
  // logged() also drains the worker queue, so the second upload has run by the time it is counted
  // below.
  EXPECT_TRUE(logged(23142));
  EXPECT_NE(engine->backgroundUpdateTask(), first);
  EXPECT_EQ(app->runningBackgroundTaskNames().size(), 1u);
  EXPECT_EQ(uploads.load(), 2);

  // Coming back to the foreground ends it; so does the upload road's own call.
  app->enterForeground();
  EXPECT_EQ(engine->backgroundUpdateTask(), kMSRBackgroundTaskInvalid);
  EXPECT_TRUE(app->runningBackgroundTaskNames().empty());
  app->resignActive();
  EXPECT_TRUE(engine->hasBackgroundTask());
  engine->terminateBackgroundTask();
  EXPECT_FALSE(engine->hasBackgroundTask());
  EXPECT_TRUE(app->runningBackgroundTaskNames().empty());
}

TEST_F(EngineLinks, TheUploadAfterResigningWaitsForTheFrontEndsOperationQueue) {
  // A front end whose start has not ended yet holds its operations.
  struct HoldingFrontEnd final : MSRMeasurementFrontEnd {
    std::vector<std::function<void()>> held;
    void queueOperation(std::function<void()> operation) override { held.push_back(std::move(operation)); }
  };
  auto holding = std::make_shared<HoldingFrontEnd>();
  // Swapped in before make(), which takes the front end from this member.
  frontEnd = holding;
  std::atomic<int> uploads{0};
  MSRMeasurementReports reports;
  reports.uploadData = [&] { ++uploads; };
  MSRMeasurement::setReports(reports);
  make();
  platform::Application::shared()->resignActive();
  engine->drainWorkerQueue();
  // The worker queue is empty and still nothing was uploaded, so the upload is waiting in the
  // front end and not on the worker.
  EXPECT_EQ(uploads.load(), 0);
  ASSERT_EQ(holding->held.size(), 1u);
  // Running the held operation puts the upload on the worker queue, so another drain is needed
  // before counting.
  holding->held[0]();
  engine->drainWorkerQueue();
  EXPECT_EQ(uploads.load(), 1);
}

TEST_F(EngineLinks, AReinstallKeepsTheKeychainCounterAndAVersionChangeReportsTheUpdate) {
  useBundle("<key>CFBundleShortVersionString</key><string>1.0</string>\n");
  identity = MSRIdentity::initWithPersistedConfig(persisted, std::make_shared<Advertising>());  // reads the bundle
  make();
  auto firstOpens = stored("_f");
  ASSERT_EQ(firstOpens.size(), 1u);
  EXPECT_EQ(number(firstOpens[0], "_pfo"), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name IN ('_au', '_ou')"), "0\n");  // a first run only stores

  // The same install started again: no second first open; a new version is reported with the old one.
  stopEngine();
  useBundle("<key>CFBundleShortVersionString</key><string>1.1</string>\n");
  identity = MSRIdentity::initWithPersistedConfig(persisted, std::make_shared<Advertising>());  // a new process
  make();
  EXPECT_EQ(stored("_f").size(), 1u);
  auto updates = stored("_au");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(text(updates[0], "_pv"), "1.0");

  // Deleted and installed again: the store is new, the keychain counter is not.
  stopEngine();
  // Removes the store file only, after the engine has let go of it. The check also fails if no
  // file was there, which would make the fresh start below meaningless.
  ASSERT_TRUE(std::filesystem::remove(file()));
  make();
  firstOpens = stored("_f");
  ASSERT_EQ(firstOpens.size(), 1u);
  // The earlier first open is still counted in the keychain, so this parameter goes from 0 to 1.
  EXPECT_EQ(number(firstOpens[0], "_pfo"), 1);
  EXPECT_EQ(number(firstOpens[0], "_uwa"), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = '_fi'"), "1\n");
}

TEST_F(EngineLinks, FileAttributesAndTheSessionTimeout) {
  make();
  EXPECT_FALSE(engine->fileAttributesForPath(""));
  // An empty path gives nothing and logs nothing. This has to be asked before the missing file is
  // tried, because logged() remembers that code from then on.
  EXPECT_FALSE(logged(23022));
  auto attributes = engine->fileAttributesForPath(file());
  ASSERT_TRUE(attributes);
  EXPECT_GT(attributes->size, 0u);
  EXPECT_FALSE(engine->fileAttributesForPath((std::filesystem::path(root.path) / "missing").string()));
  EXPECT_TRUE(logged(23022));

  engine->setSessionTimeoutInterval(5);
  // The new interval is applied on the worker queue, so it is read after a drain.
  engine->drainWorkerQueue();
  EXPECT_EQ(engine->sessionReporter()->timeoutSessionInterval(), 5);
}

}  // namespace
}  // namespace analytics::enginetest
