// Shared by the import benchmarks: catalogue "booklist" pages as the server sends them, and a store in
// a fresh folder that imports answers the way the transport does.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/data/import/answer_import.h"
#include "app/data/import/pl_parser.h"
#include "app/data/records/record_model.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/json.h"
#include "platform/system/container.h"

using namespace app;

namespace importbench {

constexpr int kBooksPerPage = 40;
constexpr int kChaptersPerBook = 20;
constexpr int kLibraryBooks = 10'000;

// A page as the catalogue sends it: every book, and every chapter inside it, a JSON text.
std::string bookListPage(std::int64_t firstBookID) {
  nlohmann::json books = nlohmann::json::array();
  for (int b = 0; b < kBooksPerPage; ++b) {
    nlohmann::json chapters = nlohmann::json::array();
    for (int c = 0; c < kChaptersPerBook; ++c) {
      chapters.push_back(nlohmann::json{
          {"title", "Chapter " + std::to_string(c + 1)},
          {"link", "https://files.example.org/" + std::to_string(firstBookID + b) + "/" + std::to_string(c) + ".mp3"},
          {"duration", "00:12:3" + std::to_string(c % 10)},
          {"strt", 0},
          {"vol", 3.5}}.dump());
    }
    books.push_back(nlohmann::json{
        {"plid_key", firstBookID + b},
        {"title_key", "Title " + std::to_string(firstBookID + b)},
        {"author_key", "An Author"},
        {"reader", "A Reader"},
        {"cover_key", "https://covers.example.org/cover.jpg"},
        {"desc", "A description of a good length for a catalogue book."},
        {"stars", 4.5},
        {"genres", {"fiction", "history"}},
        {"chlist",
         chapters}}.dump());
  }
  return nlohmann::json{{"msg", "booklist"}, {"booklist", books}}.dump();
}

class BenchController : public ParserAccountSink, public ParserHistorySink {
 public:
  BenchController() : defaults_(std::make_shared<platform::UserDefaults>("bench")) {}
  const std::shared_ptr<platform::UserDefaults>& userDefaults() const override { return defaults_; }
  std::int64_t currentUid() const override { return 0; }
  void saveUser(const std::shared_ptr<PLUser>&, const std::optional<std::string>&) override {}
  void versionFromAnswer(std::int64_t) override {}
  void applyHistoryEntries(platform::Array, std::shared_ptr<platform::ManagedObjectContext>, LocalChanges) override {}

 private:
  std::shared_ptr<platform::UserDefaults> defaults_;
};

// A store in a fresh folder, removed with it.
class Store {
 public:
  Store() {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("pl-import-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(root_);
    platform::Container::setRoot(root_.string());
    controller_ = std::make_unique<BenchController>();
    reopen();
  }
  // Drops the contexts and opens the file again, as a new launch would.
  void reopen() {
    import_.reset();
    main_.reset();
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    if (!coordinator->addSQLiteStore(storeFile().string())) std::abort();
    main_ = platform::ManagedObjectContext::mainQueueContext(coordinator);
    import_ = std::make_unique<AnswerImport>(main_, *controller_);
  }
  ~Store() {
    import_.reset();
    main_.reset();
    std::filesystem::remove_all(root_);
  }

  const std::shared_ptr<platform::ManagedObjectContext>& mainContext() const { return main_; }
  std::filesystem::path storeFile() const { return root_ / "Pelloran.sqlite"; }

  // What the transport does with the bytes of an answer.
  platform::Value importAnswer(const std::string& bytes) {
    platform::Error error;
    platform::Value answer = platform::parseJSON(bytes, 0, &error);
    platform::Value result = import_->parseJson(answer, &error);
    if (error.isSet() || result.count() != kBooksPerPage) std::abort();
    return result;
  }

 private:
  std::filesystem::path root_;
  std::shared_ptr<platform::ManagedObjectContext> main_;
  std::unique_ptr<BenchController> controller_;
  std::unique_ptr<AnswerImport> import_;
};

}  // namespace importbench
