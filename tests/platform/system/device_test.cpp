/*
 * Checks what the program reports about its device and its own process. Language, locale, time
 * zone and uptime are compared with the host's environment and kernel, while the model and idiom
 * must come from configuration. Tests that replace the current DeviceInfo or ProcessInfo call
 * reset() afterwards, because the replacement outlives the local object it was set from.
 */
#include "platform/system/device.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <cmath>
#include <fstream>
#include <optional>

#include "tests/platform/system/temporary_container.h"

namespace platform {
namespace {

// Sets or, for a null value, unsets several variables for one scope. Name each variable once: the
// destructor restores in listing order, so a repeated name would end with its first temporary
// value instead of the original.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DeviceInfoTest, LanguageLocaleAndTimeZoneComeFromTheHost) {
  struct Case {
    const char* language;
    const char* lang;
    const char* tz;
    std::vector<std::string> languages;
    const char* locale;
    const char* country;
    const char* timeZone;
  };
  // Underscores become hyphens in the language list but stay in the locale, and the encoding
  // suffix is dropped. LANGUAGE "pt_BR:en" keeps its order as pt-BR, en; a leading colon in TZ is
  // removed; "C" falls back to en_US; "fr" names no territory, so its country is empty.
  const Case cases[] = {
      {nullptr, "de_DE.UTF-8", "Europe/Berlin", {"de-DE"}, "de_DE", "DE", "Europe/Berlin"},
      {"pt_BR:en", "pt_BR.UTF-8", ":America/Sao_Paulo", {"pt-BR", "en"}, "pt_BR", "BR", "America/Sao_Paulo"},
      {nullptr, "C", "UTC", {"en-US"}, "en_US", "US", "UTC"},
      {nullptr, "fr", "UTC", {"fr"}, "fr", "", "UTC"},
  };
  for (const auto& c : cases) {
    // LC_ALL and LC_MESSAGES take precedence over LANG, so a value inherited from the host would
    // hide the one under test.
    ScopedEnvironment environment{
        {"LANGUAGE", c.language}, {"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", c.lang}, {"TZ", c.tz}};
    DeviceInfo info = DeviceInfo::fromHost();
    EXPECT_EQ(info.preferredLanguages, c.languages) << c.lang;
    EXPECT_EQ(info.localeIdentifier, c.locale) << c.lang;
    EXPECT_EQ(info.countryCode, c.country) << c.lang;
    EXPECT_EQ(info.timeZoneName, c.timeZone) << c.lang;
  }
}

TEST(DeviceInfoTest, ModelIsConfiguredNeverTheHostMachine) {
  utsname host{};
  ASSERT_EQ(::uname(&host), 0);
  DeviceInfo defaults = DeviceInfo::current();
  EXPECT_NE(defaults.hardwareModel, host.machine);
  EXPECT_EQ(defaults.idiom, UserInterfaceIdiom::Phone);

  // Starts from a copy of the defaults, so the untouched fields stay valid and defaults can still
  // be compared after the reset.
  DeviceInfo tablet = defaults;
  tablet.hardwareModel = "Tablet7,3";
  tablet.idiom = UserInterfaceIdiom::Pad;
  tablet.screenScale = 2;
  DeviceInfo::setCurrent(tablet);
  EXPECT_EQ(DeviceInfo::current().hardwareModel, "Tablet7,3");
  EXPECT_EQ(DeviceInfo::current().idiom, UserInterfaceIdiom::Pad);
  EXPECT_EQ(DeviceInfo::current().screenScale, 2);
  DeviceInfo::reset();
  EXPECT_EQ(DeviceInfo::current().hardwareModel, defaults.hardwareModel);
}

TEST(DeviceInfoTest, VendorIdentifierIsConfiguredOrKeptInTheContainer) {
  testing::TemporaryContainer container;
  std::string made = DeviceInfo::vendorIdentifier();
  // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 follows 8 digits, a hyphen, 4
  // digits and a hyphen, so it is the version digit; 4 marks a random UUID.
  EXPECT_EQ(made.size(), 36u);
  EXPECT_EQ(made[14], '4');
  EXPECT_EQ(made, DeviceInfo::vendorIdentifier());

  DeviceInfo device = DeviceInfo::current();
  device.identifierForVendor = "00000000-0000-4000-8000-000000000001";
  DeviceInfo::setCurrent(device);
  EXPECT_EQ(DeviceInfo::vendorIdentifier(), "00000000-0000-4000-8000-000000000001");
  // Without this the configured identifier would still answer below, and the last check would pass
  // without using the second container.
  DeviceInfo::reset();

  testing::TemporaryContainer other;  // another installation
  EXPECT_NE(DeviceInfo::vendorIdentifier(), made);
}

TEST(ProcessInfoTest, ArgumentsAndNameComeFromTheProcessUntilReplaced) {
  ProcessInfo process = ProcessInfo::current();
  ASSERT_FALSE(process.arguments.empty());
  // A search rather than an equality, since the first argument may carry a path before the name.
  EXPECT_NE(process.arguments[0].find(process.processName), std::string::npos);
  EXPECT_EQ(process.processIdentifier, ::getpid());

  ProcessInfo::setCurrent({{"app", "-DZDebugEnabled"}, "app", 42});
  EXPECT_EQ(ProcessInfo::current().arguments, (std::vector<std::string>{"app", "-DZDebugEnabled"}));
  ProcessInfo::reset();
  EXPECT_EQ(ProcessInfo::current().arguments, process.arguments);
}

TEST(ProcessInfoTest, UptimeAndBootTimeAgreeWithTheKernel) {
  // The kernel's figure is read between two of ours (it is cut to hundredths): an order, not a speed.
  const double before = ProcessInfo::systemUptime();
  double procUptime = 0;
  std::ifstream("/proc/uptime") >> procUptime;
  const double uptime = ProcessInfo::systemUptime();
  // Cutting to hundredths can lose almost 0.01 s: an uptime of 12.349 reads as 12.34, which is
  // 0.009 lower. The allowance covers that and a little rounding.
  EXPECT_GE(procUptime, before - 0.011);
  EXPECT_LE(procUptime, uptime);
  EXPECT_LE(uptime, ProcessInfo::systemUptime());

  // Stays 0 if the word is not found, which then fails the comparison below.
  std::int64_t btime = 0;
  std::ifstream stat("/proc/stat");
  for (std::string word; stat >> word;) {
    if (word == "btime") {
      stat >> btime;
      break;
    }
  }
  auto boot = ProcessInfo::kernelBootTime();
  EXPECT_NEAR(static_cast<double>(boot.seconds), static_cast<double>(btime), 2.0);
  EXPECT_GE(boot.microseconds, 0);
  EXPECT_LT(boot.microseconds, 1'000'000);
  // Must match to the microsecond, so callers can compare boot times for equality within a run.
  auto again = ProcessInfo::kernelBootTime();
  EXPECT_EQ(again.seconds, boot.seconds);
  EXPECT_EQ(again.microseconds, boot.microseconds);
}

}  // namespace
}  // namespace platform
