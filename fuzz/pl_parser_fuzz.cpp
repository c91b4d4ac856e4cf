// libFuzzer target: any bytes as a catalogue answer, decoded and parsed into a private import context
// over a real SQLite store, then saved into the main context (never to the file, so runs stay alike).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/data/import/pl_parser.h"
#include "app/data/records/record_model.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/json.h"
#include "platform/system/container.h"
#include "services/crash/vadizeridar.h"

using namespace app;

namespace {

constexpr const char* kStoreFileName = "Pelloran.sqlite";

class QuietLog : public services::DZVadizeridar::Sink {
 public:
  void log(const std::string&) override {}
  void recordError(const platform::Error&) override {}
  void setUserID(const std::string&) override {}
};

class FuzzController : public ParserAccountSink, public ParserHistorySink {
 public:
  FuzzController() : defaults_(std::make_shared<platform::UserDefaults>("fuzz")) {}
  const std::shared_ptr<platform::UserDefaults>& userDefaults() const override { return defaults_; }
  std::int64_t currentUid() const override { return 0; }
  void saveUser(const std::shared_ptr<PLUser>&, const std::optional<std::string>&) override {}
  void versionFromAnswer(std::int64_t) override {}
  void applyHistoryEntries(platform::Array, std::shared_ptr<platform::ManagedObjectContext>, LocalChanges) override {}

 private:
  std::shared_ptr<platform::UserDefaults> defaults_;
};

// The store and the controller's defaults live in the run's own temporary container, which every fuzz
// executable gets before it starts (and which goes when it ends).
struct Store {
  Store() {
    services::DZVadizeridar::setSink(std::make_shared<QuietLog>());
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    const auto file = std::filesystem::path(platform::Container::documentsDirectory()) / kStoreFileName;
    if (!coordinator->addSQLiteStore(file.string())) std::abort();
    main = platform::ManagedObjectContext::mainQueueContext(coordinator);
  }
  std::shared_ptr<platform::ManagedObjectContext> main;
  FuzzController controller;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Store store;
  platform::Value answer = platform::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (answer.isNil()) return 0;
  auto context = platform::ManagedObjectContext::privateQueueContext(store.main);
  context->performAndWait([&] {
    platform::Error error;
    PLParser::parseJson(answer, *context, store.controller, &error);
    if (!error.isSet()) context->save();
  });
  return 0;
}
