// Every test executable runs against a temporary container of its own (tests/support/temporary_home.cpp):
// a fresh run never touches the container the shell names or the user's, processes a run starts keep
// the root it gives them, and the folder is gone when the run ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/system/container.h"
#include "tests/platform/system/temporary_container.h"
#include "tests/support/spawn.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHomeVariable = "PELLORAN_HOME";
constexpr const char* kKeyHomeVariable = "PELLORAN_KEY_HOME";
constexpr const char* kKeyStoreVariable = "PELLORAN_KEY_STORE";
constexpr const char* kRunFolderVariable = "PELLORAN_TEST_RUN_FOLDER";
// In a child started by these tests: the file it writes its container root and key folder to.
constexpr const char* kReportVariable = "PL_TEST_HOME_REPORT";

// The child's whole work: report where its container is, then end like any run ends.
class ReportRoot : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    const char* report = std::getenv(kReportVariable);
    if (!report) return;
    std::ofstream(report) << Container::root() << '\n' << Container::keyDirectory() << '\n';
    std::exit(0);
  }
};
[[maybe_unused]] const bool kReportRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ReportRoot);
  return true;
}();

struct Report {
  std::string root;
  std::string keys;
};

// Runs this program again with `home` as $PELLORAN_HOME (unset when nullopt); `fresh` drops the mark
// of a running test, as a run started from the shell has none. Answers what the child reported.
std::optional<Report> runChild(const std::string& reportFile, const std::optional<std::string>& home, bool fresh) {
  testspawn::SpawnOptions options;
  if (fresh) options.unset.push_back(kRunFolderVariable);
  if (home) {
    options.set[kHomeVariable] = *home;
  } else {
    options.unset.push_back(kHomeVariable);
  }
  options.set[kReportVariable] = reportFile;
  if (!testspawn::run(testspawn::selfExecutable(), {"temporary-home-child"}, options).exited(0)) {
    return std::nullopt;
  }
  Report report;
  std::ifstream in(reportFile);
  std::getline(in, report.root);
  std::getline(in, report.keys);
  return report;
}

bool isWithin(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

TEST(TemporaryHomeTest, ThisRunUsesATemporaryContainerOfItsOwn) {
  const char* runFolder = std::getenv(kRunFolderVariable);
  ASSERT_NE(runFolder, nullptr);
  ASSERT_NE(std::getenv(kHomeVariable), nullptr);
  EXPECT_TRUE(isWithin(runFolder, fs::temp_directory_path())) << runFolder;
  EXPECT_EQ(std::getenv(kKeyHomeVariable), nullptr);
  EXPECT_STREQ(std::getenv(kKeyStoreVariable), "file");

  Container::setRoot({});  // no case's own root: the run's
  EXPECT_EQ(Container::root(), std::getenv(kHomeVariable));
  EXPECT_TRUE(isWithin(Container::root(), runFolder)) << Container::root();
  EXPECT_TRUE(isWithin(Container::keyDirectory(), runFolder)) << Container::keyDirectory();
}

TEST(TemporaryHomeTest, AFreshRunReplacesTheShellsContainerAndRemovesItsOwnAtExit) {
  testing::TemporaryContainer scratch;
  const fs::path report = fs::path(scratch.root()) / "report";
  const std::string shellHome = scratch.root() + "/the-users-container";
  ASSERT_NE(std::getenv(kHomeVariable), nullptr);
  const std::string parentRoot = std::getenv(kHomeVariable);

  struct Case {
    const char* name;
    std::optional<std::string> home;
  };
  const Case cases[] = {{"no container named", std::nullopt}, {"the shell names one", shellHome}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = runChild(report.string(), c.home, /*fresh=*/true);
    ASSERT_TRUE(child.has_value());
    EXPECT_NE(child->root, parentRoot);
    EXPECT_NE(child->root, shellHome);
    EXPECT_TRUE(isWithin(child->root, fs::temp_directory_path())) << child->root;
    EXPECT_TRUE(isWithin(child->keys, fs::path(child->root).parent_path())) << child->keys;
    EXPECT_FALSE(fs::exists(child->root)) << "left behind: " << child->root;
    EXPECT_FALSE(fs::exists(child->keys)) << "left behind: " << child->keys;
  }
  EXPECT_FALSE(fs::exists(shellHome));
}

TEST(TemporaryHomeTest, AProcessTheRunStartsKeepsTheRootItIsGiven) {
  testing::TemporaryContainer scratch;
  const fs::path report = fs::path(scratch.root()) / "report";
  const std::string given = scratch.root() + "/given";

  const auto child = runChild(report.string(), given, /*fresh=*/false);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->root, given);
  EXPECT_TRUE(fs::exists(given));  // the child's run folder is the parent's: nothing of it was removed
  EXPECT_TRUE(fs::exists(std::getenv(kRunFolderVariable)));
}

}  // namespace
}  // namespace platform
