/*
 * Checks that raw addresses in a report's crash files become symbol names, offsets and library
 * names, with the test process itself playing the crashed program. The fixture registers the
 * loaded images and opens a test library; tests then write the image records and crash files with
 * real function addresses, run the processing operation and read the ".symbolicated" outputs.
 * Further tests drive the resolver, the thread array operation and the demangler directly. The
 * image records have to be written before process() or the resolver reads them.
 */
#include "services/crash/symbolication/symbolication.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "services/crash/capture/binary_images.h"
#include "services/crash/capture/loader.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/storage/file_manager.h"

// Functions of the test binary (exported: the test links with -rdynamic), laid out one after another.
extern "C" __attribute__((noinline)) int symbolicationTestAlpha(int value) {
  // Together with noinline, the empty asm statement discourages the compiler from folding the
  // function away, so its address keeps belonging to this name.
  asm volatile("");
  return value + 1;
}
extern "C" __attribute__((noinline)) int symbolicationTestBeta(int value) {
  asm volatile("");
  return value * 2;
}
namespace symtest {
// The namespace and parameter types give this function the mangled name
// _ZN7symtest12readableNameEid, which the demangling checks need. The extern "C" functions above
// have plain names.
__attribute__((noinline)) int readableName(int value, double scale) {
  asm volatile("");
  return static_cast<int>(value * scale);
}
}  // namespace symtest

namespace {

using namespace crash;
namespace fs = std::filesystem;

std::uint64_t addressOf(const void* function) { return reinterpret_cast<std::uint64_t>(function); }

// The "load" records of every image of this process, as the image tracker writes them.
void writeBinaryImages(const fs::path& file, const std::function<void(CRSBinaryImageDetails&)>& change = nullptr) {
  // dl_iterate_phdr takes a plain function pointer and one void pointer, so the lambda can't
  // capture and gets its state through this struct.
  struct Walk {
    CRSFile* file;
    bool first = true;
    const std::function<void(CRSBinaryImageDetails&)>* change;
  };
  CRSFile out;
  ASSERT_TRUE(CRSFileInitWithPathMode(&out, file.c_str(), false, false));
  Walk walk{&out, true, &change};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* w = static_cast<Walk*>(data);
        CRSLoadedImage image;
        image.slide = info->dlpi_addr;
        image.programHeaders = info->dlpi_phdr;
        image.programHeaderCount = info->dlpi_phnum;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          // The segment that maps file offset 0 begins with the ELF header, so the slide plus its
          // virtual address is where the header sits in memory.
          if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0) {
            image.header = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
          }
        }
        // readlink adds no terminator, so the buffer starts zeroed and its last byte is held back.
        char self[4096] = {};
        if (w->first) (void)::readlink("/proc/self/exe", self, sizeof(self) - 1);
        // The main program is reported first and with an empty name, so its path comes from
        // /proc/self/exe. A later image without a name gets an empty path, since `self` is filled
        // only on the first round.
        image.path = info->dlpi_name != nullptr && info->dlpi_name[0] != 0 ? info->dlpi_name : self;
        w->first = false;
        CRSBinaryImageDetails details;
        if (image.header != 0 && CRSBinaryImageFillDetails(image, &details)) {
          // Lets a test alter the details before they are written, as the build ID test does.
          if (*w->change) (*w->change)(details);
          (void)CRSBinaryImageRecordDetails(w->file, true, details);
        }
        // Any other value would end the walk before the remaining images were seen.
        return 0;
      },
      &walk);
  ASSERT_TRUE(CRSFileClose(&out));
}

// Returns the first "threads" section. An unreadable file and a file without that section both
// give an empty list, which the size checks in the tests turn into a failure.
std::vector<nlohmann::json> threadsOf(const fs::path& file) {
  const auto sections = CRSFileReadSections(file.c_str(), false);
  if (!sections) return {};
  for (const auto& section : *sections) {
    if (section.contains("threads")) return section["threads"].get<std::vector<nlohmann::json>>();
  }
  return {};
}

// Names are stored as hex text, so 6d61696e reads as main. Null becomes nullopt, which keeps an
// unresolved name distinct from an empty one.
std::optional<std::string> text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return CRSFileHexDecodeString(value.get<std::string>().c_str());
}

class CRSSymbolicationTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The images loaded now, as the tracker knows them; the test library through the loader layer.
    CRSLoader::registerAddImage(CRSBinaryImageAddCallback);
    library_ = CRSLoader::open(CRASH_SYMBOLICATION_TEST_LIBRARY, RTLD_NOW);
    ASSERT_NE(library_, nullptr);
    libraryFunction_ = ::dlsym(library_, "symbolicationLibraryFunction");
    ASSERT_NE(libraryFunction_, nullptr);
  }
  void SetUp() override {
    char pattern[] = "/tmp/crs-symbolication-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The folder name is the same 32-digit ID that the metadata gives as session_id.
    report_ = root_ / "0123456789abcdef0123456789abcdef";
    fs::create_directories(report_);
    std::ofstream(report_ / kCRSMetadataFile)
        << R"({"identity":{"session_id":"0123456789abcdef0123456789abcdef","started_at":1}})" << "\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Each inner vector becomes one thread and its numbers the stack, so {{a, b}, {c}} gives two
  // threads with two frames and one. The signal section is written whatever the file is called.
  void writeCrashFile(const char* name, const std::vector<std::vector<std::uint64_t>>& threads) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& stack : threads) list.push_back({{"stacktrace", stack}, {"crashed", false}});
    std::ofstream(report_ / name) << nlohmann::json{{"signal", {{"time", 5}}}}.dump() << "\n"
                                  << nlohmann::json{{"threads", list}}.dump() << "\n";
  }
  void process() {
    auto report = CRSInternalReport::reportWithPath(report_.string());
    ASSERT_NE(report, nullptr);
    // A new resolver each time means no image records carry over from an earlier run. The tests
    // read the output straight after start() returns, so the operation has to do its work on the
    // calling thread.
    auto operation = std::make_shared<CRSProcessReportOperation>(report, std::make_shared<CRSSymbolResolver>());
    operation->start();
  }

  // Set once for the whole suite. The library is not closed between tests, so the function's
  // address stays valid for all of them.
  static inline void* library_ = nullptr;
  static inline void* libraryFunction_ = nullptr;
  fs::path root_;
  fs::path report_;
};

TEST_F(CRSSymbolicationTest, FramesOfTheBinaryAndALibraryResolveWithOffsetsAndLibraries) {
  writeBinaryImages(report_ / kCRSBinaryImagesFile);
  const std::uint64_t alpha = addressOf(reinterpret_cast<const void*>(&symbolicationTestAlpha));
  const std::uint64_t beta = addressOf(reinterpret_cast<const void*>(&symbolicationTestBeta));
  const std::uint64_t readable = addressOf(reinterpret_cast<const void*>(&symtest::readableName));
  const std::uint64_t inLibrary = addressOf(libraryFunction_);
  // The small additions land inside the functions and come back as offsets: alpha + 3 is expected
  // as offset 3. Addresses 0 and 12 belong to no image.
  writeCrashFile(kCRSSignalFile, {{alpha + 3, readable + 4, 0}, {inLibrary + 1, 12}});
  process();
  const auto threads = threadsOf(report_ / "signal.crsrecord.symbolicated");
  ASSERT_EQ(threads.size(), 2u);
  ASSERT_EQ(threads[0].size(), 3u);
  EXPECT_EQ(text(threads[0][0]["symbol"]), "symbolicationTestAlpha");
  EXPECT_FALSE(threads[0][0].contains("raw_symbol"));  // equal to the symbol
  EXPECT_EQ(threads[0][0]["offset"], 3);
  const std::string binaryName = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(text(threads[0][0]["library"]), binaryName);
  EXPECT_EQ(text(threads[0][1]["symbol"]), "symtest::readableName(int, double)");
  // The raw name is kept here because demangling changed it.
  EXPECT_EQ(text(threads[0][1]["raw_symbol"]), "_ZN7symtest12readableNameEid");
  EXPECT_EQ(threads[0][1]["offset"], 4);
  // An address 0 and one outside every image stay unresolved.
  EXPECT_TRUE(threads[0][2]["symbol"].is_null());
  EXPECT_TRUE(threads[0][2]["raw_symbol"].is_null());
  // Unresolved names are null, but the offset remains a number.
  EXPECT_EQ(threads[0][2]["offset"], 0);
  EXPECT_TRUE(threads[0][2]["library"].is_null());
  EXPECT_EQ(text(threads[1][0]["symbol"]), "symbolicationLibraryFunction");
  EXPECT_EQ(text(threads[1][0]["library"]), fs::path(CRASH_SYMBOLICATION_TEST_LIBRARY).filename().string());
  EXPECT_TRUE(threads[1][1]["symbol"].is_null());
  (void)beta;
}

// A return address points behind its call. If the call is a function's last instruction, that is
// the first byte of the next function, so an exact start has to be credited to the function before
// it.
TEST_F(CRSSymbolicationTest, AFunctionsExactStartResolvesToThePreviousFunction) {
  writeBinaryImages(report_ / kCRSBinaryImagesFile);
  CRSSymbolResolver resolver;
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile((report_ / kCRSBinaryImagesFile).string()));
  const std::uint64_t start = addressOf(reinterpret_cast<const void*>(&symbolicationTestBeta));
  CRSSymbolFrame frame;
  frame.address = start;
  ASSERT_TRUE(resolver.updateStackFrame(frame));
  // Whatever lies 2 bytes before is named and measured from its own start, never beta at offset 0.
  Dl_info before{};
  // dladdr supplies the expected name independently of the resolver.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(start - 2), &before), 0);
  EXPECT_EQ(frame.symbol, std::string(before.dli_sname));
  EXPECT_NE(frame.symbol, "symbolicationTestBeta");
  // The offset counts from the unshifted address: if the previous function began 16 bytes before
  // beta, the result is 16 and not 14.
  EXPECT_EQ(frame.offset, start - reinterpret_cast<std::uint64_t>(before.dli_saddr));
}

TEST_F(CRSSymbolicationTest, AChangedBuildIDLeavesEveryFrameNull) {
  writeBinaryImages(report_ / kCRSBinaryImagesFile, [](CRSBinaryImageDetails& details) {
    // Swaps the first digit for one that is sure to differ, f for 0 and anything else for f. The
    // recorded image then no longer matches the loaded one, and even the library name is withheld.
    details.uuidString[0] = details.uuidString[0] == 'f' ? '0' : 'f';
  });
  const std::uint64_t alpha = addressOf(reinterpret_cast<const void*>(&symbolicationTestAlpha));
  writeCrashFile(kCRSSignalFile, {{alpha + 3, addressOf(libraryFunction_) + 1}});
  process();
  const auto threads = threadsOf(report_ / "signal.crsrecord.symbolicated");
  ASSERT_EQ(threads.size(), 1u);
  for (const auto& frame : threads[0]) {
    EXPECT_TRUE(frame["symbol"].is_null());
    EXPECT_TRUE(frame["library"].is_null());
    EXPECT_EQ(frame["offset"], 0);
  }
}

TEST_F(CRSSymbolicationTest, TwoCrashFilesGiveTwoOutputsAndOverlapsResolveToTheLowerBase) {
  writeBinaryImages(report_ / kCRSBinaryImagesFile);
  const std::uint64_t alpha = addressOf(reinterpret_cast<const void*>(&symbolicationTestAlpha));
  writeCrashFile(kCRSSignalFile, {{alpha + 1}});
  writeCrashFile(kCRSMachExceptionFile, {{alpha + 2}});
  process();
  EXPECT_TRUE(fs::exists(report_ / "signal.crsrecord.symbolicated"));
  EXPECT_TRUE(fs::exists(report_ / "mach_exception.crsrecord.symbolicated"));
  // No such crash file was written, so no output may appear for it.
  EXPECT_FALSE(fs::exists(report_ / "exception.crsrecord.symbolicated"));

  const fs::path overlap = root_ / "overlap.crsrecord";
  // The higher base is written first, so finding the lower one can't be due to the order of lines.
  std::ofstream(overlap) << R"({"load":{"path":"/high","uuid":"b","base":2000,"size":1000}})" << "\n"
                         << R"({"load":{"path":"/low","uuid":"a","base":1000,"size":5000}})" << "\n"
                         << R"({"load":{"path":"/nobase","uuid":"c","base":null,"size":10}})" << "\n";
  CRSSymbolResolver resolver;
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(overlap.string()));
  // The record whose base is null is dropped.
  EXPECT_EQ(resolver.binaryImages().size(), 2u);
  ASSERT_NE(resolver.loadedBinaryImageForPC(2500), nullptr);
  // 2500 lies in both ranges, 2000 to 3000 and 1000 to 6000.
  EXPECT_EQ((*resolver.loadedBinaryImageForPC(2500))["path"], "/low");
  // The end is exclusive: 1000 + 5000 = 6000 is the first address past the image.
  EXPECT_EQ(resolver.loadedBinaryImageForPC(6000), nullptr);
  EXPECT_FALSE(resolver.loadBinaryImagesFromFile((root_ / "missing").string()));
}

TEST_F(CRSSymbolicationTest, CancellingSkipsTheRestOfTheCurrentThread) {
  auto threads = std::make_shared<CRSThreadArray>();
  for (int t = 0; t < 2; ++t) {
    std::vector<std::shared_ptr<CRSSymbolFrame>> frames;
    // Every frame is an object of its own, because the callback below identifies a frame by its
    // address.
    for (int f = 0; f < 3; ++f) frames.push_back(std::make_shared<CRSSymbolFrame>());
    threads->push_back(frames);
  }
  CRSThreadArrayOperation operation(threads);
  std::vector<std::pair<int, int>> visited;
  int t = 0;
  operation.enumerateFramesWithBlock([&](CRSSymbolFrame& frame) {
    for (int i = 0; i < 2; ++i) {
      for (int f = 0; f < 3; ++f) {
        if ((*threads)[i][f].get() == &frame) {
          visited.emplace_back(i, f);
          t = i;
        }
      }
    }
    // Cancels from inside the callback, while the first frame is being visited.
    if (visited.size() == 1) operation.cancel();
  });
  // After the first frame: the rest of thread 0 is skipped; thread 1 is still visited, one frame at a time.
  ASSERT_GE(visited.size(), 2u);
  EXPECT_EQ(visited[0], std::make_pair(0, 0));
  EXPECT_EQ(visited[1], std::make_pair(1, 0));
  (void)t;
}

TEST(CRSDemangleTest, Table) {
  struct Case {
    const char* raw;
    std::optional<std::string> expected;
  };
  // A block suffix is cut off, the rest demangled and the suffix put back, which also works with
  // the additional leading underscore. If nothing is left before the suffix, or the rest is no
  // valid mangled name, there is no result.
  const Case cases[] = {
      {"main", std::nullopt},
      {"_ZN7symtest12readableNameEid", "symtest::readableName(int, double)"},
      {"__ZN7symtest12readableNameEid_block_invoke_2", "symtest::readableName(int, double)_block_invoke_2"},
      {"__Z_block_invoke", std::nullopt},
      {"_Znot-a-name", std::nullopt},
      {"__Zgarbage_block_invoke", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(CRSDemangleOperation::demangleSymbol(c.raw), c.expected);
  }
  // A null name is accepted and gives no result.
  EXPECT_EQ(CRSDemangleOperation::demangleSymbol(nullptr), std::nullopt);
}

}  // namespace
