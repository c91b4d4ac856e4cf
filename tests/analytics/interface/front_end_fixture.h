// Shared set-up of the tests that drive the process's own analytics front end and its shared engine
// over a real store in a temporary home, on the manual clock: the shared instances made fresh, the
// reports quiet, the monitor's lines captured, the service origins set, and the analytics library
// registered as the composition root registers it. `endFrontEndWork` then `resetFrontEndProcess` put
// it all back.
//
// Main thread only (the test's own thread).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "analytics/base/files.h"
#include "analytics/base/hooks.h"
#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine/screen_view_reporter.h"
#include "analytics/experiments/manager.h"
#include "analytics/experiments/task_manager.h"
#include "analytics/interface/analytics.h"
#include "analytics/interface/registration.h"
#include "analytics/interface/vurozudoridi.h"
#include "analytics/support/consent_settings.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/bundle.h"
#include "services/core/app/app.h"
#include "services/core/endpoints/service_endpoints.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/engine/measurement_fixture.h"

namespace analytics::test {

class FrontEndTestBase : public ::testing::Test {
 protected:
  // Where the manual clock starts.
  static constexpr double kStart = 1700000000.0;

  // The clock made current, every service origin at `serviceOrigin`, the shared engine, front end and
  // screen-view reporter fresh, the stored enable switch and consent settings cleared, the reports
  // quiet and the monitor's lines captured; then the library registers. The test writes its bundle.
  void setUpFrontEnd(const std::string& serviceOrigin) {
    platform::Clock::setCurrent(clock);
    useServiceEndpoints(serviceOrigin);
    // The enable switch lives in the process's standard settings, which outlive a test's home.
    platform::UserDefaults::standardUserDefaults()->removeObjectForKey(services::kMeasurementEnabledStateKey);
    MSRMeasurement::resetSharedInstanceForTesting();
    MSRAnalytics::resetForTesting();
    MSRScreenViewReporter::resetSharedInstanceForTesting();
    MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
    // Only the rows a test writes: the lifecycle reports do nothing here.
    installQuietReports();
    // The engine's monitor backend exists before the start, so the start leaves the capture in place.
    (void)MSRMeasurement::monitorBackend();
    MSRMonitor::shared().setSink(capture.sink);
    // As the composition root does: the analytics library registers before the core configures.
    RegisterAnalyticsLibrary();
  }

  // Lets what the front end and the engine queued finish.
  void endFrontEndWork() {
    settle();
    // The engine's reset and start hand work to the experiment worker; it ends before the next test.
    MSREManager::sharedInstance()->taskManager()->workerQueue()->sync([] {});
  }

  // Puts back what `setUpFrontEnd` and the test's bundle set.
  void resetFrontEndProcess() {
    MSRAnalytics::resetForTesting();
    MSRMeasurement::resetSharedInstanceForTesting();
    MSRScreenViewReporter::resetSharedInstanceForTesting();
    MSRMeasurement::setReports({});
    MSRMeasurement::setDefaultFrontEnd(nullptr);
    MSRAnalyticsHooks::install(nullptr);
    MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
    MSRRemoteConfig::setCurrent(nullptr);
    platform::ClassRegistry::shared().unregisterClass(kVUROzudoridiClassName);
    platform::Bundle::setMainBundlePath("");
    services::ServiceEndpoints::setCurrent(std::nullopt);
    platform::Clock::setCurrent(nullptr);
  }

  // Waits until everything queued so far has reached the engine and the engine has written it.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      if (MSRAnalytics::didStart()) {
        std::atomic<bool> done{false};
        MSRAnalytics::queueOperationWithBlock([&done] { done = true; });
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return done.load(); }, 20));
      }
      MSRAnalytics::queue()->sync([] {});
      if (auto e = engine()) e->drainWorkerQueue();
    }
  }

  // The process's shared engine, when there is one.
  std::shared_ptr<MSRMeasurement> engine() {
    return MSRMeasurement::hasSharedInstance() ? MSRMeasurement::sharedInstance() : nullptr;
  }

  std::string sql(const std::string& query) {
    settle();
    Connection connection(MSRApplicationSupportPath(kMSRDatabaseFileName));
    return connection.rows(query);
  }

  TempRoot root;
  MonitorLog capture;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kStart);
};

}  // namespace analytics::test
