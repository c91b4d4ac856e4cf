// The transport front, the transformer and the registrar, with a recording storage standing in for the
// flat-file storage.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/system/system_log.h"
#include "services/transport/transport.h"
#include "tests/support/run_loop_wait.h"

namespace services {
namespace {

struct RecordingStorage : TLMStorageProtocol {
  void storeEvent(const std::shared_ptr<TLMEvent>& event, StoreCompletion onComplete) override {
    {
      std::lock_guard lock(mutex);
      stored.push_back(event);
    }
    if (onComplete) onComplete(true, std::nullopt);
  }
  void checkForExpirations() override {}
  void appWillBackground(platform::Application&) override { calls->push_back("storage background"); }
  std::vector<std::shared_ptr<TLMEvent>> events() {
    std::lock_guard lock(mutex);
    return stored;
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<TLMEvent>> stored;
  std::vector<std::string>* calls = nullptr;
};

struct RecordingUploader : TLMUploader {
  void uploadTarget(std::int64_t, std::int64_t) override {}
  void appWillBackground(platform::Application&) override { calls->push_back("uploader background"); }
  std::vector<std::string>* calls = nullptr;
};

struct Transformer : platform::Object, TLMEventTransformer {
  explicit Transformer(bool drop) : drop(drop) {}
  std::shared_ptr<TLMEvent> transformTLMEvent(const std::shared_ptr<TLMEvent>& event) override {
    seen.push_back(event);
    if (drop) return nullptr;
    auto changed = event->copy();
    changed->setQosTier(5);
    return changed;
  }
  std::string description() const override { return "<transformer>"; }
  bool drop;
  std::vector<std::shared_ptr<TLMEvent>> seen;
};

struct NotATransformer : platform::Object {
  std::string description() const override { return "<not a transformer>"; }
};

struct Payload : TLMEventDataObject {
  std::optional<platform::Data> transportBytes() const override { return platform::Data{1, 2, 3}; }
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registrar_ = std::make_shared<TLMRegistrar>();
    storage_ = std::make_shared<RecordingStorage>();
    storage_->calls = &calls_;
    registrar_->registerStorage(storage_, 1001);
    transformer_ = std::make_shared<TLMTransformer>(platform::Application::shared(), registrar_);
  }
  // Sends through a new transport and waits for the completion.
  std::pair<bool, std::optional<platform::Error>> send(std::int64_t target, std::int64_t tier, bool telemetry,
                                                        std::vector<std::shared_ptr<platform::Object>> transformers = {}) {
    auto transport = TLMTransport::initWithMappingID("137", std::move(transformers), target, transformer_);
    auto event = transport->eventForTransport();
    event->setDataObject(std::make_shared<Payload>());
    event->setQosTier(tier);
    std::atomic<bool> done{false};
    std::pair<bool, std::optional<platform::Error>> result;
    auto completion = [&](bool written, std::optional<platform::Error> error) {
      result = {written, std::move(error)};
      done = true;
    };
    if (telemetry) {
      transport->sendTelemetryEvent(event, completion);
    } else {
      transport->sendDataEvent(event, completion);
    }
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
    EXPECT_FALSE(event->clockSnapshot()) << "the caller's event is not stamped; the copy is";
    return result;
  }

  std::vector<std::string> calls_;
  std::shared_ptr<TLMRegistrar> registrar_;
  std::shared_ptr<RecordingStorage> storage_;
  std::shared_ptr<TLMTransformer> transformer_;
};

TEST_F(TransportTest, ConstructionRulesAndTiers) {
  EXPECT_FALSE(TLMTransport::initWithMappingID("", {}, 1001, transformer_));
  EXPECT_FALSE(TLMTransport::initWithMappingID("137", {}, 0, transformer_));
  EXPECT_EQ(send(1001, 4, true).first, true);
  EXPECT_EQ(send(1001, 4, false).first, true);
  auto events = storage_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->qosTier(), 1) << "telemetry is tier 1 whatever was set";
  EXPECT_EQ(events[1]->qosTier(), 4) << "data events keep their tier";
  EXPECT_TRUE(events[0]->clockSnapshot());
  EXPECT_EQ(events[0]->mappingID(), "137");
  EXPECT_EQ(events[0]->serializedDataObjectBytes(), (platform::Data{1, 2, 3}));
  EXPECT_TRUE(testsupport::runMainLoopUntil(
      [] { return platform::Application::shared()->runningBackgroundTaskNames().empty(); }))
      << "the background task ends with the completion";
}

TEST_F(TransportTest, TransformersSeeTheSentEventAndMayDropIt) {
  auto first = std::make_shared<Transformer>(false);
  auto second = std::make_shared<Transformer>(false);
  EXPECT_TRUE(send(1001, 3, false, {first, second}).first);
  ASSERT_EQ(first->seen.size(), 1u);
  ASSERT_EQ(second->seen.size(), 1u);
  EXPECT_EQ(first->seen[0], second->seen[0]) << "each transformer gets the event as sent";
  EXPECT_EQ(storage_->events().back()->qosTier(), 5) << "the last transformer's result is stored";

  auto dropper = std::make_shared<Transformer>(true);
  auto dropped = send(1001, 3, false, {dropper});
  EXPECT_FALSE(dropped.first);
  EXPECT_FALSE(dropped.second);
  EXPECT_EQ(storage_->events().size(), 1u);

  platform::SystemLog::setWritesToStandardError(false);
  platform::SystemLog::startCapture();
  auto refused = send(1001, 3, false, {std::make_shared<NotATransformer>()});
  auto lines = platform::SystemLog::capturedLines();
  platform::SystemLog::stopCapture();
  platform::SystemLog::setWritesToStandardError(true);
  EXPECT_FALSE(refused.first);
  EXPECT_FALSE(refused.second);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text,
            "[ZedodeZoveDodoradar][I-TLM001000] Transformer doesn't implement transformTLMEvent: <not a transformer>");
}

TEST_F(TransportTest, ATargetWithoutStorageCompletesWithAnError) {
  auto result = send(1003, 3, false);
  EXPECT_FALSE(result.first);
  ASSERT_TRUE(result.second);
  EXPECT_EQ(result.second->domain, "TLMTransformer");
  EXPECT_EQ(result.second->localizedFailureReason(), "No storage is registered for target 1003.");
}

TEST_F(TransportTest, RegistrarLookUpsSeeEarlierRegistrationsAndFanOutInOrder) {
  auto uploader = std::make_shared<RecordingUploader>();
  uploader->calls = &calls_;
  registrar_->registerUploader(uploader, 1001);
  auto replacement = std::make_shared<RecordingStorage>();
  replacement->calls = &calls_;
  registrar_->registerStorage(replacement, 1002);
  EXPECT_EQ(registrar_->targetToUploader().at(1001), uploader);
  EXPECT_EQ(registrar_->targetToStorage().size(), 2u);
  registrar_->registerStorage(replacement, 1001);
  EXPECT_EQ(registrar_->targetToStorage().at(1001), replacement) << "a later registration replaces";
  registrar_->appWillBackground(*platform::Application::shared());
  EXPECT_EQ(calls_, (std::vector<std::string>{"uploader background", "storage background", "storage background"}));
}

}  // namespace
}  // namespace services
