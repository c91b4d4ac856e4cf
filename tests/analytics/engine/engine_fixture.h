// Shared set-up of the engine reporters' tests: a fresh container, a captured monitor, a manual clock
// made current, a real measurement store with a remote configuration built from configuration bytes,
// the recording analytics hooks, a fresh screen-view and ad-exposure reporter, the kit's appearance
// calls intercepted, and a key window the test fills with controllers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/hooks.h"
#include "analytics/base/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/engine/ad_exposure_reporter.h"
#include "analytics/engine/screen_view_reporter.h"
#include "analytics/engine/session_reporter.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "platform/uikit/window.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/config/text_config.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/engine/measurement_fixture.h"

namespace analytics::enginetest {

inline constexpr const char* kAppID = "1:123:ios:abc";

struct LoggedEvent {
  std::string origin;
  std::string name;
  platform::Dictionary parameters;
  std::optional<double> timestamp;

  bool has(const char* key) const { return parameters.contains(key); }
  const platform::Value& operator[](const char* key) const { return parameters.get(key); }
};

struct UserProperty {
  std::string name;
  platform::Value value;
  std::string origin;
};

// The front end's face as the tests see it: every event and property the reporters hand over.
class RecordingHooks final : public MSRAnalyticsHooks {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name, const platform::Dictionary& parameters,
                        std::optional<double> timestamp) override {
    platform::MutexLock lock(mutex_);
    events_.push_back({origin, name, parameters, timestamp});
  }
  void setInternalUserProperty(const std::string& name, const platform::Value& value,
                               const std::string& origin) override {
    platform::MutexLock lock(mutex_);
    properties_.push_back({name, value, origin});
  }
  // The events since the last take, optionally only those named `name`.
  std::vector<LoggedEvent> take(const std::string& name = "") {
    platform::MutexLock lock(mutex_);
    std::vector<LoggedEvent> out;
    for (auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    events_.clear();
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : take()) out.push_back(e.name);
    return out;
  }
  std::vector<UserProperty> takeProperties() {
    platform::MutexLock lock(mutex_);
    return std::exchange(properties_, {});
  }

 private:
  platform::Mutex mutex_;
  std::vector<LoggedEvent> events_ PL_GUARDED_BY(mutex_);
  std::vector<UserProperty> properties_ PL_GUARDED_BY(mutex_);
};

// The measurement engine as the screen-view reporter sees it.
struct FakeEngine final : MSRScreenViewReporterEngine {
  std::shared_ptr<MSRSessionReporter> reporter;
  bool enabled = true;
  std::shared_ptr<MSRSessionReporter> sessionReporter() const override { return reporter; }
  bool isEnabled() const override { return enabled; }
};

using test::setting;

// Runs what the main queue holds so far (and what that queues before the marker).
inline void drainMain() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  platform::DispatchQueue::main()->async([done] { *done = true; });
  platform::RunLoop::main().runUntil([&] { return done->load(); }, 10);
}

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setCurrent(clock);
    platform::DeviceInfo info = platform::DeviceInfo::current();
    info.idiom = platform::UserInterfaceIdiom::Phone;
    info.screenWidth = 390;
    info.screenHeight = 844;
    platform::DeviceInfo::setCurrent(info);
    platform::Application::shared()->reset();
    MSRPersistedConfig::setRandomSource([] { return std::uint64_t{0}; });
    useBundle({});
    MSRAnalyticsHooks::install(hooks);
    MSRScreenViewReporter::resetSharedInstanceForTesting();
    MSRAdExposureReporter::resetSharedInstanceForTesting();
    // Made before the application's notifications start, as at start-up.
    (void)MSRScreenViewReporter::sharedInstance();
    (void)MSRAdExposureReporter::sharedInstance();
    MSRInterceptViewControllerAppearance();
    db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                           MSRPersistedConfig::initWithSuiteName("com.example.measurement"), nullptr);
    ASSERT_TRUE(db);
    useSettings("");
    window = std::make_shared<platform::Window>();
    (void)capture.sink->take();  // the set-up's own lines
  }
  void TearDown() override {
    window.reset();
    drainMain();
    engine.reset();
    MSRScreenViewReporter::resetSharedInstanceForTesting();
    MSRAdExposureReporter::resetSharedInstanceForTesting();
    MSRAnalyticsHooks::install(nullptr);
    MSRRemoteConfig::setCurrent(nullptr);
    db.reset();
    platform::Bundle::setMainBundlePath("");
    MSRPersistedConfig::setRandomSource(nullptr);
    platform::Application::shared()->reset();
    platform::DeviceInfo::reset();
    platform::Clock::setCurrent(nullptr);
  }

  // A main bundle whose Info.plist holds these keys (each call a new folder: bundles are kept per path).
  void useBundle(const std::vector<std::pair<std::string, bool>>& switches) {
    static int made = 0;
    std::string entries;
    for (const auto& [key, on] : switches) entries += "<key>" + key + "</key>" + (on ? "<true/>" : "<false/>") + "\n";
    test::useMainBundle(std::filesystem::path(root.path) / ("App" + std::to_string(++made) + ".bundle"),
                        test::kTestConfigBundleID, entries);
  }
  void reportingOff() { useBundle({{kMSRAutomaticScreenReportingEnabledKey, false}}); }

  // A remote configuration with these settings (text-format lines) becomes the current one.
  void useSettings(const std::string& settings) {
    auto rc = test::remoteConfigFromText(db, settings, kAppID);
    ASSERT_TRUE(rc);
    MSRRemoteConfig::setCurrent(rc);
  }

  // The engine with a session reporter over its own persisted configuration, reporting on.
  std::shared_ptr<MSRSessionReporter> startEngine() {
    persisted = MSRPersistedConfig::initWithSuiteName("com.example.sessions");
    engine = std::make_shared<FakeEngine>();
    engine->reporter = MSRSessionReporter::initWithPersistedConfig(persisted);
    MSRScreenViewReporter::sharedInstance()->setEngine(engine);
    engine->reporter->setReportingEnabled(true);
    return engine->reporter;
  }

  std::shared_ptr<MSRScreenViewReporter> reporter() { return MSRScreenViewReporter::sharedInstance(); }
  std::shared_ptr<MSRAdExposureReporter> adReporter() { return MSRAdExposureReporter::sharedInstance(); }
  // Waits for the reporters' queued work: a synchronous read runs after it.
  void settle() {
    (void)reporter()->currentScreen();
    drainMain();
    (void)reporter()->currentScreen();
  }
  // Moves the manual clock and runs what became due.
  void advance(double seconds) {
    clock->advance(seconds);
    drainMain();
  }
  void becomeActive() {
    platform::Application::shared()->becomeActive();
    settle();
  }
  void resignAndBackground() {
    platform::Application::shared()->resignActive();
    platform::Application::shared()->enterBackground();
    settle();
  }
  std::vector<std::int64_t> codes() { return capture.sink->codes(); }
  // Whether `code` was logged since the set-up (lines read once are kept for later questions).
  bool logged(std::int64_t code) {
    for (auto& line : capture.sink->take()) lines.push_back(std::move(line));
    for (const auto& line : lines) {
      if (line.code == code) return true;
    }
    return false;
  }

  test::TempRoot root;
  test::MonitorCapture capture;
  std::vector<test::MonitorLine> lines;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'700'000'000.0, 5'000.0);
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<MSRDatabase> db;
  std::shared_ptr<MSRPersistedConfig> persisted;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<platform::Window> window;
};

}  // namespace analytics::enginetest
