// Deep links and campaigns: the campaign report over a recording engine face, user activities and the
// stored launch link in a real user-defaults store, the deferred request's query, its answers and the
// hand-over to the application stand-in's delegate.
#include <gtest/gtest.h>

#include "analytics/base/persisted_config.h"
#include "analytics/base/user_defaults.h"
#include "analytics/engine/campaigns.h"
#include "platform/system/application.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/database/temp_root.h"
#include "foundation/utilities/network.h"
#include "platform/net/url_session_configuration.h"
#include "tests/support/run_loop_wait.h"
#include "tools/service-server/service_server.h"

using utilities::UTLNetwork;

namespace analytics::enginetest {
namespace {

using platform::Dictionary;
using platform::Value;

// Answers the two questions a campaign report asks from fields a test can set, and keeps every
// event and user property it is given, so a test can inspect the result without a database.
struct RecordingCampaignEngine final : MSRCampaignEngine {
  struct Event {
    std::string name;
    Dictionary parameters;
    double timestamp;
  };
  // This is in milliseconds, while the timestamps of recorded events are in seconds: an event
  // stamped with the first open shows 1'700'000'000.0.
  std::int64_t firstOpenMs = 1'700'000'000'000;
  bool allowClickID = true;
  std::vector<Event> events;
  std::vector<std::pair<std::string, Value>> properties;

  std::int64_t firstOpenTimestampMilliseconds() override { return firstOpenMs; }
  bool shouldAllowClickID() override { return allowClickID; }
  void setUserPropertyInDatabase(const std::string& name, const Value& value, const std::string& origin,
                                 double) override {
    // Checked here and again for events, so each test that reports a campaign also verifies the
    // origin.
    EXPECT_EQ(origin, "auto");
    properties.emplace_back(name, value);
  }
  void handleInternalEvent(const std::string& name, const std::string& origin, const Dictionary& parameters,
                           double timestamp) override {
    EXPECT_EQ(origin, "auto");
    events.push_back({name, parameters, timestamp});
  }
};

// Looks through the lines captured so far and takes them out of the sink while doing so. A second
// call will not find a line from the same step, so check one code after each action.
bool logged(test::MonitorCapture& capture, std::int64_t code) {
  for (const auto& l : capture.sink->take()) {
    if (l.code == code) return true;
  }
  return false;
}

TEST(CampaignTest, OpenedLinks) {
  test::MonitorCapture capture;
  struct Case {
    const char* name;
    std::string url;
    bool allowClickID;
    // Extra parameters as a deferred link would bring them. An empty dictionary is passed on as a
    // null pointer, which covers reports without extras.
    Dictionary extra;
    std::optional<std::string> event;  // nullopt: no event
    Dictionary expected;               // the whole parameter set
    std::int64_t code;                 // a refusal's line, 0 for none
  };
  // 150 characters go in and 100 are expected back, so the value is well past the cut.
  const std::string longSource(150, 's');
  // One recognised key makes a campaign even when nothing of it survives: an empty utm_source plus
  // a gclid that is not allowed still gives "_cmp" with no parameters. No query at all, or utm_id
  // alone, gives no event. With extras, "q" from the query beats "extra", "cis" arrives as "_cis",
  // the number "_cc" is kept, and the dictionary under "skip" is dropped. A "_cc" of 1 turns the
  // event into "_cmpx", while 0 leaves it "_cmp".
  const std::vector<Case> cases = {
      {"utm_id alone is no campaign", "https://a.example/p?utm_id=5", true, {}, std::nullopt, {}, 23001},
      {"no query", "https://a.example/p", true, {}, std::nullopt, {}, 23000},
      {"source only", "https://a.example/p?utm_source=x", true, {}, "_cmp", {{"source", "x"}}, 0},
      {"all keys mapped, unknown dropped, escapes undone",
       "myapp://open?utm_campaign=spring%20sale&utm_medium=mail&utm_term=t&utm_content=c&aclid=a&anid=n&cp1=p"
       "&cis=i&other=z",
       true, {}, "_cmp",
       {{"campaign", "spring sale"}, {"medium", "mail"}, {"term", "t"}, {"content", "c"}, {"aclid", "a"},
        {"anid", "n"}, {"cp1", "p"}, {"_cis", "i"}},
       0},
      {"gclid dropped without click IDs, empty source skipped", "https://a.example/?utm_source=&gclid=G", false, {},
       "_cmp", {}, 0},
      {"gclid kept with click IDs", "https://a.example/?gclid=G", true, {}, "_cmp", {{"gclid", "G"}}, 0},
      {"_cc = 1 makes it stale", "https://a.example/?utm_source=x", true, {{"_cc", 1}}, "_cmpx",
       {{"source", "x"}, {"_cc", 1}}, 0},
      {"string extras under the query, numbers after", "https://a.example/?utm_source=q", true,
       {{"utm_source", "extra"}, {"cis", "ddp"}, {"_cc", 0}, {"skip", Value(Dictionary{})}}, "_cmp",
       {{"source", "q"}, {"_cis", "ddp"}, {"_cc", 0}}, 0},
      {"values cut to 100 characters", "https://a.example/?utm_source=" + longSource, true, {}, "_cmp",
       {{"source", std::string(100, 's')}}, 0},
  };
  for (const auto& c : cases) {
    // A new engine for each case keeps the events of earlier links out of the count below.
    RecordingCampaignEngine engine;
    engine.allowClickID = c.allowClickID;
    (void)capture.sink->take();
    MSRReportCampaign(engine, c.url, std::nullopt, 1'800'000'000, c.extra.empty() ? nullptr : &c.extra);
    // A refused link must leave no event behind and say why in the log; there are no parameters to
    // compare, so the case ends here.
    if (!c.event) {
      EXPECT_TRUE(engine.events.empty()) << c.name;
      EXPECT_TRUE(logged(capture, c.code)) << c.name;
      continue;
    }
    ASSERT_EQ(engine.events.size(), 1u) << c.name;
    EXPECT_EQ(engine.events[0].name, *c.event) << c.name;
    // The loop below looks only at expected keys. Comparing the sizes as well is what catches a
    // surplus key, such as an unknown "other" slipping through.
    EXPECT_EQ(engine.events[0].parameters.size(), c.expected.size()) << c.name;
    for (const auto& [key, value] : c.expected) {
      EXPECT_EQ(engine.events[0].parameters.get(key), value) << c.name << " " << key;
    }
  }
}

TEST(CampaignTest, ClickIDsAndTheWorkerQueueCheck) {
  struct Case {
    bool is14;
    std::string rdid;
    std::int64_t consent;
    bool expected;
  };
  // With is14 false nothing else matters. With it true, either a consent of 3 or a non-empty rdid
  // is enough: 2 with no rdid is refused, while "ABCD" passes even with a consent of 0.
  for (const auto& c : std::vector<Case>{{false, "", 0, true},
                                         {true, "", 2, false},
                                         {true, "", 3, true},
                                         {true, "ABCD", 0, true}}) {
    EXPECT_EQ(MSRShouldAllowClickID(c.is14, c.rdid, c.consent), c.expected) << c.is14 << c.rdid << c.consent;
  }
  test::MonitorCapture capture;
  // The queue carries the very label handed to the check, so running the check through sync() puts
  // it on the queue it asks about.
  auto worker = platform::DispatchQueue::serial("com.example.measurement.worker");
  // The answer depends on where the call runs: true from the test's own thread, false from inside
  // the worker queue, where the refusal is also logged.
  EXPECT_TRUE(MSRMayHandleNonFirstOpenEventURL("com.example.measurement.worker"));
  EXPECT_FALSE(worker->sync([] { return MSRMayHandleNonFirstOpenEventURL("com.example.measurement.worker"); }));
  EXPECT_TRUE(logged(capture, 23163));
}

TEST(CampaignTest, TimeClickAndGbraid) {
  RecordingCampaignEngine engine;
  // Before the first open: stamped with the first-open time; the click time is carried.
  MSRReportCampaign(engine, "https://a.example/?gbraid=B&utm_source=x", 1'600'000'000'000.0, 1'600'000'000, nullptr);
  ASSERT_EQ(engine.events.size(), 1u);
  // The given time of 1'600'000'000 lies before the first open, so the event takes
  // 1'700'000'000'000 ms / 1000 instead.
  EXPECT_EQ(engine.events[0].timestamp, 1'700'000'000.0);
  // The click time is carried as it was given, in milliseconds, and is not moved to the first open
  // as the event's own timestamp is.
  EXPECT_EQ(engine.events[0].parameters.get("click_timestamp").doubleValue(), 1'600'000'000'000.0);
  EXPECT_EQ(engine.events[0].parameters.get("gbraid").stringValue(), "B");
  // A gbraid leaves twice: as a parameter of the event and as the user property "_gbraid".
  ASSERT_EQ(engine.properties.size(), 1u);
  EXPECT_EQ(engine.properties[0].first, "_gbraid");
  EXPECT_EQ(engine.properties[0].second.stringValue(), "B");
  // After it: the given time.
  MSRReportCampaign(engine, "https://a.example/?utm_source=x", std::nullopt, 1'800'000'000.5, nullptr);
  // The half second shows that a time after the first open is passed on without rounding.
  EXPECT_EQ(engine.events.back().timestamp, 1'800'000'000.5);
  EXPECT_FALSE(engine.events.back().parameters.contains("click_timestamp"));
}

TEST(CampaignTest, UserActivitiesAndTheStoredLaunchLink) {
  test::MonitorCapture capture;
  // Both activities carry a web address and differ in type, so a refusal of the second one can
  // only be due to its type.
  const platform::UserActivity web{platform::kUserActivityTypeBrowsingWeb, "https://a.example/?utm_source=web"};
  const platform::UserActivity other{"com.example.reading", "https://a.example/"};
  EXPECT_EQ(MSRDeepLinkFromUserActivity(&web, 17), "https://a.example/?utm_source=web");
  EXPECT_FALSE(MSRDeepLinkFromUserActivity(&other, 17));
  EXPECT_TRUE(logged(capture, 23006));
  // The same web activity that passed with 17 is refused with 8. Each refusal here has a code of
  // its own, so the log tells the three reasons apart.
  EXPECT_FALSE(MSRDeepLinkFromUserActivity(&web, 8));
  EXPECT_TRUE(logged(capture, 23004));
  EXPECT_FALSE(MSRDeepLinkFromUserActivity(nullptr, 17));
  EXPECT_TRUE(logged(capture, 23003));

  // Declared before the defaults, so the temporary root is in place when they are created and is
  // removed after them.
  test::TempRoot root;
  MSRUserDefaults defaults("com.example.links");
  // Builds the nested form launch options use: the activity is wrapped in an object and put in a
  // dictionary of its own, which the caller places under the activity-dictionary key.
  auto activityOptions = [](const platform::UserActivity& a) {
    return Dictionary{{kMSRLaunchOptionsUserActivityKey, Value(std::make_shared<MSRUserActivityObject>(a))}};
  };
  // A user activity beats a launch URL.
  MSRHandleStoredURLAfterAppLaunch(
      {{kMSRLaunchOptionsUserActivityDictionaryKey, activityOptions(web)},
       {kMSRLaunchOptionsURLKey, "myapp://launch?utm_source=url"}},
      defaults, 17, 1'750'000'000);
  EXPECT_EQ(defaults.objectForKey(kMSRStoredDeepLinkKey).stringValue(), "https://a.example/?utm_source=web");
  // The link and its time are stored as a pair; the time is the one passed in, not the clock.
  EXPECT_EQ(defaults.objectForKey(kMSRStoredDeepLinkTimestampKey).doubleValue(), 1'750'000'000);
  // An activity without a web link leaves the launch URL.
  MSRHandleStoredURLAfterAppLaunch(
      {{kMSRLaunchOptionsUserActivityDictionaryKey, activityOptions(other)},
       {kMSRLaunchOptionsURLKey, "myapp://launch?utm_source=url"}},
      defaults, 17, 1'750'000'001);
  EXPECT_EQ(defaults.objectForKey(kMSRStoredDeepLinkKey).stringValue(), "myapp://launch?utm_source=url");
  // Nothing to store: what was stored stays.
  MSRHandleStoredURLAfterAppLaunch({{"other", 1}}, defaults, 17, 1'750'000'002);
  // The call was given ...002, yet ...001 is still stored, so launch options without a link write
  // nothing at all, not even a new time.
  EXPECT_EQ(defaults.objectForKey(kMSRStoredDeepLinkTimestampKey).doubleValue(), 1'750'000'001);
}

TEST(DeferredDeepLinkTest, QueryAnswersAndHandOver) {
  test::MonitorCapture capture;
  // The items have a fixed order and their values are percent-encoded, so each ":" becomes %3A.
  // With the last argument false, ddl_test is left out altogether and not sent as 0.
  EXPECT_EQ(MSRDeferredDeepLinkQuery("11.2.0", "AB-CD", "1:2:ios:3", 2, false),
            "sdk_version=11.2.0&rdid=AB-CD&id_type=idfa&bundleid=1%3A2%3Aios%3A3&retry=2");
  // A value cannot add query items of its own.
  EXPECT_EQ(MSRDeferredDeepLinkQuery("1", "x&ddl_test=1", "a", 0, true),
            "sdk_version=1&rdid=x%26ddl_test%3D1&id_type=idfa&bundleid=a&retry=0&ddl_test=1");

  // Success is these three codes and not the whole 2xx range: 201 fails although 304 passes.
  for (std::int64_t status : {200, 204, 304}) EXPECT_TRUE(MSRIsDeferredDeepLinkSuccess(status)) << status;
  for (std::int64_t status : {0, 201, 302, 404, 500}) EXPECT_FALSE(MSRIsDeferredDeepLinkSuccess(status)) << status;

  auto bytes = [](const std::string& s) { return platform::Data(s.begin(), s.end()); };
  // An empty body and a body that is not JSON are both refused, but under different codes.
  EXPECT_FALSE(MSRDeepLinkInfoFromResponseData({}));
  EXPECT_TRUE(logged(capture, 23201));
  EXPECT_FALSE(MSRDeepLinkInfoFromResponseData(bytes("{not json")));
  EXPECT_TRUE(logged(capture, 23202));
  // Valid JSON is not enough: the "deeplink" value must be a string, and that string must form a
  // URL.
  EXPECT_FALSE(MSRDeepLinkInfoFromResponseData(bytes("{\"deeplink\": 5}")));
  EXPECT_FALSE(MSRDeepLinkInfoFromResponseData(bytes("{\"deeplink\": \"not a url\"}")));
  auto info = MSRDeepLinkInfoFromResponseData(
      bytes("{\"deeplink\": \"myapp://item?utm_source=ddl\", \"gclid\": \"G\", \"timestamp\": 1700000000}"));
  ASSERT_TRUE(info);
  // The answer is split in two: extraParameters goes to the campaign report, and extraInfo goes to
  // the application's delegate together with the URL.
  auto link = MSRDeferredDeepLinkFromInfo(*info);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->url, "myapp://item?utm_source=ddl");
  // The answer holds no "cis"; it is added here to mark the link as deferred, and the campaign
  // report later renames it to "_cis".
  EXPECT_EQ(link->extraParameters.get("cis").stringValue(), "ddp");
  EXPECT_EQ(link->extraParameters.get("gclid").stringValue(), "G");
  // A key the answer did not have is left out and not filled with an empty value.
  EXPECT_FALSE(link->extraParameters.contains("gbraid"));
  EXPECT_EQ(link->extraInfo.get("timestamp").longLongValue(), 1'700'000'000);

  // The campaign from the deferred link carries "_cis" = "ddp".
  RecordingCampaignEngine engine;
  MSRReportCampaign(engine, link->url, std::nullopt, 1'800'000'000, &link->extraParameters);
  ASSERT_EQ(engine.events.size(), 1u);
  EXPECT_EQ(engine.events[0].parameters.get("_cis").stringValue(), "ddp");
  // The gclid gets through because the recording engine allows click IDs unless a test says
  // otherwise.
  EXPECT_EQ(engine.events[0].parameters.get("gclid").stringValue(), "G");

  // The application's delegate gets the URL with the extra info; one without the handler is refused.
  struct Opener final : platform::ApplicationDelegate {
    // Switches the answer of respondsTo() for openURLWithOptions alone; questions about other
    // methods go to the base class. That lets one delegate play both the application that handles
    // links and the one that does not.
    bool handles = true;
    std::vector<std::pair<std::string, Dictionary>> opened;
    bool respondsTo(platform::ApplicationDelegateMethod m) const override {
      return m == platform::ApplicationDelegateMethod::openURLWithOptions ? handles
                                                                          : ApplicationDelegate::respondsTo(m);
    }
    bool openURL(platform::Application&, const std::string& url, const Dictionary& options) override {
      opened.emplace_back(url, options);
      return true;
    }
  };
  // The application object is shared by the whole process, so the delegate set here would still be
  // there for later tests without the reset at the end.
  auto app = platform::Application::shared();
  auto opener = std::make_shared<Opener>();
  app->setDelegate(opener);
  EXPECT_TRUE(MSRSendDeepLinkURLToAppDelegateOnMainThread(link->url, link->extraInfo));
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0].first, link->url);
  EXPECT_EQ(opener->opened[0].second.get("timestamp").longLongValue(), 1'700'000'000);
  opener->handles = false;
  (void)capture.sink->take();
  EXPECT_FALSE(MSRSendDeepLinkURLToAppDelegateOnMainThread(link->url, link->extraInfo));
  EXPECT_TRUE(logged(capture, 23204));
  // Still one entry: the refusal came from asking respondsTo() first, and openURL() was not called
  // a second time.
  EXPECT_EQ(opener->opened.size(), 1u);
  app->reset();
}

TEST(DeferredDeepLinkTest, WhenTheRequestIsAllowed) {
  test::TempRoot root;
  test::MonitorCapture capture;
  // Facts under which a request may go out; 3 is the retry limit. The cases start from these and
  // change at most one fact, so a refusal points to a single cause.
  const MSRDeferredDeepLinkFacts allowed{true, Value(true), 3, true, false};
  struct Case {
    const char* name;
    MSRDeferredDeepLinkFacts facts;
    Value complete;
    std::int64_t retries;
    bool expected;
    std::int64_t code;  // 0: no line expected
  };
  // Works on a copy, so a change made for one case does not reach the next.
  auto with = [&](auto change) {
    auto f = allowed;
    change(f);
    return f;
  };
  // The plist switch must be a real boolean, so the number 1 is refused. Any stored completion
  // value closes retrieval, even 0; only nil leaves it open. Two retries are below the limit of 3,
  // and three are not. A count of 2^32 + 1 becomes 1 as a 32-bit integer and is allowed. A missing
  // tracking state is refused like limited tracking.
  const std::vector<Case> cases = {
      {"allowed", allowed, Value(), 2, true, 23197},
      {"remote switch off", with([](auto& f) { f.remoteEnabled = false; }), Value(), 0, false, 23193},
      {"plist number 1 is not a boolean", with([](auto& f) { f.infoPlistSwitch = Value(1); }), Value(), 0, false, 0},
      {"plist false", with([](auto& f) { f.infoPlistSwitch = Value(false); }), Value(), 0, false, 0},
      {"already complete", allowed, Value(0), 0, false, 23194},
      {"retry limit", allowed, Value(), 3, false, 23195},
      {"limit compared as int32", allowed, Value(), (std::int64_t{1} << 32) + 1, true, 23197},
      {"limited ad tracking", with([](auto& f) { f.limitedAdTracking = true; }), Value(), 0, false, 23196},
      {"no tracking state", with([](auto& f) { f.hasLimitedAdTracking = false; }), Value(), 0, false, 23196},
  };
  for (const auto& c : cases) {
    // A suite of its own per case keeps the completion value and retry count stored by one case
    // from deciding the next.
    auto persisted = MSRPersistedConfig::initWithSuiteName(std::string("com.example.ddl.") + c.name);
    persisted->setDeferredDeepLinkRetrievalComplete(c.complete);
    persisted->setDeferredDeepLinkRetryCount(c.retries);
    (void)capture.sink->take();
    EXPECT_EQ(MSRShouldAllowRequestDeferredDeepLink(c.facts, *persisted), c.expected) << c.name;
    if (c.code != 0) {
      EXPECT_TRUE(logged(capture, c.code)) << c.name;
    }
    // Reaching the limit also closes retrieval for good by storing 1, so later calls stop at the
    // completion check. An answered request stores 0 instead, as the tests below show.
    if (c.code == 23195) {
      EXPECT_EQ(persisted->deferredDeepLinkRetrievalComplete().longLongValue(), 1) << c.name;
    }
  }
}

TEST(DeferredDeepLinkTest, Answers) {
  test::TempRoot root;
  test::MonitorCapture capture;
  auto persisted = MSRPersistedConfig::initWithSuiteName("com.example.ddl.answers");
  auto bytes = [](const std::string& s) { return platform::Data(s.begin(), s.end()); };
  // Filled in by the handler. It is true after the transport failure and after an empty 204, and
  // false once there is a link to hand over.
  bool schedule = false;
  // Failures raise the retry count and leave retrieval open.
  EXPECT_FALSE(MSRHandleDeferredDeepLinkAnswer(500, std::nullopt, bytes("{}"), *persisted, &schedule));
  // A transport error arrives with status 0 and an error object, whereas the 500 above had a
  // status and no error. Both count as failures, which is why the retry count reaches 2.
  EXPECT_FALSE(MSRHandleDeferredDeepLinkAnswer(0, platform::Error("net", -1001), {}, *persisted, &schedule));
  EXPECT_TRUE(schedule);
  EXPECT_TRUE(logged(capture, 23199));
  EXPECT_EQ(persisted->deferredDeepLinkRetryCount(), 2);
  EXPECT_TRUE(persisted->deferredDeepLinkRetrievalComplete().isNil());
  // 204 with an empty body: complete, nothing to hand over.
  EXPECT_FALSE(MSRHandleDeferredDeepLinkAnswer(204, std::nullopt, {}, *persisted, &schedule));
  EXPECT_TRUE(schedule);
  EXPECT_EQ(persisted->deferredDeepLinkRetrievalComplete().longLongValue(), 0);
  // Needed beside the comparison with 0: it shows that a value really was stored, and any stored
  // value closes retrieval.
  EXPECT_FALSE(persisted->deferredDeepLinkRetrievalComplete().isNil());
  // A usable answer.
  auto link = MSRHandleDeferredDeepLinkAnswer(200, std::nullopt, bytes(R"({"deeplink": "myapp://x?gclid=1"})"),
                                              *persisted, &schedule);
  ASSERT_TRUE(link);
  EXPECT_FALSE(schedule);
  EXPECT_EQ(link->url, "myapp://x?gclid=1");
  EXPECT_TRUE(logged(capture, 23200));
}

// The whole deferred road over loopback: the stand-in service server answers, the application stand-in's
// delegate receives the link, and the campaign carries "_cis" = "ddp".
TEST(DeferredDeepLinkTest, OverLoopbackToTheAppDelegateAndTheCampaign) {
  test::TempRoot root;
  test::MonitorCapture capture;
  // The stand-in server speaks plain HTTP on loopback; sessions made from here on may use it.
  struct InsecureLoopback {
    // Tied to a scope so the secure default returns however the test ends, including an ASSERT
    // that leaves early. It has to stand before the network object is created, since the setting
    // applies to sessions made afterwards.
    InsecureLoopback() { platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {}); }
    ~InsecureLoopback() { platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {}); }
  } insecure;
  serviceserver::ServiceServer server;
  // The server is started before its port is read, because the origin below is built from that
  // port.
  server.start();
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  auto network = UTLNetwork::create("127.0.0.1");
  ASSERT_TRUE(network);
  auto persisted = MSRPersistedConfig::initWithSuiteName("com.example.ddl.loopback");
  // Shared between the waiting test and the completion handler, so it stays alive even if the wait
  // gives up before the handler has run.
  struct Outcome {
    bool done = false;
    std::optional<MSRDeferredDeepLink> link;
    bool needsSchedule = false;
  };
  // Sends one request and waits for its answer. The completion is delivered on the main queue, so
  // the main loop has to be run here; merely blocking this thread would keep the handler from ever
  // being called.
  auto request = [&](const std::string& query) {
    auto outcome = std::make_shared<Outcome>();
    EXPECT_TRUE(MSRRequestDeferredDeepLink(*network, origin, query, persisted, platform::DispatchQueue::main(), false,
                                           [outcome](std::optional<MSRDeferredDeepLink> link, bool schedule) {
                                             outcome->link = std::move(link);
                                             outcome->needsSchedule = schedule;
                                             // Set last, so that the wait ends only when the link
                                             // and the flag are both in place.
                                             outcome->done = true;
                                           }));
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return outcome->done; }));
    return outcome;
  };

  // A server error: the retry count rises and survives a restart.
  server.deepLinks().setBehaviour({.status = 500});
  auto failed = request(MSRDeferredDeepLinkQuery("11.0.0", "RDID", "1:2:ios:3", 0, false));
  EXPECT_FALSE(failed->link);
  EXPECT_TRUE(failed->needsSchedule);
  // Reads the count through a second config object opened on the same suite, so the value must
  // come from the store and not from the memory of the first object.
  EXPECT_EQ(MSRPersistedConfig::initWithSuiteName("com.example.ddl.loopback")->deferredDeepLinkRetryCount(), 1);

  // Success: the query went out in its order; the app delegate gets the URL; the campaign follows.
  server.deepLinks().setBehaviour({});
  server.deepLinks().setAnswerJSON(R"({"deeplink": "myapp://book/7?utm_source=ads", "gbraid": "GB", "timestamp": 5})");
  // The debug link needs both a first argument of false and the launch argument; the last checks
  // of this test try each condition on its own.
  const bool debug = MSRDeferredDeepLinkDebugTest(false, {"app", "-DebugDeferredDeepLink"});
  auto ok = request(MSRDeferredDeepLinkQuery("11.0.0", "RDID", "1:2:ios:3", 1, debug));
  ASSERT_TRUE(ok->link);
  auto requests = server.deepLinks().requests();
  // The server keeps the failed request too, so the successful one is at index 1.
  ASSERT_EQ(requests.size(), 2u);
  // Items are compared after decoding, so the ":" characters sent as %3A are back. Comparing whole
  // vectors checks the order as well as the values.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sdk_version", "11.0.0"}, {"rdid", "RDID"}, {"id_type", "idfa"}, {"bundleid", "1:2:ios:3"},
      {"retry", "1"},           {"ddl_test", "1"}};
  EXPECT_EQ(requests[1].items, expected);
  // 0 marks retrieval as complete after an answer; the server error before it had only raised the
  // retry count.
  EXPECT_EQ(persisted->deferredDeepLinkRetrievalComplete().longLongValue(), 0);

  struct Opener final : platform::ApplicationDelegate {
    std::vector<std::string> opened;
    bool openURL(platform::Application&, const std::string& url, const Dictionary&) override {
      opened.push_back(url);
      return true;
    }
  };
  auto opener = std::make_shared<Opener>();
  platform::Application::shared()->setDelegate(opener);
  ASSERT_TRUE(MSRSendDeepLinkURLToAppDelegateOnMainThread(ok->link->url, ok->link->extraInfo));
  EXPECT_EQ(opener->opened, (std::vector<std::string>{"myapp://book/7?utm_source=ads"}));
  RecordingCampaignEngine engine;
  // The two halves meet in this report: "source" comes from the query of the link, while the
  // gbraid stands only in the server's JSON and arrives through extraParameters. It still has to
  // end up as the user property "_gbraid".
  MSRReportCampaign(engine, ok->link->url, std::nullopt, 1'800'000'000, &ok->link->extraParameters);
  ASSERT_EQ(engine.events.size(), 1u);
  EXPECT_EQ(engine.events[0].name, "_cmp");
  EXPECT_EQ(engine.events[0].parameters.get("_cis").stringValue(), "ddp");
  EXPECT_EQ(engine.events[0].parameters.get("source").stringValue(), "ads");
  ASSERT_EQ(engine.properties.size(), 1u);
  EXPECT_EQ(engine.properties[0].first, "_gbraid");
  // Takes the local delegate out of the shared application, which outlives this test.
  platform::Application::shared()->reset();

  // 204 with an empty body: complete, nothing handed over. A store install never asks for the test link.
  server.deepLinks().setBehaviour({.status = 204});
  // The successful answer above already stored a completion value. Clearing it means that the
  // later check for a value can only pass if the 204 stored one itself.
  persisted->setDeferredDeepLinkRetrievalComplete(Value());
  auto empty = request(MSRDeferredDeepLinkQuery("11.0.0", "RDID", "1:2:ios:3", 1, false));
  EXPECT_FALSE(empty->link);
  EXPECT_FALSE(persisted->deferredDeepLinkRetrievalComplete().isNil());
  // The launch argument is present here and still refused because of the first argument; the next
  // line has the opposite case, with the argument missing.
  EXPECT_FALSE(MSRDeferredDeepLinkDebugTest(true, {"app", "-DebugDeferredDeepLink"}));
  EXPECT_FALSE(MSRDeferredDeepLinkDebugTest(false, {"app"}));

  // An origin that forms no URL sends nothing.
  EXPECT_FALSE(MSRRequestDeferredDeepLink(*network, "not an origin", "", persisted, platform::DispatchQueue::main(),
                                          false, nullptr));
  // The call already reported failure through its return value, so there is no completion to wait
  // for and a null handler is enough; the log gives the reason.
  EXPECT_TRUE(logged(capture, 23198));
  server.stop();
}

}  // namespace
}  // namespace analytics::enginetest
