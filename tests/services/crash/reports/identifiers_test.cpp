/*
 * Checks the identifiers attached to crash reports: one for the install, one for the run and a set
 * for the application. The install UUID is kept in the defaults store and changes only when the
 * hash of the installation ID differs from the hash stored earlier. The execution ID is made anew
 * for each model object, while the application model combines the UUID of the running executable
 * with entries from the main bundle. The main bundle is state of the whole process, so the tests
 * that need one install it before they build a model.
 */
#include "services/crash/reports/identifiers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "platform/dispatch/queue.h"
#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/reports/user_defaults.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

// Compares only the end of a line, so tests need not know what the logger puts in front of the
// message.
bool endsWith(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(text); });
}

class CRSIdentifiersTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-identifiers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The main bundle path outlasts the fixture, so it is changed before the directory it points
    // into is deleted.
    platform::Bundle::setMainBundlePath("");
    fs::remove_all(root_);
  }
  std::shared_ptr<CRSUserDefaults> defaults() const {
    return std::make_shared<CRSUserDefaults>((root_ / "com.vadizeridar").string());
  }
  // The answer is never given inside the call itself. A caller that blocks the main thread while
  // waiting would therefore hold up the very queue that brings the answer.
  static CRSInstallIdentifierModel::IDSource answering(std::string iid) {
    return [iid](CRSInstallIdentifierModel::IDCompletion completion) {
      // As the installations service answers: later, on the main queue.
      platform::DispatchQueue::main()->async([iid, completion] { completion(iid, std::nullopt); });
    };
  }

  // Makes a bundle with this information and makes it the main bundle (a main bundle is read once per
  // path, so each needs a name of its own).
  void useMainBundle(const platform::Dictionary& info, const std::string& name = "App") {
    const fs::path bundle = root_ / (name + ".bundle");
    // The output stream below does not create directories, so the bundle directory has to exist
    // first.
    fs::create_directories(bundle);
    const auto bytes = platform::writePropertyList(platform::Value(info), platform::PropertyListFormat::XML);
    // A fatal assertion can only stand in a function that returns void, which is why this helper
    // returns nothing.
    ASSERT_TRUE(bytes);
    std::ofstream(bundle / "Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // The stream above was a temporary and is closed by now, so the bundle is read with a complete
    // Info.plist.
    platform::Bundle::setMainBundlePath(bundle.string());
  }

  fs::path root_;
};

TEST_F(CRSIdentifiersTest, InstallUUIDIsMadeOnceAndRotatesOnlyAfterAHashWasStored) {
  const std::regex upperUUID("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  // The ID source can stay empty because this test passes identifiers to the rotation method
  // itself and never has the model ask for one.
  CRSInstallIdentifierModel first(CRSInstallIdentifierModel::IDSource{}, defaults());
  const std::string made = first.installID();
  EXPECT_TRUE(std::regex_match(made, upperUUID));
  // A second run reads it back.
  auto store = defaults();
  store->setString("legacy", kCRSLegacyInstallADIDKey);
  CRSInstallIdentifierModel model(CRSInstallIdentifierModel::IDSource{}, store);
  // The legacy entry in the same store does not make the model start over with a new UUID.
  EXPECT_EQ(model.installID(), made);

  utilities_test::LoggerCapture capture;
  // An error and an empty identifier both mean that nothing is known, so neither may rotate the
  // UUID. Each leaves its own log line, checked at the end.
  EXPECT_FALSE(model.rotateVadizeridarInstallUUIDWithIID(std::nullopt, platform::Error("iid", 3)));
  EXPECT_FALSE(model.rotateVadizeridarInstallUUIDWithIID(std::string(), std::nullopt));
  // The legacy entry is gone by now, although no rotation has taken place.
  EXPECT_EQ(store->stringForKey(kCRSLegacyInstallADIDKey), std::nullopt);
  // The first identifier only records its hash.
  EXPECT_FALSE(model.rotateVadizeridarInstallUUIDWithIID(std::string("fid-1"), std::nullopt));
  EXPECT_EQ(model.installID(), made);
  // The store keeps the SHA-256 text of the identifier, not the identifier, and later calls
  // compare against that.
  EXPECT_EQ(store->stringForKey(kCRSInstallIIDHashKey), CRSDataSHA256Hex("fid-1"));
  // The same identifier gives the same hash, so the UUID stays.
  EXPECT_FALSE(model.rotateVadizeridarInstallUUIDWithIID(std::string("fid-1"), std::nullopt));
  EXPECT_EQ(model.installID(), made);
  // A new identifier makes a new install UUID, stored for the next run.
  EXPECT_TRUE(model.rotateVadizeridarInstallUUIDWithIID(std::string("fid-2"), std::nullopt));
  EXPECT_NE(model.installID(), made);
  EXPECT_TRUE(std::regex_match(model.installID(), upperUUID));
  // A fresh store reads from the file, which shows that the rotation was saved and not only held
  // in memory.
  EXPECT_EQ(defaults()->stringForKey(kCRSInstallUUIDKey), model.installID());
  const auto lines = capture.texts();
  EXPECT_TRUE(endsWith(lines, "Didezidi Instance ID was empty when checked for changes"));
  // This searches inside the line because the error description may go on after the code.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Failed to get Didezidi Instance ID: Error Domain=iid Code=3") != std::string::npos;
  }));
}

TEST_F(CRSIdentifiersTest, RegenerationWaitsForTheAnswerOffTheMainThread) {
  auto store = defaults();
  // With a hash already stored, "new-fid" counts as a change. Without it the first answer would
  // only be recorded and the call would return false.
  store->setString(CRSDataSHA256Hex("old-fid"), kCRSInstallIIDHashKey);
  CRSInstallIdentifierModel model(answering("new-fid"), store);
  const std::string before = model.installID();
  // The wait runs on another thread because the answer is delivered on the main queue, which this
  // thread has to keep turning.
  auto rotated = std::async(std::launch::async, [&model] { return model.regenerateInstallIDIfNeeded(); });
  // A wait of zero only asks whether the future is ready, so the loop never blocks between its
  // turns.
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&rotated] { return rotated.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(rotated.get());
  EXPECT_NE(model.installID(), before);

  // No answer: the wait gives up with its line and nothing changes.
  CRSInstallIdentifierModel silent([](CRSInstallIdentifierModel::IDCompletion) {}, store);
  utilities_test::LoggerCapture capture;
  // This source never calls its completion, so the call can only end by running out of time. The
  // short limit keeps the test quick.
  EXPECT_FALSE(silent.regenerateInstallIDIfNeeded(0.05));
  EXPECT_TRUE(endsWith(capture.texts(), "Vadizeridar timed out while checking for Didezidi Installation ID"));
}

TEST_F(CRSIdentifiersTest, ExecutionIDIsLowerCaseHexWithoutDashes) {
  const CRSExecutionIdentifierModel a;
  const CRSExecutionIdentifierModel b;
  // A UUID text has 36 characters; without its four dashes 32 hex digits remain.
  EXPECT_TRUE(std::regex_match(a.executionID(), std::regex("[0-9a-f]{32}")));
  // Both models live in one process and still differ, so code that needs one ID for a whole run
  // has to share one model.
  EXPECT_NE(a.executionID(), b.executionID());
}

TEST_F(CRSIdentifiersTest, ApplicationModelFromTheMainImageAndTheBundle) {
  // The bundle has to be in place before the model is created. The slash in the identifier is
  // there on purpose, as a character the model must replace.
  useMainBundle(platform::Dictionary{{"CFBundleIdentifier", "org.example/listen"},
                                     {"CFBundleName", "Listen"},
                                     {"CFBundleVersion", "42"},
                                     {"CFBundleShortVersionString", "1.2"}});

  const auto model = CRSApplicationIdentifierModel::create();
  ASSERT_NE(model, nullptr);  // the test program is linked with a build-id
  const auto uuid = CRSApplicationIdentifierModel::mainExecutableUUID();
  ASSERT_TRUE(uuid);
  EXPECT_TRUE(std::regex_match(*uuid, std::regex("[0-9a-f]{32}")));
  const std::string architecture = CRSApplicationIdentifierModel::architectureName();
  EXPECT_TRUE(architecture == "x86_64" || architecture == "arm64");
  EXPECT_EQ(model->architectureUUIDMap(), (std::map<std::string, std::string>{{architecture, *uuid}}));
  // With a single architecture the joined text is just that one UUID, so the build instance ID is
  // its SHA-1.
  EXPECT_EQ(model->buildInstanceID(), CRSDataSHA1Hex(*uuid));
  EXPECT_EQ(model->builtSDK().major, 0u);
  EXPECT_EQ(model->minimumSDK().minor, 0u);
  // The slash became an underscore, while the dots were left alone.
  EXPECT_EQ(model->bundleID(), "org.example_listen");
  EXPECT_EQ(model->displayName(), "Listen");
  EXPECT_EQ(model->platform(), "ios");
  // The display version comes first and the build version follows in brackets.
  EXPECT_EQ(model->synthesizedVersion(), "1.2 (42)");
  EXPECT_EQ(model->installSource(), kCRSInstallSourceOther);
  EXPECT_EQ(model->buildVersion(), CRSApplicationBuildVersion());
  EXPECT_EQ(CRSApplicationDisplayVersion(), "1.2");
  EXPECT_EQ(CRSApplicationInstallSourceCode(), kCRSInstallSourceOther);
  // Two slices: the UUID texts in the order of the architecture names.
  EXPECT_EQ(CRSApplicationIdentifierModel::computeInstanceIdentifier({{"x86_64", "bb"}, {"arm64", "aa"}}),
            CRSDataSHA1Hex("aabb"));
}

TEST_F(CRSIdentifiersTest, DisplayNameFallsBackToTheBundleNameThenTheBuildVersion) {
  struct Row {
    platform::Dictionary info;
    std::string name;
  };
  // Each row drops the entry that won in the row before, so the next choice has to step in.
  const Row rows[] = {
      {platform::Dictionary{{"CFBundleDisplayName", "Player"}, {"CFBundleName", "Listen"}, {"CFBundleVersion", "7"}},
       "Player"},
      {platform::Dictionary{{"CFBundleName", "Listen"}, {"CFBundleVersion", "7"}}, "Listen"},
      {platform::Dictionary{{"CFBundleVersion", "7"}}, "7"},
  };
  for (const Row& row : rows) {
    // The row's name makes each path different: AppPlayer.bundle, AppListen.bundle, App7.bundle.
    useMainBundle(row.info, "App" + row.name);
    EXPECT_EQ(CRSApplicationDisplayName(), row.name);
  }
}

}  // namespace
