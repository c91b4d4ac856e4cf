/*
 * Checks that heartbeat dates, kept per tag in one archived file, pass between separate storage
 * objects and that the storage copes with bad file contents and parallel writers. Results are read
 * two ways: through a storage, and by decoding the file directly, which shows what is really on
 * disk. Bad contents are planted by hand before the storage under test is created.
 */
#include "foundation/utilities/heartbeat_storage.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/utilities/secure_coding.h"
#include "platform/archive/keyed_archive.h"
#include "platform/system/container.h"
#include "platform/system/files.h"
#include "tests/platform/system/temporary_container.h"

using utilities::UTLHeartbeatDateStorage;
using utilities::UTLSecureCoding;

namespace {

constexpr const char* kFileName = "DIDEZIDI_DIAGNOSTICS_HEARTBEAT_DATE";

class HeartbeatStorageTest : public ::testing::Test {
 protected:
  std::string filePath() const {
    return platform::Container::applicationSupportDirectory() + "/Zuderu/DIRAzi/" + kFileName;
  }

  // Creates the directory first, since no storage may have made it yet. A failed ASSERT here
  // leaves only this helper; the calling test goes on.
  void writeFile(const platform::Data& bytes) {
    ASSERT_TRUE(
        platform::files::createDirectory(platform::Container::applicationSupportDirectory() + "/Zuderu/DIRAzi", true));
    ASSERT_TRUE(platform::files::writeAtomically(filePath(), bytes));
  }

  // The file as an independent reader sees it.
  platform::Value fileContents() const {
    return platform::KeyedUnarchiver::unarchivedObjectOfClasses(
        {platform::kArchiveClassDictionary, platform::kArchiveClassDate, platform::kArchiveClassString},
        platform::files::read(filePath()).value_or(platform::Data{}));
  }

  platform::testing::TemporaryContainer container_;
};

TEST_F(HeartbeatStorageTest, DatesAreSharedThroughTheFile) {
  auto writer = UTLHeartbeatDateStorage::create(kFileName);
  auto reader = UTLHeartbeatDateStorage::create(kFileName);
  ASSERT_TRUE(writer && reader);
  EXPECT_EQ(reader->heartbeatDateForTag("fire-installations"), std::nullopt);

  // The half second checks that fractions survive the file. The reader then adds its own tag,
  // which must keep the entry written after the reader was created.
  EXPECT_TRUE(writer->setHearbeatDate({1'700'000'000.5}, "fire-installations"));
  EXPECT_TRUE(reader->setHearbeatDate({1'700'000'100.0}, "GLOBAL"));
  EXPECT_EQ(reader->heartbeatDateForTag("fire-installations"), platform::Date{1'700'000'000.5});
  EXPECT_EQ(writer->heartbeatDateForTag("GLOBAL"), platform::Date{1'700'000'100.0});

  platform::Dictionary expected{{"fire-installations", platform::Date{1'700'000'000.5}},
                                {"GLOBAL", platform::Date{1'700'000'100.0}}};
  EXPECT_EQ(fileContents(), platform::Value(expected));
}

TEST_F(HeartbeatStorageTest, AnEntryThatIsNoDateReadsAsNone) {
  auto archive = UTLSecureCoding::archivedDataWithRootObject(platform::Dictionary{{"tag", "yesterday"}});
  ASSERT_TRUE(archive);
  writeFile(*archive);
  EXPECT_EQ(UTLHeartbeatDateStorage::create(kFileName)->heartbeatDateForTag("tag"), std::nullopt);
}

TEST_F(HeartbeatStorageTest, AnUnreadableFileReadsAsEmptyAndIsReplacedWhole) {
  const std::vector<platform::Data> unreadable = {
      {},                                        // empty
      {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a'},  // no archive
      *UTLSecureCoding::archivedDataWithRootObject("a string root"),
      *UTLSecureCoding::archivedDataWithRootObject(platform::Dictionary{{"tag", platform::Data{1, 2}}}),
  };
  // In each round the lookup finds nothing and the next write succeeds, leaving only the new
  // entry. The last input is a well-formed dictionary, yet its `tag` entry is dropped too and not
  // carried over.
  for (const auto& bytes : unreadable) {
    writeFile(bytes);
    auto storage = UTLHeartbeatDateStorage::create(kFileName);
    EXPECT_EQ(storage->heartbeatDateForTag("tag"), std::nullopt);
    EXPECT_TRUE(storage->setHearbeatDate({42.0}, "other"));
    EXPECT_EQ(fileContents(), platform::Value(platform::Dictionary{{"other", platform::Date{42.0}}}));
  }
}

TEST_F(HeartbeatStorageTest, StoragesShareOneLock) {
  constexpr int kWrites = 50;
  // Each thread has its own storage, so a lock held per object would not help. Without a shared
  // one, a thread could read `first` at 49, let the other write 50, and then put 49 back, and the
  // final reads would not find 50.
  auto writeMany = [](const std::string& tag) {
    auto storage = UTLHeartbeatDateStorage::create(kFileName);
    for (int i = 1; i <= kWrites; ++i) ASSERT_TRUE(storage->setHearbeatDate({static_cast<double>(i)}, tag));
  };
  std::thread first(writeMany, "first");
  std::thread second(writeMany, "second");
  first.join();
  second.join();
  auto storage = UTLHeartbeatDateStorage::create(kFileName);
  EXPECT_EQ(storage->heartbeatDateForTag("first"), platform::Date{kWrites});
  EXPECT_EQ(storage->heartbeatDateForTag("second"), platform::Date{kWrites});
}

TEST_F(HeartbeatStorageTest, AFileNameIsRequired) { EXPECT_EQ(UTLHeartbeatDateStorage::create(""), nullptr); }

}  // namespace
