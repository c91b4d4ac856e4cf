/*
 * Checks the file helpers against a real file system, below a container root that the fixture
 * makes anew for each test. Most tests build their files with writeAtomically and createDirectory,
 * then look at the result through other helpers or directly through stat and directory iteration.
 * Failures are checked in one table, which ties each operation to its Cocoa error code and the
 * errno beneath it.
 */
#include "platform/system/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/platform/system/temporary_container.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

Data bytesOf(std::string_view text) { return Data(text.begin(), text.end()); }

// The stat result is not checked: st starts zeroed, so a missing path is expected to give 0, which
// matches neither 0600 nor 0700.
mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class FilesTest : public ::testing::Test {
 protected:
  // Takes a path without a leading slash, as the separator is added here.
  std::string path(const std::string& relative) const { return container_.root() + "/" + relative; }
  testing::TemporaryContainer container_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeFileOwnerOnlyAndLeavesNoTemporaryFile) {
  const std::string file = path("state.bin");
  ASSERT_TRUE(files::writeAtomically(file, bytesOf("first version")));
  // Shorter than the first text, 6 bytes against 13, so overwriting in place without truncation
  // would leave an old tail and fail the read below.
  ASSERT_TRUE(files::writeAtomically(file, bytesOf("second")));

  EXPECT_EQ(files::read(file), bytesOf("second"));
  EXPECT_EQ(permissionsOf(file), 0600u);
  // Iterates directly because contentsOfDirectory skips hidden entries and would not show a
  // leftover temporary file.
  std::vector<std::string> everything;
  for (const auto& entry : fs::directory_iterator(container_.root())) everything.push_back(entry.path().filename());
  EXPECT_EQ(everything, std::vector<std::string>{"state.bin"});
}

TEST_F(FilesTest, FailuresCarryTheFileErrorCodePathAndErrno) {
  struct Case {
    const char* what;
    std::function<bool(Error*)> operation;
    std::int64_t code;
    int posix;
  };
  ASSERT_TRUE(files::writeAtomically(path("present"), bytesOf("x")));
  // ENOENT maps to two codes: reading and listing give NSFileReadNoSuchFileError, while writing,
  // moving and removing give NSFileNoSuchFileError. Moving "present" onto itself still counts as
  // an existing target.
  const Case cases[] = {
      {"read of a missing file", [&](Error* e) { return files::read(path("missing"), e).has_value(); },
       files::NSFileReadNoSuchFileError, ENOENT},
      {"write into a missing folder",
       [&](Error* e) { return files::writeAtomically(path("no/such/file"), bytesOf("x"), e); },
       files::NSFileNoSuchFileError, ENOENT},
      {"move of a missing file", [&](Error* e) { return files::moveItem(path("missing"), path("elsewhere"), e); },
       files::NSFileNoSuchFileError, ENOENT},
      {"move onto an existing file", [&](Error* e) { return files::moveItem(path("present"), path("present"), e); },
       files::NSFileWriteFileExistsError, EEXIST},
      {"removal of a missing file", [&](Error* e) { return files::removeItem(path("missing"), e); },
       files::NSFileNoSuchFileError, ENOENT},
      {"listing of a missing folder",
       [&](Error* e) { return files::contentsOfDirectory(path("missing"), e).has_value(); },
       files::NSFileReadNoSuchFileError, ENOENT},
      {"plain creation of an existing folder",
       [&](Error* e) { return files::createDirectory(container_.root(), false, e); }, files::NSFileWriteFileExistsError,
       EEXIST},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, so no field can be left from the case before.
    Error error;
    EXPECT_FALSE(c.operation(&error)) << c.what;
    EXPECT_EQ(error.domain, NSCocoaErrorDomain) << c.what;
    EXPECT_EQ(error.code, c.code) << c.what;
    EXPECT_TRUE(error.userInfo.get(NSFilePathErrorKey).isString()) << c.what;
    // An assertion, because the next two checks dereference the pointer.
    ASSERT_NE(error.underlyingError(), nullptr) << c.what;
    EXPECT_EQ(error.underlyingError()->domain, NSPOSIXErrorDomain) << c.what;
    EXPECT_EQ(error.underlyingError()->code, c.posix) << c.what;
  }
}

TEST_F(FilesTest, CreatesEveryMissingLevelOwnerOnly) {
  ASSERT_TRUE(files::createDirectory(path("a/b/c"), true));
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(permissionsOf(path(level)), 0700u) << level;
  EXPECT_TRUE(files::createDirectory(path("a/b"), true));  // already there
  ASSERT_TRUE(files::writeAtomically(path("file"), bytesOf("x")));
  // The flag that accepts an existing folder does not accept a regular file in its place.
  EXPECT_FALSE(files::createDirectory(path("file"), true));
}

TEST_F(FilesTest, MovesAndRemovesWholeTrees) {
  ASSERT_TRUE(files::createDirectory(path("tree/inner"), true));
  ASSERT_TRUE(files::writeAtomically(path("tree/inner/leaf"), bytesOf("leaf")));

  ASSERT_TRUE(files::moveItem(path("tree"), path("moved")));
  EXPECT_FALSE(files::exists(path("tree")));
  EXPECT_EQ(files::read(path("moved/inner/leaf")), bytesOf("leaf"));

  ASSERT_TRUE(files::removeItem(path("moved")));
  EXPECT_FALSE(files::exists(path("moved")));
}

TEST_F(FilesTest, ListingIsSortedAndSkipsHiddenEntries) {
  // Created out of order, so a sorted result cannot come from creation order. The last name has
  // the form of an atomic write's temporary: a leading dot and six characters after the final dot.
  for (const char* name : {"b", ".hidden", "a", ".state.plist.Xy12Ab"}) {
    ASSERT_TRUE(files::writeAtomically(path(name), bytesOf("x")));
  }
  // A folder is listed along with the files, under the same sorting.
  ASSERT_TRUE(files::createDirectory(path("c"), false));
  EXPECT_EQ(files::contentsOfDirectory(container_.root()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(FilesTest, AttributesReportSizeKindPermissionsAndTimes) {
  const std::string file = path("timed");
  ASSERT_TRUE(files::writeAtomically(file, bytesOf("12345")));
  // utimensat takes the access time first and the modification time second. They differ, so mixing
  // them up would show: 1,600,000,123 s plus 500,000,000 ns must read back as 1600000123.5.
  const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'123, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto attributes = files::attributes(file);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->size, 5u);
  EXPECT_FALSE(attributes->isDirectory);
  EXPECT_EQ(attributes->permissions, 0600u);
  EXPECT_DOUBLE_EQ(attributes->modificationDate.secondsSince1970, 1'600'000'123.5);
  // utimensat cannot set a creation time, so only its being present is checked.
  EXPECT_GT(attributes->creationDate.secondsSince1970, 0);

  EXPECT_TRUE(files::attributes(container_.root())->isDirectory);
  EXPECT_FALSE(files::attributes(path("missing")));
}

TEST_F(FilesTest, ExcludeFromBackupMarkIsSetReadAndCleared) {
  const std::string file = path("cache.db");
  ASSERT_TRUE(files::writeAtomically(file, bytesOf("x")));
  // An unmarked file reads as false, so the mark has to be seen going from false to true and back.
  EXPECT_FALSE(files::isExcludedFromBackup(file));

  ASSERT_TRUE(files::setExcludedFromBackup(file, true));
  EXPECT_TRUE(files::isExcludedFromBackup(file));
  ASSERT_TRUE(files::setExcludedFromBackup(file, false));
  EXPECT_FALSE(files::isExcludedFromBackup(file));

  Error error;
  EXPECT_FALSE(files::setExcludedFromBackup(path("missing"), true, &error));
  EXPECT_EQ(error.code, files::NSFileNoSuchFileError);
}

}  // namespace
}  // namespace platform
