// The home's hand-over belongs to the home's own user: another local user's process cannot take its name
// first (nor learn it), the home holds no socket file, and a start that finds the home held by a run that
// takes no links is told so at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main/home_claim.h"

namespace {

constexpr uid_t kOtherUser = 65534;

class HomeClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelloran-claim-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    home_ = pattern;  // 0700, this user's
  }
  void TearDown() override {
    if (squatter_ > 0) {
      ::kill(squatter_, SIGKILL);
      ::waitpid(squatter_, nullptr, 0);
    }
    std::filesystem::remove_all(home_);
  }

  // Another user's process takes every name it can for the home: the abstract name earlier builds
  // derived from the home's path, and, could it read the home's lock file, the name written there. It
  // holds them until it is killed. Answers how many it took; -1 when the test cannot be another user.
  int squat() {
    int report[2];
    if (::pipe(report) != 0) return -1;
    // Everything is made before the fork: the child only opens, reads and binds.
    sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : home_) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
    char name[64];
    const int n = std::snprintf(name, sizeof name, "pelloran-home-%016llx", static_cast<unsigned long long>(hash));
    std::memcpy(abstract.sun_path + 1, name, static_cast<std::size_t>(n));
    const auto abstractLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
    const std::string lock = home_ + "/" + app::kApplicationLockName;
    squatter_ = ::fork();
    if (squatter_ == 0) {
      ::close(report[0]);
      char taken = 0;
      if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
        taken = -1;
      } else {
        const int a = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(a, reinterpret_cast<const sockaddr*>(&abstract), abstractLength) == 0 && ::listen(a, 4) == 0) ++taken;
        // The name the holder wrote, if this user could read it.
        if (::open(lock.c_str(), O_RDONLY) >= 0) taken += 10;
      }
      if (::write(report[1], &taken, 1) != 1) _exit(1);
      ::pause();
      _exit(0);
    }
    ::close(report[1]);
    char taken = -1;
    if (::read(report[0], &taken, 1) != 1) taken = -1;
    ::close(report[0]);
    return taken;
  }

  std::string home_;
  pid_t squatter_ = -1;
};

TEST_F(HomeClaimTest, AnotherUsersProcessCannotTakeTheHandOverFromTheHomesUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs the superuser";
  // Claimed first, so that the other user may look for the name the holder wrote.
  bool held = false;
  auto claim = app::HomeClaim::take(home_, true, &held);
  ASSERT_TRUE(claim);
  const int taken = squat();
  ASSERT_GE(taken, 0) << "the test could not become another user";
  EXPECT_EQ(taken, 1) << "the name the holder wrote is the home's user's alone";

  // The home holds only plain files (a copy of it takes them all): the lock, no socket.
  for (const auto& entry : std::filesystem::directory_iterator(home_)) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
  }
  std::mutex mutex;
  std::vector<std::string> received;
  ASSERT_TRUE(claim->listen([&](const std::string& link) {
    std::lock_guard lock(mutex);
    received.push_back(link);
  }));
  // A later start of the home's own user finds it held, and hands its link over.
  EXPECT_FALSE(app::HomeClaim::take(home_, true, &held));
  EXPECT_TRUE(held);
  EXPECT_TRUE(app::handOver(home_, "/book/7", 10));
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, std::vector<std::string>{"/book/7"});
}

// A holder that takes no links (the headless tour): a later start learns it within a moment, not after
// the wait meant for a holder whose window is still coming up; a holder that takes links but is still
// starting queues the link and takes it once it listens.
TEST_F(HomeClaimTest, AHolderThatTakesNoLinksIsToldAtOnceAndOneStillStartingGetsTheLinkLater) {
  bool held = false;
  {
    auto tour = app::HomeClaim::take(home_, false, &held);
    ASSERT_TRUE(tour);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(app::handOver(home_, "/book/7", 10));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  }
  auto starting = app::HomeClaim::take(home_, true, &held);
  ASSERT_TRUE(starting);
  std::atomic<int> answered{-1};
  std::thread later([&] { answered = app::handOver(home_, "/author/Jane+Austen", 30) ? 1 : 0; });
  std::mutex mutex;
  std::vector<std::string> received;
  ASSERT_TRUE(starting->listen([&](const std::string& link) {
    std::lock_guard lock(mutex);
    received.push_back(link);
  }));
  later.join();
  EXPECT_EQ(answered.load(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, std::vector<std::string>{"/author/Jane+Austen"});
}

}  // namespace
