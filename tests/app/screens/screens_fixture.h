// Screens on a phone of 375 × 812 points at scale 3, with the application's resources, a manual clock
// for animations, the stand-in catalogue server on loopback (pictures included) and the image loader
// installed with the server's picture service.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "app/screens/category_cell.h"
#include "app/screens/image_loader.h"
#include "app/screens/list_cell.h"
#include "app/screens/screen_resources.h"
#include "platform/dispatch/clock.h"
#include "platform/net/url_session_configuration.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/person.h"
#include "platform/uikit/storyboard.h"
#include "platform/uikit/window.h"
#include "tests/support/run_loop_wait.h"
#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/pictures.h"

using namespace app;

namespace screenstest {

inline platform::DeviceInfo phone(platform::UserInterfaceIdiom idiom = platform::UserInterfaceIdiom::Phone) {
  platform::DeviceInfo info = platform::DeviceInfo::fromHost();
  info.idiom = idiom;
  info.screenWidth = idiom == platform::UserInterfaceIdiom::Pad ? 768 : 375;
  info.screenHeight = idiom == platform::UserInterfaceIdiom::Pad ? 1024 : 812;
  info.screenScale = 3;
  info.preferredLanguages = {"en-US"};
  return info;
}

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("pelloran-app-screens-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    platform::Container::setRoot(root_.string());
    platform::DeviceInfo::setCurrent(phone());
    platform::Bundle::setMainBundlePath(std::string(PL_SOURCE_DIR) + "/app/screens/resources");
    platform::Assets::reset();
    ASSERT_EQ(app::registerColorAssets(), 8);
    app::CategoryCell::registerNibs();
    app::PLListCell::registerNibs();
    platform::Clock::setCurrent(clock);
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server.start();
    httplib::Client(server.baseUrl()).Get("/files/probe");
    server.clearRequests();
    loader = std::make_shared<app::ImageLoader>(config());
    app::ImageLoader::install(loader);
  }

  void TearDown() override {
    // Picture fetches (and whatever else a test left on the global queues) end before the loader, the
    // server and the container go.
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle()) << "a call on a global queue outlived the test";
    app::ImageLoader::install(nullptr);
    server.stop();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    platform::Clock::setCurrent(nullptr);
    platform::Nib::unregisterAll();
    platform::Assets::reset();
    platform::Bundle::setMainBundlePath("");
    platform::DeviceInfo::reset();
    platform::Container::setRoot("");
    // A store that closes on its own queue as its last holder goes removes its log meanwhile: a file
    // gone under the removal is no failure, and the removal goes on until the folder is gone.
    std::error_code error;
    for (int i = 0; i < 10 && std::filesystem::exists(root_); ++i) std::filesystem::remove_all(root_, error);
    EXPECT_FALSE(std::filesystem::exists(root_)) << error.message();
  }

  virtual app::ImageLoaderConfig config() {
    app::ImageLoaderConfig c;
    c.pictureServiceDomain = "127.0.0.1:" + std::to_string(server.port()) + catalogue::kPicturesRoute;
    return c;
  }

  std::string cover(long long id) const { return catalogue::coverAddress(server.baseUrl(), id); }
  std::string portrait(const std::string& name) const { return catalogue::portraitAddress(server.baseUrl(), name); }
  // Requests the server received for this path (query and suffix included).
  std::size_t served(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  catalogue::CatalogueServer server;
  std::shared_ptr<app::ImageLoader> loader;
  std::filesystem::path root_;
};

}  // namespace screenstest
