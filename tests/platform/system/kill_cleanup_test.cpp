// Runs killed in the middle of writing: the file written atomically is always the old or the new one,
// and the temporaries the kill left are gone at the next start, unless another process uses the
// container.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system/container.h"
#include "platform/system/files.h"
#include "tests/platform/system/relaunch.h"
#include "tests/platform/system/temporary_container.h"
#include "tests/support/spawn.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReadyVariable = "PL_TEST_READY_FD";
constexpr std::size_t kFileSize = 512 * 1024;
constexpr int kKillCycles = 5;

std::string statePath(const std::string& root) { return root + "/Library/Preferences/state.bin"; }

const testing::RelaunchModes kModes = {
    // Rewrites one file for ever, each version one repeated byte; says when the first is down.
    {"writer",
     [] {
       const std::string root = Container::root();
       files::createDirectory(root + "/Library/Preferences", true);
       const int ready = std::atoi(std::getenv(kReadyVariable));
       for (unsigned version = 1;; ++version) {
         Data bytes(kFileSize, static_cast<std::uint8_t>(version % 251 + 1));
         if (!files::writeAtomically(statePath(root), bytes)) return 3;
         if (version == 1) {
           const char one = 1;
           if (::write(ready, &one, 1) != 1) return 4;
         }
       }
     }},
    // An ordinary start: the container is taken into use, nothing else.
    {"start", [] { return Container::root().empty() ? 1 : 0; }},
};
[[maybe_unused]] const bool kModesRegistered = testing::runRelaunchedModesAtStart(kModes);

std::vector<std::string> temporariesBelow(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (files::isAtomicWriteTemporary(entry.path().filename().string())) found.push_back(entry.path());
  }
  return found;
}

// Starts the writer, waits until its first version is down, and kills it with SIGKILL.
void killWriterMidWrite(const std::string& root) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The read end stays out of the child, so a child that dies early ends the read below.
  ::fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
  testspawn::SpawnOptions options;
  options.set = {{testing::kRelaunchModeVariable, "writer"},
                 {testing::kContainerVariable, root},
                 {kReadyVariable, std::to_string(pipeFds[1])}};
  testspawn::Child writer(testspawn::selfExecutable(), {"relaunched"}, options);
  ::close(pipeFds[1]);
  ASSERT_TRUE(writer.started());
  char byte = 0;
  const bool ready = ::read(pipeFds[0], &byte, 1) == 1;  // 0 when the child died first
  ::close(pipeFds[0]);
  writer.signal(SIGKILL);
  const auto ended = writer.wait();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(ended && ended->signaled(SIGKILL));
}

TEST(KillCleanupTest, AKilledWriterLeavesAWholeFileAndTheNextStartRemovesItsTemporaries) {
  testing::TemporaryContainer container;
  const std::string root = container.root();
  for (int cycle = 0; cycle < kKillCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    killWriterMidWrite(root);
    auto bytes = files::read(statePath(root));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), kFileSize);
    EXPECT_EQ(std::count(bytes->begin(), bytes->end(), bytes->front()), static_cast<std::ptrdiff_t>(kFileSize));
  }
  // What a kill leaves, wherever it happened; other hidden files are not temporaries.
  const std::string planted = root + "/Library/Preferences/.org.pelloran.plist.Ab12Cd";
  std::ofstream(planted) << "half";
  std::ofstream(root + "/Library/.keep") << "kept";
  std::ofstream(root + "/Library/notes.txt.Ab12Cd") << "kept";
  ASSERT_FALSE(temporariesBelow(root).empty());

  ASSERT_EQ(testing::relaunch("start", root), 0);
  EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(root + "/Library/.keep"));
  EXPECT_TRUE(fs::exists(root + "/Library/notes.txt.Ab12Cd"));
  EXPECT_TRUE(fs::exists(statePath(root)));
}

TEST(KillCleanupTest, TemporariesStayWhileAnotherProcessUsesTheContainer) {
  testing::TemporaryContainer container;
  const std::string root = Container::root();  // this process uses it now
  const std::string planted = root + "/.state.bin.Zz99Yy";
  std::ofstream(planted) << "being written";
  ASSERT_EQ(testing::relaunch("start", root), 0);
  EXPECT_TRUE(fs::exists(planted));
  Container::setRoot("");  // this process lets go of it
  Container::root();
  ASSERT_EQ(testing::relaunch("start", root), 0);
  EXPECT_FALSE(fs::exists(planted));
}

TEST(KillCleanupTest, TemporaryNamesAreTheAtomicWritesOwn) {
  for (const char* name : {".state.bin.Ab12Cd", ".x.123456"}) EXPECT_TRUE(files::isAtomicWriteTemporary(name)) << name;
  for (const char* name : {"state.bin.Ab12Cd", ".running", ".state.bin.Ab12C", ".state.bin.Ab-2Cd", "..Ab12Cd"}) {
    EXPECT_FALSE(files::isAtomicWriteTemporary(name)) << name;
  }
}

}  // namespace
}  // namespace platform
