// Telemetry events and clock snapshots: construction rules, copies, custom bytes, the archive and the
// ordering of snapshots across boots and time zones.

#include <gtest/gtest.h>

#include <regex>

#include "platform/dispatch/clock.h"
#include "platform/foundation/json.h"
#include "platform/system/system_log.h"
#include "services/transport/console_log.h"
#include "services/transport/event.h"

namespace services {
namespace {

// Counts how often its bytes are requested; the counter is mutable because the request is a const
// method.
struct Payload : TLMEventDataObject {
  explicit Payload(std::string text) : text(std::move(text)) {}
  std::optional<platform::Data> transportBytes() const override {
    ++reads;
    return platform::Data(text.begin(), text.end());
  }
  std::string text;
  mutable int reads = 0;
};

class TransportEventTest : public ::testing::Test {
 protected:
  // Registration lets the unarchiver find the event class by name, and the manual clock stands
  // still unless advanced, so dates can be compared exactly.
  void SetUp() override {
    TLMEvent::registerArchiveClasses();
    platform::Clock::setCurrent(clock_);
  }
  void TearDown() override { platform::Clock::setCurrent(nullptr); }
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
};

TEST_F(TransportEventTest, ConstructionRulesAndFreshEvents) {
  // An empty mapping ID or a target of 0 gives no event at all, so callers have to test the
  // result.
  EXPECT_FALSE(TLMEvent::initWithMappingID("", 1001));
  EXPECT_FALSE(TLMEvent::initWithMappingID("137", 0));
  auto event = TLMEvent::initWithMappingID("137", 1001);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->qosTier(), 3);
  // 604800 seconds is 7 * 24 * 3600, a week from the moment of creation.
  EXPECT_EQ(event->expirationDate(), (platform::Date{clock_->now() + 604800}));
  // The ID is 32 uppercase hexadecimal digits without dashes.
  EXPECT_TRUE(std::regex_match(event->eventID(), std::regex("^[0-9A-F]{32}$"))) << event->eventID();
  EXPECT_NE(TLMEvent::nextEventID(), TLMEvent::nextEventID());
}

TEST_F(TransportEventTest, CopyKeepsIdentityAndPayloadWithAFreshExpiry) {
  auto event = TLMEvent::initWithMappingID("1206", 1002);
  auto payload = std::make_shared<Payload>("report");
  event->setDataObject(payload);
  event->setDataObject(payload);
  EXPECT_EQ(payload->reads, 2) << "bytes read again when the same object is set again";
  event->setQosTier(4);
  event->setClockSnapshot(TLMClock::snapshot());
  event->setEventCode(5);
  // Moves time between creation and copy, so that the copy's expiry, counted from the moment of
  // copying, lies exactly 100 seconds after the original's.
  clock_->advance(100);
  auto copy = event->copy();
  EXPECT_EQ(copy->eventID(), event->eventID());
  EXPECT_EQ(copy->serializedDataObjectBytes(), event->serializedDataObjectBytes());
  EXPECT_EQ(copy->qosTier(), 4);
  EXPECT_EQ(copy->clockSnapshot(), event->clockSnapshot());
  EXPECT_EQ(copy->customBytes(), event->customBytes());
  EXPECT_EQ(copy->expirationDate().secondsSince1970, event->expirationDate().secondsSince1970 + 100);
  // Equal although the expiry dates differ, so the expiry plays no part in equality; the service
  // tier does, as the next change shows.
  EXPECT_TRUE(copy->isEqual(*event));
  copy->setQosTier(1);
  EXPECT_FALSE(copy->isEqual(*event));
}

TEST_F(TransportEventTest, CustomBytesFollowTheirUpdateRules) {
  // Dereferences the custom bytes, so it may be used only once a setter has created them.
  auto json = [](const TLMEvent& e) { return platform::parseJSON(*e.customBytes()); };
  auto event = TLMEvent::initWithMappingID("137", 1001);
  EXPECT_FALSE(event->eventCode());
  EXPECT_FALSE(event->needsNetworkConnectionInfoPopulated());
  EXPECT_FALSE(event->networkConnectionInfoData());
  event->setEventCode(5);
  // The code is written to the JSON as a string, while the getter below returns it as a number.
  EXPECT_EQ(std::string(event->customBytes()->begin(), event->customBytes()->end()), R"({"event_code_info":"5"})");
  EXPECT_EQ(event->eventCode(), 5);
  event->setNeedsNetworkConnectionInfoPopulated(true);
  platform::Data info(16, 0xAB);
  event->setNetworkConnectionInfoData(info);
  EXPECT_TRUE(event->needsNetworkConnectionInfoPopulated());
  EXPECT_EQ(event->networkConnectionInfoData(), info);
  // Base64 turns each three bytes of 0xAB into q6ur. Sixteen bytes make five such groups with one
  // byte over, which becomes qw==.
  EXPECT_EQ(json(*event)["network_connection_info"].asString(), "q6urq6urq6urq6urq6urqw==");
  // Clearing the flag keeps only the event code.
  event->setNeedsNetworkConnectionInfoPopulated(false);
  EXPECT_EQ(json(*event).asDictionary().keys(), std::vector<std::string>{"event_code_info"});
  event->setEventCode(std::nullopt);
  // Removing the last entry leaves an empty JSON object, not absent bytes.
  EXPECT_TRUE(json(*event).asDictionary().empty());
  // Without an event code, clearing changes nothing.
  event->setNeedsNetworkConnectionInfoPopulated(true);
  auto before = event->customBytes();
  event->setNeedsNetworkConnectionInfoPopulated(false);
  EXPECT_EQ(event->customBytes(), before);
  // Unreadable custom bytes: getters answer nothing, setters leave the bytes as they are.
  std::string broken = "{not json";
  event->setCustomBytes(platform::Data(broken.begin(), broken.end()));
  EXPECT_FALSE(event->eventCode());
  event->setEventCode(7);
  EXPECT_EQ(event->customBytes(), platform::Data(broken.begin(), broken.end()));
}

TEST_F(TransportEventTest, ArchiveRoundTripAndMissingFields) {
  auto event = TLMEvent::initWithMappingID("1206", 1002);
  event->setDataObject(std::make_shared<Payload>("bytes"));
  event->setClockSnapshot(TLMClock::snapshot());
  event->setEventCode(9);
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::Value(event));
  ASSERT_TRUE(data);
  auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass(TLMEvent::kClassName, *data).objectAs<TLMEvent>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->eventID(), event->eventID());
  EXPECT_EQ(back->mappingID(), "1206");
  EXPECT_EQ(back->target(), 1002);
  EXPECT_EQ(back->expirationDate(), event->expirationDate());
  EXPECT_EQ(back->serializedDataObjectBytes(), event->serializedDataObjectBytes());
  // Only the serialized bytes go into the archive, so the decoded event has a payload but not the
  // object that produced it.
  EXPECT_FALSE(back->dataObject());
  EXPECT_TRUE(back->clockSnapshot()->isEqual(*event->clockSnapshot()));
  EXPECT_EQ(back->eventCode(), 9);
  EXPECT_TRUE(back->isEqual(*event));

  auto noPayload = TLMEvent::initWithMappingID("1206", 1002);
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(platform::Value(noPayload));
  EXPECT_TRUE(platform::KeyedUnarchiver::unarchivedObjectOfClass(TLMEvent::kClassName, *archive).isNil())
      << "no payload bytes: nil";
  // An archive without the ID key gets a new ID.
  struct WithoutID : platform::SecureCoding {
    std::string classNameForCoder() const override { return TLMEvent::kClassName; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override {
      coder.encodeObject(platform::Value("137"), "TLMEventMappingIDKey");
      coder.encodeObject(platform::Value(platform::Data{1, 2}), "TLMEventSerializedDataObjectBytesKey");
    }
    std::string description() const override { return "<without id>"; }
  };
  auto withoutID = platform::KeyedArchiver::archivedDataWithRootObject(platform::Value(std::make_shared<WithoutID>()));
  auto decoded = platform::KeyedUnarchiver::unarchivedObjectOfClass(TLMEvent::kClassName, *withoutID).objectAs<TLMEvent>();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->eventID().size(), 32u);
}

TEST_F(TransportEventTest, ClockOrderingAcrossBootsAndZones) {
  struct Case {
    TLMClock self, other;
    bool after;
  };
  // Each clock lists wall time, zone offset and boot time first. In the zone case 1000 + 3600 =
  // 4600 exceeds 1500, so the first counts as later although its wall time is earlier.
  const std::vector<Case> cases = {
      {{2000, 0, 100, 0}, {1000, 0, 100, 0}, true},      // same boot, later wall time
      {{1000, 0, 100, 0}, {2000, 0, 100, 0}, false},
      {{1000, 0, 200, 0}, {9000, 0, 100, 0}, true},      // later boot wins whatever the wall time
      {{9000, 0, 100, 0}, {1000, 0, 200, 0}, false},
      {{1000, 3600, 100, 0}, {1500, 0, 100, 0}, true},   // the zone offset is added as a plain number
      {{1000, 0, 100, 0}, {1000, 0, 100, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.self.isAfter(c.other), c.after) << c.self.description();

  auto future = TLMClock::clockSnapshotInTheFuture(900000);
  auto now = TLMClock::snapshot();
  // The difference is exact because the manual clock does not move between the two snapshots.
  EXPECT_EQ(future->timeMillis() - now->timeMillis(), 900000);
  EXPECT_EQ(future->kernelBootTime(), now->kernelBootTime());
  // 900000 milliseconds are 15 minutes, so 16 minutes take the present past the future snapshot.
  clock_->advance(16 * 60);
  EXPECT_TRUE(TLMClock::snapshot()->isAfter(*future));
  EXPECT_GT(now->kernelBootTime(), 0);
  EXPECT_EQ(now->timeMillis(), static_cast<std::int64_t>(1'700'000'000.0 * 1000));
  // Uptime is kept in nanoseconds, hence the division by a million.
  EXPECT_EQ(now->uptimeMilliseconds(), now->uptime() / 1'000'000);
}

TEST(TransportConsoleLog, WritesFromTheConsoleLevelWithTheCode) {
  // Keeps the test's lines off standard error while they are captured; the setting is
  // process-wide, so it is turned back on below.
  platform::SystemLog::setWritesToStandardError(false);
  platform::SystemLog::startCapture();
  TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, "tracing %@", "hidden");
  TLMWriteConsoleLog(kTLMCodeReachability, 3, "warning %@", "hidden");
  TLMWriteConsoleLog(kTLMCodeTransformer, 4, "transformer %@", "shown");
  auto lines = platform::SystemLog::capturedLines();
  platform::SystemLog::stopCapture();
  platform::SystemLog::setWritesToStandardError(true);
  // Trace and level 3 are dropped and level 4 passes, so just one of the three lines is written.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[ZedodeZoveDodoradar][I-TLM001000] transformer shown");
}

}  // namespace
}  // namespace services
