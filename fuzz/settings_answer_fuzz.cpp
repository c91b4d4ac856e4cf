// A settings answer is stored as it came from the server and read back on every launch: the bytes go
// through the reload (as the settings document and as its cache key) and every accessor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "services/crash/settings/settings.h"
#include "services/crash/storage/file_manager.h"

namespace {

std::shared_ptr<crash::CRSFileManager> fileManager() {
  static const std::shared_ptr<crash::CRSFileManager> files = [] {
    char pattern[] = "/tmp/crs-settings-fuzz-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    auto manager = std::make_shared<crash::CRSFileManager>(std::string(root != nullptr ? root : "/tmp"), "fuzz");
    std::filesystem::create_directories(manager->settingsDirectoryPath());
    return manager;
  }();
  return files;
}

void write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto files = fileManager();
  write(files->settingsFilePath(), data, size);
  const std::string key = R"({"created_at":1000,"zuderu_app_id":"app","build_instance_id":"b","app_version":"v"})";
  write(files->settingsCacheKeyPath(), reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  crash::CRSAppIdentity identity;
  identity.buildInstanceID = "b";
  identity.synthesizedVersion = "v";
  auto settings = std::make_shared<crash::CRSSettings>(files, identity);
  settings->reloadFromCacheWithZuderuAppID("app", 1000);
  (void)settings->isCacheExpired();
  (void)settings->cacheDurationSeconds();
  (void)settings->collectReportsEnabled();
  (void)settings->errorReportingEnabled();
  (void)settings->metricKitCollectionEnabled();
  (void)settings->logBufferSize();
  (void)settings->maxCustomExceptions();
  (void)settings->maxCustomKeys();
  // The same bytes as a cache key.
  write(files->settingsFilePath(), reinterpret_cast<const std::uint8_t*>("{}"), 2);
  write(files->settingsCacheKeyPath(), data, size);
  settings->reloadFromCacheWithZuderuAppID("app", 1000);
  (void)settings->isCacheExpired();
  return 0;
}
