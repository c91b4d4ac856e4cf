// The record store of record_fixture.h plus what an answer import needs: a data controller for the
// parser (user defaults in the test's own container, recorded users, versions and history entries) and
// a way to run blocking work off the main thread while the test's thread serves the main queue.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/data/import/answer_import.h"
#include "app/data/import/pl_parser.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/system/container.h"
#include "tests/app/data/records/record_fixture.h"
#include "tests/support/run_loop_wait.h"

using namespace app;

namespace importtest {

class FakeParserController : public ParserAccountSink, public ParserHistorySink {
 public:
  FakeParserController() : defaults_(std::make_shared<platform::UserDefaults>("parser-tests")) {}

  const std::shared_ptr<platform::UserDefaults>& userDefaults() const override { return defaults_; }
  std::int64_t currentUid() const override { return uid; }
  void saveUser(const std::shared_ptr<PLUser>& user, const std::optional<std::string>& accountId) override {
    savedUsers.push_back(user);
    accountIds.push_back(accountId);
  }
  void versionFromAnswer(std::int64_t version) override { versions.push_back(version); }
  void applyHistoryEntries(platform::Array entries, std::shared_ptr<platform::ManagedObjectContext> context,
                           LocalChanges) override {
    historyEntries = std::move(entries);
    historyContext = std::move(context);
  }

  std::int64_t uid = 0;  // the device's server user, as the account would say
  std::vector<std::shared_ptr<PLUser>> savedUsers;
  std::vector<std::optional<std::string>> accountIds;
  std::vector<std::int64_t> versions;
  platform::Array historyEntries;
  std::shared_ptr<platform::ManagedObjectContext> historyContext;

 private:
  std::shared_ptr<platform::UserDefaults> defaults_;
};

class ImportTest : public record_testing::RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    environment_.setContainerRoot(dir_.string());
    controller = std::make_unique<FakeParserController>();
  }
  void TearDown() override {
    controller.reset();
    RecordTest::TearDown();
  }

  // An import into the current main context.
  AnswerImport importer() { return AnswerImport(main_, *controller); }

  // Runs `work` on a global queue, as the screens call blocking operations, and serves the main queue
  // on this thread until it is done.
  template <class F>
  auto offMain(F work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    std::atomic<bool> done{false};
    platform::DispatchQueue::global()->async([&] {
      result.emplace(work());
      done = true;
    });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }, 60));
    return std::move(*result);
  }

  // The lines of the crash log with every source line number replaced by "N".
  std::vector<std::string> logLines() {
    std::vector<std::string> lines = log_->lines();
    for (auto& line : lines) {
      auto at = line.find(" line ");
      if (at == std::string::npos) continue;
      at += 6;
      const auto end = line.find(' ', at);
      std::string replaced = line.substr(0, at);
      replaced += 'N';
      if (end != std::string::npos) replaced.append(line, end, std::string::npos);
      line = std::move(replaced);
    }
    return lines;
  }

  std::unique_ptr<FakeParserController> controller;
};

}  // namespace importtest
