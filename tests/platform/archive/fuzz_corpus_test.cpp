// Replays the property-list fuzz target's seed corpus through the calls the target makes, so a seed
// that starts failing (or aborting) shows up in the ordinary test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/foundation/plist.h"

namespace platform {
namespace {

// Directory iteration order is unspecified, so the paths are sorted to replay the seeds in the
// same order on each run. A missing directory throws and so fails the test.
std::vector<std::filesystem::path> seeds(const std::string& target) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(PL_FUZZ_CORPUS) / target)) {
    out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzSeeds, PropertyListCorpus) {
  const std::set<std::string> plain = {kArchiveClassString, kArchiveClassNumber, kArchiveClassDate,
                                       kArchiveClassData,   kArchiveClassArray,  kArchiveClassDictionary,
                                       kArchiveClassNull};
  const auto files = seeds("property_list");
  // Without this floor an empty or half-copied corpus would pass, since the loop would have
  // nothing to check.
  ASSERT_GE(files.size(), 5u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const auto bytes = readAll(file);
    // The file name carries the expectation: a "damaged_" prefix means the parser must refuse the
    // bytes.
    const bool damaged = file.filename().string().starts_with("damaged_");
    Error error;
    const Value value = parsePropertyList(bytes, &error);
    if (damaged) {
      EXPECT_TRUE(value.isNil());
      EXPECT_EQ(error.code, NSPropertyListReadCorruptError);
    } else {
      ASSERT_TRUE(value.isDictionary()) << error.description();
      auto written = writePropertyList(value, PropertyListFormat::Binary);
      ASSERT_TRUE(written);
      // Values are compared rather than bytes, because a seed need not already be in the binary
      // form written here.
      EXPECT_EQ(parsePropertyList(*written), value);
    }
    Error archiveError;
    // Damaged seeds go through this call too. A well-formed property list is not enough for it:
    // apart from the one real archive, each seed must give nil and a set error.
    const Value root = KeyedUnarchiver::unarchivedObjectOfClasses(plain, Data(bytes.begin(), bytes.end()), &archiveError);
    if (file.filename() == "keyed_archive.bplist") {
      EXPECT_EQ(root["title"], Value("Emma"));
    } else {
      EXPECT_TRUE(root.isNil());
      EXPECT_TRUE(archiveError.isSet());
    }
  }
}

}  // namespace
}  // namespace platform
