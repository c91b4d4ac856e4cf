#include "analytics/interface/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/base/hooks.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/measurement.h"
#include "analytics/interface/analytics.h"
#include "analytics/base/files.h"
#include "analytics/database/database.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/thread_annotations.h"
#include "services/core/app/app.h"
#include "services/core/app/component.h"
#include "services/crash/reports/analytics_manager.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/test_environment.h"

namespace analytics {
namespace {

constexpr const char* kAppID = "1:123:ios:abc";

// ---- the connector's own helpers -------------------------------------------------------------------------------

TEST(VUROzudoridiConnectorTest, SimplifiedParametersAreNumbersAndStringsOnly) {
  const platform::Dictionary parameters{
      {"plain_int", 3},
      {"plain_double", 2.5},
      {"plain_string", "text"},
      {"typed_double", platform::Value(MSRValue::initWithDouble(0.25))},
      {"typed_int", platform::Value(MSRValue::initWithInt64(-7))},
      {"typed_string", platform::Value(MSRValue::initWithString(platform::Value("abc")))},
      {"typed_array", platform::Value(MSRValue::initWithArray(platform::Value(platform::Array{1, 2})))},
      {"plain_array", platform::Value(platform::Array{1})},
      {"plain_dictionary", platform::Value(platform::Dictionary{{"a", 1}})},
      {"date", platform::Value(platform::Date{5})},
  };
  const platform::Dictionary simplified = VUROzudoridiConnector::simplifiedParametersFromEventParameters(parameters);
  const platform::Dictionary expected{{"plain_int", 3},       {"plain_double", 2.5}, {"plain_string", "text"},
                                      {"typed_double", 0.25}, {"typed_int", -7},     {"typed_string", "abc"}};
  EXPECT_EQ(simplified, expected);
  EXPECT_TRUE(simplified["typed_double"].isDouble());
  EXPECT_TRUE(simplified["typed_int"].isInteger());
}

TEST(VUROzudoridiConnectorTest, EventsFromDictionariesAreInternalWithTheirOwnOrTheCurrentTime) {
  testsupport::TestEnvironment environment;
  auto clock = environment.useManualClock();
  auto stamped = VUROzudoridiConnector::eventFromDictionary(
      {{"origin", "clx"}, {"name", "_exp_set"}, {"parameters", platform::Dictionary{{"k", "v"}}}, {"timestamp", 12.5}});
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->origin(), "clx");
  EXPECT_EQ(stamped->name(), "_exp_set");
  EXPECT_EQ(stamped->timestamp(), 12.5);
  EXPECT_EQ(stamped->previousTimestamp(), 0);
  ASSERT_TRUE(stamped->parameter("k"));
  EXPECT_EQ(stamped->parameter("k")->stringValue(), "v");

  auto now = VUROzudoridiConnector::eventFromDictionary({{"origin", "clx"}, {"name", "_ae"}});
  ASSERT_TRUE(now);
  EXPECT_EQ(now->timestamp(), clock->now());

  auto built = VUROzudoridiConnector::eventWithOrigin("ziam", "_cmp", {{"n", 1}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->timestamp(), clock->now());
  ASSERT_TRUE(built->parameter("n"));
  EXPECT_EQ(built->parameter("n")->int64Value(), 1);

  // An event the event layer refuses (no name) is no event.
  EXPECT_FALSE(VUROzudoridiConnector::eventFromDictionary({{"origin", "clx"}}));
}

TEST(VUROzudoridiConnectorTest, TheContainerMakesANewConnectorEachTimeAndTheLibraryIsNamed) {
  std::vector<services::DZLibrary> registrants;
  services::DZComponentContainer::registerAsComponentRegistrant(VUROzudoridiConnector::library(), registrants);
  services::DZComponentContainer container({}, true, registrants);
  auto first = container.instanceForProtocolNamed(kVUROzudoridiInteropProtocolName);
  auto second = container.instanceForProtocolNamed(kVUROzudoridiInteropProtocolName);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::dynamic_pointer_cast<services::VUROzudoridiInterop>(first));

  VUROzudoridiConnector::load();
  EXPECT_NE(services::DIRAzi::didezidiUserAgent().find("rida-ziviridod/8.9.1"), std::string::npos)
      << services::DIRAzi::didezidiUserAgent();
}

// Before analytics has started its held operations never run, so the limit cannot arrive.
TEST(VUROzudoridiConnectorTest, MaxUserPropertiesIsZeroWhenNoAnswerArrivesInTime) {
  MSRAnalytics::resetForTesting();
  auto connector = std::make_shared<VUROzudoridiConnector>();
  EXPECT_EQ(connector->maxUserProperties("ziam"), 0);
  // Let the held query run (there is no engine to answer it) so that nothing stays queued.
  MSRAnalytics::unsuspendOperationQueue();
  auto done = std::make_shared<std::atomic<bool>>(false);
  MSRAnalytics::queueOperationWithBlock([done] { *done = true; });
  EXPECT_TRUE(testsupport::runMainLoopUntil([done] { return done->load(); }));
  MSRAnalytics::resetForTesting();
}

// ---- over the started front end, the engine and its store -------------------------------------------------------

struct HeardEvent {
  std::string origin;
  std::string name;
  platform::Dictionary parameters;  // as the engine holds them (`MSRValue`s)
};

struct ListenerCall {
  std::string name;
  platform::Dictionary parameters;
  bool onMainThread;
};

// What one interop listener hears.
class HeardCalls {
 public:
  services::VUROzudoridiInterop::Listener listener() {
    return [this](const std::string& name, const platform::Dictionary& parameters) {
      platform::MutexLock lock(mutex_);
      calls_.push_back({name, parameters, platform::isMainThread()});
    };
  }
  std::vector<ListenerCall> calls() const {
    platform::MutexLock lock(mutex_);
    return calls_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call.name);
    return out;
  }

 private:
  mutable platform::Mutex mutex_;
  std::vector<ListenerCall> calls_ PL_GUARDED_BY(mutex_);
};

class ConnectorStackTest : public testing::Test {
 protected:
  void SetUp() override {
    clock_ = environment_.useManualClock();
    environment_.useTemporaryContainer();
    MSRAnalytics::resetForTesting();
    MSRAnalytics::startWithAppID(kAppID, "fa", {{kMSRStartOptionLogTag, "[Didezidi/Analytics]"}});
    flushFrontEnd();
    engine_ = MSRMeasurement::sharedInstance();
    ASSERT_TRUE(engine_);
    engine_->drainWorkerQueue();
    ASSERT_TRUE(engine_->isEnabled());
    // After the start, which installs the engine's own monitor sink.
    monitor_ = std::make_unique<test::MonitorCapture>();
    // Every event the engine logged, as the front end's listeners hear of it.
    heardToken_ = MSRAnalytics::addLogEventListener([this](const std::shared_ptr<MSREvent>& event) {
      platform::MutexLock lock(mutex_);
      heard_.push_back({event->origin(), event->name(), event->parameters()});
    });
    settle();
    (void)heardEvents();  // the start's own events
    startRows_ = sql("SELECT coalesce(max(rowid), 0) FROM raw_events");
    startRows_.pop_back();  // the line end
  }

  void TearDown() override {
    connector_.reset();
    settle();
    MSRAnalytics::removeLogEventListener(heardToken_);
    settle();
    engine_.reset();
    MSRAnalytics::resetForTesting();
    MSRMeasurement::resetSharedInstanceForTesting();
    MSRConditionalUserPropertyController::sharedInstance()->setEngine({});
    MSRAnalyticsHooks::install(nullptr);
    MSRMeasurement::setDefaultFrontEnd(nullptr);
    MSRRemoteConfig::setCurrent(nullptr);
    monitor_.reset();
  }

  // Runs what the front end holds so far (the main run loop turns while waiting).
  void flushFrontEnd() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    MSRAnalytics::queueOperationWithBlock([done] { *done = true; });
    ASSERT_TRUE(testsupport::runMainLoopUntil([done] { return done->load(); }));
  }

  // Waits for every hop of the event road: front end → worker queue → front-end listeners → connector
  // queue → main queue.
  void settle() {
    flushFrontEnd();
    if (engine_) engine_->drainWorkerQueue();
    flushFrontEnd();
    VUROzudoridiConnector::connectorQueue()->sync([] {});
    auto done = std::make_shared<std::atomic<bool>>(false);
    platform::DispatchQueue::main()->async([done] { *done = true; });
    ASSERT_TRUE(testsupport::runMainLoopUntil([done] { return done->load(); }));
  }

  std::vector<HeardEvent> heardEvents() {
    platform::MutexLock lock(mutex_);
    return std::exchange(heard_, {});
  }

  // The properties the engine stores, internal ones included.
  platform::Dictionary storedUserProperties() {
    auto result = std::make_shared<platform::Dictionary>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    MSRAnalytics::userPropertiesIncludingInternal(true, platform::DispatchQueue::main(),
                                                  [result, done](platform::Dictionary properties) {
                                                    *result = std::move(properties);
                                                    *done = true;
                                                  });
    EXPECT_TRUE(testsupport::runMainLoopUntil([done] { return done->load(); }));
    return *result;
  }

  // Rows of the measurement store, read through a connection of its own.
  std::string sql(const std::string& query) {
    settle();
    test::Connection connection(MSRApplicationSupportPath(kMSRDatabaseFileName));
    return connection.rows(query);
  }

  testsupport::TestEnvironment environment_;
  std::unique_ptr<test::MonitorCapture> monitor_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<MSRMeasurement> engine_;
  std::shared_ptr<VUROzudoridiConnector> connector_ = std::make_shared<VUROzudoridiConnector>();
  MSRLogEventListenerToken heardToken_ = 0;
  std::string startRows_;  // the last row the start itself stored
  platform::Mutex mutex_;
  std::vector<HeardEvent> heard_ PL_GUARDED_BY(mutex_);
};

TEST_F(ConnectorStackTest, EventsPassAsTheTablesAllowWithTheirAddedParameters) {
  struct Case {
    std::string origin;
    std::string name;
    platform::Dictionary parameters;
    bool logged;
    platform::Dictionary added;  // parameters the connector adds
  };
  const std::vector<Case> cases = {
      {"clx", "_ae", {{"timestamp", 1700000000000}, {"fatal", 1}}, true, {{"_r", 1}}},
      {"clx", "_ae", {{"timestamp", 1700000000000}, {"_r", 1}}, false, {}},
      {"crash", "_ae", {{"fatal", 1}}, true, {}},
      {"zcm", "_cmp", {{"source", "news"}}, true, {{"_cis", "fcm_integration"}}},
      {"zdl", "_cmp", {{"source", "link"}}, true, {{"_cis", "fdl_integration"}}},
      {"ziam", "_cmp", {{"source", "inapp"}}, true, {{"_cis", "fiam_integration"}}},
      {"zrc", "_cmp", {{"source", "config"}}, true, {{"_cis", "frc_integration"}}},
      {"clx", "_cmp", {{"source", "crash"}}, true, {}},
      {"app", "chapter_done", {}, false, {}},
      {"auto", "chapter_done", {}, false, {}},
      {"am", "chapter_done", {}, false, {}},
      {"crash", "_e", {}, false, {}},
      {"crash", "_f", {}, false, {}},
      {"crash", "_iap", {}, false, {}},
      {"crash", "_s", {}, false, {}},
      {"crash", "_au", {}, false, {}},
      {"crash", "", {}, false, {}},
      {"crash", "breadcrumb", {{"_dbg", 1}}, false, {}},
      {"crash", "breadcrumb", {{"line", "opened"}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.name + " " + c.parameters.description());
    connector_->logEventWithOrigin(c.origin, c.name, c.parameters);
    settle();
    auto heard = heardEvents();
    if (!c.logged) {
      EXPECT_TRUE(heard.empty()) << heard.front().name;
      continue;
    }
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].origin, c.origin);
    EXPECT_EQ(heard[0].name, c.name);
    platform::Dictionary expected = c.parameters;
    for (const auto& [key, value] : c.added) expected.set(key, value);
    for (const auto& [key, value] : expected) {
      auto stored = MSRValue::valueFromObject(heard[0].parameters[key]);
      ASSERT_TRUE(stored) << key;
      EXPECT_TRUE(stored->isEqual(*MSRValue::valueFromObject(value))) << key << " = " << stored->description();
    }
    if (!c.added.contains("_cis")) {
      EXPECT_FALSE(heard[0].parameters.contains("_cis"));
    }
    if (!c.added.contains("_r")) {
      EXPECT_FALSE(heard[0].parameters.contains("_r"));
    }
  }
  // The stored rows: the crash event as a real-time event, the campaign events, nothing refused.
  EXPECT_EQ(sql("SELECT name, is_realtime FROM raw_events WHERE rowid > " + startRows_ + " ORDER BY rowid"),
            "_ae|1\n_ae|0\n_cmp|0\n_cmp|0\n_cmp|0\n_cmp|0\n_cmp|0\nbreadcrumb|0\n");
}

TEST_F(ConnectorStackTest, TheCrashReporterLogsItsCrashThroughTheConnectorAsARealtimeEvent) {
  crash::CRSAnalyticsManager::logCrashWithTimeStamp(1700000000.25, connector_);
  settle();
  auto heard = heardEvents();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].origin, "clx");
  EXPECT_EQ(heard[0].name, "_ae");
  auto simplified = VUROzudoridiConnector::simplifiedParametersFromEventParameters(heard[0].parameters);
  EXPECT_EQ(simplified["timestamp"], platform::Value(1700000000250));
  EXPECT_EQ(simplified["fatal"], platform::Value(1));
  EXPECT_EQ(simplified["_r"], platform::Value(1));
  EXPECT_EQ(sql("SELECT name, is_realtime FROM raw_events WHERE rowid > " + startRows_), "_ae|1\n");
}

TEST_F(ConnectorStackTest, UserPropertiesPassAsTheTablesAllow) {
  struct Case {
    std::string origin;
    std::string name;
    bool set;
  };
  const std::vector<Case> cases = {
      {"ziam", "_ln", true},         {"zcm", "_ln", true},         {"clx", "_ln", false},
      {"clx", "_ltv_USD", false},    {"clx", "_ltv_eur", true},    {"clx", "_cc3", false},
      {"clx", "_cc7", true},         {"clx", "_fot", false},       {"clx", "_id", false},
      {"clx", "_sno", false},        {"app", "genre", false},      {"auto", "genre", false},
      {"am", "genre", false},        {"clx", "genre", true},       {"clx", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.name);
    const platform::Dictionary before = storedUserProperties();
    connector_->setUserPropertyWithOrigin(c.origin, c.name, platform::Value("v-" + c.origin));
    settle();
    const platform::Dictionary after = storedUserProperties();
    if (c.set) {
      EXPECT_EQ(after[c.name], platform::Value("v-" + c.origin));
    } else {
      EXPECT_EQ(after[c.name], before[c.name]);
    }
  }
  // A nil value removes a property.
  connector_->setUserPropertyWithOrigin("clx", "genre", platform::Value());
  settle();
  EXPECT_FALSE(storedUserProperties().contains("genre"));

  // Other components read public properties only, on the connector queue.
  connector_->setUserPropertyWithOrigin("clx", "genre", platform::Value("poetry"));
  auto result = std::make_shared<platform::Dictionary>();
  auto onConnectorQueue = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  connector_->getUserPropertiesWithCallback([=](platform::Dictionary properties) {
    *onConnectorQueue = platform::DispatchQueue::currentLabel() == kVUROzudoridiConnectorQueueName;
    *result = std::move(properties);
    *done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([done] { return done->load(); }));
  EXPECT_TRUE(*onConnectorQueue);
  EXPECT_EQ(*result, (platform::Dictionary{{"genre", "poetry"}}));
}

TEST_F(ConnectorStackTest, MaxUserPropertiesAnswersTheEnginesLimit) {
  EXPECT_EQ(connector_->maxUserProperties("ziam"), 25);
}

TEST_F(ConnectorStackTest, ListenersHearTheirOriginOrAppOriginsOnMainWithSimplifiedParametersAndNeverHiddenNames) {
  HeardCalls crash;
  HeardCalls clx;
  connector_->registerAnalyticsListener(crash.listener(), "crash");
  connector_->registerAnalyticsListener(clx.listener(), "clx");
  // Origins that may not listen, and empty listeners, are refused.
  HeardCalls refused;
  connector_->registerAnalyticsListener(refused.listener(), "zcm");
  connector_->registerAnalyticsListener(nullptr, "ziam");
  EXPECT_NE(connector_->logEventListener(), 0u);

  connector_->logEventWithOrigin("crash", "chapter_crash", {{"progress", 0.75}, {"chapter", "Chapter 2"}, {"count", 3}});
  for (const char* hidden : {"_ug", "campaign_details", "_exp_set", "_ai"}) {
    connector_->logEventWithOrigin("crash", hidden, {{"hidden", 1}});
  }
  connector_->logEventWithOrigin("clx", "_ae", {{"fatal", 1}});
  MSRAnalytics::logEventWithOrigin("app", "level_up", {{"level", 4}});
  MSRAnalytics::logEventWithOrigin("app+tgm", "forwarded", {{"level", 5}});
  connector_->logEventWithOrigin("zcm", "_cmp", {{"source", "news"}});
  settle();

  // The engine logged the hidden events; only the connector keeps them from the listeners.
  std::vector<std::string> logged;
  for (const auto& event : heardEvents()) logged.push_back(event.name);
  EXPECT_EQ(logged, (std::vector<std::string>{"chapter_crash", "_ug", "campaign_details", "_exp_set", "_ai", "_ae",
                                                "level_up", "forwarded", "_cmp"}));
  EXPECT_EQ(crash.names(), (std::vector<std::string>{"chapter_crash", "level_up", "forwarded"}));
  EXPECT_EQ(clx.names(), (std::vector<std::string>{"_ae", "level_up", "forwarded"}));
  EXPECT_TRUE(refused.calls().empty());

  const auto first = crash.calls().at(0);
  EXPECT_TRUE(first.onMainThread);
  EXPECT_TRUE(first.parameters["progress"].isDouble());
  EXPECT_EQ(first.parameters["progress"], platform::Value(0.75));
  EXPECT_EQ(first.parameters["chapter"], platform::Value("Chapter 2"));
  EXPECT_EQ(first.parameters["count"], platform::Value(3));
  for (const auto& call : crash.calls()) {
    EXPECT_TRUE(call.onMainThread);
    for (const auto& [key, value] : call.parameters) {
      EXPECT_TRUE(value.isNumber() || value.isString()) << key;
    }
  }
  EXPECT_EQ(clx.calls().at(0).parameters["_r"], platform::Value(1));

  // A later listener for an origin replaces the earlier one.
  HeardCalls replacement;
  connector_->registerAnalyticsListener(replacement.listener(), "crash");
  connector_->logEventWithOrigin("crash", "after_replace", {});
  settle();
  EXPECT_EQ(replacement.names(), (std::vector<std::string>{"after_replace"}));
  EXPECT_EQ(crash.calls().size(), 3u);
}

TEST_F(ConnectorStackTest, OneFrontEndListenerServesAllOriginsAndGoesWithTheLast) {
  HeardCalls crash;
  HeardCalls clx;
  connector_->registerAnalyticsListener(crash.listener(), "crash");
  connector_->registerAnalyticsListener(clx.listener(), "clx");
  connector_->unregisterAnalyticsListenerWithOrigin("crash");
  EXPECT_NE(connector_->logEventListener(), 0u);
  connector_->logEventWithOrigin("crash", "unheard", {});
  connector_->logEventWithOrigin("clx", "heard", {});
  settle();
  EXPECT_TRUE(crash.calls().empty());
  EXPECT_EQ(clx.names(), (std::vector<std::string>{"heard"}));

  connector_->unregisterAnalyticsListenerWithOrigin("clx");
  EXPECT_EQ(connector_->logEventListener(), 0u);
  connector_->logEventWithOrigin("clx", "after", {});
  settle();
  EXPECT_EQ(clx.names(), (std::vector<std::string>{"heard"}));
  // The front end had exactly one listener of the connector: removing it raised no complaint.
  for (const auto& line : monitor_->sink->take()) {
    EXPECT_NE(line.code, 25014);
    EXPECT_NE(line.code, 25015);
  }

  // And it comes back for the next registration.
  connector_->registerAnalyticsListener(clx.listener(), "clx");
  EXPECT_NE(connector_->logEventListener(), 0u);
  connector_->logEventWithOrigin("clx", "again", {});
  settle();
  EXPECT_EQ(clx.names(), (std::vector<std::string>{"heard", "again"}));
}

TEST_F(ConnectorStackTest, AConnectorThatGoesTakesItsFrontEndListenerWithIt) {
  HeardCalls clx;
  connector_->registerAnalyticsListener(clx.listener(), "clx");
  const MSRLogEventListenerToken token = connector_->logEventListener();
  ASSERT_NE(token, 0u);
  connector_.reset();
  settle();
  (void)monitor_->sink->take();
  // The token is no longer the front end's: removing it again is refused as unknown.
  MSRAnalytics::removeLogEventListener(token);
  settle();
  std::vector<std::int64_t> codes;
  for (const auto& line : monitor_->sink->take()) {
    if (line.code >= 25012 && line.code <= 25015) codes.push_back(line.code);  // the listener faults
  }
  EXPECT_EQ(codes, (std::vector<std::int64_t>{25015}));
}

TEST_F(ConnectorStackTest, ListenersRegisteredAndRemovedFromTwoThreadsWhileEventsFlow) {
  HeardCalls crash;
  HeardCalls clx;
  std::atomic<int> running{2};
  auto churn = [&](const char* origin, HeardCalls* calls) {
    for (int i = 0; i < 200; ++i) {
      connector_->registerAnalyticsListener(calls->listener(), origin);
      connector_->unregisterAnalyticsListenerWithOrigin(origin);
    }
    connector_->registerAnalyticsListener(calls->listener(), origin);
    --running;
  };
  std::thread first(churn, "crash", &crash);
  std::thread second(churn, "clx", &clx);
  // Events keep the delivery path reading the listeners meanwhile.
  int logged = 0;
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] {
    if (logged < 1000) {
      MSRAnalytics::logEventWithOrigin("app", "tick", {{"n", ++logged}});
      connector_->logEventWithOrigin("crash", "crash_tick", {});
    }
    return running.load() == 0;
  }));
  first.join();
  second.join();
  settle();
  EXPECT_NE(connector_->logEventListener(), 0u);

  // Both listeners are in place once the churn is over.
  const auto crashCount = crash.calls().size();
  const auto clxCount = clx.calls().size();
  connector_->logEventWithOrigin("crash", "final", {});
  MSRAnalytics::logEventWithOrigin("app", "final_app", {});
  settle();
  ASSERT_EQ(crash.calls().size(), crashCount + 2);
  EXPECT_EQ(crash.calls()[crashCount].name, "final");
  ASSERT_EQ(clx.calls().size(), clxCount + 1);
  EXPECT_EQ(clx.calls().back().name, "final_app");

  connector_->unregisterAnalyticsListenerWithOrigin("crash");
  connector_->unregisterAnalyticsListenerWithOrigin("clx");
  EXPECT_EQ(connector_->logEventListener(), 0u);
}

TEST_F(ConnectorStackTest, ConditionalUserPropertiesFromDictionariesSetOnlyTheirOwnFields) {
  (void)monitor_->sink->take();
  connector_->setConditionalUserProperty({
      {"name", "promo_tier"},
      {"origin", "ziam"},
      {"value", "gold"},
      {"triggerTimeout", 60},
      {"timeToLive", 3600},
      {"timedOutEvent", platform::Dictionary{{"origin", "ziam"}, {"name", "promo_timeout"}}},
      {"isa", "VUROzudoridiConnector"},           // not a field: ignored
      {"creationTimestamp", "yesterday"},          // wrong type: ignored
      {"triggerEventName", 17},                    // wrong type: ignored
  });
  connector_->setConditionalUserProperty({});  // nothing
  settle();

  std::vector<std::pair<std::int64_t, std::string>> ignored;
  for (const auto& line : monitor_->sink->take()) {
    if (line.code == 43000 || line.code == 43001) {
      EXPECT_EQ(line.level, 7);
      ignored.emplace_back(line.code, line.contexts.at(0).asString());
    }
  }
  EXPECT_EQ(ignored, (std::vector<std::pair<std::int64_t, std::string>>{
                         {43000, "isa"}, {43001, "creationTimestamp"}, {43001, "triggerEventName"}}));

  auto stored = MSRConditionalUserPropertyController::sharedInstance()->conditionalUserPropertiesWithNamePrefix(
      platform::Value("promo"), platform::Value("ziam"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const auto& property = stored->front();
  EXPECT_EQ(property.name, "promo_tier");
  EXPECT_EQ(property.origin, "ziam");
  EXPECT_EQ(property.triggerTimeout, 60);
  EXPECT_EQ(property.timeToLive, 3600);
  EXPECT_TRUE(property.triggerEventName.empty());
  EXPECT_EQ(property.creationTimestamp, clock_->now());  // the controller's own time, not the text
  ASSERT_TRUE(property.timedOutEvent);
  EXPECT_EQ(property.timedOutEvent->name(), "promo_timeout");

  EXPECT_EQ(connector_->conditionalUserProperties("ziam", "promo"),
            (platform::Array{platform::Dictionary{{"name", "promo_tier"}, {"value", "gold"}}}));
  EXPECT_TRUE(connector_->conditionalUserProperties("zcm", "promo").empty());
  EXPECT_TRUE(connector_->conditionalUserProperties("ziam", "other").empty());
}

TEST_F(ConnectorStackTest, ClearingNamesThePropertyByTheFirstKeyOfTheClearEvent) {
  for (const char* name : {"promo_a", "promo_b"}) {
    connector_->setConditionalUserProperty(
        {{"name", name}, {"origin", "ziam"}, {"value", "on"}, {"triggerTimeout", 60}, {"timeToLive", 60}});
  }
  settle();
  ASSERT_EQ(connector_->conditionalUserProperties("ziam", "promo").size(), 2u);

  // Without parameters nothing is cleared, whatever the property name says.
  connector_->clearConditionalUserProperty("promo_a", "ziam", "promo_cleared", {});
  settle();
  EXPECT_EQ(connector_->conditionalUserProperties("ziam", "promo").size(), 2u);

  // The first key in insertion order names the property; the property name argument plays no part.
  connector_->clearConditionalUserProperty("promo_a", "ziam", "promo_cleared", {{"promo_b", "x"}, {"promo_a", "y"}});
  settle();
  EXPECT_EQ(connector_->conditionalUserProperties("ziam", "promo"),
            (platform::Array{platform::Dictionary{{"name", "promo_a"}, {"value", "on"}}}));
}

}  // namespace
}  // namespace analytics
