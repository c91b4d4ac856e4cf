/*
 * Puts in place the process-wide state a test's engine reads and takes it out again in an order
 * that lets queued work finish first. Set-up fixes the clock and random source before it creates
 * the persisted configuration and the identity over it; tear-down drains and drops the engine
 * before it releases them. MonitorLog reads from a sink that is emptied by reading, so its
 * questions first move new lines into kept_. The fixture's logged, linesWithCode and forgetLines
 * drain the worker queue before they ask.
 */
#include "tests/analytics/engine/measurement_fixture.h"

#include <fstream>
#include <optional>
#include <utility>

#include "analytics/config/remote_config.h"
#include "analytics/engine/conditional_user_properties.h"
#include "analytics/engine/screen_view_reporter.h"
#include "analytics/support/consent_settings.h"
#include "platform/system/bundle.h"
#include "services/core/endpoints/service_endpoints.h"

namespace analytics::test {

namespace {
// The services' own file in the main bundle: it names the app ID and the app's keys.
constexpr const char* kServiceInfoFile = "RuvuviVirovod-Info.plist";
}  // namespace

void installQuietReports() {
  MSRMeasurementReports quiet;
  quiet.setPersonalizedAdsUserProperty = [] {};
  quiet.backfillSessionNumber = [] {};
  quiet.reportFirstOpen = [] {};
  quiet.reportAppUpdate = [] {};
  quiet.reportOSUpdate = [] {};
  quiet.reportSessionStart = [](double, bool) {};
  MSRMeasurement::setReports(std::move(quiet));
}

// The body goes in unescaped, so callers must pass well-formed XML.
std::string plistDict(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

void useMainBundle(const std::filesystem::path& dir, const std::string& identifier, const std::string& entries,
                   const std::string& serviceEntries) {
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // path becomes the main bundle.
  std::ofstream(dir / "Info.plist") << plistDict("<key>CFBundleIdentifier</key><string>" + identifier +
                                                 "</string>\n" + entries);
  // With empty entries a services file already in the directory stays, so a test that wants none
  // uses a fresh directory.
  if (!serviceEntries.empty()) std::ofstream(dir / kServiceInfoFile) << plistDict(serviceEntries);
  platform::Bundle::setMainBundlePath(dir.string());
}

// Replaces the whole current set, so other endpoint fields return to their defaults. The engine
// tear-down does not undo this.
void useServiceEndpoints(const std::string& origin) {
  services::ServiceEndpoints endpoints;
  endpoints.installationsOrigin = origin;
  endpoints.experimentsOrigin = origin;
  endpoints.measurementOrigin = origin;
  services::ServiceEndpoints::setCurrent(endpoints);
}

void MonitorLog::collect() {
  for (auto& line : sink->take()) kept_.push_back(std::move(line));
}

// A code stays true once seen; call forget before checking that it does not come again.
bool MonitorLog::logged(std::int64_t code) {
  collect();
  for (const auto& line : kept_) {
    if (line.code == code) return true;
  }
  return false;
}

// Copies the matches in arrival order and keeps the originals. Lines a test takes from the sink
// itself never reach kept_.
std::vector<MonitorLine> MonitorLog::withCode(std::int64_t code) {
  collect();
  std::vector<MonitorLine> out;
  for (const auto& line : kept_) {
    if (line.code == code) out.push_back(line);
  }
  return out;
}

void MonitorLog::forget() {
  (void)sink->take();
  kept_.clear();
}

std::string MonitorLog::dump() {
  collect();
  std::string out;
  for (const auto& line : kept_) {
    out += std::to_string(line.code) + " " + line.message;
    for (const auto& context : line.contexts) out += " | " + context.description().substr(0, 200);
    out += "\n";
  }
  return out;
}

void OwnEngineTest::setUpEngineProcess(std::shared_ptr<platform::Clock> clock, std::shared_ptr<MSRAnalyticsHooks> hooks,
                                       const std::string& suite, std::shared_ptr<MSRIdentitySupport> advertising) {
  platform::Clock::setCurrent(std::move(clock));
  MSRPersistedConfig::setRandomSource([] { return std::uint64_t{0}; });
  MSRAnalyticsHooks::install(std::move(hooks));
  MSRScreenViewReporter::resetSharedInstanceForTesting();
  MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
  installQuietReports();
  // The identity is built over the persisted configuration, so this has to come first.
  persisted = MSRPersistedConfig::initWithSuiteName(suite);
  identity = MSRIdentity::initWithPersistedConfig(persisted, std::move(advertising));
}

void OwnEngineTest::tearDownEngineProcess() {
  // Queued blocks may still ask for the identity, which the engine reaches through a weak link, so
  // they must finish before anything is reset.
  if (engine) engine->drainWorkerQueue();
  engine.reset();
  // The controller is shared by the process and would otherwise carry this test's engine setting
  // into the next test.
  MSRConditionalUserPropertyController::sharedInstance()->setEngine({});
  MSRScreenViewReporter::resetSharedInstanceForTesting();
  MSRMeasurement::setReports({});
  MSRAnalyticsHooks::install(nullptr);
  MSRRemoteConfig::setCurrent(nullptr);
  MSRRemoteConfig::setEventEditingFactory(nullptr);
  MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
  identity.reset();
  persisted.reset();
  platform::Bundle::setMainBundlePath("");
  MSRPersistedConfig::setRandomSource(nullptr);
  platform::Clock::setCurrent(nullptr);
}

MSRMeasurementParts OwnEngineTest::parts() {
  MSRMeasurementParts p;
  p.persistedConfig = persisted;
  p.frontEnd = frontEnd;
  // A strong capture would keep the identity alive for as long as the engine holds its parts. With
  // the weak one the provider returns null once the test drops the identity.
  std::weak_ptr<MSRIdentity> weak = identity;
  p.identityProvider = [weak] { return weak.lock(); };
  return p;
}

// Needs an engine. Because the call waits, the block may capture the caller's locals by reference.
void OwnEngineTest::onWorker(const std::function<void()>& block) {
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", block);
}

bool OwnEngineTest::logged(std::int64_t code) {
  if (engine) engine->drainWorkerQueue();
  return capture.logged(code);
}

std::vector<MonitorLine> OwnEngineTest::linesWithCode(std::int64_t code) {
  if (engine) engine->drainWorkerQueue();
  return capture.withCode(code);
}

void OwnEngineTest::forgetLines() {
  // Draining first keeps lines from work queued earlier from turning up after the log was cleared.
  if (engine) engine->drainWorkerQueue();
  capture.forget();
}

}  // namespace analytics::test
