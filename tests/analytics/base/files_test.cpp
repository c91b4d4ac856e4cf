/*
 * Exercises the path builders and the file operations on a real directory tree. Each test gets its
 * own temporary container root, so the paths built by the code under test resolve inside it and
 * vanish with it. The suite test follows one preferences file from the Preferences folder to
 * Application Support and back, then tries names that would escape those folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analytics/base/files.h"
#include "analytics/base/monitor.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/plist.h"
#include "platform/system/container.h"
#include "platform/system/files.h"

namespace analytics {
namespace {

namespace fs = std::filesystem;

// The container root is process-wide state: it has to point at the new directory before a path is
// built, and is reset before that directory is removed.
class Files : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/msr-files-XXXXXX";
    root = ::mkdtemp(tmpl);
    platform::Container::setRoot(root);
  }
  void TearDown() override {
    platform::Container::setRoot("");
    fs::remove_all(root);
  }
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string root;
};

TEST_F(Files, PathBuilders) {
  std::string support = platform::Container::applicationSupportDirectory();
  EXPECT_EQ(MSRApplicationSupportPath("zuderu-app-measurement.sql"), support + "/Zuderu/Measurement/zuderu-app-measurement.sql");
  EXPECT_EQ(MSRApplicationSupportPlistPath("x"), support + "/Zuderu/Measurement/x.plist");
  EXPECT_EQ(MSRApplicationSupportPlistPath("x.plist"), support + "/Zuderu/Measurement/x.plist");
  // The Preferences builder appends .plist even when the name already ends in it, while the
  // Application Support builder adds it only when absent. A suite name is therefore taken
  // literally here.
  EXPECT_EQ(MSRPreferencesPlistPath("x.plist"), platform::Container::libraryDirectory() + "/Preferences/x.plist.plist");
  EXPECT_EQ(MSRApplicationSupportPath(""), "");
  EXPECT_EQ(MSRPreferencesPlistPath(""), "");
}

TEST_F(Files, MoveDeleteAndBackupMark) {
  std::string a = root + "/a.txt", b = root + "/deep/er/b.txt";
  EXPECT_FALSE(MSRMoveItemAtPath("", b, true));
  EXPECT_TRUE(MSRMoveItemAtPath(root + "/missing", b, false));  // nothing to move
  write(a, "source");
  EXPECT_TRUE(MSRMoveItemAtPath(a, b, false));  // parents created
  EXPECT_EQ(read(b), "source");
  EXPECT_FALSE(fs::exists(a));
  write(a, "newer");
  EXPECT_TRUE(MSRMoveItemAtPath(a, b, false));  // existing destination kept, source removed
  EXPECT_EQ(read(b), "source");
  EXPECT_FALSE(fs::exists(a));
  write(a, "newer");
  EXPECT_TRUE(MSRMoveItemAtPath(a, b, true));
  EXPECT_EQ(read(b), "newer");
  fs::create_directories(root + "/dir");
  // A directory is refused as a source, and below as a destination even with overwriting on; the
  // refused move leaves its source file in place.
  EXPECT_FALSE(MSRMoveItemAtPath(root + "/dir", root + "/c", true));
  write(a, "x");
  EXPECT_FALSE(MSRMoveItemAtPath(a, root + "/dir", true));
  EXPECT_TRUE(fs::exists(a));

  platform::Error error;
  EXPECT_FALSE(MSRDeleteFileAtPath("", &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.localizedDescription(), "Received empty path for deleting file");
  EXPECT_TRUE(MSRExcludePathFromBackup(b, &error));
  EXPECT_TRUE(platform::files::isExcludedFromBackup(b));
  EXPECT_TRUE(MSRDeleteFileAtPath(b, &error));
  EXPECT_FALSE(fs::exists(b));
}

TEST_F(Files, SuiteMigrateAndRestore) {
  const std::string suite = "com.zuderu.vov.measurement";
  {
    platform::UserDefaults defaults(suite);
    defaults.setObject(platform::Value("v"), "/zuderu/measurement/k");
    // Migration works on the file, so the value has to reach the disk before the path checks
    // below.
    ASSERT_TRUE(defaults.synchronize());
  }
  std::string prefs = MSRPreferencesPlistPath(suite), stored = MSRApplicationSupportPlistPath(suite);
  ASSERT_TRUE(fs::exists(prefs));
  EXPECT_TRUE(MSRMigrateUserDefaultsSuite(suite));
  EXPECT_FALSE(fs::exists(prefs));
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_TRUE(MSRRestoreUserDefaultsSuite(suite));
  EXPECT_FALSE(fs::exists(stored));
  // A new object reads the suite after the round trip, showing that the restored file still
  // carries the value.
  platform::UserDefaults reread(suite);
  EXPECT_EQ(reread.objectForKey("/zuderu/measurement/k"), platform::Value("v"));

  // Names that would leave the folder touch nothing.
  write(root + "/Library/x.plist", "keep");
  // From the Preferences folder "../x" leads to Library/x.plist, the file just written, so its
  // unchanged text shows that the name was refused before a move or delete.
  for (const char* bad : {"../x", "..", ".", "a/b"}) {
    EXPECT_FALSE(MSRMigrateUserDefaultsSuite(bad)) << bad;
    EXPECT_FALSE(MSRRestoreUserDefaultsSuite(bad)) << bad;
  }
  EXPECT_EQ(read(root + "/Library/x.plist"), "keep");
  EXPECT_FALSE(MSRMigrateUserDefaultsSuite(""));
}

}  // namespace
}  // namespace analytics
