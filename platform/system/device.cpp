/*
 * Gathers facts about the host, such as locale, languages, time zone, arguments and clocks, and
 * keeps one current value per kind for the whole process. `current()` builds the value through
 * `fromHost()` on first use and hands out copies; `setCurrent` replaces it and `reset` discards
 * it, so the next call reads the host again. The vendor identifier is kept apart, in a file in the
 * container's Library. Uptime and boot time come straight from the kernel's clocks and ignore any
 * replaced value.
 */
#include "platform/system/device.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>

#include "platform/system/container.h"
#include "platform/system/files.h"

namespace platform {
namespace {

constexpr const char* kDefaultLocale = "en_US";
constexpr const char* kDefaultTimeZone = "UTC";
constexpr const char* kVendorIdentifierFile = ".vendor-identifier";  // in the container's Library

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "de_DE.UTF-8@euro" -> "de_DE"; empty for the C locale.
std::string localeFromPosix(std::string name) {
  name = name.substr(0, name.find_first_of(".@"));
  return (name == "C" || name == "POSIX") ? std::string() : name;
}

std::string languageFromLocale(const std::string& locale) {
  std::string language = locale;
  for (char& c : language) {
    if (c == '_') c = '-';
  }
  return language;
}

std::string hostTimeZoneName() {
  std::string tz = environment("TZ");
  // TZ may carry a leading colon before a zone file's name: ":Europe/Berlin" becomes
  // "Europe/Berlin".
  if (!tz.empty()) return tz.starts_with(':') ? tz.substr(1) : tz;
  std::ifstream file("/etc/timezone");
  std::string name;
  if (file && std::getline(file, name) && !name.empty()) return name;
  char target[512];
  // `readlink` does not terminate the text, so the string below is built from the returned length.
  ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    std::string link(target, static_cast<size_t>(n));
    const std::string marker = "zoneinfo/";
    // "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin": the zone's name is whatever
    // follows the marker.
    if (auto at = link.find(marker); at != std::string::npos) return link.substr(at + marker.size());
  }
  return kDefaultTimeZone;
}

std::int64_t hostSecondsFromGMT() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // Seconds east of UTC with daylight saving applied for this moment, for example 3600 in Berlin
  // in winter and 7200 in summer.
  return local.tm_gmtoff;
}

// Holds an optional value filled on demand; an empty one means "ask the host at the next `get`".
template <class T>
struct Current {
  std::mutex mutex;
  std::optional<T> value;

  T get() {
    std::lock_guard lock(mutex);
    // Runs with the mutex held, and the mutex is not recursive, so `T::fromHost` must not call
    // `T::current`.
    if (!value) value = T::fromHost();
    return *value;
  }
  void set(std::optional<T> v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
};

Current<DeviceInfo>& currentDevice() {
  static auto* c = new Current<DeviceInfo>();
  return *c;
}
Current<ProcessInfo>& currentProcess() {
  static auto* c = new Current<ProcessInfo>();
  return *c;
}

double clockSeconds(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// A random (version 4) UUID as upper-case text.
std::string randomUUID() {
  std::array<std::uint8_t, 16> bytes;
  std::random_device random;
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  // Puts the version, 4, in the upper half of byte 6: 0xFF becomes 0x4F.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  // Sets the top two bits of byte 8 to the variant 10, so its first hex digit is 8, 9, A or B.
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    text += hex;
  }
  return text;
}

}  // namespace

DeviceInfo DeviceInfo::fromHost() {
  DeviceInfo info;
  std::string locale;
  // The first variable that names a real locale wins; one that is unset, or says "C" or "POSIX",
  // passes the choice to the next.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (locale = localeFromPosix(environment(name)); !locale.empty()) break;
  }
  if (locale.empty()) locale = kDefaultLocale;
  info.localeIdentifier = locale;
  if (auto underscore = locale.find('_'); underscore != std::string::npos) {
    info.countryCode = locale.substr(underscore + 1);
  }
  // LANGUAGE lists the preferred languages in order ("de_DE:en"); otherwise the locale's language.
  std::string languages = environment("LANGUAGE");
  // For "de_DE:en" the pieces are [0,5) and [6,8), giving "de-DE" and "en"; `start` then becomes 9
  // and ends the loop. Empty pieces and the C locale are skipped.
  for (size_t start = 0; start < languages.size();) {
    size_t end = languages.find(':', start);
    if (end == std::string::npos) end = languages.size();
    if (auto one = localeFromPosix(languages.substr(start, end - start)); !one.empty()) {
      info.preferredLanguages.push_back(languageFromLocale(one));
    }
    start = end + 1;
  }
  if (info.preferredLanguages.empty()) info.preferredLanguages.push_back(languageFromLocale(locale));
  info.timeZoneName = hostTimeZoneName();
  info.secondsFromGMT = hostSecondsFromGMT();
  return info;
}

DeviceInfo DeviceInfo::current() { return currentDevice().get(); }

std::string DeviceInfo::vendorIdentifier() {
  if (std::string configured = current().identifierForVendor; !configured.empty()) return configured;
  static std::mutex mutex;
  // Reading and making the identifier happen under one lock, so two threads on a first launch
  // cannot each make their own.
  std::lock_guard lock(mutex);
  const std::string path = Container::libraryDirectory() + "/" + kVendorIdentifierFile;
  if (auto stored = files::read(path); stored && !stored->empty()) return std::string(stored->begin(), stored->end());
  std::string made = randomUUID();
  files::writeAtomically(path, Data(made.begin(), made.end()));
  return made;
}
void DeviceInfo::setCurrent(DeviceInfo info) { currentDevice().set(std::move(info)); }
void DeviceInfo::reset() { currentDevice().set(std::nullopt); }

ProcessInfo ProcessInfo::fromHost() {
  ProcessInfo info;
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Each argument ends with a NUL: "app\0-x\0" gives "app" and "-x". An empty argument between two
  // NULs is kept, so positions match the real command line.
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    info.arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::error_code ec;
  info.processName = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  info.processIdentifier = ::getpid();
  return info;
}

ProcessInfo ProcessInfo::current() { return currentProcess().get(); }
void ProcessInfo::setCurrent(ProcessInfo info) { currentProcess().set(std::move(info)); }
void ProcessInfo::reset() { currentProcess().set(std::nullopt); }

double ProcessInfo::systemUptime() { return clockSeconds(CLOCK_BOOTTIME); }

ProcessInfo::BootTime ProcessInfo::kernelBootTime() {
  // Boot time is the difference of two clocks read one after the other, and the wall clock may be
  // adjusted later. A fresh calculation could differ slightly, hence the single static result.
  static const BootTime bootTime = [] {
    double boot = clockSeconds(CLOCK_REALTIME) - clockSeconds(CLOCK_BOOTTIME);
    // Rounded as a whole before splitting, so a fraction that rounds up to a full second carries
    // into `seconds`: 99.9999996 becomes 100 and 0, not 99 and 1000000.
    auto micros = static_cast<std::int64_t>(std::llround(boot * 1e6));
    return BootTime{micros / 1'000'000, micros % 1'000'000};
  }();
  return bootTime;
}

}  // namespace platform
