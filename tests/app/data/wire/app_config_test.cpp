/*
 * Checks where the configuration takes its server address and signing key from: the environment
 * first, then a plist in the bundle, then built-in defaults. Each test fills a temporary bundle
 * directory or sets variables, then calls load(), which reads everything afresh.
 */
#include "app/data/wire/app_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "platform/system/bundle.h"

using namespace app;

namespace {

class AppConfigTest : public ::testing::Test {
 protected:
  // Both variables are cleared before and after each test, since one inherited from the shell or
  // left by another test would override the file. The process ID keeps test processes running at
  // the same time out of each other's directory.
  void SetUp() override {
    unsetenv(AppConfig::kServerURLEnvironment);
    unsetenv(AppConfig::kSigningKeyEnvironment);
    bundleDir = std::filesystem::temp_directory_path() / ("pelloran-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(bundleDir);
  }
  void TearDown() override {
    unsetenv(AppConfig::kServerURLEnvironment);
    unsetenv(AppConfig::kSigningKeyEnvironment);
    std::filesystem::remove_all(bundleDir);
  }
  void writeConfig(const std::string& entries) {
    std::ofstream(bundleDir / "CatalogueConfig.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" << entries << "</dict></plist>";
  }
  AppConfig load() { return AppConfig::load(*platform::Bundle::bundleWithPath(bundleDir.string())); }

  std::filesystem::path bundleDir;
};

TEST_F(AppConfigTest, DefaultsWithoutAConfigurationFile) {
  AppConfig config = load();
  EXPECT_EQ(config.catalogueServerURL, "https://catalogue.pelloran.example/");
  EXPECT_EQ(config.signingKey, "Mk4TzR8vQp1LwN6cYx3E");
}

TEST_F(AppConfigTest, BundleFileThenEnvironment) {
  writeConfig(
      "<key>CatalogueServerURL</key><string>https://books.test/v1</string>"
      "<key>CatalogueSigningKey</key><string>bundle-key</string>");
  AppConfig fromFile = load();
  // The file gives the address without a final slash and loading adds it; an address that already
  // ends in one stays as it is.
  EXPECT_EQ(fromFile.catalogueServerURL, "https://books.test/v1/");
  EXPECT_EQ(fromFile.signingKey, "bundle-key");

  // Only the address is overridden at first, so the key must still come from the file: each
  // setting is resolved on its own.
  setenv(AppConfig::kServerURLEnvironment, "http://127.0.0.1:8080/", 1);
  AppConfig urlOverridden = load();
  EXPECT_EQ(urlOverridden.catalogueServerURL, "http://127.0.0.1:8080/");
  EXPECT_EQ(urlOverridden.signingKey, "bundle-key");

  setenv(AppConfig::kSigningKeyEnvironment, "environment-key", 1);
  EXPECT_EQ(load().signingKey, "environment-key");
}

TEST_F(AppConfigTest, TheShippedConfigurationHoldsTheDefaults) {
  // The plist in the source tree and the constants in the code must be changed together, or this
  // test fails.
  std::filesystem::copy_file(std::filesystem::path(PL_SOURCE_DIR) / "app/data/wire/resources/CatalogueConfig.plist",
                             bundleDir / "CatalogueConfig.plist");
  AppConfig config = load();
  EXPECT_EQ(config.catalogueServerURL, AppConfig::kDefaultServerURL);
  EXPECT_EQ(config.signingKey, AppConfig::kDefaultSigningKey);
}

}  // namespace
