// The car head unit's tree over real parts: a data controller with its own SQLite store talking to the
// stand-in catalogue server (whose catalogue has enough titles and authors for three pages, an explicit
// genre and a book whose chapter cannot be fetched), the car data source installed as the process's,
// a player over the same controller, a manual clock and a capturing crash log. The test acts as the
// head unit through the shared content manager.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/books_data_controller_interface.h"
#include "app/data/records/content_data_source_interface.h"
#include "app/data/wire/installation_ids.h"
#include "app/playback/pl_content_data_source.h"
#include "app/playback/pl_player.h"
#include "platform/dispatch/clock.h"
#include "platform/media/playable_content_manager.h"
#include "tests/support/test_environment.h"
#include "tools/catalogue-server/catalogue_server.h"

namespace contenttest {

using namespace app;

inline constexpr int kExtraTitles = 95;
inline constexpr std::int64_t kFirstExtraId = 5000;
inline constexpr int kExtraAuthors = 45;
inline constexpr std::int64_t kUnplayableId = 7000;
inline constexpr const char* kExplicitGenre = "erotica";

// The sample catalogue plus 95 titles ("Volume 1" ... "Volume 95"), 45 more authors, the genre
// "Erotica" with one book, and a book whose chapter link and alternative both answer 404.
catalogue::Catalogue carCatalogue();

// The launch tasks wait for this answer, so the only catalogue calls are the tree's own.
class SilentInstallations : public InstallationIDProvider {
 public:
  void installationIDWithCompletion(Completion) override {}
};

// A completion that records what it was answered with, in order, across completions.
struct Answers {
  std::vector<std::string> calls;
  platform::ContentCompletionHandler make(const std::string& name) {
    return [this, name](std::optional<platform::Error> error) {
      calls.push_back(name + (error ? ":" + error->domain + " " + std::to_string(error->code) : ":ok"));
    };
  }
};

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  platform::PlayableContentManager& manager() const { return platform::PlayableContentManager::sharedContentManager(); }
  std::uint64_t reloads() const { return manager().reloadDataCount(); }
  bool pumpUntil(const std::function<bool()>& condition, double seconds = 20);
  // Runs what the main queue holds now (and what that queues).
  void drain();
  void advance(double seconds);
  // Loads the path's next page through the data source and waits for the answer.
  std::optional<platform::Error> load(const platform::ContentIndexPath& path, bool reset = false);
  // The "offset" of each request the server received for an endpoint.
  std::vector<std::string> offsets(const std::string& endpoint) const;
  std::vector<std::string> items(const std::string& endpoint, const char* name) const;
  // A player over the controller (made once).
  std::shared_ptr<PLPlayer> player();

  testsupport::TestEnvironment environment_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<testsupport::CapturingCrashSink> log_;
  catalogue::CatalogueServer server_{std::make_shared<catalogue::CatalogueState>(carCatalogue())};
  std::shared_ptr<BooksDataController> controller_;
  std::shared_ptr<PLContentDataSource> dataSource_;
  std::shared_ptr<PLPlayer> player_;
};

}  // namespace contenttest
