// A switch of user cut short at every call that changes the disk: a child process runs the application's
// data controller over a real store file, keychain and user defaults, signs out (or signs in from one
// account straight to another, or from the anonymous user to an account) with a display name set, and
// ends at the Nth write, fsync, rename or unlink under its home (the call not made), as a crash or a
// kill there would leave it; the power-cut variant ends at the Nth fsync and keeps only what the fsyncs
// before it made durable (a file's bytes as of its last fsync, a folder's names as of its last fsync).
// The sweep goes on, N after N, until a run ends its step without being cut. After each run the test
// opens the same files as the next launch would, lets another account sign in, and counts the names that
// reached another account and the names lost.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "app/data/controller/books_data_controller.h"
#include "platform/defaults/user_defaults.h"
#include "platform/notifications/notification_center.h"
#include "tests/app/data/controller/data_controller_fixture.h"
#include "tests/platform/system/relaunch.h"
#include "tests/support/spawn.h"

using namespace app;
using datatest::Posts;

// --- the cut, armed in the child only ---

namespace {

constexpr const char* kCutAtVariable = "PL_TEST_CUT_AT";        // the call that ends the child (1: the first)
constexpr const char* kPowerCutVariable = "PL_TEST_POWER_CUT";  // set: fsyncs only, what they made durable kept
constexpr const char* kImageVariable = "PL_TEST_CUT_IMAGE";     // where the power cut's disk is written
constexpr int kCutStatus = 77;

// Plain data, so that a call made before main finds it ready.
std::atomic<bool> gArmed{false};
std::atomic<int> gCalls{0};
int gCutAt = 0;
bool gPowerCut = false;
char gHome[4096];
std::size_t gHomeLength = 0;

bool underHome(const char* path) {
  return path && gHomeLength != 0 && std::strncmp(path, gHome, gHomeLength) == 0 &&
         (path[gHomeLength] == '/' || path[gHomeLength] == '\0');
}

bool fdUnderHome(int fd, std::string* path = nullptr) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  if (path) *path = target;
  return underHome(target);
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// What a power cut keeps: each file's bytes as of its last fsync (or the step's start), each folder's
// names as of its last fsync (or the step's start).
struct Durable {
  std::mutex mutex;
  std::map<ino_t, std::string> contents;
  std::map<std::string, std::map<std::string, ino_t>> folders;  // folder -> name -> file
};
Durable& durable() {
  static auto* kept = new Durable();
  return *kept;
}

std::string bytesOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::map<std::string, ino_t> namesIn(const std::string& folder) {
  std::map<std::string, ino_t> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat about {};
    if (entry.is_regular_file() && ::stat(entry.path().c_str(), &about) == 0) {
      names[entry.path().filename().string()] = about.st_ino;
    }
  }
  return names;
}

void keepAtStart() {
  auto& kept = durable();
  std::lock_guard lock(kept.mutex);
  const std::string home(gHome, gHomeLength);
  kept.folders[home] = namesIn(home);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (entry.is_directory()) kept.folders[entry.path().string()] = namesIn(entry.path().string());
    struct stat about {};
    if (entry.is_regular_file() && ::stat(entry.path().c_str(), &about) == 0) {
      kept.contents[about.st_ino] = bytesOf(entry.path().string());
    }
  }
}

void keepAtSync(int fd) {
  std::string path;
  if (!fdUnderHome(fd, &path)) return;
  struct stat about {};
  if (::fstat(fd, &about) != 0) return;
  auto& kept = durable();
  std::lock_guard lock(kept.mutex);
  if (S_ISDIR(about.st_mode)) {
    kept.folders[path] = namesIn(path);
  } else if (S_ISREG(about.st_mode)) {
    kept.contents[about.st_ino] = bytesOf(path);
  }
}

// The disk as the power cut leaves it, written below `image`. A file made since the step began and never
// synced is empty; the store's shared-memory index is rebuilt by the next opener, as after a reboot.
void writeImage(const std::string& image) {
  auto& kept = durable();
  std::lock_guard lock(kept.mutex);
  const std::string home(gHome, gHomeLength);
  for (const auto& [folder, names] : kept.folders) {
    const std::string to = image + folder.substr(home.size());
    std::filesystem::create_directories(to);
    for (const auto& [name, file] : names) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0) continue;
      const auto found = kept.contents.find(file);
      std::ofstream out(to + "/" + name, std::ios::binary);
      if (found != kept.contents.end()) out << found->second;
    }
  }
}

// Counts a call that changes the disk under the home, and ends the process at the one it was armed for.
void cutPoint(bool sync, int fd) {
  if (!gArmed.load() || (gPowerCut && !sync)) return;
  if (gCalls.fetch_add(1) + 1 == gCutAt) {
    if (gPowerCut) writeImage(std::getenv(kImageVariable));
    ::_exit(kCutStatus);
  }
  if (gPowerCut && fd >= 0) keepAtSync(fd);
}

void arm() {
  const char* at = std::getenv(kCutAtVariable);
  if (!at) return;
  const std::string home = platform::Container::root();
  std::snprintf(gHome, sizeof gHome, "%s", home.c_str());
  gHomeLength = std::strlen(gHome);
  while (gHomeLength > 1 && gHome[gHomeLength - 1] == '/') gHome[--gHomeLength] = '\0';
  gCutAt = std::atoi(at);
  gPowerCut = std::getenv(kPowerCutVariable) != nullptr;
  if (gPowerCut) keepAtStart();
  gArmed = true;
}

}  // namespace

// The calls themselves, ahead of the C library's (this program exports them to its libraries).
extern "C" {
ssize_t write(int fd, const void* buffer, size_t size) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (gArmed.load() && fd > 2 && fdUnderHome(fd)) cutPoint(false, fd);
  return next(fd, buffer, size);
}
ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (gArmed.load() && fdUnderHome(fd)) cutPoint(false, fd);
  return next(fd, buffer, size, offset);
}
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (gArmed.load() && fdUnderHome(fd)) cutPoint(false, fd);
  return next(fd, buffer, size, offset);
}
int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  if (gArmed.load() && fdUnderHome(fd)) cutPoint(true, fd);
  return next(fd);
}
int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  if (gArmed.load() && fdUnderHome(fd)) cutPoint(true, fd);
  return next(fd);
}
int rename(const char* from, const char* to) noexcept {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  if (gArmed.load() && (underHome(from) || underHome(to))) cutPoint(false, -1);
  return next(from, to);
}
int unlink(const char* path) noexcept {
  static const auto next = real<int (*)(const char*)>("unlink");
  if (gArmed.load() && underHome(path)) cutPoint(false, -1);
  return next(path);
}
}

namespace {

constexpr const char* kServerVariable = "PL_TEST_CUT_SERVER";
constexpr double kChildWaitSeconds = 120;
constexpr const char* kLeavingName = "Leaving Listener";
const std::string kX = "cut-x";
const std::string kY = "cut-y";

std::string email(const std::string& account) { return account + "@example.com"; }

// Runs the step, then lets everything it started end and the user defaults reach the file, as the end of
// the process would; says how many calls it counted.
int stepThenEnd(const std::function<void(BooksDataController&)>& step,
                const std::function<bool(BooksDataController&)>& ended) {
  auto controller = apptest::childProcessController(std::getenv(kServerVariable));
  if (!testsupport::runMainLoopUntilGlobalQueuesIdle()) std::_Exit(5);
  arm();
  step(*controller);
  if (!testsupport::runMainLoopUntil([&] { return ended(*controller); }, kChildWaitSeconds)) std::_Exit(3);
  if (!testsupport::runMainLoopUntilGlobalQueuesIdle()) std::_Exit(6);
  platform::UserDefaults::resetStandardUserDefaults();
  std::printf("calls %d\n", gCalls.load());
  std::fflush(stdout);
  std::_Exit(0);
}

std::atomic<int> gLaunched{0};

const platform::testing::RelaunchModes kChildModes = {
    {"sign-out",
     []() -> int {
       return stepThenEnd([](BooksDataController& controller) { static_cast<void>(controller.signOut()); },
                          [](BooksDataController&) { return true; });
     }},
    {"switch",
     []() -> int {
       platform::NotificationCenter::defaultCenter().addObserverForName(
           kPLLaunchDataNotification, nullptr, nullptr, [](const platform::Notification&) { ++gLaunched; });
       return stepThenEnd(
           [](BooksDataController& controller) { controller.sendZuderuToken(kY + "-token", email(kY)); },
           [](BooksDataController& controller) {
             return gLaunched.load() > 0 && controller.pendingChanges().pendingCount() == 0;
           });
     }},
    {"anonymous-sign-in",
     []() -> int {
       platform::NotificationCenter::defaultCenter().addObserverForName(
           kPLLaunchDataNotification, nullptr, nullptr, [](const platform::Notification&) { ++gLaunched; });
       return stepThenEnd(
           [](BooksDataController& controller) { controller.sendZuderuToken(kX + "-token", email(kX)); },
           [](BooksDataController& controller) {
             return gLaunched.load() > 0 && controller.pendingChanges().pendingCount() == 0;
           });
     }},
};
[[maybe_unused]] const bool kChildModesRegistered = platform::testing::runRelaunchedModesAtStart(kChildModes);

struct Counts {
  int runs = 0;
  int cut = 0;
  int reachedAnother = 0;  // the leaving name sent ("setnm") for a user that is not its own
  int lost = 0;            // the name gone from its own account
  int between = 0;         // the launch found neither the state before the step nor the one after
};

class AccountCutTest : public datatest::DataControllerTest {
 protected:
  void TearDown() override {
    controller.reset();
    DataControllerTest::TearDown();
  }

  void freshDevice(const std::string& name) {
    controller.reset();
    const std::string root = base_ + "/" + name;
    moveToDevice(root);
  }

  // A launch on this device: the controller made, its installation identifier answered.
  void openDevice() {
    controller = makeController();
    installations->answer("install-1");
  }

  std::int64_t signIn(const std::string& account) {
    Posts launchData(kPLLaunchDataNotification);
    controller->sendZuderuToken(account + "-token", email(account));
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return launchData.count() > 0; }, kOffMainTimeoutSeconds));
    drainMainQueue();
    return controller->currentUid();
  }

  void signOut() {
    EXPECT_TRUE(controller->signOut());
    clock->advance(Account::kRegistrationGuardSeconds + 1);
  }

  void nameTaken(std::int64_t user, const std::string& name) {
    controller->updateDisplayName(name);
    EXPECT_TRUE(testsupport::runMainLoopUntil(
        [&] {
          return server.state().user(user)->displayName == name && controller->pendingChanges().pendingCount() == 0;
        },
        kOffMainTimeoutSeconds));
  }

  std::string keptName(const std::string& account) {
    const auto names = defaults->dictionaryForKey(Account::kAccountNamesKey);
    const std::string key = Account::accountKey(kPLLoginProviderZuderu, email(account));
    const platform::Value* name = names ? names->find(key) : nullptr;
    return name && name->isString() ? name->asString() : "";
  }

  // The device before the child's step: Y known to the server; X signed in with its name taken (for the
  // anonymous sign-in, the anonymous user with its name taken, X known to the server).
  struct Before {
    std::int64_t x = 0, y = 0, anonymous = 0;
  };
  Before prepare(const std::string& mode) {
    Before before;
    openDevice();
    before.y = signIn(kY);
    signOut();
    before.x = signIn(kX);
    if (mode == "anonymous-sign-in") {
      signOut();
      before.anonymous = userOf(*controller);
      nameTaken(before.anonymous, kLeavingName);
    } else {
      nameTaken(before.x, kLeavingName);
    }
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    controller.reset();
    // What the controller's last answers wrote reaches the file now, not while the child runs (a flush of
    // this process's state then would write over the child's file).
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    defaults->synchronize();
    return before;
  }

  // Runs the child cut at the `at`th call; answers whether it was cut (else it ended its step).
  bool runChild(const std::string& mode, int at, bool powerCut) {
    const std::string image = base_ + "/image";
    std::filesystem::remove_all(image);
    testspawn::SpawnOptions options;
    options.outputPipe = true;
    options.set = {{platform::testing::kRelaunchModeVariable, mode},
                   {platform::testing::kContainerVariable, platform::Container::root()},
                   {kServerVariable, server.baseUrl()},
                   {kCutAtVariable, std::to_string(at)},
                   {kImageVariable, image}};
    if (powerCut) options.set[kPowerCutVariable] = "1";
    testspawn::Child child(testspawn::selfExecutable(), {"relaunched"}, options);
    EXPECT_TRUE(child.started());
    std::string line;
    do {
      line = child.readLine();
    } while (!line.empty() && line.find("calls") == std::string::npos);
    const auto ended = child.wait(kChildWaitSeconds);
    EXPECT_TRUE(ended && (ended->exited(0) || ended->exited(kCutStatus)))
        << mode << " at " << at << " ended with " << (ended ? ended->status : -1);
    const bool cut = ended && ended->exited(kCutStatus);
    if (cut && powerCut) {
      // The disk as the power cut left it, in place of the home.
      const std::string home = platform::Container::root();
      for (const auto& entry : std::filesystem::directory_iterator(home)) std::filesystem::remove_all(entry.path());
      std::filesystem::copy(image, home, std::filesystem::copy_options::recursive);
    }
    // The defaults files as the child left them: this process's own state of the domain is dropped (its
    // last writes may still be on their way), and the files are read afresh as the next launch reads them.
    std::map<std::filesystem::path, std::string> left;
    const std::string preferences = platform::Container::preferencesDirectory();
    for (const auto& entry : std::filesystem::directory_iterator(preferences)) {
      if (entry.is_regular_file()) left[entry.path()] = bytesOf(entry.path().string());
    }
    platform::UserDefaults::resetStandardUserDefaults();
    for (const auto& [path, bytes] : left) {
      if (bytesOf(path.string()) != bytes) {
        std::printf("[cut sweep] %s at %d: this process wrote %s over the child's\n", mode.c_str(), at,
                    path.filename().c_str());
      }
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    useAppDefaults();
    return cut;
  }

  // The leaving name sent since request `from` for another user than `own` (and `alsoOwn`).
  int leaked(std::size_t from, std::int64_t own, std::int64_t alsoOwn = 0) {
    int count = 0;
    const auto sent = server.requests("setnm");
    for (std::size_t i = from; i < sent.size(); ++i) {
      const auto* name = sent[i].item("nm");
      const auto* user = sent[i].item("user");
      if (!name || name->value != kLeavingName) continue;
      if (!user || (user->value != std::to_string(own) && user->value != std::to_string(alsoOwn))) ++count;
    }
    return count;
  }

  // Cuts `mode` at every call (or every fsync), each in a fresh device; a launch then follows and another
  // account signs in.
  Counts sweep(const std::string& mode, bool powerCut) {
    Counts counts;
    for (int at = 1;; ++at) {
      SCOPED_TRACE(mode + " cut at " + std::to_string(at));
      freshDevice(mode + (powerCut ? "-power-" : "-") + std::to_string(at));
      const Before before = prepare(mode);
      if (HasFatalFailure() || before.x == 0) return counts;
      const std::size_t setnmBefore = server.requests("setnm").size();
      const int faultsBefore = counts.reachedAnother + counts.lost + counts.between;
      const bool cut = runChild(mode, at, powerCut);
      ++counts.runs;
      if (cut) ++counts.cut;

      openDevice();
      EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
      drainMainQueue();
      const auto account = controller->signedInUser();
      const std::string shown = controller->displayName();
      // The name's own account: X's, or for the anonymous sign-in the listener's (the anonymous user's,
      // then X's once signed in).
      const bool stepDone = mode == "sign-out"  ? !account
                            : mode == "switch" ? account == email(kY)
                                               : account == email(kX);
      const bool stepUndone = mode == "anonymous-sign-in" ? !account : account == email(kX);
      if (!stepDone && !stepUndone) ++counts.between;
      if (mode == "anonymous-sign-in") {
        if (shown != kLeavingName) ++counts.lost;
      } else if (stepUndone) {
        if (shown != kLeavingName) ++counts.lost;
      } else {
        if (keptName(kX) != kLeavingName) ++counts.lost;
        if (shown == kLeavingName) ++counts.reachedAnother;
      }
      // Another account signs in, from wherever the launch found the device.
      if (mode == "anonymous-sign-in") {
        if (!account) {
          EXPECT_EQ(signIn(kX), before.x);  // the listener signs in as meant
        }
        giveEveryChanceToSend(*controller);
        signOut();
        EXPECT_NE(userOf(*controller), 0);
        EXPECT_EQ(signIn(kY), before.y);
        giveEveryChanceToSend(*controller);
        counts.reachedAnother += leaked(setnmBefore, before.anonymous, before.x);
        // The listener's name is X's after its sign-in; it is never Y's.
        if (server.state().user(before.x)->displayName != kLeavingName) ++counts.lost;
        if (server.state().user(before.y)->displayName == kLeavingName) ++counts.reachedAnother;
      } else {
        if (account == email(kX)) signOut();
        if (!controller->signedInUser()) {
          EXPECT_NE(userOf(*controller), 0);
          EXPECT_EQ(signIn(kY), before.y);
        }
        giveEveryChanceToSend(*controller);
        counts.reachedAnother += leaked(setnmBefore, before.x);
      }
      if (counts.reachedAnother + counts.lost + counts.between != faultsBefore) {
        std::printf("[cut sweep] %s%s at %d: signed in %s, shown \"%s\", kept for X \"%s\"\n", mode.c_str(),
                    powerCut ? " (power cut)" : "", at, account.value_or("(none)").c_str(), shown.c_str(),
                    keptName(kX).c_str());
      }
      controller.reset();
      if (!cut) break;
    }
    std::printf("[cut sweep] %s%s: %d calls swept (%d runs), %d names that reached another account, "
                "%d names lost, %d launches between before and after\n",
                mode.c_str(), powerCut ? " (power cut at each fsync)" : "", counts.cut, counts.runs,
                counts.reachedAnother, counts.lost, counts.between);
    return counts;
  }

  void expectSound(const Counts& counts) {
    EXPECT_GT(counts.cut, 0) << "the step made no call under the home";
    EXPECT_EQ(counts.reachedAnother, 0);
    EXPECT_EQ(counts.lost, 0);
    EXPECT_EQ(counts.between, 0);
  }

  std::unique_ptr<BooksDataController> controller;
  std::string base_ = environment_.useTemporaryContainer();
};

// Each step is swept twice, each sweep a test of its own (a sweep is many launches): cut at each of its
// calls (the process killed), and at each fsync with only what was made durable kept (a power cut).
struct CutCase {
  const char* name;
  const char* step;
  bool powerCut;
};

// Named by its case, so that the test's listed name stays the same from one build to the next.
void PrintTo(const CutCase& cutCase, std::ostream* out) { *out << cutCase.name; }

class AccountCutSweepTest : public AccountCutTest, public ::testing::WithParamInterface<CutCase> {};

// A sign-out with a display name set: the next launch is the account signed in with its name, or nobody
// with the name kept for the account; the next account never gets it. From one account straight to
// another: the first one's name stays its own. From the anonymous user to an account: the listener's name
// goes to that account and to no other.
TEST_P(AccountCutSweepTest, CutAtAnyCallGivesTheNameOnlyToItsAccount) {
  expectSound(sweep(GetParam().step, GetParam().powerCut));
}

INSTANTIATE_TEST_SUITE_P(Steps, AccountCutSweepTest,
                         ::testing::Values(CutCase{"SignOut", "sign-out", false},
                                           CutCase{"SignOutPowerCut", "sign-out", true},
                                           CutCase{"Switch", "switch", false},
                                           CutCase{"SwitchPowerCut", "switch", true},
                                           CutCase{"AnonymousSignIn", "anonymous-sign-in", false},
                                           CutCase{"AnonymousSignInPowerCut", "anonymous-sign-in", true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

}  // namespace
