#include "analytics/engine/conditional_user_properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "analytics/measurement/aggregates.h"
#include "analytics/measurement/raw_events.h"
#include "platform/dispatch/group.h"
#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Error;
using platform::Value;

// A real store in a temporary home, the manual clock, a worker queue of its own, and an event writer
// that stores every event it is given as a raw event of the same store (and remembers it).
class ConditionalUserProperties : public test::MeasurementFixture {
 protected:
  void SetUp() override {
    test::MeasurementFixture::SetUp();
    MSRConditionalUserPropertyEngine engine;
    engine.scheduler = scheduler;
    engine.isEnabled = [this] { return enabled.load(); };
    engine.database = [this] { return db; };
    engine.writeEvent = [this](const std::shared_ptr<MSREvent>& event) {
      Error error;
      EXPECT_TRUE(insertRawEvent(*db, event, 0, false, &error)) << error.description();
      std::lock_guard lock(mutex);
      written.push_back(event);
    };
    engine.queryTimeout = queryTimeout;
    controller->setEngine(engine);
  }
  void TearDown() override {
    flush();
    controller->setEngine({});
    test::MeasurementFixture::TearDown();
  }

  // Runs `block` on the worker queue's own thread once everything queued before it has run.
  void onWorker(const std::function<void()>& block) {
    auto done = std::make_shared<platform::DispatchSemaphore>(0);
    scheduler->scheduleOnWorkerQueueBlockID("test", [&block, done] {
      block();
      done->signal();
    });
    ASSERT_TRUE(done->wait(30));
  }
  void flush() { onWorker([] {}); }
  std::optional<MSREventList> process(const std::string& name) {
    std::optional<MSREventList> out;
    auto event = MSREvent::init("app", true, name, clock->now(), 0, Dictionary{});
    onWorker([&] { out = controller->processEventOnWorkerQueue(event); });
    return out;
  }
  static std::shared_ptr<MSREvent> event(const std::string& name) {
    return MSREvent::init("app", true, name, 1, 0, Dictionary{{"reason", Value("cup")}});
  }
  // A CUP as the connector hands it in.
  static REZOConditionalUserProperty cup(const std::string& trigger, double timeout = 60, double ttl = 10,
                                         const std::string& origin = "zcm", const std::string& value = "gold") {
    REZOConditionalUserProperty p;
    p.origin = origin;
    p.value = MSRValue::initWithString(Value(value));
    p.triggerEventName = trigger;
    p.triggerTimeout = timeout;
    p.timeToLive = ttl;
    p.triggeredEvent = event("cup_on");
    p.timedOutEvent = event("cup_late");
    p.expiredEvent = event("cup_off");
    p.creationTimestamp = 5;  // replaced by the time of the set
    return p;
  }
  void set(const MSRConditionalUserProperty& p, const std::string& name) {
    controller->setConditionalUserProperty(&p, name);
    flush();
  }
  std::optional<MSRConditionalUserProperty> stored(const std::string& name) {
    Error error;
    return conditionalUserPropertyWithName(*db, name, &error);
  }
  std::shared_ptr<MSRUserAttribute> attribute(const std::string& name) {
    Error error;
    return userAttributeWithName(*db, name, &error);
  }
  // Names, origins and times of the events written since the last call.
  struct Written {
    std::string name, origin;
    double time;
    bool operator==(const Written&) const = default;
  };
  std::vector<Written> takeWritten() {
    std::lock_guard lock(mutex);
    std::vector<Written> out;
    for (const auto& e : written) out.push_back({e->name(), e->origin(), e->timestamp()});
    written.clear();
    return out;
  }
  std::string rawEventNames() { return rows("SELECT name FROM raw_events ORDER BY rowid"); }
  std::string rows(const std::string& sql) { return test::Connection(file).rows(sql); }

  double queryTimeout = 10;
  std::shared_ptr<MSRScheduler> scheduler = std::make_shared<MSRScheduler>("test.cup.worker");
  std::shared_ptr<MSRConditionalUserPropertyController> controller =
      REZOConditionalUserPropertyController::sharedInstance();
  std::atomic<bool> enabled{true};
  std::mutex mutex;
  MSREventList written;
};

TEST_F(ConditionalUserProperties, OneControllerWhicheverNameAsksForIt) {
  EXPECT_EQ(MSRConditionalUserPropertyController::sharedInstance(), REZOConditionalUserPropertyController::sharedInstance());
}

TEST_F(ConditionalUserProperties, CopiesKeepEveryFieldAndShareNoEvent) {
  auto p = cup("purchase");
  p.active = true;
  p.triggeredTimestamp = 7;
  MSRConditionalUserProperty copy = MSRConditionalUserPropertyCopy(p);
  EXPECT_EQ(copy.origin, "zcm");
  EXPECT_EQ(copy.triggerEventName, "purchase");
  EXPECT_EQ(copy.triggerTimeout, 60);
  EXPECT_EQ(copy.timeToLive, 10);
  EXPECT_EQ(copy.creationTimestamp, 5);
  EXPECT_EQ(copy.triggeredTimestamp, 7);
  EXPECT_TRUE(copy.isActive());
  ASSERT_TRUE(copy.value && copy.triggeredEvent && copy.timedOutEvent && copy.expiredEvent);
  EXPECT_TRUE(copy.value->isEqual(*p.value));
  EXPECT_NE(copy.triggeredEvent, p.triggeredEvent);
  EXPECT_EQ(copy.triggeredEvent->name(), "cup_on");
  EXPECT_EQ(copy.expiredEvent->name(), "cup_off");
  copy.triggeredEvent->setRealtime(true);
  EXPECT_FALSE(p.triggeredEvent->isRealtime());
}

// Trigger at exactly the timeout, then expiry after the time to live; the events carry the CUP's origin
// and the time of the processing that produced them.
TEST_F(ConditionalUserProperties, TriggersWithinTheTimeoutAndExpiresAfterTheTimeToLive) {
  double t0 = clock->now();
  set(cup("purchase"), "plan");
  auto waiting = stored("plan");
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->active);
  EXPECT_EQ(waiting->creationTimestamp, t0);
  EXPECT_TRUE(logged(11013));
  EXPECT_FALSE(attribute("plan"));

  clock->advance(60);
  auto triggered = process("purchase");
  ASSERT_TRUE(triggered);
  ASSERT_EQ(triggered->size(), 1u);
  EXPECT_EQ((*triggered)[0]->name(), "cup_on");
  EXPECT_EQ((*triggered)[0]->origin(), "zcm");
  EXPECT_EQ((*triggered)[0]->timestamp(), t0 + 60);
  EXPECT_EQ((*triggered)[0]->parameter("reason")->stringValue(), "cup");
  EXPECT_TRUE(logged(10010));
  auto property = attribute("plan");
  ASSERT_TRUE(property);
  EXPECT_EQ(property->value()->stringValue(), "gold");
  EXPECT_EQ(property->origin(), "zcm");
  EXPECT_EQ(property->lastSetTimestamp(), t0 + 60);
  auto active = stored("plan");
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->active);
  EXPECT_EQ(active->triggeredTimestamp, t0 + 60);
  // The controller hands triggered events back; it writes only timed-out and expired ones itself.
  EXPECT_TRUE(takeWritten().empty());

  clock->advance(10);  // exactly the time to live: still in force
  EXPECT_EQ(process("other")->size(), 0u);
  EXPECT_TRUE(attribute("plan"));

  clock->advance(0.5);
  EXPECT_EQ(process("other")->size(), 0u);
  EXPECT_TRUE(logged(10005));
  EXPECT_FALSE(attribute("plan"));
  EXPECT_FALSE(stored("plan"));
  EXPECT_EQ(takeWritten(), (std::vector<Written>{{"cup_off", "zcm", t0 + 70.5}}));
  EXPECT_EQ(rawEventNames(), "cup_off\n");
}

TEST_F(ConditionalUserProperties, ATriggerAfterTheTimeoutTimesTheCupOutOnThatEvent) {
  double t0 = clock->now();
  set(cup("purchase"), "plan");
  clock->advance(60.001);
  auto triggered = process("purchase");
  ASSERT_TRUE(triggered);
  EXPECT_TRUE(triggered->empty());
  EXPECT_TRUE(logged(10002));
  EXPECT_FALSE(stored("plan"));
  EXPECT_FALSE(attribute("plan"));
  EXPECT_EQ(takeWritten(), (std::vector<Written>{{"cup_late", "zcm", t0 + 60.001}}));
}

// Inside one event: time-outs, then expiries, then triggers; written events in that order.
TEST_F(ConditionalUserProperties, OneEventTimesOutThenExpiresThenTriggers) {
  set(cup("never", 5, 10, "zcm"), "late");
  auto expiring = cup("", 60, 5, "zrc");
  expiring.expiredEvent = event("gone");
  set(expiring, "short");  // active at once
  EXPECT_EQ(takeWritten().size(), 1u);  // its triggered event
  clock->advance(6);
  auto ready = cup("purchase", 60, 100, "zdl");
  ready.triggeredEvent = event("ready_on");
  set(ready, "ready");

  auto triggered = process("purchase");
  ASSERT_TRUE(triggered);
  ASSERT_EQ(triggered->size(), 1u);
  EXPECT_EQ((*triggered)[0]->name(), "ready_on");
  double now = clock->now();
  EXPECT_EQ(takeWritten(), (std::vector<Written>{{"cup_late", "zcm", now}, {"gone", "zrc", now}}));
  EXPECT_EQ(rows("SELECT name, active FROM conditional_properties"), "ready|1\n");
}

TEST_F(ConditionalUserProperties, AnEmptyTriggerActivatesAtOnce) {
  double t0 = clock->now();
  set(cup(""), "plan");
  auto property = attribute("plan");
  ASSERT_TRUE(property);
  EXPECT_EQ(property->lastSetTimestamp(), t0);
  EXPECT_TRUE(logged(11012));
  auto s = stored("plan");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->active);
  EXPECT_EQ(s->triggeredTimestamp, t0);
  EXPECT_EQ(takeWritten(), (std::vector<Written>{{"cup_on", "zcm", t0}}));
}

TEST_F(ConditionalUserProperties, SettingAnActiveCupAgainKeepsHowItWasTriggered) {
  double t0 = clock->now();
  set(cup(""), "plan");
  takeWritten();
  clock->advance(5);
  auto again = cup("purchase", 100, 20, "zrc", "silver");
  again.triggeredEvent = event("other_on");
  set(again, "plan");
  EXPECT_TRUE(logged(11010));
  auto s = stored("plan");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->active);
  EXPECT_EQ(s->origin, "zcm");
  EXPECT_EQ(s->creationTimestamp, t0);
  EXPECT_EQ(s->triggeredTimestamp, t0);
  EXPECT_EQ(s->triggerEventName, "");
  EXPECT_EQ(s->triggerTimeout, 60);
  EXPECT_EQ(s->triggeredEvent->name(), "cup_on");
  // The new value and time to live are stored; the user property of the first stays.
  EXPECT_EQ(s->value->stringValue(), "silver");
  EXPECT_EQ(s->timeToLive, 20);
  EXPECT_EQ(attribute("plan")->value()->stringValue(), "gold");
  EXPECT_TRUE(takeWritten().empty());

  // One that comes in active writes its value.
  auto forced = cup("purchase", 100, 20, "zcm", "bronze");
  forced.active = true;
  forced.triggeredTimestamp = t0 + 1;
  set(forced, "plan");
  EXPECT_EQ(attribute("plan")->value()->stringValue(), "bronze");
  EXPECT_EQ(stored("plan")->triggeredTimestamp, t0);
}

// A nil value removes (the caller's expired event is the clear event), but only a CUP that is otherwise
// valid; clearing an absent CUP logs 11018 and nothing else.
TEST_F(ConditionalUserProperties, RemovalLogsTheClearEvent) {
  set(cup(""), "plan");
  takeWritten();
  auto removal = cup("");
  removal.value = nullptr;
  removal.expiredEvent = event("cleared");

  removal.triggerTimeout = 0;
  set(removal, "plan");
  EXPECT_TRUE(logged(11000));
  EXPECT_TRUE(stored("plan"));

  removal.triggerTimeout = 60;
  clock->advance(1);
  set(removal, "plan");
  EXPECT_FALSE(stored("plan"));
  EXPECT_FALSE(attribute("plan"));
  EXPECT_EQ(takeWritten(), (std::vector<Written>{{"cleared", "zcm", clock->now()}}));

  // Clearing a waiting CUP logs the clear event too, with the stored CUP's origin.
  set(cup("purchase", 60, 10, "zdl"), "waiting");
  controller->clearConditionalUserPropertyWithClearEvent(event("bye"), "waiting");
  flush();
  EXPECT_FALSE(stored("waiting"));
  EXPECT_EQ(takeWritten(), (std::vector<Written>{{"bye", "zdl", clock->now()}}));

  lines.clear();
  controller->clearConditionalUserPropertyWithClearEvent(event("bye"), "absent");
  flush();
  EXPECT_TRUE(logged(11018));
  EXPECT_EQ(lines.back().level, 4);
  controller->clearConditionalUserPropertyWithClearEvent(event("bye"), "bad name!");
  flush();
  EXPECT_TRUE(takeWritten().empty());
  EXPECT_EQ(rawEventNames(), "cup_on\ncleared\nbye\n");
}

TEST_F(ConditionalUserProperties, BoundsOfTheTimeoutAndTheTimeToLive) {
  struct Case {
    double timeout, ttl;
    std::vector<std::int64_t> codes;  // of the validity check
    bool stored;
  };
  const Case cases[] = {
      {0.001, 15552000, {}, true},       {15552000, 0.001, {}, true},       {0.0009, 10, {11000}, false},
      {15552000.5, 10, {11000}, false},  {10, 0.0009, {11001}, false},     {10, 15552001, {11001}, false},
      {0.0009, 15552001, {11000}, false}, {NAN, 10, {11000}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "bound_" + std::to_string(n++);
    capture.sink->take();
    auto p = cup("x", c.timeout, c.ttl);
    controller->setConditionalUserProperty(&p, name);
    flush();
    std::vector<std::int64_t> codes;
    for (auto code : capture.sink->codes()) {
      if (code == 11000 || code == 11001) codes.push_back(code);
    }
    EXPECT_EQ(codes, c.codes) << c.timeout << " " << c.ttl;
    EXPECT_EQ(stored(name).has_value(), c.stored) << c.timeout << " " << c.ttl;
  }
}

TEST_F(ConditionalUserProperties, AFullTableRefusesANewNameWithoutRollingBack) {
  {
    std::vector<MSRConditionalUserProperty> all;
    ASSERT_TRUE(db->performTransaction([&] {
      for (int i = 0; i < 1000; ++i) {
        auto p = cup("never", 1000, 10);
        p.name = "cup_" + std::to_string(i);
        p.creationTimestamp = clock->now();
        EXPECT_TRUE(updateConditionalUserProperty(*db, &p, nullptr));
      }
      return true;
    }));
  }
  double t0 = clock->now();
  set(cup(""), "one_more");
  EXPECT_TRUE(logged(11014));
  EXPECT_FALSE(stored("one_more"));
  // What was done before the store stays: the user property and the triggered event.
  EXPECT_TRUE(attribute("one_more"));
  EXPECT_EQ(takeWritten(), (std::vector<Written>{{"cup_on", "zcm", t0}}));
  // An existing name is replaced.
  lines.clear();
  set(cup("other"), "cup_7");
  EXPECT_TRUE(logged(11013));
  EXPECT_EQ(stored("cup_7")->triggerEventName, "other");
  EXPECT_EQ(rows("SELECT count(*) FROM conditional_properties"), "1000\n");
}

// Prefix and origin are literal (the "_" of internal names is no wildcard); ASCII case is folded.
TEST_F(ConditionalUserProperties, QueriesMatchLiterally) {
  set(cup("t", 60, 10, "zcm"), "a_b");
  set(cup("t", 60, 10, "zcm"), "ab_x");
  set(cup("t", 60, 10, "zrc"), "a_c");
  struct Case {
    Value prefix, origin;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {Value(), Value(), {"a_b", "a_c", "ab_x"}},
      {Value("a_"), Value(), {"a_b", "a_c"}},
      {Value("A_"), Value(), {"a_b", "a_c"}},
      {Value("a_"), Value("zcm"), {"a_b"}},
      {Value("a_"), Value("ZRC"), {"a_c"}},
      {Value(""), Value("%"), {}},
      {Value("%"), Value(""), {}},
  };
  for (const auto& c : cases) {
    auto list = controller->conditionalUserPropertiesWithNamePrefix(c.prefix, c.origin);
    ASSERT_TRUE(list) << c.prefix.description();
    std::vector<std::string> names;
    for (const auto& p : *list) names.push_back(p.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.prefix.description() << " / " << c.origin.description();
  }
  auto full = controller->conditionalUserPropertiesWithNamePrefix(Value("ab"), Value());
  ASSERT_TRUE(full && full->size() == 1);
  EXPECT_EQ((*full)[0].origin, "zcm");
  EXPECT_EQ((*full)[0].triggeredEvent->name(), "cup_on");

  EXPECT_FALSE(controller->conditionalUserPropertiesWithNamePrefix(Value(5), Value()));
  EXPECT_TRUE(logged(11003));
  EXPECT_FALSE(controller->conditionalUserPropertiesWithNamePrefix(Value(), Value(platform::Array{})));
  EXPECT_TRUE(logged(11004));
}

TEST_F(ConditionalUserProperties, WhileDisabledNothingChangesAndQueriesAnswerNil) {
  set(cup("t"), "kept");
  enabled = false;
  EXPECT_FALSE(controller->conditionalUserPropertiesWithNamePrefix(Value(), Value()));
  EXPECT_TRUE(logged(11005));
  set(cup("t"), "new");
  EXPECT_TRUE(logged(11007));
  controller->clearConditionalUserPropertyWithClearEvent(nullptr, "kept");
  flush();
  EXPECT_TRUE(logged(11015));
  EXPECT_EQ(rows("SELECT name FROM conditional_properties"), "kept\n");

  controller->setConditionalUserProperty(nullptr, "x");
  EXPECT_TRUE(logged(11002));
  onWorker([&] {
    enabled = true;
    controller->setConditionalUserPropertyOnWorkerQueue(nullptr);
    controller->removeConditionalUserPropertyOnWorkerQueue(nullptr);
    EXPECT_FALSE(controller->processEventOnWorkerQueue(nullptr));
  });
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{11008, 11016, 10000}));
}

// A query gives up after its wait; the answer that comes later is dropped without harm.
TEST_F(ConditionalUserProperties, AQueryGivesUpWhenTheWorkerQueueDoesNotAnswer) {
  auto engine = MSRConditionalUserPropertyEngine{};
  engine.scheduler = scheduler;
  engine.isEnabled = [] { return true; };
  engine.database = [this] { return db; };
  engine.queryTimeout = 0.05;
  controller->setEngine(engine);
  set(cup("t"), "plan");
  auto gate = std::make_shared<platform::DispatchSemaphore>(0);
  scheduler->scheduleOnWorkerQueueBlockID("hold", [gate] { gate->wait(); });
  EXPECT_FALSE(controller->conditionalUserPropertiesWithNamePrefix(Value(), Value()));
  gate->signal();
  flush();
  auto list = controller->conditionalUserPropertiesWithNamePrefix(Value(), Value());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

// A failure inside the event transaction rolls the whole pass back (no CUP event is written), except a
// failed user-property write of a trigger, which is logged and passed over.
TEST_F(ConditionalUserProperties, FailuresInsideTheEventTransaction) {
  set(cup("never", 5, 10), "late");
  set(cup("", 60, 1, "zrc"), "expiring");
  takeWritten();
  clock->advance(6);
  ASSERT_EQ(test::Connection(file).exec("DROP TABLE user_attributes"), SQLITE_OK);

  EXPECT_FALSE(process("purchase"));
  EXPECT_TRUE(logged(10006));
  EXPECT_TRUE(takeWritten().empty());
  // The time-out of "late" was rolled back with the rest.
  EXPECT_EQ(rows("SELECT name FROM conditional_properties ORDER BY name"), "expiring\nlate\n");

  // Without an expired CUP in the way, a trigger whose user property cannot be written still activates.
  ASSERT_EQ(test::Connection(file).exec("DELETE FROM conditional_properties"), SQLITE_OK);
  set(cup("purchase"), "plan");
  auto triggered = process("purchase");
  ASSERT_TRUE(triggered);
  EXPECT_EQ(triggered->size(), 1u);
  EXPECT_TRUE(logged(10009));
  EXPECT_TRUE(stored("plan")->active);
}

// A stored CUP that cannot be read makes set (11009) and clear (11017) roll back without a change.
TEST_F(ConditionalUserProperties, AnUnreadableStoredCupIsReported) {
  set(cup("t"), "plan");
  ASSERT_EQ(test::Connection(file).exec("UPDATE conditional_properties SET triggered_event = x'ff00ff'"), SQLITE_OK);
  set(cup("u"), "plan");
  EXPECT_TRUE(logged(11009));
  controller->clearConditionalUserPropertyWithClearEvent(event("bye"), "plan");
  flush();
  EXPECT_TRUE(logged(11017));
  EXPECT_EQ(rows("SELECT name, trigger_event_name FROM conditional_properties"), "plan|t\n");
  EXPECT_TRUE(takeWritten().empty());
}

}  // namespace
}  // namespace analytics
