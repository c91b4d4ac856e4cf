/*
 * Checks how a report folder is turned into the bytes for upload: facts merged from the metadata
 * lines, the installation ID, and the record files with their names and contents. Each transport
 * test writes a folder, calls transportBytes() and searches the text that the decoder makes of the
 * result.
 */
#include "services/crash/upload/report_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "services/crash/reports/identifiers.h"
#include "services/crash/reports/user_defaults.h"
#include "tests/services/crash/upload/report_decoder.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

class CRSReportAdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-adapter-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    report_ = root_ / "0123456789abcdef0123456789abcdef";
    fs::create_directories(report_);
    // The defaults file sits under the temporary root, so the installation ID is stored there and
    // disappears with the test.
    installIDs_ = std::make_shared<CRSInstallIdentifierModel>(
        CRSInstallIdentifierModel::IDSource{}, std::make_shared<CRSUserDefaults>((root_ / "defaults").string()));
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path report_;
  std::shared_ptr<CRSInstallIdentifierModel> installIDs_;
};

TEST_F(CRSReportAdapterTest, MessageCarriesMetadataFactsAndTheRecordFilesInOrder) {
  // The third line is not valid JSON. The application line after it still has to arrive, so one
  // bad line costs only itself.
  std::ofstream(report_ / "metadata.crsrecord")
      << R"({"identity":{"generator":"Vadizeridar iOS SDK","build_version":"8.10.0","session_id":"x"}})" << "\n"
      << R"({"host":{"platform":"IOS","os_build_version":"1A100"}})" << "\n"
      << "{broken\n"
      << R"({"application":{"build_version":"42","display_version":"1.2"}})" << "\n"
      << R"({"identity":{"build_version":"8.11.0"}})" << "\n";
  std::ofstream(report_ / "log_a.crsrecord") << "{\"log\":{\"msg\":\"6869\",\"time\":1}}\n";
  std::ofstream(report_ / "Binary_images.crsrecord") << "{\"load\":{}}\n";
  std::ofstream(report_ / "signal.crsrecord.symbolicated") << "{\"threads\":[]}\n";
  std::ofstream(report_ / "notes.txt") << "not carried";
  CRSReportAdapter adapter(report_.string(), "1:123:ios:abc", installIDs_);
  const auto bytes = adapter.transportBytes();
  ASSERT_TRUE(bytes);
  const std::string text = crash_test::decode(*bytes, root_);
  // Later lines win: the second identity line replaced the first.
  EXPECT_NE(text.find("sdk_version: \"8.11.0\""), std::string::npos) << text;
  EXPECT_NE(text.find("vov_app_id: \"1:123:ios:abc\""), std::string::npos);
  EXPECT_NE(text.find("platform: IOS"), std::string::npos);
  EXPECT_NE(text.find("installation_uuid: \"" + installIDs_->installID() + "\""), std::string::npos);
  EXPECT_NE(text.find("build_version: \"42\""), std::string::npos);
  EXPECT_NE(text.find("display_version: \"1.2\""), std::string::npos);
  const auto binary = text.find("filename: \"Binary_images.crsrecord\"");
  const auto log = text.find("filename: \"log_a.crsrecord\"");
  const auto metadata = text.find("filename: \"metadata.crsrecord\"");
  const auto symbolicated = text.find("filename: \"signal.crsrecord.symbolicated\"");
  // npos is the largest possible value, so without these checks a missing last file would pass the
  // order comparison below.
  ASSERT_NE(binary, std::string::npos);
  ASSERT_NE(symbolicated, std::string::npos);
  // Names are sorted by character code, so the capital B comes before the lowercase names,
  // although log_a was written earlier.
  EXPECT_LT(binary, log);
  EXPECT_LT(log, metadata);
  EXPECT_LT(metadata, symbolicated);
  EXPECT_EQ(text.find("notes.txt"), std::string::npos);
  // File contents travel unchanged, including the final newline.
  EXPECT_NE(text.find(R"(contents: "{\"log\":{\"msg\":\"6869\",\"time\":1}}\n")"), std::string::npos);
}

TEST_F(CRSReportAdapterTest, PlatformTableAndMissingSections) {
  // Upper and lower case make no difference, and an unlisted name maps to 0, which decodes as
  // UNKNOWN_PLATFORM.
  EXPECT_EQ(CRSReportAdapter::protoPlatformFromString("ios"), 1u);
  EXPECT_EQ(CRSReportAdapter::protoPlatformFromString("tvOS"), 2u);
  EXPECT_EQ(CRSReportAdapter::protoPlatformFromString("MAC"), 5u);
  EXPECT_EQ(CRSReportAdapter::protoPlatformFromString("linux"), 0u);
  // With a null version and no host or application section, the message is still built: the
  // version becomes an empty string and the platform the unknown one.
  std::ofstream(report_ / "metadata.crsrecord") << R"({"identity":{"build_version":null}})" << "\n";
  CRSReportAdapter adapter(report_.string(), "app", installIDs_);
  const auto bytes = adapter.transportBytes();
  ASSERT_TRUE(bytes);
  const std::string text = crash_test::decode(*bytes, root_);
  EXPECT_NE(text.find("platform: UNKNOWN_PLATFORM"), std::string::npos) << text;
  EXPECT_NE(text.find("sdk_version: \"\""), std::string::npos);
  EXPECT_NE(text.find("filename: \"metadata.crsrecord\""), std::string::npos);
}

}  // namespace
