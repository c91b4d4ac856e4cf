// The server's own reading of the crash report message, and the folder it writes for a person.
#include "tools/service-server/crash_reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Checks the reading of crash report messages and the folder written from one. The helpers
// assemble a message from varints and length-delimited fields, so the input does not depend on the
// code under test. The test parses that message, compares the fields, passes the parsed report to
// the writer and lists the resulting folder. Two malformed messages at the end must give no
// report.
std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

std::string bytesField(std::uint32_t number, const std::string& bytes) {
  return varint((number << 3) | 2) + varint(bytes.size()) + bytes;
}

// The outer field 1 marks one entry of a repeated field, so joining several results gives a list
// of files.
std::string fileMessage(const std::string& name, const std::string& contents) {
  return bytesField(1, bytesField(1, name) + bytesField(2, contents));
}

TEST(CrashReportsTest, ReadsTheReportAndWritesOnlyPlainFileNames) {
  // All three entries are parsed, but only the last path component can become a file name, and
  // ".." and "a b" must not be written.
  const std::string files = fileMessage("/caches/v5/reports/prepared/abc/signal.crsrecord", "{\"signal\":{}}\n") +
                            fileMessage("/caches/v5/reports/prepared/abc/..", "parent") +
                            fileMessage("/caches/v5/reports/prepared/abc/a b", "space");
  const std::string message = bytesField(1, "8.11.0") + bytesField(3, "1:123:ios:abc") + varint(4 << 3) + varint(1) +
                              bytesField(5, "UUID-1") + bytesField(6, "7") + bytesField(7, "1.0") +
                              bytesField(10, files);
  const auto report = serviceserver::readCrashReport(message);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sdkVersion, "8.11.0");
  EXPECT_EQ(report->appID, "1:123:ios:abc");
  EXPECT_EQ(report->platform, 1);
  EXPECT_EQ(report->installationUUID, "UUID-1");
  EXPECT_EQ(report->buildVersion, "7");
  EXPECT_EQ(report->displayVersion, "1.0");
  ASSERT_EQ(report->files.size(), 3u);
  ASSERT_NE(report->file("signal.crsrecord"), nullptr);
  EXPECT_EQ(report->file("signal.crsrecord")->contents, "{\"signal\":{}}\n");

  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/crash-reports-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  EXPECT_TRUE(serviceserver::writeCrashReport(*report, root / "received", 1));
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(root / "received" / "report-1")) {
    written.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified, so the names are sorted before comparing.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"report.txt", "signal.crsrecord"}));
  EXPECT_FALSE(fs::exists(root / "received" / "parent"));
  std::ifstream summary(root / "received" / "report-1" / "report.txt");
  std::stringstream text;
  text << summary.rdbuf();
  EXPECT_NE(text.str().find("app_id: 1:123:ios:abc"), std::string::npos);
  fs::remove_all(root);

  // A message that does not read as protocol-buffer fields is no report.
  EXPECT_FALSE(serviceserver::readCrashReport(std::string("\x0a\x7f", 2)));
  // The outer field is well formed here; the nested one announces 5 bytes and has none, which must
  // reject the whole report.
  EXPECT_FALSE(serviceserver::readCrashReport(bytesField(10, std::string("\x0a\x05", 2))));
}

}  // namespace
