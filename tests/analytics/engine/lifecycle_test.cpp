// Lifecycle reports over a recording engine face, the real persisted configuration, the standard user
// defaults in a temporary container, a real session reporter and the manual clock: first open in its
// variants and failures, session start, app and OS updates, the stored campaign, and the background task.
#include <gtest/gtest.h>

#include <map>

#include "analytics/base/hooks.h"
#include "analytics/base/persisted_config.h"
#include "analytics/base/user_defaults.h"
#include "analytics/engine/lifecycle.h"
#include "platform/dispatch/clock.h"
#include "platform/store/payments.h"
#include "platform/system/application.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/engine/engine_fixture.h"

namespace analytics::enginetest {
namespace {

using platform::Dictionary;
using platform::Value;

// In-memory engine that the lifecycle reporter calls back into. The plain fields are switches and
// canned answers that a test may flip at any moment, because each override reads its field when
// called. Reported events land in `events`, user attributes in `attributes` and keychain entries
// in `keychain`. The fixture's newLaunch swaps `persisted` and `reporter` and clears `events`,
// while the other fields keep their values, so what one launch wrote is there for the next.
struct FakeLifecycleEngine final : MSRLifecycleEngine {
  struct Event {
    std::string name;
    Dictionary parameters;
    double timestamp;
  };
  std::shared_ptr<MSRPersistedConfig> persisted;
  std::shared_ptr<MSRSessionReporter> reporter;
  // This lies 99.5 seconds before the fixture clock's 1'700'000'100.0, so an expected value shows
  // whether the reporter used the init time or the current time. The half second makes truncation
  // to whole seconds visible.
  double init = 1'700'000'000.5;
  std::map<std::string, std::pair<std::int64_t, double>> attributes;  // name → value, set time
  std::map<std::string, std::string> keychain;
  bool sameVersion = true;
  // Makes the three attribute reads fail (presence, integer value and set times). Writes and
  // deletes still work, so a test can tell a report that stopped at the failed read from one that
  // carried on.
  bool failQuery = false;
  // Loses attribute writes without a signal: setUserAttribute returns nothing, so a caller can
  // notice only by reading the attribute back.
  bool dropWrites = false;
  bool deferred = false;
  bool efficient = false;
  bool redundantRemoval = false;
  bool allowAdNetwork = true;
  double ttl = 7776000;
  std::string appVersion = "2.0";
  std::string osVersion = "17.1";
  std::vector<Event> events;
  std::vector<std::string> gbraid;
  Value adPersonalizationSetting;
  bool failDelete = false;
  // An engaged value is a successful count, zero included. Resetting the optional makes the count
  // query fail with an error.
  std::optional<std::int64_t> sessionStarts = 0;
  bool blocklist = false;
  double lastConfigUpdate = 0;
  bool networkReady = true;
  int fetches = 0;

  std::int64_t firstOpenTimestampMilliseconds() override { return persisted->firstOpenTimestampMilliseconds(); }
  bool shouldAllowClickID() override { return true; }
  void setUserPropertyInDatabase(const std::string& name, const Value& value, const std::string&, double) override {
    gbraid.push_back(name + "=" + value.stringValue());
  }
  void handleInternalEvent(const std::string& name, const std::string& origin, const Dictionary& parameters,
                           double timestamp) override {
    // The origin is checked here, so each test that reports through the engine verifies it without
    // an assertion of its own.
    EXPECT_EQ(origin, "auto");
    events.push_back({name, parameters, timestamp});
  }
  double initTimestamp() override { return init; }
  std::optional<bool> containsUserAttribute(const std::string& name, platform::Error* error) override {
    // An empty optional means the lookup failed and comes with an error. A missing attribute is an
    // engaged `false`, so callers must not treat the two alike.
    if (failQuery) {
      *error = platform::Error("store", 9);
      return std::nullopt;
    }
    return attributes.count(name) > 0;
  }
  void setUserAttribute(const std::shared_ptr<MSRUserAttribute>& attribute) override {
    // ASSERT_TRUE returns from this function on failure, which keeps a null attribute from being
    // dereferenced below. It ends only this call, not the running test.
    ASSERT_TRUE(attribute);
    if (dropWrites) return;
    attributes[attribute->name()] = {attribute->value()->int64Value(), attribute->lastSetTimestamp()};
  }
  std::optional<std::string> keychainValue(const std::string& identifier) override {
    auto it = keychain.find(identifier);
    return it == keychain.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void upsertKeychainValue(const std::string& value, const std::string& identifier) override {
    keychain[identifier] = value;
  }
  bool isVersionSameAsOriginalVersion() override { return sameVersion; }
  std::string previousVOVAppID() override { return ""; }
  bool deferredCollection() override { return deferred; }
  void clearDeferredCollection() override { deferred = false; }
  bool efficientEngagementReportingEnabled() override { return efficient; }
  bool redundantEngagementRemovalEnabled() override { return redundantRemoval; }
  bool appInBackgroundParameterEnabled() override { return true; }
  double attributionCacheTTLInterval() override { return ttl; }
  bool shouldAllowAdNetworkRegistration() override { return allowAdNetwork; }
  void addScreenParameters(Dictionary& parameters) override { parameters.set("_sc", "Home"); }
  std::shared_ptr<MSRSessionReporter> sessionReporter() override { return reporter; }
  std::string currentAppVersion() override { return appVersion; }
  std::string currentOSVersion() override { return osVersion; }
  // Two layers of optional keep three outcomes apart: outer empty for a failed read, inner empty
  // for an attribute that is not stored, and a number when it is.
  std::optional<std::optional<std::int64_t>> userAttributeInt64(const std::string& name,
                                                                platform::Error* error) override {
    if (failQuery) {
      *error = platform::Error("store", 9);
      return std::nullopt;
    }
    auto it = attributes.find(name);
    // Both branches build the inner optional, so the returned outer one is engaged. A bare
    // std::nullopt as the return value here would read as a failed query.
    return it == attributes.end() ? std::optional<std::int64_t>() : std::optional<std::int64_t>(it->second.first);
  }
  bool deleteUserAttribute(const std::string& name, platform::Error* error) override {
    if (failDelete) {
      *error = platform::Error("store", 10);
      return false;
    }
    // Erasing a name that is not in the map does nothing, so deleting a missing attribute also
    // succeeds.
    attributes.erase(name);
    return true;
  }
  Value shouldDisableAdPersonalization() override { return adPersonalizationSetting; }
  std::optional<std::int64_t> sessionStartLifetimeCount(platform::Error* error) override {
    if (!sessionStarts) *error = platform::Error("store", 11);
    return sessionStarts;
  }
  bool blocklistInternal() override { return blocklist; }
  double lastRemoteConfigUpdateTimestamp() override { return lastConfigUpdate; }
  bool isNetworkReadyForRequest() override { return networkReady; }
  void fetchRemoteConfig() override { ++fetches; }
  std::optional<std::vector<std::pair<std::string, double>>> userAttributeSetTimes(platform::Error* error) override {
    if (failQuery) {
      *error = platform::Error("store", 12);
      return std::nullopt;
    }
    std::vector<std::pair<std::string, double>> out;
    // The map yields entries ordered by name, not by set time, so a caller that wants the earliest
    // has to compare the times.
    for (const auto& [name, entry] : attributes) out.emplace_back(name, entry.second);
    return out;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  // Returns the first event with the name, or null. The pointer refers into `events`, so it must
  // not be used after another event is recorded or after newLaunch clears the vector.
  const Event* find(const std::string& name) const {
    for (const auto& e : events) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
};

// Builds one reporter per simulated process around a long-lived fake engine. SetUp puts the
// process-wide clock, ad network, application and hooks into a known state before the first
// launch, and TearDown puts them back so that nothing leaks into the next test.
class LifecycleTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setCurrent(clock);
    platform::SKAdNetwork::reset();
    platform::Application::shared()->reset();
    MSRAnalyticsHooks::install(hooks);
    newLaunch();
  }
  void TearDown() override {
    // The reporter goes first, while the hooks, application and clock it works with are still
    // installed.
    reporter.reset();
    MSRAnalyticsHooks::install(nullptr);
    platform::Application::shared()->reset();
    platform::SKAdNetwork::reset();
    platform::Clock::setCurrent(nullptr);
  }
  // A new process: the stores are read again from disk, the keychain and the database survive in `engine`.
  void newLaunch() {
    // The suite name is the same for every launch, which is what lets a new instance find the
    // values stored by the previous one. AppAndOSUpdates depends on this to see version 2.0 after
    // a relaunch.
    persisted = MSRPersistedConfig::initWithSuiteName("com.example.lifecycle");
    defaults = std::make_shared<MSRUserDefaults>("com.example.lifecycle.links");
    engine.persisted = persisted;
    engine.reporter = MSRSessionReporter::initWithPersistedConfig(persisted);
    engine.events.clear();
    // Made last, because it is handed the new stores and an engine that already points at them.
    // The clock is not touched, so time runs on from one launch to the next unless a test advances
    // it.
    reporter = std::make_shared<MSRLifecycleReporter>(engine, persisted, defaults);
  }
  // Looks for a monitor code among the lines captured since the last take. The call consumes all
  // of them, matching or not, so a second query for the same period finds nothing.
  bool logged(std::int64_t code) {
    for (const auto& l : capture.sink->take()) {
      if (l.code == code) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the temporary root, declared first, outlives the
  // stores and the reporter below.
  test::TempRoot root;
  test::MonitorCapture capture;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'700'000'100.0, 5'000.0);
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  FakeLifecycleEngine engine;
  std::shared_ptr<MSRPersistedConfig> persisted;
  std::shared_ptr<MSRUserDefaults> defaults;
  std::shared_ptr<MSRLifecycleReporter> reporter;
};

// The expected values fit (t / 3'600'000 + 1) * 3'600'000 with division truncating toward zero. A
// time exactly on the hour therefore moves a full hour on, 3'600'000 to 7'200'000, and -1 gives
// 3'600'000 rather than 0, because -1 / 3'600'000 is 0.
TEST_F(LifecycleTest, RoundingToTheNextHour) {
  struct Case {
    std::int64_t in, out;
  };
  for (const auto& c : std::vector<Case>{{0, 3'600'000},
                                         {3'600'000, 7'200'000},
                                         {3'599'999, 3'600'000},
                                         {1'700'000'000'500, 1'700'002'800'000},
                                         {-1, 3'600'000},
                                         {-3'600'001, 0}}) {
    EXPECT_EQ(MSRLifecycleReporter::timestampMillisRoundedUpToNextHour(c.in), c.out) << c.in;
  }
}

TEST_F(LifecycleTest, FreshInstallThenRelaunchThenReinstall) {
  reporter->reportFirstOpenOnWorkerQueue();
  // The whole list is compared, so both the order and the absence of further events are checked.
  EXPECT_EQ(engine.names(), (std::vector<std::string>{"_f", "_s", "_e"}));
  const auto* f = engine.find("_f");
  EXPECT_EQ(f->timestamp, 1'700'000'000.5);
  EXPECT_EQ(f->parameters.get("_pfo").longLongValue(), 0);
  EXPECT_EQ(f->parameters.get("_uwa").longLongValue(), 0);
  // With efficient engagement reporting off, "_et" travels on "_e" and not on "_f".
  // FirstOpenVariants covers the switch turned on.
  EXPECT_FALSE(f->parameters.contains("_et"));
  EXPECT_EQ(f->parameters.get("_sc").stringValue(), "Home");
  EXPECT_EQ(engine.find("_e")->parameters.get("_et").longLongValue(), 1);
  // The init time 1'700'000'000.5 cut to whole seconds.
  EXPECT_EQ(engine.find("_s")->parameters.get("_sid").longLongValue(), 1'700'000'000);
  // The attribute holds the rounded time: 1'700'000'000'500 lies in hour 472'222, and hour 472'223
  // starts at 1'700'002'800'000. The persisted configuration below keeps the unrounded
  // milliseconds.
  EXPECT_EQ(engine.attributes["_fot"].first, 1'700'002'800'000);
  EXPECT_EQ(engine.attributes["_fi"].first, 1);
  EXPECT_EQ(persisted->firstOpenTimestampMilliseconds(), 1'700'000'000'500);
  EXPECT_EQ(platform::SKAdNetwork::registrationCount(), 1);

  // The write pipeline raises the counter when "_f" is stored.
  engine.keychain["_pfo"] = "1";
  newLaunch();
  clock->advance(3600);  // the session has expired
  reporter->reportFirstOpenOnWorkerQueue();
  // "_fot" is still among the engine's attributes, so the first open is not reported again and
  // only the expired session yields an event.
  EXPECT_EQ(engine.names(), (std::vector<std::string>{"_s"}));

  // A reinstall keeps the keychain: "_pfo" 1 and "_fi" 1 even when the running version differs.
  engine.attributes.clear();
  // A differing version alone would mark the install as an update, with "_uwa" 1 as in
  // FirstOpenVariants. Here the keychain counter takes precedence and "_uwa" stays 0.
  engine.sameVersion = false;
  newLaunch();
  clock->advance(3600);
  reporter->reportFirstOpenOnWorkerQueue();
  ASSERT_TRUE(engine.find("_f"));
  EXPECT_EQ(engine.find("_f")->parameters.get("_pfo").longLongValue(), 1);
  EXPECT_EQ(engine.find("_f")->parameters.get("_uwa").longLongValue(), 0);
}

// The steps share one engine, so switches set in one step stay on for the later ones. Attributes
// are cleared before each new first open, since a stored "_fot" would suppress it.
TEST_F(LifecycleTest, FirstOpenVariants) {
  // A first open done before the keychain counter existed sets it to 1.
  engine.attributes["_fot"] = {1, 1};
  reporter->reportFirstOpenOnWorkerQueue();
  EXPECT_EQ(engine.keychain["_pfo"], "1");
  // "_fot" was stored beforehand, so only the counter is repaired and no first open is sent.
  EXPECT_FALSE(engine.find("_f"));

  // Updated from an older install, no counter: "_fi" 0 and "_uwa" 1; settings on.
  engine.attributes.clear();
  engine.keychain.clear();
  engine.sameVersion = false;
  engine.deferred = true;
  engine.efficient = true;
  engine.allowAdNetwork = false;
  newLaunch();
  reporter->reportFirstOpenOnWorkerQueue();
  const auto* f = engine.find("_f");
  ASSERT_TRUE(f);
  EXPECT_EQ(engine.attributes["_fi"].first, 0);
  EXPECT_EQ(f->parameters.get("_uwa").longLongValue(), 1);
  EXPECT_EQ(f->parameters.get("_dac").longLongValue(), 1);
  // With efficient reporting on, "_f" itself carries "_et", and "_e" is still sent but marked with
  // "_fr".
  EXPECT_EQ(f->parameters.get("_et").longLongValue(), 1);
  EXPECT_EQ(engine.find("_e")->parameters.get("_fr").longLongValue(), 1);
  // The deferred flag is consumed: it was reported as "_dac" 1 and then cleared through the
  // engine.
  EXPECT_FALSE(engine.deferred);
  EXPECT_TRUE(logged(23217));
  // The count is reset in SetUp, not by newLaunch, so zero also covers the earlier launch, which
  // ran with registration allowed but had its first open behind it.
  EXPECT_EQ(platform::SKAdNetwork::registrationCount(), 0);

  // Redundant engagement removal: no "_e".
  engine.attributes.clear();
  engine.redundantRemoval = true;
  newLaunch();
  // The previous step used the same clock time, so the clock must pass the session's expiry for
  // "_s" to appear again.
  clock->advance(3600);
  reporter->reportFirstOpenOnWorkerQueue();
  EXPECT_EQ(engine.names(), (std::vector<std::string>{"_f", "_s"}));

  // Failures end the report with their line.
  struct Case {
    bool failQuery, dropWrites;
    std::int64_t code;
  };
  // The first case cannot learn whether a first open was done; the second loses the attribute it
  // writes. Either way the report stops before any event goes out, so no "_f" exists without its
  // stored attribute.
  for (const auto& c : std::vector<Case>{{true, false, 23019}, {false, true, 23162}}) {
    engine.attributes.clear();
    engine.failQuery = c.failQuery;
    engine.dropWrites = c.dropWrites;
    newLaunch();
    reporter->reportFirstOpenOnWorkerQueue();
    EXPECT_TRUE(engine.events.empty()) << c.code;
    EXPECT_TRUE(logged(c.code)) << c.code;
  }
}

TEST_F(LifecycleTest, SessionStartOnlyWhenExpired) {
  reporter->reportSessionStartOnWorkerQueue(1'700'000'100.9, true);
  ASSERT_EQ(engine.names(), (std::vector<std::string>{"_s"}));
  // The passed time 1'700'000'100.9 is truncated, not rounded, to form the session id.
  EXPECT_EQ(engine.events[0].parameters.get("_sid").longLongValue(), 1'700'000'100);
  EXPECT_EQ(engine.events[0].parameters.get("_sno").longLongValue(), 1);
  EXPECT_EQ(engine.events[0].parameters.get("_aib").longLongValue(), 1);
  EXPECT_EQ(engine.attributes["_sno"].first, 1);
  // Events and attributes are emptied so that anything written by the second call would show. That
  // call comes 0.1 seconds after the session began, so it must leave both untouched.
  engine.events.clear();
  engine.attributes.clear();
  reporter->reportSessionStartOnWorkerQueue(1'700'000'101, false);
  EXPECT_TRUE(engine.events.empty());
  EXPECT_TRUE(engine.attributes.empty());
}

// These updates are observed through the installed hooks, not through the engine's event list.
TEST_F(LifecycleTest, AppAndOSUpdates) {
  reporter->reportAppUpdateOnWorkerQueue();
  reporter->reportOSUpdateOnWorkerQueue();
  EXPECT_TRUE(hooks->take().empty());  // a first run only stores
  EXPECT_EQ(persisted->appVersion(), "2.0");
  EXPECT_EQ(persisted->osVersion(), "17.1");
  engine.appVersion = "2.1";
  newLaunch();
  reporter->reportAppUpdateOnWorkerQueue();
  reporter->reportOSUpdateOnWorkerQueue();
  auto events = hooks->take();
  // Both reports ran but only the app version differs from the stored one, so one event is
  // expected. "_pv" carries the version being replaced, 2.0, not the new 2.1.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_au");
  EXPECT_EQ(events[0].origin, "auto");
  EXPECT_EQ(events[0]["_pv"].stringValue(), "2.0");
  // No new launch is needed here: the reporter asks the engine for the running version on each
  // call and compares it with the stored one.
  engine.osVersion = "18.0";
  reporter->reportOSUpdateOnWorkerQueue();
  events = hooks->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_ou");
  EXPECT_EQ(events[0]["_po"].stringValue(), "17.1");
}

TEST_F(LifecycleTest, StoredCampaigns) {
  // A fresh link: "_cc" is the start of the hour before the click's hour.
  defaults->setObject(Value("myapp://open?utm_source=mail"), kMSRStoredDeepLinkKey);
  defaults->setObject(Value(1'700'000'050.0), kMSRStoredDeepLinkTimestampKey);
  reporter->reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  ASSERT_EQ(engine.names(), (std::vector<std::string>{"_cmp"}));
  // The click at 1'700'000'050 seconds falls in the hour starting at 1'699'999'200'000 ms; one
  // hour less gives 1'699'995'600'000.
  EXPECT_EQ(engine.events[0].parameters.get("_cc").longLongValue(), 1'699'995'600'000);
  EXPECT_EQ(engine.events[0].parameters.get("source").stringValue(), "mail");
  // Reporting removes both the link and its timestamp, so the same click is not reported by a
  // later call.
  EXPECT_TRUE(defaults->objectForKey(kMSRStoredDeepLinkKey).isNil());
  EXPECT_TRUE(defaults->objectForKey(kMSRStoredDeepLinkTimestampKey).isNil());

  // A stale one: "(not set)" source and medium, reported as "_cmpx".
  engine.events.clear();
  defaults->setObject(Value("myapp://open?utm_source=mail"), kMSRStoredDeepLinkKey);
  // This click is 10'000'100 seconds before the clock, beyond the fake's cache interval of
  // 7'776'000, so its source is withheld and "_cc" becomes 1 instead of a time.
  defaults->setObject(Value(1'690'000'000.0), kMSRStoredDeepLinkTimestampKey);
  reporter->reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  ASSERT_EQ(engine.names(), (std::vector<std::string>{"_cmpx"}));
  EXPECT_EQ(engine.events[0].parameters.get("source").stringValue(), "(not set)");
  EXPECT_EQ(engine.events[0].parameters.get("medium").stringValue(), "(not set)");
  EXPECT_EQ(engine.events[0].parameters.get("_cc").longLongValue(), 1);

  // With the first open: the campaign is reported after it, not before.
  engine.events.clear();
  defaults->setObject(Value("myapp://open?utm_campaign=launch"), kMSRStoredDeepLinkKey);
  defaults->setObject(Value(1'700'000'000.0), kMSRStoredDeepLinkTimestampKey);
  reporter->reportFirstOpenOnWorkerQueue();
  const auto* cmp = engine.find("_cmp");
  ASSERT_TRUE(cmp);
  EXPECT_EQ(cmp->timestamp, 1'700'000'000.5);
  // The click was stored as 1'700'000'000.0, yet the event carries one millisecond less than the
  // first open at 1'700'000'000'500, which places the click just ahead of it.
  EXPECT_EQ(cmp->parameters.get("click_timestamp").doubleValue(), 1'700'000'000'499.0);
}

// The reporter holds at most one background task. Resigning active begins one and runs the upload
// callback; entering the foreground or expiry ends it and returns the held identifier to invalid.
TEST_F(LifecycleTest, BackgroundTaskSwap) {
  auto app = platform::Application::shared();
  int uploads = 0;
  reporter->handleAppWillResignActive([&] { ++uploads; });
  const auto first = reporter->backgroundTask();
  EXPECT_NE(first, platform::kBackgroundTaskInvalid);
  EXPECT_EQ(app->runningBackgroundTaskNames(), (std::vector<std::string>{kMSRBackgroundTaskName}));
  (void)capture.sink->take();
  // A second resign without a foreground in between has to end the held task, or its identifier
  // would be lost and two tasks would keep running.
  reporter->handleAppWillResignActive([&] { ++uploads; });
  EXPECT_TRUE(logged(23142));  // the first one ended before the second is held
  EXPECT_NE(reporter->backgroundTask(), first);
  EXPECT_EQ(app->runningBackgroundTaskNames().size(), 1u);
  EXPECT_EQ(uploads, 2);
  reporter->handleAppWillEnterForeground();
  EXPECT_EQ(reporter->backgroundTask(), platform::kBackgroundTaskInvalid);
  EXPECT_TRUE(app->runningBackgroundTaskNames().empty());
  // Expiry ends the task too.
  reporter->handleAppWillResignActive({});
  // The task started just above was given an empty upload callback, so the reporter must also cope
  // with having nothing to call.
  app->expireBackgroundTasks();
  EXPECT_EQ(reporter->backgroundTask(), platform::kBackgroundTaskInvalid);
  EXPECT_TRUE(app->runningBackgroundTaskNames().empty());
}

// The application stand-in's notifications drive the reporter: two resign-actives end the first task
// before the second is held, entering the foreground ends it, activation refreshes a stale configuration.
TEST_F(LifecycleTest, ApplicationNotifications) {
  auto app = platform::Application::shared();
  int uploads = 0;
  int workerBlocks = 0;
  // The first callback stands in for the worker queue and runs each block inline, so the effects
  // are visible as soon as the notification returns. The second counts uploads.
  reporter->subscribeForAppForegroundBackgroundNotifications(
      [&](std::function<void()> block) {
        ++workerBlocks;
        block();
      },
      [&] { ++uploads; });
  (void)app->finishLaunching();
  // The configuration refresh on activation happens only with this switch on, so it is set before
  // the application becomes active.
  engine.blocklist = true;
  app->becomeActive();
  EXPECT_EQ(workerBlocks, 1);
  EXPECT_EQ(engine.fetches, 1);  // never updated: more than a week old
  app->resignActive();
  const auto first = reporter->backgroundTask();
  // Becoming active does not end the task; only entering the foreground does. That leaves the
  // first task for the next resign to replace, which logs 23142.
  app->becomeActive();
  (void)capture.sink->take();
  app->resignActive();
  EXPECT_TRUE(logged(23142));
  EXPECT_NE(reporter->backgroundTask(), first);
  EXPECT_EQ(app->runningBackgroundTaskNames().size(), 1u);
  EXPECT_EQ(uploads, 2);
  app->enterBackground();
  app->enterForeground();
  EXPECT_EQ(reporter->backgroundTask(), platform::kBackgroundTaskInvalid);
  EXPECT_TRUE(app->runningBackgroundTaskNames().empty());
  // After unsubscribing, a further resign must not reach the reporter, so the upload count stays
  // at 2.
  reporter->unsubscribe();
  app->resignActive();
  EXPECT_EQ(uploads, 2);

  // A launch whose user info carries a URL stores it; one without user info stores nothing.
  MSRLifecycleReporter::handleAppDidFinishLaunching({}, *defaults, 17);
  EXPECT_TRUE(defaults->objectForKey(kMSRStoredDeepLinkKey).isNil());
  MSRLifecycleReporter::handleAppDidFinishLaunching({{kMSRLaunchOptionsURLKey, "myapp://x?utm_source=l"}}, *defaults,
                                                    17);
  EXPECT_EQ(defaults->objectForKey(kMSRStoredDeepLinkKey).stringValue(), "myapp://x?utm_source=l");
  // The link is stamped with the current clock time, which this test never advances. The handler
  // is called on the class, so it works without a subscribed reporter.
  EXPECT_EQ(defaults->objectForKey(kMSRStoredDeepLinkTimestampKey).doubleValue(), 1'700'000'100.0);
}

// The result is the time an attribute was set, not its value. Zero stands both for no attributes
// and for a failed read, and only the logged code tells them apart.
TEST_F(LifecycleTest, FirstOpenTimestamp) {
  EXPECT_EQ(reporter->firstOpenTimestamp(), 0);
  EXPECT_TRUE(logged(23124));
  engine.attributes = {{"_sid", {1, 1'700'000'300}}, {"_npa", {0, 1'700'000'200}}};
  EXPECT_EQ(reporter->firstOpenTimestamp(), 1'700'000'200);  // the earliest without "_fot"
  // "_fot" wins even though "_npa" was set 50 seconds earlier; the earliest time is only a
  // fallback.
  engine.attributes["_fot"] = {1, 1'700'000'250};
  EXPECT_EQ(reporter->firstOpenTimestamp(), 1'700'000'250);
  engine.failQuery = true;
  EXPECT_EQ(reporter->firstOpenTimestamp(), 0);
  EXPECT_TRUE(logged(23123));
}

TEST_F(LifecycleTest, PersonalizedAdsProperty) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> stored;
    Value setting;
    bool failQuery, failDelete;
    std::optional<std::int64_t> expected;  // the property afterwards
    std::int64_t code;
  };
  // A code of 0 means the log is not checked, not that it must be empty. In the last case the
  // stored 0 has to survive a setting of 1: the fake still accepts writes while reads fail, so an
  // unchanged value shows that the reporter stopped after the failed read.
  const std::vector<Case> cases = {
      {"nothing stored, no setting", std::nullopt, Value(), false, false, std::nullopt, 0},
      {"stored, no setting: removed", 1, Value(), false, false, std::nullopt, 23180},
      {"removal fails", 1, Value(), false, true, 1, 23173},
      {"setting stored", std::nullopt, Value(1), false, false, 1, 0},
      {"setting changed", 1, Value(0), false, false, 0, 0},
      {"read fails", 0, Value(1), true, false, 0, 23172},
  };
  for (const auto& c : cases) {
    engine.attributes.clear();
    if (c.stored) engine.attributes["_npa"] = {*c.stored, 1};
    engine.adPersonalizationSetting = c.setting;
    engine.failQuery = c.failQuery;
    engine.failDelete = c.failDelete;
    (void)capture.sink->take();
    reporter->setPersonalizedAdsUserPropertyOnWorkerQueue();
    if (c.expected) {
      // Presence is asserted before the subscript, because operator[] on a map would insert a
      // missing entry and hide its absence.
      ASSERT_TRUE(engine.attributes.count("_npa")) << c.name;
      EXPECT_EQ(engine.attributes["_npa"].first, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(engine.attributes.count("_npa")) << c.name;
    }
    if (c.code != 0) {
      EXPECT_TRUE(logged(c.code)) << c.name;
    }
  }
}

TEST_F(LifecycleTest, SessionNumberBackfillAndWeeklyRefresh) {
  engine.sessionStarts = 12;
  reporter->backfillSessionNumber();
  EXPECT_EQ(persisted->sessionNumber(), 12);
  engine.sessionStarts = 40;
  reporter->backfillSessionNumber();  // only while it is 0
  EXPECT_EQ(persisted->sessionNumber(), 12);
  persisted->setSessionNumber(0);
  // Makes the count query fail. The number must then stay 0, which leaves a later backfill free to
  // try again.
  engine.sessionStarts.reset();
  reporter->backfillSessionNumber();
  EXPECT_EQ(persisted->sessionNumber(), 0);
  EXPECT_TRUE(logged(23063));

  auto now = [](std::function<void()> block) { block(); };
  // Must equal the fixture clock's start time, since the case times are offsets from it and the
  // clock is not advanced here.
  const double clockNow = 1'700'000'100.0;
  struct Case {
    const char* name;
    bool blocklist;
    double lastUpdate;
    bool networkReady;
    int fetches;
    std::int64_t code;
  };
  // The age limit is 7 * 24 * 3'600 = 604'800 seconds and is inclusive: that age fetches, 604'799
  // does not. The distance counts in both directions, so a timestamp a week ahead, as after a
  // clock change, also triggers a fetch. A busy network prevents the fetch even when the
  // configuration is stale.
  const std::vector<Case> cases = {
      {"switch off", false, 0, true, 0, 0},
      {"a week old", true, clockNow - 604'800, true, 1, 0},
      {"younger", true, clockNow - 604'799, true, 0, 0},
      {"in the future by a week", true, clockNow + 604'800, true, 1, 0},
      {"network busy", true, 0, false, 0, 23143},
  };
  for (const auto& c : cases) {
    engine.blocklist = c.blocklist;
    engine.lastConfigUpdate = c.lastUpdate;
    engine.networkReady = c.networkReady;
    engine.fetches = 0;
    (void)capture.sink->take();
    reporter->handleAppDidBecomeActive(now);
    EXPECT_EQ(engine.fetches, c.fetches) << c.name;
    if (c.code != 0) {
      EXPECT_TRUE(logged(c.code)) << c.name;
    }
  }
}

}  // namespace
}  // namespace analytics::enginetest
