/*
 * Checks how loaded and unloaded images are written to a record file and tracked in a table that
 * maps an address to its image. The fixture initializes the context with the image hooks, and
 * changes seen by the loader are then processed on the binary images queue. Reading through
 * records() drains that queue first, so a test sees what was queued before it. Expected values
 * come from outside the code under test, such as readelf and /proc. The bundle test at the end
 * needs no context and writes single records into a pipe.
 */
#include "services/crash/capture/binary_images.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dispatch/queue.h"
#include "services/crash/capture/loader.h"
#include "services/crash/capture/record_file.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/spawn.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

// The build-id as an independent tool reads it from the file: the first 16 bytes as 32 digits.
std::string buildIdPrefix(const std::string& path) {
  std::string command = "readelf -n '" + path + "' 2>/dev/null";
  const std::string out = testspawn::runShell(command).output;
  const std::string key = "Build ID: ";
  const std::size_t at = out.find(key);
  if (at == std::string::npos) return {};
  // Build ids are often 20 bytes, or 40 digits, of which the first 32 are kept. substr stops at
  // the end of the output, so an id that is too short fails the length check and yields an empty
  // string, as does a file without one.
  std::string id = out.substr(at + key.size(), 32);
  return id.size() == 32 ? id : std::string();
}

std::string selfPath() {
  char buffer[PATH_MAX];
  // readlink does not terminate the text, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class CRSBinaryImageTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-images-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The loader's state belongs to the process and outlives a test, so it is cleared before the
    // context starts listening to it again.
    CRSLoader::resetForTesting();
    CRSContextInitData data;
    // Report and root are the same directory here, which puts the image records, the metadata and
    // the SDK log side by side.
    data.reportPath = root_.string();
    data.rootPath = root_.string();
    data.sdkVersion = "8.11.0";
    CRSContextSetup setup;
    setup.binaryImageInit = CRSBinaryImageInit;
    setup.writeExecutable = CRSBinaryImageRecordExecutable;
    ASSERT_TRUE(CRSContextInitialize(data, setup));
    ASSERT_TRUE(testsupport::runMainLoopUntil(CRSContextIsInitialized));
    // Images that were loaded before initialization are recorded through the queue as well.
    // Waiting here means that a test starts with them already in the table.
    drain();
  }
  void TearDown() override {
    CRSLoader::resetForTesting();
    fs::remove_all(root_);
  }
  static void drain() { CRSContextBinaryImagesQueue()->sync([] {}); }
  std::vector<nlohmann::json> records() const {
    drain();
    // A file that can't be read becomes an empty list. The searches then find nothing, and the
    // test fails on its null check instead of on an empty optional.
    return CRSFileReadSections((root_ / "binary_images.crsrecord").c_str(), false).value_or(std::vector<nlohmann::json>{});
  }
  // Returns the first record of the given kind whose path contains the text. The pointer leads
  // into the list passed in, so it is good only until that list is changed or destroyed.
  static const nlohmann::json* find(const std::vector<nlohmann::json>& list, const char* section,
                                    const std::string& pathPart) {
    for (const auto& record : list) {
      if (record.contains(section) && record[section]["path"].is_string() &&
          record[section]["path"].get<std::string>().find(pathPart) != std::string::npos) {
        return &record[section];
      }
    }
    return nullptr;
  }
  fs::path root_;
};

TEST_F(CRSBinaryImageTest, LoadedImagesAreRecordedWithBuildIdsAndFoundByAddress) {
  const std::vector<nlohmann::json> list = records();
  const std::string self = selfPath();
  const nlohmann::json* program = find(list, "load", self);
  ASSERT_NE(program, nullptr) << self;
  EXPECT_EQ((*program)["uuid"], buildIdPrefix(self));
  EXPECT_GT((*program)["size"].get<std::uint64_t>(), 0u);
  const nlohmann::json* libc = find(list, "load", "libc.so");
  ASSERT_NE(libc, nullptr);
  EXPECT_EQ((*libc)["uuid"], buildIdPrefix((*libc)["path"].get<std::string>()));

  // A function of this program resolves to the program's node.
  CRSBinaryImageNodeCopy node;
  // The address of a function in this file stands in for a program counter. The lookup has to find
  // the image whose range contains it, not one that starts exactly there.
  const auto here = reinterpret_cast<std::uint64_t>(&buildIdPrefix);
  ASSERT_TRUE(CRSBinaryImageSafeFindImageForAddress(here, &node));
  EXPECT_EQ(node.baseAddress, (*program)["base"].get<std::uint64_t>());
  EXPECT_NE(node.ehFrame, 0u);
  EXPECT_EQ(node.unwindInfo, 0u);
  // Free table slots have a base address of 0, so very low addresses are the ones that could match
  // a free slot by mistake.
  EXPECT_FALSE(CRSBinaryImageSafeFindImageForAddress(0, &node));
  EXPECT_FALSE(CRSBinaryImageSafeFindImageForAddress(8, &node));

  CRSBinaryImageDetails details;
  ASSERT_TRUE(CRSBinaryImageFindImageForUUID((*program)["uuid"].get<std::string>().c_str(), &details));
  EXPECT_EQ(details.path, self);

  // The metadata's executable section.
  auto metadata = CRSFileReadSections((root_ / "metadata.crsrecord").c_str(), false);
  ASSERT_TRUE(metadata);
  // The executable section comes last of the four, so it is found by position. Its identity, base
  // and size have to agree with the program's load record.
  ASSERT_EQ(metadata->size(), 4u);
  const nlohmann::json& executable = (*metadata)[3]["executable"];
#if defined(__x86_64__)
  EXPECT_EQ(executable["architecture"], "x86_64");
#elif defined(__aarch64__)
  // The name differs from the compiler's: an aarch64 build is recorded as "arm64".
  EXPECT_EQ(executable["architecture"], "arm64");
#endif
  EXPECT_EQ(executable["uuid"], (*program)["uuid"]);
  EXPECT_EQ(executable["base"], (*program)["base"]);
  EXPECT_EQ(executable["size"], (*program)["size"]);
  EXPECT_EQ(executable["encrypted"], false);
  EXPECT_EQ(executable["minimum_sdk_version"], "0.0.0");
  EXPECT_EQ(executable["built_sdk_version"], "0.0.0");
}

TEST_F(CRSBinaryImageTest, OpenAndCloseThroughTheLoaderRecordLoadAndUnload) {
  // Opening through the loader wrapper is what gets the image recorded. The symbol lookup below
  // can use dlsym directly, since it neither loads nor unloads anything.
  void* handle = CRSLoader::open(CRASH_TEST_IMAGE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const auto function = reinterpret_cast<std::uint64_t>(::dlsym(handle, "crashTestImageFunction"));
  ASSERT_NE(function, 0u);
  std::vector<nlohmann::json> list = records();
  const nlohmann::json* found = find(list, "load", "crash_test_image");
  ASSERT_NE(found, nullptr);
  // A copy, because the list that the pointer leads into is replaced after the close, while the
  // load record is still needed for comparison with the unload record.
  const nlohmann::json loadRecord = *found;
  const nlohmann::json* load = &loadRecord;
  EXPECT_EQ((*load)["uuid"], buildIdPrefix(CRASH_TEST_IMAGE));
  CRSBinaryImageNodeCopy node;
  ASSERT_TRUE(CRSBinaryImageSafeFindImageForAddress(function, &node));
  EXPECT_EQ(node.baseAddress, (*load)["base"].get<std::uint64_t>());
  // The image covers its base address up to, but not including, base plus size.
  EXPECT_LE(node.baseAddress, function);
  EXPECT_LT(function, node.baseAddress + node.size);

  ASSERT_EQ(CRSLoader::close(handle), 0);
  list = records();
  const nlohmann::json* unload = find(list, "unload", "crash_test_image");
  ASSERT_NE(unload, nullptr);
  EXPECT_EQ((*unload)["base"], (*load)["base"]);
  EXPECT_EQ((*unload)["uuid"], (*load)["uuid"]);
  // The function's address is just a number after the close; nothing calls it. It must no longer
  // resolve, or an image loaded there later could be mistaken for this one.
  EXPECT_FALSE(CRSBinaryImageSafeFindImageForAddress(function, &node));
}

TEST_F(CRSBinaryImageTest, AFullTableStillWritesTheRecordButCannotFindTheImage) {
  CRSContextWritable* writable = CRSContextWritableGet();
  int used = 0;
  // Counts the occupied slots, since the number of real images differs between systems.
  for (const CRSBinaryImageNode& n : writable->binaryImages.nodes) used += n.baseAddress.load() != 0 ? 1 : 0;
  const std::uint64_t fakeBase = 0x7e0000000000;
  // The bound is inclusive, so one image more than there are free slots is added. With 10 free
  // slots, i runs from 0 to 10, and the image numbered 10 is the one without a slot.
  for (int i = 0; i <= kCRSBinaryImageSlots - used; ++i) {
    CRSBinaryImageDetails details;
    // Bases are 0x10000 apart and images 0x1000 long, so the ranges can't overlap and an address
    // belongs to one fake image at most.
    details.baseAddress = fakeBase + static_cast<std::uint64_t>(i) * 0x10000;
    details.size = 0x1000;
    details.path = "/opt/fake/image" + std::to_string(i) + ".so";
    // The details are captured by value because the block may run after this pass of the loop has
    // ended.
    CRSContextBinaryImagesQueue()->async([details] { CRSBinaryImageRecordSlice(true, details); });
  }
  const int last = kCRSBinaryImageSlots - used;
  const std::vector<nlohmann::json> list = records();
  EXPECT_NE(find(list, "load", "/opt/fake/image" + std::to_string(last) + ".so"), nullptr);
  CRSBinaryImageNodeCopy node;
  EXPECT_TRUE(CRSBinaryImageSafeFindImageForAddress(fakeBase + 0x10, &node));
  // The last image is in the record file but not in the table, so the same offset that resolves in
  // the first fake image finds nothing here. The log read below holds the matching error.
  EXPECT_FALSE(CRSBinaryImageSafeFindImageForAddress(fakeBase + static_cast<std::uint64_t>(last) * 0x10000 + 0x10, &node));
  std::ifstream in(root_ / "sdk.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("Error: Unable to track a loaded node 0x"), std::string::npos);
}

TEST(CRSBinaryImageBundleTest, BundleKeysOnlyForFrameworksOutsideSystem) {
  CRSBinaryImageSetBundleReader([](const std::string& bundle) -> std::optional<CRSBundleFacts> {
    if (bundle.ends_with(".framework")) return CRSBundleFacts{"org.example.kit", "12", ""};
    return std::nullopt;
  });
  struct Case {
    const char* path;
    bool keys;
  } cases[] = {
      {"/opt/app/Kit.framework/Kit", true},
      {"/System/Library/Kit.framework/Kit", false},
      {"/usr/lib/libkit.so", false},
  };
  for (const Case& c : cases) {
    // A pipe takes the place of the record file. One record is small enough for the pipe's buffer,
    // so it can be written completely before anything reads it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    CRSFile file;
    ASSERT_TRUE(CRSFileInitWithDescriptor(&file, fds[1], false));
    CRSBinaryImageDetails details;
    details.path = c.path;
    details.baseAddress = 0x1000;
    ASSERT_TRUE(CRSBinaryImageRecordDetails(&file, true, details));
    // Closing before the read makes sure that the whole record has left the file object. The
    // single read then has to fit it into the 1024-byte buffer.
    ASSERT_TRUE(CRSFileClose(&file));
    char buffer[1024];
    const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
    ::close(fds[0]);
    const auto record = nlohmann::json::parse(std::string(buffer, static_cast<std::size_t>(n)))["load"];
    EXPECT_EQ(record.contains("bundle_id"), c.keys) << c.path;
    EXPECT_EQ(record.contains("build_version"), c.keys) << c.path;
    EXPECT_FALSE(record.contains("display_version")) << c.path;  // empty: left out
  }
  CRSBinaryImageSetBundleReader(nullptr);
}

}  // namespace
