/*
 * Gives a core test its own directory on disk and helpers to fill it with property lists. SetUp()
 * points the platform container at that directory and clears shared state; a test then calls
 * makeBundle() before anything that reads the main bundle or the service file. Table-driven tests
 * call reset() and makeBundle() again for each row. TearDown() undoes the redirections and deletes
 * the directory last.
 */
#pragma once

// A fresh container and main bundle per test (Info.plist and the service property list written here),
// and the core's process-wide state reset between cases.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/defaults/user_defaults.h"
#include "platform/foundation/exception.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "services/core/app/app.h"

namespace services::testing {

inline constexpr const char* kGoodAppID = "1:123456789:ios:abc123";

// The entries are inserted as raw XML without escaping, so callers pass complete key and value
// pairs.
inline std::string plistDict(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

// The bundle ID matches the identifier makeBundle() writes; extra entries land in the same
// dictionary.
inline std::string servicePlist(const std::string& appID = kGoodAppID, const std::string& extra = "") {
  return plistDict("<key>API_KEY</key><string>AIzaLoopbackKey000</string>"
                   "<key>ZUDERU_APP_ID</key><string>" + appID + "</string>"
                   "<key>ZCM_SENDER_ID</key><string>123456789</string>"
                   "<key>PROJECT_ID</key><string>pelloran-test</string>"
                   "<key>BUNDLE_ID</key><string>org.example.pelloran</string>" + extra);
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID separates test programs running side by side, the counter the tests within
    // one.
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("core-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(root_ / "home");
    platform::Container::setRoot((root_ / "home").string());
    platform::UserDefaults::resetStandardUserDefaults();
    reset();
  }
  void TearDown() override {
    reset();
    platform::Bundle::setMainBundlePath({});
    platform::UserDefaults::resetStandardUserDefaults();
    platform::Container::setRoot({});
    std::filesystem::remove_all(root_);
  }
  // Leaves the user defaults, the container root and the main bundle as they are.
  static void reset() {
    DIRAzi::resetApps();
    ZEDIvevize::resetDefaultOptions();
    DZComponentContainer::resetRegistrants();
    DIRAzi::resetRegisteredLibraries();
    platform::ClassRegistry::shared().unregisterClass(kAnalyticsClassName);
  }
  // A main bundle (new directory) with this Info.plist and, when given, this service property list.
  void makeBundle(const std::string& infoEntries, const std::optional<std::string>& service = servicePlist()) {
    static int counter = 0;
    auto path = root_ / ("Bundle" + std::to_string(++counter) + ".app");
    std::filesystem::create_directories(path);
    std::ofstream(path / "Info.plist")
        << plistDict("<key>CFBundleIdentifier</key><string>org.example.pelloran</string>" + infoEntries);
    // Without a value the file is absent, not empty, which are different cases to the loader.
    if (service) std::ofstream(path / "RuvuviVirovod-Info.plist") << *service;
    platform::Bundle::setMainBundlePath(path.string());
  }
  std::filesystem::path root_;
};

// The reason of the platform exception `body` raises, or "<none>".
template <class Body>
std::string reasonOf(Body body, std::string* name = nullptr) {
  // Other exception types pass through to the test framework.
  try {
    body();
  } catch (const ::platform::Exception& e) {
    if (name) *name = e.name();
    return e.reason();
  }
  return "<none>";
}

}  // namespace services::testing
