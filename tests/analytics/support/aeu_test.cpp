/*
 * Checks what the app's bundle, receipt file and hardware model make the MSRAEU probes answer, and
 * how the logger maps levels and shapes its lines. The fixture builds bundle directories on disk
 * and points the process-wide main bundle at them. Since answers are remembered for the process, a
 * changed bundle or model shows only after resetForTesting.
 */
#include "analytics/support/aeu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/utilities/console_logger.h"
#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "platform/system/system_log.h"
#include "tests/support/run_loop_wait.h"

using utilities::UTLLoggerFilterMask;
using utilities::UTLLoggerSetLevel;

namespace analytics {
namespace {

namespace fs = std::filesystem;

class ProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the template must be a writable array.
    char tmpl[] = "/tmp/msr-probe-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  // Bundle path, device details and remembered answers outlive the fixture, so they are put back
  // for later tests. The error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    platform::Bundle::setMainBundlePath("");
    platform::DeviceInfo::reset();
    MSRAEU::resetForTesting();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A bundle directory with an optional information dictionary and receipt file.
  std::string makeBundle(const std::string& name, const char* receiptName, bool checkEnabled = true) {
    fs::path dir = fs::path(root_) / name;
    fs::create_directories(dir / "StoreKit");
    // Only the disabled case writes an Info.plist; the others rely on the check being on when the
    // key is absent.
    if (!checkEnabled) {
      platform::Dictionary info;
      info.set("DidezidiAppStoreReceiptURLCheckEnabled", platform::Value(false));
      auto bytes = platform::writePropertyList(platform::Value(info), platform::PropertyListFormat::XML);
      std::ofstream(dir / "Info.plist", std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                                  static_cast<std::streamsize>(bytes->size()));
    }
    if (receiptName) std::ofstream(dir / "StoreKit" / receiptName) << "receipt bytes";
    platform::Bundle::setMainBundlePath(dir.string());
    // Must follow the path change, or answers worked out for the previous bundle would remain.
    MSRAEU::resetForTesting();
    return dir.string();
  }
  std::string root_;
};

TEST_F(ProbeTest, ReceiptsSimulatorModelAndExtensions) {
  struct Case {
    const char* name;
    const char* receipt;
    bool checkEnabled;
    std::string model;
    // Expected answers, in the order in which the loop asks for them.
    bool fas, asrs, nod, aex, hasURL;
  };
  // A simulator model outweighs a receipt that is present. The receipt URL exists even without a
  // file, but not when the check is turned off, and then a sandbox receipt goes unnoticed.
  const Case cases[] = {
      {"store.app", "receipt", true, "Pelloran1,1", true, false, false, false, true},
      {"sandbox.app", "sandboxReceipt", true, "Pelloran1,1", false, true, false, false, true},
      {"none.app", nullptr, true, "Pelloran1,1", false, false, false, false, true},
      {"simulator.app", "receipt", true, "x86_64", false, false, true, false, true},
      {"simulator32.app", "receipt", true, "i386", false, false, true, false, true},
      {"unchecked.app", "sandboxReceipt", false, "Pelloran1,1", false, false, false, false, false},
      {"share.appex", nullptr, true, "Pelloran1,1", false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the model changes, and before makeBundle, whose reset then clears answers based on the
    // old one.
    platform::DeviceInfo device = platform::DeviceInfo::current();
    device.hardwareModel = c.model;
    platform::DeviceInfo::setCurrent(device);
    makeBundle(c.name, c.receipt, c.checkEnabled);
    EXPECT_EQ(MSRAEU::isFAS(), c.fas);
    EXPECT_EQ(MSRAEU::isASRS(), c.asrs);
    EXPECT_EQ(MSRAEU::isNOD(), c.nod);
    EXPECT_EQ(MSRAEU::isAEX(), c.aex);
    EXPECT_EQ(MSRAEU::appStoreRURL().has_value(), c.hasURL);
    EXPECT_EQ(MSRAEU::deviceModel(), c.model);
  }
}

TEST_F(ProbeTest, StoreInstallationIsWorkedOutOncePerProcess) {
  std::string dir = makeBundle("store.app", "receipt");
  EXPECT_TRUE(MSRAEU::isFAS());
  // The first answer must survive the loss of the file; only the reset brings a new look at the
  // disk.
  fs::remove(fs::path(dir) / "StoreKit" / "receipt");
  EXPECT_TRUE(MSRAEU::isFAS());
  MSRAEU::resetForTesting();
  EXPECT_FALSE(MSRAEU::isFAS());
}

TEST(ASLLogger, LevelTableAndLineShape) {
  // Indexed by level: 6 gives 5, 7 and 8 give 7, and levels outside 0 to 8 fall back to 4.
  const std::int64_t expected[] = {3, 3, 3, 4, 4, 4, 5, 7, 7, 4, 4};
  for (std::int64_t level = 0; level <= 10; ++level) {
    EXPECT_EQ(MSRASLLogger::UTLLoggerLevelFromLogLevel(level), expected[level]) << level;
  }
  EXPECT_EQ(MSRASLLogger::UTLLoggerLevelFromLogLevel(-1), 4);

  UTLLoggerSetLevel(5);
  (void)UTLLoggerFilterMask();
  platform::SystemLog::setWritesToStandardError(false);
  platform::SystemLog::startCapture();
  MSRASLLogger logger;
  // The percent signs must come out unchanged, which shows that the message is not used as a
  // format.
  logger.logMessage("kept 100% %@", "<Tag>", 25018, 0);
  logger.logMessage("debug forced", "<Tag>", 7, 7);
  logger.logMessage("verbose dropped", "<Tag>", 8, 8);
  logger.logMessage("last", "<Tag>", 9, 1);
  // The returned pointer leads into a static list that the next call replaces, so a result must be
  // used before searching again.
  auto find = [](const std::string& piece) -> const platform::LogLine* {
    static std::vector<platform::LogLine> lines;
    lines = platform::SystemLog::capturedLines();
    for (const auto& l : lines) {
      if (l.text.find(piece) != std::string::npos) return &l;
    }
    return nullptr;
  };
  // Lines may arrive late. Waiting for the last one gives the missing "verbose dropped" line its
  // meaning.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return find("[I-ACS000009] last") != nullptr; }));
  const platform::LogLine* first = find("<Tag>[I-ACS025018] kept 100% %@");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->level, platform::LogLevel::Error);
  EXPECT_EQ(find("verbose dropped"), nullptr);
  platform::SystemLog::stopCapture();
  platform::SystemLog::setWritesToStandardError(true);
}

}  // namespace
}  // namespace analytics
