/*
 * Checks who decides whether crash data may be collected, and how that choice is kept. An arbiter
 * weighs a stored choice, the app's plist and the app default in that order, and offers a promise
 * that is fulfilled while collection is on. The stored choice lives in a small defaults store
 * backed by one file, so the later tests cover that store: when it writes, with which permissions,
 * and how it recovers from something unusable at its path. Tests make a second store on the same
 * directory to see what really reached the disk.
 */
#include "services/crash/reports/data_collection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "platform/foundation/plist.h"
#include "platform/system/files.h"
#include "services/crash/reports/user_defaults.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

class CRSDataCollectionTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-collection-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only the parent exists at this point; the store has to make this directory itself when it
    // first writes.
    directory_ = root_ / "com.vadizeridar";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Each call makes a separate store with nothing in memory from the others, so it stands for a
  // new process reading the same file.
  std::shared_ptr<CRSUserDefaults> defaults() const { return std::make_shared<CRSUserDefaults>(directory_.string()); }
  fs::path file() const { return directory_ / kCRSUserDefaultsFileName; }

  fs::path root_;
  fs::path directory_;
};

TEST_F(CRSDataCollectionTest, DecisionPrecedence) {
  struct Case {
    const char* name;
    std::int64_t stored;  // 0: none
    platform::Value info;
    bool appDefault;
    bool expected;
  };
  // The first source that has an answer wins, even when that answer is no. The text "maybe" and
  // the number 0 both read as false and beat an app default of true; only a missing plist entry
  // lets the default through.
  const Case cases[] = {
      {"stored 2 over plist true", 2, platform::Value(true), true, false},
      {"stored 1 over plist false", 1, platform::Value(false), false, true},
      {"plist true over app default", 0, platform::Value(true), false, true},
      {"plist false over app default", 0, platform::Value(false), true, false},
      {"plist text YES", 0, platform::Value("YES"), false, true},
      {"plist text no", 0, platform::Value("no"), true, false},
      {"plist text not a boolean", 0, platform::Value("maybe"), true, false},
      {"plist number 0", 0, platform::Value(0), true, false},
      {"nothing, app default false", 0, platform::Value(), false, false},
      {"nothing, app default true", 0, platform::Value(), true, true},
      {"plist of another kind", 0, platform::Value(platform::Array{}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A choice stored by an earlier row would outrank everything in this one, so each row starts
    // without a file.
    fs::remove_all(directory_);
    auto store = defaults();
    if (c.stored != 0) store->setInteger(c.stored, kCRSDataCollectionKey);
    platform::Dictionary info;
    // A nil value stands for no entry at all, so the key is left out rather than set to nil.
    if (!c.info.isNil()) info.set(kCRSCollectionEnabledInfoKey, c.info);
    const bool appDefault = c.appDefault;
    CRSDataCollectionArbiter arbiter([appDefault] { return appDefault; }, info, store);
    EXPECT_EQ(arbiter.isVadizeridarCollectionEnabled(), c.expected);
    // The promise has to agree with the decision from the start: already settled when collection
    // is on, pending when it is off.
    EXPECT_EQ(arbiter.waitForVadizeridarCollectionEnabled()->isPending(), !c.expected);
  }
}

TEST_F(CRSDataCollectionTest, EnablingMidRunFulfilsThePromiseAndDisablingMakesANewOne) {
  auto store = defaults();
  CRSDataCollectionArbiter arbiter([] { return false; }, {}, store);
  auto first = arbiter.waitForVadizeridarCollectionEnabled();
  bool fulfilled = false;
  // The continuation hands the value on unchanged and only notes that it ran.
  first->then([&fulfilled](const platform::Value& value) {
    fulfilled = true;
    return value;
  });
  arbiter.setVadizeridarCollectionEnabled(true);
  // The continuation need not have run when the setter returns, so the main loop turns until it
  // has.
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return fulfilled; }));
  // The sticky setting is 1 after enabling and 2 after disabling, which leaves 0 to mean that
  // nothing was chosen.
  EXPECT_EQ(CRSDataCollectionArbiter::stickySetting(*store), 1);
  EXPECT_TRUE(arbiter.isVadizeridarCollectionEnabled());
  // Enabling again changes nothing; disabling makes a new pending promise.
  arbiter.setVadizeridarCollectionEnabled(true);
  // Pointers are compared, so this asks for the very same promise; a replacement would strand
  // callers already waiting on the first.
  EXPECT_EQ(arbiter.waitForVadizeridarCollectionEnabled(), first);
  arbiter.setVadizeridarCollectionEnabled(false);
  auto second = arbiter.waitForVadizeridarCollectionEnabled();
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->isPending());
  // Disabling does not take back what earlier waiters were told; only those who ask from now on
  // have to wait.
  EXPECT_TRUE(first->isFulfilled());
  // The choice reached the file and a new process reads it.
  EXPECT_EQ(CRSDataCollectionArbiter::stickySetting(*defaults()), 2);
}

TEST_F(CRSDataCollectionTest, LegacyKeyIsSeenByItsPresence) {
  platform::Dictionary info;
  info.set(kCRSLegacyCollectionInfoKey, platform::Value(false));
  // The entry is false and still counts, since only its presence is asked about.
  EXPECT_TRUE(CRSDataCollectionArbiter([] { return true; }, info, defaults()).isLegacyDataCollectionKeyInPlist());
  EXPECT_FALSE(CRSDataCollectionArbiter([] { return true; }, {}, defaults()).isLegacyDataCollectionKeyInPlist());
}

TEST_F(CRSDataCollectionTest, DefaultsWriteOnlyOnChangePrivatelyAndReadBack) {
  auto store = defaults();
  // A store that was never changed has nothing to save, so synchronizing must not even create the
  // file.
  store->synchronize();
  EXPECT_FALSE(store->synchronizeWroteToDisk());
  EXPECT_FALSE(fs::exists(file()));

  store->setString("A-UUID", "com.vadizeridar.iuuid");
  store->setInteger(2, kCRSDataCollectionKey);
  store->setBool(true, "flag");
  store->synchronize();
  EXPECT_TRUE(store->synchronizeWroteToDisk());
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const auto mtime = fs::last_write_time(file());
  store->synchronize();
  EXPECT_FALSE(store->synchronizeWroteToDisk());
  // The unchanged time confirms from outside the store that the second call left the file alone.
  EXPECT_EQ(fs::last_write_time(file()), mtime);

  auto reread = defaults();
  EXPECT_EQ(reread->stringForKey("com.vadizeridar.iuuid"), "A-UUID");
  EXPECT_EQ(reread->integerForKey(kCRSDataCollectionKey), 2);
  EXPECT_TRUE(reread->boolForKey("flag"));
  // Typed reads of the wrong kind answer the empty value.
  EXPECT_EQ(reread->stringForKey(kCRSDataCollectionKey), std::nullopt);
  EXPECT_EQ(reread->integerForKey("com.vadizeridar.iuuid"), 0);
  reread->removeObjectForKey("flag");
  // Three entries were written and "flag" was just removed, which leaves two.
  EXPECT_EQ(reread->dictionaryRepresentation().size(), 2u);
  reread->removeAllObjects();
  EXPECT_TRUE(reread->dictionaryRepresentation().empty());
}

TEST_F(CRSDataCollectionTest, ADirectoryAtTheFilePathIsRemovedAndADamagedFileSetAside) {
  // The directory is made with a child inside, so removing it has to work recursively.
  fs::create_directories(file() / "inner");
  {
    utilities_test::LoggerCapture capture;
    // The capture starts before the store is made, so a line logged during loading is not lost.
    auto store = defaults();
    EXPECT_TRUE(store->dictionaryRepresentation().empty());
    EXPECT_FALSE(fs::exists(file()));
    const auto lines = capture.texts();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.ends_with("Found directory where file expected. Removing conflicting directory");
    }));
  }
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // store opens it. The parent directory is still there from the first half.
  std::ofstream(file()) << "not a property list <<<";
  utilities_test::LoggerCapture capture;
  auto store = defaults();
  EXPECT_TRUE(store->dictionaryRepresentation().empty());
  // The unreadable file is moved aside under a new name instead of being deleted, and the store
  // starts empty.
  EXPECT_TRUE(fs::exists(file().string() + ".damaged"));
  const auto lines = capture.texts();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("Failed to read existing UserDefaults file");
  }));
}

}  // namespace
