// End to end: run 1 (a helper without sanitizers) configures the app, writes breadcrumbs, keys and an
// error, and really crashes; run 2 starts, finds the report and sends it through the uploader and
// the event transport to the stand-in service server, which received a 1206 event holding the
// report message with the crash record, the metadata, the log lines, the keys and the error of run 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/run_loop.h"
#include "tests/services/crash/capture/helper_child.h"
#include "tests/services/crash/upload/report_decoder.h"
#include "tests/support/scoped_environment_variable.h"
#include "tools/service-server/service_server.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kReportLogSource = 1206;
constexpr double kWaitSeconds = 60;

std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string plist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

class CrashEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    const fs::path bundle = root_ / "Listen.app";
    fs::create_directories(bundle);
    writeInfo("");
    std::ofstream(bundle / "RuvuviVirovod-Info.plist")
        << plist("<key>API_KEY</key><string>" + serviceserver::ServerOptions{}.apiKey +
                 "</string><key>ZUDERU_APP_ID</key><string>1:123456789:ios:abc123</string>"
                 "<key>ZCM_SENDER_ID</key><string>123456789</string>"
                 "<key>PROJECT_ID</key><string>pelloran-test</string>"
                 "<key>BUNDLE_ID</key><string>org.example.pelloran</string>");
    server_.start();
    variables_.emplace_back("PELLORAN_HOME", (root_ / "home").string());
    variables_.emplace_back("PELLORAN_BUNDLE", bundle.string());
    variables_.emplace_back("PELLORAN_SERVICES_URL", server_.baseURL());
  }
  void writeInfo(const std::string& extra) {
    std::ofstream(root_ / "Listen.app" / "Info.plist") << plist(
        "<key>CFBundleIdentifier</key><string>org.example.pelloran</string>"
        "<key>CFBundleVersion</key><string>7</string><key>CFBundleShortVersionString</key><string>1.0</string>" +
        extra);
  }
  void TearDown() override {
    while (!variables_.empty()) variables_.pop_back();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Run 2: starts, sends, and is told to stop once the server holds the report.
  // The report the server read from the first 1206 event.
  std::optional<serviceserver::ReceivedCrashReport> sendAndReceive(const std::string& mode = "send") {
    const fs::path stop = root_ / "stop";
    auto run2 = std::async(std::launch::async, [&] { return crash_test::runHelper(CRASH_E2E_HELPER, {mode, stop}); });
    const bool received = platform::RunLoop::main().runUntil(
        [&] { return !server_.uploads().eventsForLogSource(kReportLogSource).empty(); }, kWaitSeconds);
    std::ofstream(stop) << "stop";
    const auto result = run2.get();
    EXPECT_TRUE(result.exited(0)) << result.output;
    if (!received) return std::nullopt;
    const auto reports = server_.uploads().crashReports();
    if (reports.empty()) return std::nullopt;
    return reports.front();
  }

  fs::path root_;
  std::deque<testsupport::ScopedEnvironmentVariable> variables_;  // put back last first
  serviceserver::ServiceServer server_;
};

TEST_F(CrashEndToEndTest, ASegmentationFaultIsSentAtTheNextStart) {
  const auto run1 = crash_test::runHelper(CRASH_E2E_HELPER, {"crash"});
  ASSERT_TRUE(run1.started) << run1.output;
  ASSERT_TRUE(run1.signaled(SIGSEGV)) << run1.status << run1.output;

  server_.uploads().setCrashReportFolder(root_ / "received");
  const auto report = sendAndReceive();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->appID, "1:123456789:ios:abc123");
  EXPECT_EQ(report->platform, 1);
  EXPECT_FALSE(report->installationUUID.empty());
  auto contains = [&](const char* file, const std::string& text) {
    const auto* found = report->file(file);
    return found && found->contents.find(text) != std::string::npos;
  };
  EXPECT_TRUE(contains("signal.crsrecord", "\"signal\""));
  EXPECT_TRUE(contains("metadata.crsrecord", "\"identity\""));
  EXPECT_TRUE(contains("log_a.crsrecord", hex("first line from run 1")));
  EXPECT_TRUE(contains("log_a.crsrecord", hex("saveData line 42 $ disk full")));
  EXPECT_TRUE(contains("internal_incremental_kv.crsrecord", hex("user-2147484648")));
  EXPECT_TRUE(contains("user_incremental_kv.crsrecord", hex("current-chapter")));
  EXPECT_TRUE(contains("user_incremental_kv.crsrecord", hex("chapter-12")));
  EXPECT_TRUE(contains("errors_a.crsrecord", hex("PelloranLoginDomain")));
  // The server also wrote the report for a person to look at.
  EXPECT_TRUE(fs::exists(root_ / "received" / "report-1" / "report.txt"));
  EXPECT_TRUE(fs::exists(root_ / "received" / "report-1" / "signal.crsrecord"));
}

TEST_F(CrashEndToEndTest, WithCollectionOffTheUnsentReportTakesALineThenIsSent) {
  writeInfo("<key>DidezidiVadizeridarCollectionEnabled</key><false/>");
  const auto run1 = crash_test::runHelper(CRASH_E2E_HELPER, {"crash"});
  ASSERT_TRUE(run1.signaled(SIGSEGV)) << run1.status << run1.output;

  const auto report = sendAndReceive("decide");
  ASSERT_TRUE(report);
  const auto* log = report->file("log_a.crsrecord");
  ASSERT_NE(log, nullptr);
  EXPECT_NE(log->contents.find(hex("first line from run 1")), std::string::npos);
  EXPECT_NE(log->contents.find(hex("appended in run 2")), std::string::npos);
}

TEST_F(CrashEndToEndTest, AnUncaughtExceptionGivesTheExceptionRecord) {
  const auto run1 = crash_test::runHelper(CRASH_E2E_HELPER, {"exception"});
  ASSERT_TRUE(run1.started) << run1.output;
  ASSERT_TRUE(run1.signaled(SIGABRT)) << run1.status << run1.output;

  const auto report = sendAndReceive();
  ASSERT_TRUE(report);
  const auto* exception = report->file("exception.crsrecord");
  ASSERT_NE(exception, nullptr);
  EXPECT_NE(exception->contents.find("\"exception\""), std::string::npos);
  const auto* log = report->file("log_a.crsrecord");
  ASSERT_NE(log, nullptr);
  EXPECT_NE(log->contents.find(hex("line before the exception")), std::string::npos);
}

TEST_F(CrashEndToEndTest, AStackOverflowOnAPlainThreadIsSentAtTheNextStart) {
  const auto run1 = crash_test::runHelper(CRASH_E2E_HELPER, {"overflow"});
  ASSERT_TRUE(run1.started) << run1.output;
  ASSERT_TRUE(run1.signaled(SIGSEGV)) << run1.status << run1.output;

  const auto report = sendAndReceive();
  ASSERT_TRUE(report);
  const auto* signal = report->file("signal.crsrecord");
  ASSERT_NE(signal, nullptr);
  // The overflowing thread, not the main thread, is the crashed one, its recursion folded.
  bool crashedThread = false;
  std::istringstream lines(signal->contents);
  for (std::string line; std::getline(lines, line);) {
    const auto section = nlohmann::json::parse(line, nullptr, false);
    if (section.is_discarded() || !section.contains("threads")) continue;
    const auto& threads = section["threads"];
    ASSERT_FALSE(threads.empty());
    EXPECT_FALSE(threads[0].value("crashed", false));
    for (const auto& thread : threads) {
      if (!thread.value("crashed", false)) continue;
      crashedThread = true;
      EXPECT_GE(thread.value("repeat_count", 0u), 10u);
    }
  }
  EXPECT_TRUE(crashedThread);
  const auto* log = report->file("log_a.crsrecord");
  ASSERT_NE(log, nullptr);
  EXPECT_NE(log->contents.find(hex("line before the overflow")), std::string::npos);
}

// Reports past 64 KiB (whose lengths were once stored modulo 65,536) arrive byte for byte: one crash
// gives a report that is copied once per row, the copy's log (and, for the smallest, a second record
// file) grown to the row's size; each copy is sent by its own next start (one report per launch, so one
// forced upload carries it); the message the server received is decoded by protoc and every file
// compared with what was on disk before sending.
TEST_F(CrashEndToEndTest, ReportsOf100KiB1MiBAnd7Point5MiBArriveByteForByte) {
  struct Row {
    const char* name;
    std::size_t logBytes;
    std::size_t errorBytes;  // a second record file, each file under 64 KiB for the first row
  };
  const Row rows[] = {{"100 KiB", 60 * 1024, 40 * 1024}, {"1 MiB", 1024 * 1024, 0}, {"7.5 MiB", 7680 * 1024, 0}};

  const auto run1 = crash_test::runHelper(CRASH_E2E_HELPER, {"crash"});
  ASSERT_TRUE(run1.signaled(SIGSEGV)) << run1.status << run1.output;
  fs::path crashed;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "home")) {
    if (entry.path().filename() == "metadata.crsrecord" && entry.path().parent_path().parent_path().filename() == "active") {
      crashed = entry.path().parent_path();
    }
  }
  ASSERT_FALSE(crashed.empty());
  const fs::path active = crashed.parent_path();
  const fs::path model = root_ / "model";
  fs::rename(crashed, model);

  for (std::size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(rows[r].name);
    // Another identifier of the same form: the last hex digit changed, never to the crashed one's.
    std::string id = crashed.filename().string();
    std::string digits = "0123456789abcdef";
    if (const auto at = digits.find(id.back()); at != std::string::npos) digits.erase(at, 1);
    id.back() = digits[r];
    const fs::path copy = active / id;
    fs::copy(model, copy, fs::copy_options::recursive);
    auto grow = [&](const char* file, std::size_t bytes) {
      std::string text;
      for (int line = 0; text.size() < bytes; ++line) {
        text += R"({"log":{"time":)" + std::to_string(1700000000 + line) + R"(,"msg":")" +
                hex("report " + std::string(rows[r].name) + " line " + std::to_string(line)) + "\"}}\n";
      }
      std::ofstream(copy / file, std::ios::binary) << text;
    };
    grow("log_a.crsrecord", rows[r].logBytes);
    if (rows[r].errorBytes) grow("errors_a.crsrecord", rows[r].errorBytes);
    std::map<std::string, std::string> written;
    for (const auto& entry : fs::directory_iterator(copy)) {
      if (entry.path().extension() != ".crsrecord") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      written[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }

    const fs::path stop = root_ / ("stop-" + std::to_string(r));
    auto run2 = std::async(std::launch::async, [&] { return crash_test::runHelper(CRASH_E2E_HELPER, {"send", stop}); });
    const bool received = platform::RunLoop::main().runUntil(
        [&] { return server_.uploads().eventsForLogSource(kReportLogSource).size() > r; }, kWaitSeconds);
    std::ofstream(stop) << "stop";
    const auto result = run2.get();
    EXPECT_TRUE(result.exited(0)) << result.output;
    ASSERT_TRUE(received) << result.output;
    for (const auto& upload : server_.uploads().uploads()) EXPECT_EQ(upload.status, 200) << upload.rejection;

    // protoc's reading of the message: file name to contents.
    const auto event = server_.uploads().eventsForLogSource(kReportLogSource).back();
    const std::string text = crash_test::decode(platform::Data(event.payload.begin(), event.payload.end()), root_);
    std::map<std::string, std::string> arrived;
    std::string name;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto open = line.find('"');
      if (open == std::string::npos) continue;
      const std::string value = crash_test::unescape(line.substr(open + 1, line.rfind('"') - open - 1));
      if (line.find("filename: ") != std::string::npos) name = fs::path(value).filename().string();
      if (line.find("contents: ") != std::string::npos) arrived[name] = value;
    }
    for (const auto& [file, contents] : written) {
      ASSERT_TRUE(arrived.count(file)) << file;
      EXPECT_TRUE(arrived.at(file) == contents) << file << ": " << arrived.at(file).size() << " of " << contents.size();
    }
  }
}

}  // namespace
