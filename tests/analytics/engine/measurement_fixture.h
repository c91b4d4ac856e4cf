// Shared set-up of the tests that run a real measurement engine over a real store in a temporary home:
// lifecycle reports that stay quiet, the monitor's lines captured and kept, a main bundle written for
// the test, the service origins, and the process-wide state an engine of the test's own reads (set by
// `setUpEngineProcess`, put back by `tearDownEngineProcess`).
//
// Main thread only (the test's own thread). Tearing down ends the engine's queued work first; work a
// test started elsewhere it ends itself before.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/base/hooks.h"
#include "analytics/base/persisted_config.h"
#include "analytics/engine/measurement.h"
#include "analytics/support/identity.h"
#include "platform/dispatch/clock.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/database/temp_root.h"

namespace analytics::test {

// Lifecycle reports that do nothing, so only the events a test logs reach the store; the upload report
// stays unset, so the engine's own schedule runs. `MSRMeasurement::setReports({})` undoes it.
void installQuietReports();

// A plist document whose top dictionary holds `body` (raw plist XML).
std::string plistDict(const std::string& body);

// Writes a bundle into `dir` and makes it the main bundle: its Info.plist names `identifier` and holds
// `entries` (raw plist XML); non-empty `serviceEntries` become the services' own file beside it.
void useMainBundle(const std::filesystem::path& dir, const std::string& identifier, const std::string& entries = "",
                   const std::string& serviceEntries = "");

// Points every service origin (installations, experiments, measurement) at `origin`.
void useServiceEndpoints(const std::string& origin);

// The monitor's lines for the capture's life. Lines read once are kept, so a later question still sees
// them; `forget` drops both the kept and the unread ones.
class MonitorLog : public MonitorCapture {
 public:
  bool logged(std::int64_t code);
  std::vector<MonitorLine> withCode(std::int64_t code);
  void forget();
  // Every line so far, one a row: its code, message and contexts (each cut to 200 characters).
  std::string dump();

 private:
  void collect();
  std::vector<MonitorLine> kept_;
};

// A test whose engine is its own (not the process's shared one): the temporary home, the monitor's
// lines, the front end, persisted configuration and identity the engine is made with.
class OwnEngineTest : public ::testing::Test {
 protected:
  // Makes `clock` current, the random source answer 0, `hooks` the installed hooks, the screen-view
  // reporter fresh, the consent settings unset and the reports quiet; then the persisted configuration
  // `suite` and an identity over it answering with `advertising` (may be null).
  void setUpEngineProcess(std::shared_ptr<platform::Clock> clock, std::shared_ptr<MSRAnalyticsHooks> hooks,
                          const std::string& suite, std::shared_ptr<MSRIdentitySupport> advertising);
  // Ends the engine's queued work, drops the engine, identity and persisted configuration, and puts
  // back what `setUpEngineProcess` and the engine set (the main bundle too).
  void tearDownEngineProcess();

  // The parts the front end hands an engine: the persisted configuration, the front end, and the
  // identity read through a weak link (the test owns it).
  MSRMeasurementParts parts();
  // Runs `block` on the engine's worker queue and waits for it.
  void onWorker(const std::function<void()>& block);

  // The monitor's lines, once the engine's queued work ran.
  bool logged(std::int64_t code);
  std::vector<MonitorLine> linesWithCode(std::int64_t code);
  void forgetLines();
  std::string lineDump() { return capture.dump(); }

  TempRoot root;
  MonitorLog capture;
  std::shared_ptr<MSRMeasurementFrontEnd> frontEnd = std::make_shared<MSRMeasurementFrontEnd>();
  std::shared_ptr<MSRPersistedConfig> persisted;
  std::shared_ptr<MSRIdentity> identity;
  std::shared_ptr<MSRMeasurement> engine;
};

}  // namespace analytics::test
