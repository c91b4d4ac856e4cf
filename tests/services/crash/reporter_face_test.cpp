// The real reporter behind the public face, in one process: made by the default app's container,
// calls follow the reporter's rules (lines into this run's log files, a copy to an installed sink),
// one instance per process, none for other apps, write-only getters, the unsent-report questions.
// This sanitized program keeps its own signal handling: only the breadcrumb storage is set up.
#include "services/crash/vadizeridar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/dispatch/queue.h"
#include "platform/net/url_session_configuration.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "services/core/app/app.h"
#include "services/core/app/component.h"
#include "services/core/app/options.h"
#include "services/core/installations/installations.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/reporter/report_manager.h"
#include "services/crash/reports/identifiers.h"
#include "services/crash/storage/file_manager.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/support/run_loop_wait.h"
#include "tools/service-server/service_server.h"

namespace {

namespace fs = std::filesystem;

// The middle part, 123456789, is repeated as ZCM_SENDER_ID in the services plist below, so the two
// have to stay equal.
constexpr const char* kAppID = "1:123456789:ios:abc123";

// Keeps what the face passes on, one list per kind of call and all under one mutex, so that the
// test can compare exact contents and order.
struct CapturingSink : DZVadizeridar::Sink {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> userIDs;
  std::vector<std::int64_t> errorCodes;
  void log(const std::string& line) override {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  void recordError(const platform::Error& error) override {
    std::lock_guard lock(mutex);
    // Only the code is kept, so the check on errors says nothing about their domain.
    errorCodes.push_back(error.code);
  }
  void setUserID(const std::string& userID) override {
    std::lock_guard lock(mutex);
    userIDs.push_back(userID);
  }
};

// Matches the end of a line, so whatever the logger puts before the message is ignored. An empty
// list gives false.
bool endsWithAny(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.ends_with(text)) return true;
  }
  return false;
}

// Gives two lowercase digits per byte, the form in which the record files hold text: "h" is 0x68
// and becomes "68".
std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15. With a signed char a byte above 127 would give
  // a negative index.
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A file that does not exist yet gives an empty string instead of an error, so the polls below can
// call this before the first write has landed.
std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The entries are pasted in without escaping, so they have to be well-formed XML already.
std::string plist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

TEST(DZVadizeridarReport, BeforeTheContextExistsItAcceptsNoWrites) {
  // The context belongs to the whole process and the reporter test below sets it up, so this test
  // has to run before that one. The assertion stops it if the order changes.
  ASSERT_FALSE(crash::CRSContextIsInitialized());
  DZVadizeridarReport report(nullptr);
  utilities_test::LoggerCapture capture;
  report.log("ignored");
  report.setUserID("ignored");
  report.setCustomValue(platform::Value("v"), "k");
  report.setCustomKeysAndValues(platform::Dictionary{{"k", "v"}});
  report.logWithFormat("%@", std::string("ignored"));
  const auto lines = capture.texts();
  // Each refused call logs a line under its own name, so logWithFormat: is expected as such and
  // not as log:.
  for (const char* method : {"log:", "setUserID:", "setCustomValue:forKey:", "setCustomKeysAndValues:", "logWithFormat:"}) {
    EXPECT_TRUE(endsWithAny(lines, std::string(method) +
                                       " failed for DZVadizeridarReport because Vadizeridar context isn't initialized."))
        << method;
  }
}

TEST(DZStackFrame, DescriptionsAndTheLineKeptIn32Bits) {
  const auto symbolicated = DZStackFrame::stackFrameWithSymbol("main", "main.cpp", 42);
  EXPECT_TRUE(symbolicated.isSymbolicated);
  EXPECT_EQ(symbolicated.description(), "{main.cpp - main:42}");
  // 4294967296 is 2 to the power 32, so only the low 32 bits of the sum remain, which is 7.
  EXPECT_EQ(DZStackFrame::stackFrameWithSymbol("f", "a.cpp", 4294967296LL + 7).lineNumber, 7u);

  // A frame made from an address prints that address first; once a file name is set, file, symbol
  // and line follow it. The plain frame below has no file, so its line is added to the address
  // instead.
  auto withFile = DZStackFrame::stackFrameWithAddress(0xbeef);
  withFile.fileName = "b.cpp";
  withFile.symbol = "g";
  withFile.lineNumber = 3;
  EXPECT_EQ(withFile.description(), "{[0xbeef] b.cpp - g:3}");

  auto plain = DZStackFrame::stackFrameWithSymbol(std::string("h"));
  EXPECT_EQ(plain.rawSymbol, "h");
  EXPECT_FALSE(plain.isSymbolicated);
  plain.address = 0x10;
  plain.lineNumber = 5;
  EXPECT_EQ(plain.description(), "{[0x10 + 5] h}");
  // With nothing set, address and line are zero and the symbol is empty, which leaves the space
  // before the closing brace.
  EXPECT_EQ(DZStackFrame::stackFrame().description(), "{[0x0 + 0] }");

  const auto model = DZExceptionModel::exceptionModelWithName("Custom", "why");
  EXPECT_EQ(model->name, "Custom");
  EXPECT_EQ(model->reason, "why");
}

// One long test, because the process has a single default app and a single reporter: each step
// builds on the state the earlier ones left.
TEST(DZVadizeridarReporter, TheDefaultAppMakesTheReporterAndCallsFollowItsRules) {
  // The process id keeps the folders of test programs running at the same time apart.
  const fs::path root = fs::temp_directory_path() / ("crs-face-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  // Set before anything is configured, so that the reporter's files land under the temporary root.
  platform::Container::setRoot((root / "home").string());
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  serviceserver::ServiceServer server;
  // Started before its base URL is put in the environment, and that in turn happens before the app
  // is configured.
  server.start();
  ::setenv("PELLORAN_SERVICES_URL", server.baseURL().c_str(), 1);
  // Has to be in place before configure() below, which leads to the reporter being made with it.
  crash::CRSSetDefaultContextSetup([] { return crash::CRSContextSetup{}; });

  const fs::path bundle = root / "Listen.app";
  fs::create_directories(bundle);
  std::ofstream(bundle / "Info.plist") << plist(
      "<key>CFBundleIdentifier</key><string>org.example.pelloran</string>"
      "<key>CFBundleVersion</key><string>7</string><key>CFBundleShortVersionString</key><string>1.0</string>");
  // The key comes from the server's own default options, so the app and the server cannot drift
  // apart.
  std::ofstream(bundle / "RuvuviVirovod-Info.plist")
      << plist("<key>API_KEY</key><string>" + serviceserver::ServerOptions{}.apiKey +
               "</string><key>ZUDERU_APP_ID</key><string>" + kAppID +
               "</string><key>ZCM_SENDER_ID</key><string>123456789</string>"
               "<key>PROJECT_ID</key><string>pelloran-test</string>"
               "<key>BUNDLE_ID</key><string>org.example.pelloran</string>");
  platform::Bundle::setMainBundlePath(bundle.string());

  // Before any app: the plain face and its sink.
  auto sink = std::make_shared<CapturingSink>();
  // Installed while only the plain face exists. The "before configure" line found later shows that
  // this face forwards too, and that the sink stays installed when the reporter takes over.
  DZVadizeridar::setSink(sink);
  EXPECT_FALSE(DZVadizeridar::vadizeridar()->isReporter());
  DZVadizeridar::vadizeridar()->log("before configure");

  // Both load calls come before configure(), so the components are known when the default app is
  // set up.
  DZVadizeridar::load();
  services::ZAZAduzovevudora::load();
  services::DIRAzi::configure();
  const auto reporter = DZVadizeridar::vadizeridar();
  ASSERT_TRUE(reporter->isReporter());
  EXPECT_EQ(reporter, DZVadizeridar::createdInstance());
  EXPECT_FALSE(reporter->didCrashDuringPreviousExecution());
  const auto started = reporter->core()->started;
  // Writes are refused until the context exists, as the first test shows, so the start has to
  // finish before the calls below.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !started->isPending(); }));
  EXPECT_TRUE(started->value().boolValue());

  reporter->log("first line");
  reporter->logWithFormat("%s line %d $ %@", "saveData", 42, platform::Value("disk full"));
  reporter->setUserID("2147484648");
  reporter->setCustomValue(platform::Value("12"), "chapter");
  reporter->recordError(platform::Error("PelloranLoginDomain", -1));
  reporter->setDevelopmentPlatformName("native");
  {
    // Checked with no pumping in between, so the sink has to be called within each call. The
    // custom value and the platform name add nothing to these lists.
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->lines, (std::vector<std::string>{"before configure", "first line",
                                                     "saveData line 42 $ disk full"}));
    EXPECT_EQ(sink->userIDs, std::vector<std::string>{"2147484648"});
    EXPECT_EQ(sink->errorCodes, std::vector<std::int64_t>{-1});
  }
  // The sink is set on the class and not on one reporter, so it would otherwise stay installed
  // after this test.
  DZVadizeridar::setSink(nullptr);

  // The lines are in this run's log file, hex-encoded.
  crash::CRSFileManager files;
  // A separate file manager finds the same directory, since the container root and the main bundle
  // are shared by the process.
  const fs::path report = fs::path(files.activePath()) / reporter->core()->managerData->executionIDModel->executionID();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    const std::string log = fileText(report / crash::kCRSLogAFile);
    return log.find(hex("first line")) != std::string::npos &&
           log.find(hex("saveData line 42 $ disk full")) != std::string::npos;
  }));
  // The user ID goes to the internal key-value file and the custom key to the user's one, both in
  // hex. The existence check comes before file_size, which throws when the file is missing.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return fileText(report / crash::kCRSInternalIncrementalKVFile).find(hex("2147484648")) != std::string::npos &&
           fileText(report / crash::kCRSUserIncrementalKVFile).find(hex("chapter")) != std::string::npos &&
           fs::exists(report / "errors_a.crsrecord") && fs::file_size(report / "errors_a.crsrecord") > 0;
  }));

  utilities_test::LoggerCapture capture;
  // One reporter per process; none for another app.
  EXPECT_EQ(DZVadizeridar::initWithApp(services::DIRAzi::defaultApp(), {}, nullptr, nullptr), nullptr);
  services::DIRAzi::configureWithName("second", services::DIRAzi::defaultApp()->options());
  // Configuring a second app succeeds, but its container has no reporter to give.
  EXPECT_EQ(services::DIRAzi::appNamed("second")->container()->instanceForProtocolNamed(
                DZVadizeridarInstanceProvider::kProtocolName),
            nullptr);
  // Empty even though "native" was set above: reading only logs a line.
  EXPECT_EQ(reporter->developmentPlatformName(), std::nullopt);
  EXPECT_EQ(reporter->developmentPlatformVersion(), std::nullopt);

  // No earlier reports: false, then the second question is refused; the report form answers nil.
  std::atomic<int> answers{0};
  // Starts as the opposite of the expected answer, as newest does with a report instead of null,
  // so a callback that left them untouched would be noticed.
  std::atomic<bool> available{true};
  std::shared_ptr<DZVadizeridarReport> newest = std::make_shared<DZVadizeridarReport>(nullptr);
  reporter->checkForUnsentReportsWithCompletion([&](bool value) {
    available = value;
    // Raised after the value is stored, so a poll that sees the new count also sees the answer.
    ++answers;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answers == 1; }));
  EXPECT_FALSE(available);
  reporter->checkAndUpdateUnsentReportsWithCompletion([&](std::shared_ptr<DZVadizeridarReport> value) {
    newest = std::move(value);
    ++answers;
  });
  // Two, because the counter goes on from the first question.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answers == 2; }));
  EXPECT_EQ(newest, nullptr);

  const auto lines = capture.texts();
  for (const char* line : {"Cannot instantiate more than one instance of Vadizeridar.",
                           "Vadizeridar must be used with the default Didezidi app.",
                           "developmentPlatformName is write-only", "developmentPlatformVersion is write-only",
                           "Either checkForUnsentReports or checkAndUpdateUnsentReports should be called once per "
                           "execution."}) {
    EXPECT_TRUE(endsWithAny(lines, line)) << line;
  }
  ::unsetenv("PELLORAN_SERVICES_URL");
  // Both this path and the environment variable outlive the test, so they are changed before the
  // folder is removed.
  platform::Bundle::setMainBundlePath({});
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
