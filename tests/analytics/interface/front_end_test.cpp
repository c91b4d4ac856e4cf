// The analytics front end and its public face over the real engine, a real store in a temporary home and
// the manual clock: held work before the start, call order and time stamps, argument checks, screen
// parameters, listeners, switches, consent and reset. Observed through the stored rows, the engine's
// event listeners and the monitor's lines.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analytics/base/files.h"
#include "analytics/base/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/engine/iap_reporter.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine/screen_view_reporter.h"
#include "analytics/experiments/manager.h"
#include "analytics/experiments/task_manager.h"
#include "analytics/interface/analytics.h"
#include "analytics/interface/registration.h"
#include "analytics/interface/vurozudoridi.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/support/consent_settings.h"
#include "analytics/support/identity.h"
#include "analytics/values/names.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/notifications/notification_center.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "foundation/utilities/app_delegate_swizzler.h"
#include "platform/defaults/user_defaults.h"
#include "platform/store/payments.h"
#include "services/core/app/app.h"
#include "services/core/endpoints/service_endpoints.h"
#include "tests/analytics/engine/receipt_builder.h"
#include "tests/analytics/interface/front_end_fixture.h"

using utilities::UTLAppDelegateSwizzler;

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Value;

// App ID handed to the starts with the core's origin and written into the service file below, so
// the recorded ID can be compared with one constant.
constexpr const char* kAppID = "1:123:ios:abc";

// Stored and reported parameters hold measurement values; tests compare their plain form.
Value plain(const Value& v) {
  // A value that boxes a measurement value is replaced by its content, for example a stored n
  // becomes the bare number 2. A value of another kind passes through unchanged, so the helper may
  // be applied twice without harm.
  if (auto m = v.objectAs<MSRValue>()) return m->value();
  return v;
}

// A plain copy of one event, filled either from a stored row or from a listener call. Rows read by
// stored() have their parameters unwrapped already, while those collected by listen() keep the
// reported values and need plain() before a comparison.
struct Heard {
  std::string origin;
  std::string name;
  double timestamp;
  Dictionary parameters;
};

// Starts the front end with known options and offers two ways to observe it: stored() reads what
// reached the database, and listen() with taken() collects what the engine reports. Both depend on
// settle(), because logging finishes on other queues after the call has returned.
class FrontEnd : public test::FrontEndTestBase {
 protected:
  void SetUp() override {
    // The engine's own fetches go to a loopback port where nothing answers.
    setUpFrontEnd("http://127.0.0.1:9");
    // The bundle directory lies under the temporary root, so tests can put a service file or a
    // store receipt into it before a start reads them.
    test::useMainBundle(std::filesystem::path(root.path) / "App.bundle", "com.example.app");
  }

  void TearDown() override {
    // Outstanding work is ended before the process-wide state is reset, so no late block runs
    // against a half-reset front end or a fixture that is being destroyed.
    endFrontEndWork();
    resetFrontEndProcess();
    // The class registry is shared by the whole process, so a registration left by one test would
    // still be visible to the next.
    platform::ClassRegistry::shared().unregisterClass(kMSRUnbridgeableValueClassName);
  }

  void start(Dictionary options = {}) {
    // Empty options mean the defaults here: collection on, not deactivated, a known log tag. A
    // test that needs a start with truly empty options has to call startWithAppID itself.
    if (options.empty()) {
      options = Dictionary{{kMSRStartOptionCollectionEnabled, Value(true)},
                           {kMSRStartOptionCollectionDeactivated, Value(false)},
                           {kMSRStartOptionLogTag, Value("[test]")}};
    }
    MSRAnalytics::startWithAppID(kAppID, kMSROriginDidezidi, options);
    settle();
  }

  // Every stored event, in row order.
  std::vector<Heard> stored(const std::string& where = "") {
    // Events still on their way through the queues would be missed, so the outstanding work is
    // finished before the query runs.
    settle();
    std::vector<Heard> out;
    auto e = engine();
    // Before a successful start there is no engine and hence no database to ask, and the answer is
    // an empty list.
    if (!e) return out;
    // The store is read on the engine's worker queue. The call is synchronous, which is why the
    // block may fill the local list by reference.
    e->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
      auto records = e->database()->sqliteStore()->recordsForQuery(
          "SELECT rowid, * FROM raw_events " + where + " ORDER BY rowid", {}, nullptr);
      // A failed query leaves the list empty, just like a query without matches, so callers assert
      // the number of rows before they index into them.
      if (!records) return;
      for (const auto& row : *records) {
        auto data = rawEventDataFromDictionary(&row, nullptr);
        if (!data) continue;
        auto event = data->rawEvent();
        Dictionary parameters;
        // Unwrapping happens here once, so tests can compare stored parameters directly with bare
        // values.
        for (const auto& [key, value] : event->parameters()) parameters.set(key, plain(value));
        out.push_back({event->origin(), event->name(), event->timestamp(), parameters});
      }
    });
    return out;
  }

  // Every event the engine reports to the listeners from now on.
  void listen() {
    // The callback may run on a queue other than the test's thread, so it appends under the mutex.
    // It captures the fixture, which therefore has to outlive the engine's work.
    MSRAnalytics::addLogEventListener([this](const std::shared_ptr<MSREvent>& event) {
      platform::MutexLock lock(mutex);
      heard.push_back({event->origin(), event->name(), event->timestamp(), event->parameters()});
    });
  }
  // Returns the events collected since the previous call and leaves the list empty. Settling comes
  // before locking: the callback needs the same mutex, and waiting for it with the lock held could
  // block both sides.
  std::vector<Heard> taken() {
    settle();
    platform::MutexLock lock(mutex);
    return std::exchange(heard, {});
  }
  // Picks the numeric codes out of the reported error events, in report order. It goes through
  // taken(), so the ordinary events collected up to then are dropped as well.
  std::vector<std::int64_t> errorCodes() {
    std::vector<std::int64_t> out;
    for (const auto& h : taken()) {
      if (h.name == kMSRErrorEventName) out.push_back(plain(h.parameters[kMSRErrorParameter]).longLongValue());
    }
    return out;
  }
  // Settles first, for codes logged by queued work. Tests read the sink directly where the code is
  // expected as soon as the call returns.
  std::vector<std::int64_t> codes() {
    settle();
    return capture.sink->codes();
  }
  // Counting one code lets a test ignore unrelated codes that a start may log. The list is passed
  // in because reading the sink empties it, so several codes have to be counted on one saved copy.
  std::size_t count(const std::vector<std::int64_t>& codes, std::int64_t code) {
    return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
  }

  // Guards the list below, which the engine's callback writes and the test reads.
  platform::Mutex mutex;
  std::vector<Heard> heard PL_GUARDED_BY(mutex);
};

// ---- held work, order and time ------------------------------------------------------------------------

TEST_F(FrontEnd, EventsBeforeTheStartAreHeldThenStoredInCallOrderWithTheirCallTimes) {
  // The three calls happen at 0, 5 and 10 after kStart, with no engine to receive them yet.
  MSRAnalytics::logEventWithName("first", {{"n", Value(1)}});
  clock->advance(5);
  MSRAnalytics::logEventWithName("second", {{"n", Value(2)}});
  clock->advance(5);
  MSRAnalytics::logInternalEventWithOrigin("clx", "_ae", {{"fatal", Value(1)}});
  settle();
  EXPECT_FALSE(engine());
  // Puts the start at 110, well away from the call times, so a stamp taken at the start could not
  // pass for one taken at the call.
  clock->advance(100);
  start();
  ASSERT_TRUE(engine());
  auto rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::string> names{"first", "second", "_ae"};
  const std::vector<std::string> origins{"app", "app", "clx"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, names[i]);
    EXPECT_EQ(rows[i].origin, origins[i]);
    // Gives kStart + 0, + 5 and + 10. If held events were stamped when released, all three rows
    // would show kStart + 110.
    EXPECT_DOUBLE_EQ(rows[i].timestamp, kStart + 5.0 * static_cast<double>(i));
  }
  EXPECT_EQ(rows[1].parameters["n"], Value(2));
}

TEST_F(FrontEnd, AStartRefusedByAnOlderLibraryKeepsTheQueueHeld) {
  // The mere presence of this class name in the registry makes the start refuse.
  platform::ClassRegistry::shared().registerClass({"ZADEZovudade"});
  MSRAnalytics::logEventWithName("held", {});
  MSRAnalytics::startWithAppID(kAppID, kMSROriginDidezidi, {});
  // The whole list is compared, so the refusal must log this code and nothing else. Reading also
  // empties the sink, which the second comparison below relies on.
  EXPECT_EQ(capture.sink->codes(), (std::vector<std::int64_t>{25029}));
  EXPECT_FALSE(MSRAnalytics::didStart());
  // The empty synchronous block gives work already on the queue its turn, so the missing engine is
  // not just a start that has yet to run.
  MSRAnalytics::queue()->sync([] {});
  EXPECT_FALSE(engine());
  // With the first cause of refusal gone, the next refusal can come only from the origin. The
  // registry outlives the test, so leaving the class there would also make later starts refuse.
  platform::ClassRegistry::shared().unregisterClass("ZADEZovudade");
  // Another origin than the core's defers to it while the public face exists.
  MSRAnalytics::startWithAppID(kAppID, kMSROriginDuDid, {});
  EXPECT_EQ(capture.sink->codes(), (std::vector<std::int64_t>{25026}));
  EXPECT_FALSE(MSRAnalytics::didStart());
}

// Two starts in a row must have the effect of one: a single notification, with the origin and app
// ID recorded.
TEST_F(FrontEnd, TheStartPostsItsNotificationRecordsTheAppIDAndRunsOnce) {
  int posted = 0;
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      kVUROzudoridiWillStartNotification, nullptr, nullptr, [&](const platform::Notification&) { ++posted; });
  start();
  start();
  // The observer writes to a local of this test, so it is taken off the process-wide center before
  // that local goes away.
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(posted, 1);
  // The recorded origin is the short form that belongs to the origin constant passed by start(). A
  // start with the other origin constant records "am" instead.
  EXPECT_EQ(MSRIdentifiers::sharedInstance().origin(), std::optional<std::string>("fa"));
  EXPECT_EQ(MSRIdentity::sharedInstance()->appIDFromVOV(), std::optional<std::string>(kAppID));
  EXPECT_TRUE(MSRAnalytics::collectionEnabled());
  EXPECT_TRUE(engine()->isEnabled());
}

TEST_F(FrontEnd, StartOptionsAreCheckedTagAndSafelist) {
  struct Case {
    Value safelist;
    std::vector<std::int64_t> codes;
  };
  // A name with a leading underscore is accepted in the safelist. The empty code list on the next
  // check shows that a valid list is accepted without a message.
  EXPECT_TRUE(MSRValidateSafelistedEvents(Value(platform::Array{Value("purchase"), Value("_internal_ok")})));
  EXPECT_EQ(capture.sink->codes(), std::vector<std::int64_t>{});
  EXPECT_FALSE(MSRValidateSafelistedEvents(Value("purchase")));
  // One bad entry is enough to refuse the whole list, even though "ok" beside it is valid.
  EXPECT_FALSE(MSRValidateSafelistedEvents(Value(platform::Array{Value("ok"), Value("bad name")})));
  // Both refusals are read in one go, since a second read of the sink would find it empty.
  auto logged = capture.sink->codes();
  EXPECT_EQ(count(logged, 25034), 1u);
  EXPECT_EQ(count(logged, 25035), 1u);
  // A tag that is not a non-empty string is refused; the start goes on.
  start({{kMSRStartOptionLogTag, Value(7)},
         {kMSRStartOptionSafelistedEvents, Value(platform::Array{Value("purchase")})}});
  // The refused tag must not stop the start: the engine exists afterwards and has taken over the
  // safelist from the same options.
  EXPECT_EQ(count(codes(), 25030), 1u);
  ASSERT_TRUE(engine());
  EXPECT_EQ(engine()->safelistedEvents(), std::vector<std::string>{"purchase"});
}

TEST_F(FrontEnd, TheStartWarnsOfAnUnlinkedDuDidAppAndRecordsItsChangedID) {
  // With the other library present and the service file readable but no DuDid app ID: a warning, and
  // the start goes on.
  auto dir = std::filesystem::path(root.path) / "App.bundle";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the start looks for it. Its app ID equals the one passed to the start, which leaves the
  // missing second ID as the thing to warn of.
  std::ofstream(dir / "RuvuviVirovod-Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>ZUDERU_APP_ID</key><string>" << kAppID << "</string>\n</dict>\n</plist>\n";
  platform::ClassRegistry::shared().registerClass({"DODIzadarOve"});
  start();
  EXPECT_EQ(count(codes(), 25028), 1u);
  EXPECT_TRUE(MSRAnalytics::didStart());
  platform::ClassRegistry::shared().unregisterClass("DODIzadarOve");
  // The second start below is about another case, so the service file must no longer be found.
  std::filesystem::remove(dir / "RuvuviVirovod-Info.plist");

  // Started by the other library (no public face linked): its app ID is recorded with a warning.
  settle();
  // Both the front end and the shared engine are reset after their work has settled. Otherwise the
  // next call would count as a repeated start and do nothing.
  MSRAnalytics::resetForTesting();
  MSRMeasurement::resetSharedInstanceForTesting();
  // While this class is registered, a start with the other library's origin defers to the core and
  // is refused with 25026.
  platform::ClassRegistry::shared().unregisterClass(kVUROzudoridiClassName);
  MSRAnalytics::startWithAppID("1:999:ios:dudid", kMSROriginDuDid, {});
  settle();
  // The new ID 1:999:ios:dudid differs from the one used by the first start, and the difference is
  // logged once.
  EXPECT_EQ(count(codes(), 25031), 1u);
  EXPECT_EQ(MSRIdentity::sharedInstance()->appIDFromDuDid(), std::optional<std::string>("1:999:ios:dudid"));
  EXPECT_EQ(MSRIdentifiers::sharedInstance().origin(), std::optional<std::string>("am"));
}

// ---- events -------------------------------------------------------------------------------------------

TEST_F(FrontEnd, InvalidOrReservedEventNamesBecomeErrorEvents) {
  start();
  listen();
  MSRAnalytics::logEventWithName("1bad", {});
  MSRAnalytics::logEventWithName("first_open", {});
  MSRAnalytics::logEventWithName("fine_name", {});
  // taken() empties the collected list, so names and error codes are both gathered from this one
  // copy.
  auto heard = taken();
  std::vector<std::string> names;
  std::vector<std::int64_t> errors;
  for (const auto& h : heard) {
    names.push_back(h.name);
    if (h.name == "_err") errors.push_back(plain(h.parameters["_err"]).longLongValue());
  }
  // The codes follow the call order: 2 for "1bad", which begins with a digit, then 13 for
  // "first_open", which is reserved.
  EXPECT_EQ(errors, (std::vector<std::int64_t>{2, 13}));
  // The valid event comes last, after both error events, so a refused name neither blocks nor
  // overtakes the events that follow it.
  EXPECT_EQ(names.back(), "fine_name");
  // The error events are stored under their own name, so neither refused name may appear in the
  // table.
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name IN ('1bad', 'first_open')"), "0\n");
}

// The public screen_view name never becomes a row. Its screen_name ends up in the reporter's
// parameters as _sn, and what gets stored is the reporter's own event.
TEST_F(FrontEnd, AScreenViewEventGoesToTheScreenReporterNotTheEventRoad) {
  start();
  MSRAnalytics::logEventWithName("screen_view", {{"screen_name", Value("Shelf")}, {"screen_class", Value("ShelfVC")}});
  settle();
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'screen_view'"), "0\n");
  EXPECT_EQ(MSRScreenViewReporter::sharedInstance()->screenParameters()["_sn"], Value("Shelf"));
  // The reporter's own screen event follows the road under its internal name.
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_vs'"), "1\n");
}

TEST_F(FrontEnd, AForwardedOriginMovesScreenParametersOutOfTheEventParameters) {
  start();
  // Without a screen instance the moved parameters cannot form a screen: the stored event carries none.
  // A plain origin keeps them among the event's own parameters.
  const Dictionary parameters{{"_sn", Value("Shelf")}, {"_sc", Value("ShelfVC")}, {"k", Value("v")}};
  // The two calls differ in the origin alone, so a difference between the two rows can come only
  // from the "+" form of the origin.
  MSRAnalytics::logEventWithOrigin("zcm+tgm", false, "_cmp", parameters, kStart, false, true);
  MSRAnalytics::logEventWithOrigin("zcm", false, "_cmp", parameters, kStart, false, true);
  auto rows = stored("WHERE name = '_cmp'");
  // From here on this local hides the helper method of the same name, so the query above has to
  // come first.
  std::vector<Dictionary> stored;
  for (const auto& row : rows) stored.push_back(row.parameters);
  ASSERT_EQ(stored.size(), 2u);
  // Rows come back in insertion order, so index 0 is the call with the forwarded origin. It loses
  // the screen parameter but keeps the unrelated "k".
  EXPECT_FALSE(stored[0].contains("_sn"));
  EXPECT_EQ(stored[0]["k"], Value("v"));
  EXPECT_EQ(stored[1]["_sn"], Value("Shelf"));
}

// ---- user properties ----------------------------------------------------------------------------------

TEST_F(FrontEnd, UserPropertyArgumentsAreCheckedWithTheirErrorCodes) {
  start();
  listen();
  // The value comes first and the name second, so it is the name "1bad" that is refused here.
  MSRAnalytics::setUserPropertyString(Value("v"), Value("1bad"));         // 6
  MSRAnalytics::setUserPropertyString(Value("v"), Value("first_open_time"));  // 15
  // The name is valid and the value is a string, but 37 characters are too many; the same property
  // accepts "fiction" below.
  MSRAnalytics::setUserPropertyString(Value(std::string(37, 'x')), Value("shelf"));  // 7
  MSRAnalytics::setUserPropertyString(Value(3), Value("shelf"));          // 25003
  MSRAnalytics::setUserID(Value(3));                                      // 25004
  MSRAnalytics::sharedInstance()->setInternalUserProperty(Value("x"), "ok_name", "");  // 25005
  MSRAnalytics::setUserPropertyString(Value("fiction"), Value("shelf"));
  MSRAnalytics::setUserID(Value("reader-1"));
  // Bad names and overlong values are reported as error events. The three calls with a wrong
  // argument type or an empty origin appear only in the log, so they add nothing to this list.
  EXPECT_EQ(errorCodes(), (std::vector<std::int64_t>{6, 15, 7}));
  // Kept in a local because three codes are counted and the sink gives them out once.
  auto logged = codes();
  EXPECT_EQ(count(logged, 25003), 1u);
  EXPECT_EQ(count(logged, 25004), 1u);
  EXPECT_EQ(count(logged, 25005), 1u);
  // The user ID is stored as the property _id under the same origin as a public property. It sorts
  // first because the underscore comes before lowercase letters in byte order.
  EXPECT_EQ(sql("SELECT name, origin FROM user_attributes WHERE name IN ('shelf', '_id') ORDER BY name"),
            "_id|app\nshelf|app\n");
  // A null value is a valid argument: it removes the property instead of storing an empty one.
  MSRAnalytics::setUserPropertyString(Value(), Value("shelf"));
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = 'shelf'"), "0\n");
  // Numbers are set under the automatic origin; anything else is ignored.
  MSRAnalytics::setUserAttributeNumber(Value(2.5), Value("score"));
  MSRAnalytics::setUserAttributeNumber(Value("high"), Value("level"));
  // The missing "level" row shows that the string "high" was dropped, not stored as text.
  EXPECT_EQ(sql("SELECT name, origin FROM user_attributes WHERE name IN ('score', 'level')"), "score|auto\n");
}

// The public property is kept as a boolean in the persisted configuration and mirrored, inverted,
// in _npa: "false" stores 1 and "true" stores 0.
TEST_F(FrontEnd, AllowPersonalizedAdsIsStoredAndSetsTheNonPersonalizedProperty) {
  start();
  MSRAnalytics::setUserPropertyString(Value("false"), Value("allow_personalized_ads"));
  // The configuration is read directly from this thread below, so the queued change has to be
  // finished first.
  settle();
  EXPECT_EQ(engine()->persistedConfig()->allowPersonalizedAds(), Value(false));
  EXPECT_EQ(sql("SELECT name, origin, value FROM user_attributes WHERE name = '_npa'"), "_npa|auto|1\n");
  MSRAnalytics::setUserPropertyString(Value("true"), Value("allow_personalized_ads"));
  // A single line of output means that the second call replaced the earlier value instead of
  // adding another row.
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_npa'"), "0\n");
}

TEST_F(FrontEnd, UserPropertyQueriesAnswerOnTheGivenQueueOrLogWhyNot) {
  auto queue = platform::DispatchQueue::serial("test.answers");
  // Starts at -1 so that an answer of 0 would still count as an answer in the wait below.
  std::atomic<int> limit{-1};
  std::atomic<bool> answered{false};
  Dictionary properties;
  platform::Mutex answerMutex;
  // Argument faults are refused before anything is queued.
  MSRAnalytics::sharedInstance()->maxUserPropertiesForOrigin("", queue, [](std::int32_t) {});
  // Each of these three calls lacks one argument: the origin, the queue or the callback. They run
  // before the start and must be refused with their own codes.
  MSRAnalytics::sharedInstance()->maxUserPropertiesForOrigin("zcm", nullptr, [](std::int32_t) {});
  MSRAnalytics::sharedInstance()->maxUserPropertiesForOrigin("zcm", queue, nullptr);
  start();
  MSRAnalytics::setUserPropertyString(Value("fiction"), Value("shelf"));
  MSRAnalytics::sharedInstance()->maxUserPropertiesForOrigin("zcm", queue, [&](std::int32_t n) {
    EXPECT_TRUE(queue->isCurrent());
    limit = n;
  });
  MSRAnalytics::userPropertiesIncludingInternal(false, queue, [&](Dictionary answer) {
    EXPECT_TRUE(queue->isCurrent());
    platform::MutexLock lock(answerMutex);
    // The answer is stored before the flag is raised, so once the wait ends the dictionary is
    // complete. The mutex covers it because the callback runs on the answer queue.
    properties = std::move(answer);
    answered = true;
  });
  MSRAnalytics::userPropertiesIncludingInternal(false, queue, nullptr);
  // Waits for both answers while pumping the main run loop, as the callbacks arrive on another
  // queue. The limit of 20 turns a lost answer into a failure instead of a hang.
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return limit >= 0 && answered; }, 20));
  EXPECT_EQ(limit.load(), 25);
  {
    platform::MutexLock lock(answerMutex);
    EXPECT_EQ(plain(properties["shelf"]), Value("fiction"));
  }
  // With collection off the answer is empty, after a warning.
  MSRAnalytics::setAnalyticsEnabled(false);
  // Without lowering the flag, the next wait would end at once on the earlier answer.
  answered = false;
  MSRAnalytics::userPropertiesIncludingInternal(false, queue, [&](Dictionary answer) {
    platform::MutexLock lock(answerMutex);
    properties = std::move(answer);
    answered = true;
  });
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return answered.load(); }, 20));
  {
    platform::MutexLock lock(answerMutex);
    // The dictionary still held "shelf" from the first answer, so finding it empty shows that the
    // second callback ran and delivered an empty one.
    EXPECT_TRUE(properties.empty());
  }
  auto logged = codes();
  // Five codes for five refused or warned calls: three with a missing argument before the start,
  // one without a callback after it, and one made while collection was off.
  for (std::int64_t code : {25006, 25008, 25009, 25010, 25011}) EXPECT_EQ(count(logged, code), 1u) << code;
}

TEST_F(FrontEnd, AnAdEventIDFromTheDuDidOriginBecomesANumber) {
  start();
  // "12345" is numeric throughout and is stored as the number 12345. "12ab" only begins with
  // digits, so it stays a string and causes the single warning.
  MSRAnalytics::sharedInstance()->logInternalEvent("am", "_ab", {{"_aeid", Value("12345")}});
  MSRAnalytics::sharedInstance()->logInternalEvent("am", "_ab", {{"_aeid", Value("12ab")}});
  std::vector<Value> ids;
  for (const auto& row : stored("WHERE name = '_ab'")) ids.push_back(row.parameters["_aeid"]);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], Value(12345));
  EXPECT_EQ(ids[1], Value("12ab"));
  EXPECT_EQ(count(codes(), 25024), 1u);
}

// ---- listeners ----------------------------------------------------------------------------------------

TEST_F(FrontEnd, ListenerTokensAreDistinctAndRemovingTwiceLogs25015) {
  // A missing listener yields token 0, which no registered listener has, so removing 0 is refused
  // as well. These two calls account for 25012 and 25013.
  EXPECT_EQ(MSRAnalytics::addLogEventListener(nullptr), 0u);
  MSRAnalytics::removeLogEventListener(0);
  auto ignore = [](const std::shared_ptr<MSREvent>&) {};
  // The same callable registered twice gets two tokens, so one registration can be removed without
  // touching the other.
  auto a = MSRAnalytics::addLogEventListener(ignore);
  auto b = MSRAnalytics::addLogEventListener(ignore);
  EXPECT_NE(a, b);
  start();
  MSRAnalytics::removeLogEventListener(a);
  // The first removal uses up the token, and repeating it logs 25015 once. The other listener
  // stays registered and causes no message.
  MSRAnalytics::removeLogEventListener(a);
  auto logged = codes();
  EXPECT_EQ(count(logged, 25012), 1u);
  EXPECT_EQ(count(logged, 25013), 1u);
  EXPECT_EQ(count(logged, 25015), 1u);
  EXPECT_EQ(count(logged, 25014), 0u);
}

TEST_F(FrontEnd, OpenedLinksReachTheOpenURLListenerAndScreenNamesNeedTheMainThread) {
  start();
  std::string opened;
  std::atomic<bool> heardLink{false};
  MSRAnalytics::setOpenURLListener([&](const std::string& url) {
    // The string is written before the atomic flag, so the test may read it without a lock once it
    // has seen the flag.
    opened = url;
    heardLink = true;
  });
  // The campaign parameters in the link also produce a _cmp event, the first of the two counted
  // below.
  MSRAnalytics::handleOpenURL("https://example.org/book/7?utm_campaign=spring&utm_source=news");
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return heardLink.load(); }, 20));
  EXPECT_EQ(opened, "https://example.org/book/7?utm_campaign=spring&utm_source=news");
  // A browsing activity's page is reported the same way; another kind of activity is not.
  MSRAnalytics::handleUserActivity({platform::kUserActivityTypeBrowsingWeb,
                                    "https://example.org/book/8?utm_campaign=summer&utm_source=news"});
  MSRAnalytics::handleUserActivity({"org.example.reading", "https://example.org/book/9?utm_campaign=autumn"});
  // One event from the opened link and one from the browsing activity. The third link carries a
  // campaign too, but its activity type is not browsing, so it adds none.
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_cmp'"), "2\n");
  auto elsewhere = platform::DispatchQueue::serial("test.elsewhere");
  std::atomic<bool> named{false};
  // Runs the call on a serial queue away from the main thread, which must end in a logged refusal.
  // The flag goes up after the call has returned, so the code is in the sink by the time it is
  // counted.
  elsewhere->async([&named] {
    MSRAnalytics::setScreenName(std::string("Shelf"), std::string("ShelfVC"));
    named = true;
  });
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return named.load(); }, 20));
  EXPECT_EQ(count(capture.sink->codes(), 25025), 1u);
}

TEST_F(FrontEnd, DefaultParametersJoinLaterEventsAndAnInterceptorTakesPublicEventsInstead) {
  start();
  // Set after the start and before the event, which passes no parameters of its own, so "shelf" in
  // its row can come only from the defaults.
  MSRAnalytics::setDefaultEventParameters(Dictionary{{"shelf", Value("fiction")}});
  MSRAnalytics::logEventWithName("with_defaults", {});
  std::vector<std::string> intercepted;
  platform::Mutex interceptedMutex;
  MSRAnalytics::setLogEventInterceptor(
      [&](const std::string&, const std::string& name, const Dictionary&, double) {
        // The interceptor may be called from a queue, so the list is locked here and again where
        // it is compared.
        platform::MutexLock lock(interceptedMutex);
        intercepted.push_back(name);
      });
  MSRAnalytics::logEventWithName("taken_by_interceptor", {});
  auto rows = stored();
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.name);
  // The complete list of stored rows is compared: the intercepted event must be missing, and the
  // start itself stores none here.
  EXPECT_EQ(names, std::vector<std::string>{"with_defaults"});
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].parameters["shelf"], Value("fiction"));
  {
    platform::MutexLock lock(interceptedMutex);
    EXPECT_EQ(intercepted, std::vector<std::string>{"taken_by_interceptor"});
  }
  // The interceptor refers to this test's locals.
  MSRAnalytics::setLogEventInterceptor(nullptr);
  // An interceptor call already under way may still use the locals, so the work is finished before
  // they go out of scope.
  settle();
}

TEST_F(FrontEnd, TheStartEnablesAnOptionalCollaboratorByNameOrSaysWhyNot) {
  int called = 0;
  platform::ClassRegistry::shared().registerClass({"RUZUdoroza"});
  // The class exists but offers no initializer yet, so the attempt ends with a message instead of
  // a call.
  MSRAnalytics::maybeEnableRuzUdoroza();
  EXPECT_EQ(capture.sink->codes(), std::vector<std::int64_t>{25016});
  // Registering the name again replaces the bare entry with one that has the method, and the start
  // below finds that one.
  platform::ClassRegistry::shared().registerClass(
      {"RUZUdoroza", {}, {{"initializeSharedInstance", [&](const platform::Array&) {
                             ++called;
                             return Value();
                           }}}});
  start();
  EXPECT_EQ(called, 1);
  // The registered method refers to a local counter, so it must not stay in the process-wide
  // registry beyond this test.
  platform::ClassRegistry::shared().unregisterClass("RUZUdoroza");
}

// The app's own delegate: it opens every link it is handed.
class OpeningDelegate final : public platform::ApplicationDelegate {
 public:
  // Only the method for opening links with options is announced, so the delegate is not asked for
  // any other callback.
  bool respondsTo(platform::ApplicationDelegateMethod method) const override {
    return method == platform::ApplicationDelegateMethod::openURLWithOptions;
  }
  // The returned true comes back from handleOpenURL below, which shows that the proxied call
  // reached this delegate.
  bool openURL(platform::Application&, const std::string&, const Dictionary&) override { return true; }
};

TEST_F(FrontEnd, TheStartProxiesTheAppDelegateSoOpenedLinksReachItUnlessCollectionIsDeactivated) {
  // Earlier starts in this process may have used up the swizzler's once-only proxying.
  UTLAppDelegateSwizzler::clearInterceptors();
  // Clearing the token lets proxying happen again; otherwise an earlier start would decide the
  // result of this test.
  UTLAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  auto app = platform::Application::shared();
  auto delegate = std::make_shared<OpeningDelegate>();
  app->setDelegate(delegate);
  start({{kMSRStartOptionCollectionDeactivated, Value(true)}, {kMSRStartOptionLogTag, Value("[test]")}});
  // The proxy would be made on the main queue: pump it once so a wrong one would show.
  std::atomic<bool> pumped{false};
  // This block is queued after the start has settled. The main queue runs its blocks in order, so
  // once the flag is up, a proxy queued earlier would already have been made.
  platform::DispatchQueue::main()->async([&pumped] { pumped = true; });
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return pumped.load(); }, 20));
  EXPECT_EQ(UTLAppDelegateSwizzler::proxyClassName(), "");

  settle();
  // The front end and the engine both forget the deactivated start, so the same process can start
  // again with collection on.
  MSRAnalytics::resetForTesting();
  MSRMeasurement::resetSharedInstanceForTesting();
  start();
  // The proxy is made on the main queue, so the loop has to be pumped until its class name
  // appears. A link opened earlier would bypass the interceptors.
  ASSERT_TRUE(platform::RunLoop::main().runUntil([] { return !UTLAppDelegateSwizzler::proxyClassName().empty(); }, 20));
  std::atomic<bool> heard{false};
  MSRAnalytics::setOpenURLListener([&heard](const std::string& url) { heard = url == "https://example.org/x"; });
  settle();
  // Two results are checked for one link: the delegate's answer is returned at once, while the
  // listener is reached later through the queues.
  EXPECT_TRUE(app->handleOpenURL("https://example.org/x"));
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return heard.load(); }, 20));
  // The listener captures a local flag, so it is removed and the queues are settled before the
  // test returns.
  MSRAnalytics::setOpenURLListener(nullptr);
  settle();
  // The application object and the swizzler are shared by the process, so the delegate,
  // interceptors and token are put back for later tests.
  app->reset();
  UTLAppDelegateSwizzler::clearInterceptors();
  UTLAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
}

// ---- switches -----------------------------------------------------------------------------------------

TEST_F(FrontEnd, DeactivationBeatsEnablingAndOnlyThePersistedStateChanges) {
  start({{kMSRStartOptionCollectionEnabled, Value(true)}, {kMSRStartOptionCollectionDeactivated, Value(true)},
         {kMSRStartOptionLogTag, Value("[test]")}});
  EXPECT_TRUE(MSRAnalytics::collectionDeactivated());
  EXPECT_FALSE(MSRAnalytics::collectionEnabled());
  VUROzudoridi::setAnalyticsCollectionEnabled(true);
  settle();
  // Deactivation wins over the later call as well as over the start option. The persisted state
  // still becomes 1, so the request is remembered although it has no effect now.
  EXPECT_FALSE(MSRAnalytics::collectionEnabled());
  EXPECT_FALSE(engine()->isEnabled());
  EXPECT_EQ(engine()->persistedConfig()->measurementEnabledState(), 1);
}

TEST_F(FrontEnd, TheEnableNotificationStopsCollection) {
  auto configuration = services::VUROzudoridiConfiguration::sharedInstance();
  start({{kMSRStartOptionCollectionEnabled, Value(true)}, {kMSRStartOptionConfiguration, Value(configuration)},
         {kMSRStartOptionLogTag, Value("[test]")}});
  ASSERT_TRUE(engine()->isEnabled());
  // The change is made on the configuration object, not on the front end, which has to learn of it
  // through the notification. The persisted state then reads 2, against 1 for enabling.
  configuration->setAnalyticsCollectionEnabled(false);
  settle();
  EXPECT_FALSE(MSRAnalytics::collectionEnabled());
  EXPECT_FALSE(engine()->isEnabled());
  EXPECT_EQ(services::measurementEnabledState(), std::optional<std::int64_t>(2));
  // A notification without a number is refused.
  platform::NotificationCenter::defaultCenter().post(kVUROzudoridiConfigurationSetEnabledNotification, configuration,
                                                     {{kVUROzudoridiConfigurationSetEnabledNotification, Value("yes")}});
  EXPECT_EQ(count(codes(), 25000), 1u);
}

// ---- consent ------------------------------------------------------------------------------------------

TEST_F(FrontEnd, ConsentValuesSourcesAndPersistence) {
  // One bad value logs once; only the valid entry is applied and persisted under the 1P key.
  MSRAnalytics::setConsent({{"ad_storage", Value("maybe")}, {"analytics_storage", Value("granted")}});
  EXPECT_EQ(count(capture.sink->codes(), 25042), 1u);
  EXPECT_EQ(MSRConsentSettingsUtil::consentSettings(), (Dictionary{{"analytics_storage", Value("granted")}}));
  EXPECT_EQ(MSRConsentSettingsUtil::consentSource(), 30);
  EXPECT_EQ(MSRAnalytics::consentSettings1P(), (Dictionary{{"analytics_storage", Value("granted")}}));
  EXPECT_EQ(MSRAnalytics::persistedConsentSource(), 30);
  // The public face uses the 3P key (source 10); a later 1P call is outranked.
  VUROzudoridi::setConsent({{"ad_storage", Value("granted")}});
  // A lower source number has priority, so 10 replaces 30. The following call comes with 30 again
  // and is refused with 25043.
  EXPECT_EQ(MSRConsentSettingsUtil::consentSource(), 10);
  EXPECT_TRUE(MSRAnalytics::consentSettings3P().has_value());
  MSRAnalytics::setConsent({{"ad_storage", Value("denied")}});
  EXPECT_EQ(count(capture.sink->codes(), 25043), 1u);
  MSRAnalytics::setConsent({{"other", Value("granted")}});
  EXPECT_EQ(count(capture.sink->codes(), 25041), 1u);
  // Loading caps the persisted source: 3P at 20.
  MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
  MSRAnalytics::loadPersistedConsentSettings();
  // The persisted source 10 is already below the cap, so min(10, 20) leaves it at 10.
  EXPECT_EQ(MSRConsentSettingsUtil::consentSource(), 10);
  MSRAnalytics::persistConsentSettings({{"ad_storage", Value("granted")}}, 30);
  MSRAnalytics::loadPersistedConsentSettings();
  // Persisted with 30 this time, so the cap applies: min(30, 20) gives 20.
  EXPECT_EQ(MSRConsentSettingsUtil::consentSource(), 20);
  MSRAnalytics::clearConsent();
  // After clearing, the source is 100, the weakest rank seen here, so settings from either source
  // could apply again. Both persisted entries must be gone too, or the next load would revive
  // them.
  EXPECT_EQ(MSRConsentSettingsUtil::consentSource(), 100);
  EXPECT_FALSE(MSRAnalytics::consentSettings1P());
  EXPECT_FALSE(MSRAnalytics::consentSettings3P());
  EXPECT_EQ(MSRAnalytics::persistedConsentSource(), 100);
}

TEST_F(FrontEnd, WithdrawnConsentBeforeTheStartIsDeferred) {
  // There is no engine yet whose data could be reset, so the withdrawal is recorded as a flag for
  // later and no new instance ID is prepared.
  MSRAnalytics::setConsent({{"analytics_storage", Value("denied")}});
  EXPECT_EQ(MSRAnalytics::deferredResetOnDeniedConsent(), Value(true));
  EXPECT_FALSE(MSRAnalytics::appInstanceIDAfterReset());
}

TEST_F(FrontEnd, WithdrawnConsentAfterTheStartResetsWithANewAppInstanceID) {
  start();
  MSRAnalytics::logEventWithName("kept_before_reset", {});
  // The event has to be stored before consent is withdrawn. If it were still queued, it could
  // arrive after the reset, and the zero count below would say nothing about deletion.
  settle();
  const auto before = MSRAnalytics::appInstanceID();
  ASSERT_TRUE(before);
  // Denying ad storage alone is enough to trigger the reset; analytics storage is not mentioned in
  // the call.
  MSRAnalytics::setConsent({{"ad_storage", Value("denied")}});
  settle();
  EXPECT_FALSE(MSRAnalytics::deferredResetOnDeniedConsent());
  const auto after = MSRAnalytics::appInstanceID();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  EXPECT_EQ(after->size(), 32u);
  // The reset removes stored events along with the old instance ID, so data collected before the
  // withdrawal is not kept under the new one.
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'kept_before_reset'"), "0\n");
  // The reset succeeded: its retry count is gone and the engine has adopted the new ID.
  EXPECT_EQ(MSRAnalytics::resetRetryCount(), 0);
  EXPECT_FALSE(MSRAnalytics::appInstanceIDAfterReset());
}

TEST_F(FrontEnd, AResetWhileAnalyticsStorageIsDeniedLeavesNoAppInstanceID) {
  start();
  // The denial is placed directly in the settings and the reset is requested explicitly on the
  // next line. With analytics storage denied, the reset must drop the old ID without making a new
  // one.
  MSRConsentSettingsUtil::setConsentSettings(Dictionary{{"analytics_storage", Value("denied")}});
  MSRAnalytics::resetAnalyticsData();
  settle();
  EXPECT_FALSE(MSRAnalytics::appInstanceID());
  EXPECT_FALSE(MSRAnalytics::appInstanceIDAfterReset());
  // The clock never advances in this test, so the time recorded by the reset equals kStart.
  EXPECT_DOUBLE_EQ(MSRAnalytics::loadTimestamp(), kStart);
}

// ---- the public face ----------------------------------------------------------------------------------

TEST_F(FrontEnd, WithoutAConfiguredAppThePublicFaceLogsNothingAndWarns) {
  start();
  listen();
  VUROzudoridi::logEventWithName("shelf_opened", {});
  VUROzudoridi::setUserPropertyString(Value("v"), Value("shelf"));
  // Read once, because both warnings are counted from the same list. One belongs to the event and
  // the other to the user property.
  auto logged = codes();
  EXPECT_EQ(count(logged, 25018), 1u);
  EXPECT_EQ(count(logged, 25019), 1u);
  // Not even an error event may be reported: the calls stop at the public face and never reach the
  // engine.
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'shelf_opened'"), "0\n");
}

TEST_F(FrontEnd, BoxedValuesAreFoundAnywhereInParameters) {
  auto box = Value(std::make_shared<MSRUnbridgeableValue>("Book"));
  // The box sits in a dictionary inside an array inside the parameters, so the search has to
  // descend through both kinds of container.
  EXPECT_TRUE(MSRParametersContainSwiftValue(
      {{"list", Value(platform::Array{Value(1), Value(Dictionary{{"deep", box}})})}}));
  EXPECT_TRUE(MSRParametersContainSwiftValue({{"direct", box}}));
  // The counterpart: an array of ordinary values must not be taken for a boxed one merely because
  // it is nested.
  EXPECT_FALSE(MSRParametersContainSwiftValue({{"plain", Value(platform::Array{Value("a"), Value(2.5)})}}));
}

TEST_F(FrontEnd, TheStartOptionsLeaveOutAbsentEntries) {
  // No options object and no configuration: the start still runs with collection on.
  VUROzudoridi::startWithConfiguration(Value(), Value());
  settle();
  EXPECT_TRUE(MSRAnalytics::didStart());
  EXPECT_EQ(VUROzudoridi::topLevelVersion(), "8.11.0");
  // This start does not go through the fixture's helper, so the tag is the public face's own
  // default and not "[test]".
  EXPECT_EQ(MSRMeasurement::monitorBackend()->logTag(), "[Didezidi/Analytics]");
}

// ---- purchases ----------------------------------------------------------------------------------------

TEST_F(FrontEnd, APurchaseOnTheStorePaymentQueueBecomesOneStoredPurchaseEvent) {
  // Only the observer this start attaches watches the queue.
  auto& queue = platform::SKPaymentQueue::defaultQueue();
  // Observers left by earlier starts would report the same transaction again, and the single row
  // expected below would become several.
  queue.removeAllObservers();
  platform::SKStoreCatalogue::reset();
  MSRInAppPurchaseProductCache::sharedInstance().resetForTesting();
  platform::SKProduct coins;
  coins.productIdentifier = "coins";
  // The price is a decimal string and is reported as an integer in millionths: 2.01 times
  // 1,000,000 gives 2,010,000. A binary double cannot hold 2.01 exactly, so the exact comparison
  // also catches a loss in conversion.
  coins.price = "2.01";
  coins.currencyCode = "EUR";
  coins.localizedTitle = "A bag of coins";
  platform::SKStoreCatalogue::setProducts({coins});
  // The store receipt in the bundle lists the purchase.
  const auto receiptDir = std::filesystem::path(root.path) / "App.bundle" / "StoreKit";
  std::filesystem::create_directories(receiptDir);
  // Product "coins" and transaction "42" match the transaction built below, so the purchase can be
  // found in the receipt.
  const platform::Data receipt =
      enginetest::ReceiptBuilder().purchase("coins", "42", "42", "2024-05-01T10:00:00Z", 1).build();
  // Binary mode keeps the receipt bytes unchanged, and the temporary stream closes the file at the
  // end of the statement, before the start.
  std::ofstream(receiptDir / "receipt", std::ios::binary)
      .write(reinterpret_cast<const char*>(receipt.data()), static_cast<std::streamsize>(receipt.size()));
  // Registered before the start, so no report can slip past between the start and the transaction.
  listen();
  start();

  auto transaction = std::make_shared<platform::SKPaymentTransaction>();
  transaction->transactionState = platform::SKPaymentTransactionState::Purchased;
  transaction->transactionIdentifier = "42";
  // The same second as the receipt's 2024-05-01T10:00:00Z, which is 1714557600, plus a fraction
  // that the receipt's date does not carry.
  transaction->transactionDate = platform::Date{1714557600.75};
  transaction->payment.productIdentifier = "coins";
  transaction->payment.quantity = 1;
  // Hands the purchase to whatever observes the queue, here the observer attached by the start.
  queue.updateTransactions({transaction});
  ASSERT_TRUE(platform::RunLoop::main().runUntil(
      [&] {
        // The lock is held for one check at a time, so the engine's callback can add the event
        // between two checks.
        platform::MutexLock lock(mutex);
        return std::any_of(heard.begin(), heard.end(), [](const Heard& h) { return h.name == "_iap"; });
      },
      30));
  auto rows = stored("WHERE name = '_iap'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origin, "auto");
  EXPECT_EQ(rows[0].parameters["price"], Value(std::int64_t{2'010'000}));
  EXPECT_EQ(rows[0].parameters["quantity"], Value(std::int64_t{1}));
  EXPECT_EQ(rows[0].parameters["currency"], Value("EUR"));
  // Counts the table directly and again finds one row, confirming that the purchase was stored
  // once.
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_iap'"), "1\n");

  // The payment queue, the product cache and the catalogue are shared by the process, so all three
  // are emptied for the tests that follow.
  queue.removeAllObservers();
  MSRInAppPurchaseProductCache::sharedInstance().resetForTesting();
  platform::SKStoreCatalogue::reset();
}

}  // namespace
}  // namespace analytics
