/*
 * Reports the page size, checks for a tracer, gathers the host facts and writes them as the "host"
 * section. Asking the system is kept apart from interpreting the answer: sysconf feeds the page
 * size rule, /proc/self/status feeds the TracerPid scan, and the device's system version feeds the
 * version parser, so each rule can be run on plain input. CRSHostFactsFromSystem fills a
 * CRSHostFacts that can be handed to CRSHostWriteHostRecord. No state is kept here between calls.
 */
#include "services/crash/capture/host.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "services/crash/capture/internal_log.h"
#include "platform/system/device.h"
#include "services/crash/capture/record_file.h"

namespace crash {

namespace {
constexpr std::size_t kCRSMinimumPageSize = 4096;
constexpr const char* kCRSProcStatusPath = "/proc/self/status";
constexpr std::string_view kCRSTracerPidKey = "TracerPid:";
constexpr const char* kCRSUnknownMachine = "(failed)";
constexpr const char* kCRSDefaultLocale = "en_US";
}  // namespace

std::size_t CRSHostPageSizeFromReported(long reported) {
  // Compared as signed long, so sysconf's failure value -1 gives 4096 instead of wrapping to a
  // huge size_t; 16384 passes through unchanged.
  if (reported <= static_cast<long>(kCRSMinimumPageSize)) return kCRSMinimumPageSize;
  return static_cast<std::size_t>(reported);
}

std::size_t CRSHostGetPageSize() { return CRSHostPageSizeFromReported(::sysconf(_SC_PAGESIZE)); }

bool CRSProcessTracerPidAttached(std::string_view status) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    // The last line may lack a newline; it then runs to the end, and the step past it ends the
    // loop.
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.starts_with(kCRSTracerPidKey)) {
      line.remove_prefix(kCRSTracerPidKey.size());
      for (char c : line) {
        // One nonzero digit settles it, so the number is never converted: "\t1203" returns true at
        // the 1, while "\t0" runs out of characters and returns false.
        if (c >= '1' && c <= '9') return true;
        if (c != ' ' && c != '\t' && c != '0') return false;
      }
      return false;
    }
    at = end + 1;
  }
  return false;
}

bool CRSProcessDebuggerAttached() {
  const int fd = ::open(kCRSProcStatusPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to read the process status to check for a tracer\n");
    return false;
  }
  char buffer[4096];
  std::size_t length = 0;
  // A read may return less than asked, so this goes on until end of file, an error or a full
  // buffer; what arrived is still scanned.
  while (length < sizeof(buffer)) {
    const ssize_t n = ::read(fd, buffer + length, sizeof(buffer) - length);
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return CRSProcessTracerPidAttached(std::string_view(buffer, length));
}

std::string CRSHostDisplayVersionFromRelease(std::string_view release) {
  long parts[3] = {0, 0, 0};
  int index = 0;
  bool inNumber = false;
  for (char c : release) {
    if (c >= '0' && c <= '9') {
      parts[index] = parts[index] * 10 + (c - '0');
      inNumber = true;
    } else if (c == '.' && inNumber && index < 2) {
      // A dot counts only after a digit, and only twice: "5.15.0-91" stops at the dash with
      // 5.15.0, and "6..1" stops at the second dot with 6.0.0.
      ++index;
      inNumber = false;
    } else {
      break;
    }
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

CRSHostFacts CRSHostFactsFromSystem() {
  CRSHostFacts facts;
  struct utsname name {};
  // The device's model and OS versions, as the settings request sends them; the board from the kernel.
  facts.model = CRSHostModelName();
  facts.osBuildVersion = CRSHostOSBuildVersion();
  facts.osDisplayVersion = CRSHostOSDisplayVersion();
  facts.machine = ::uname(&name) == 0 ? name.machine : kCRSUnknownMachine;
  facts.didezidiPlatform = kCRSHostPlatform;
  const char* lang = std::getenv("LANG");
  std::string locale = lang != nullptr ? lang : "";
  // Drops the encoding: "de_DE.UTF-8" becomes "de_DE". "C.UTF-8" becomes "C", which the next line
  // replaces with the default, as it does for an unset LANG.
  locale = locale.substr(0, locale.find('.'));
  facts.locale = locale.empty() || locale == "C" || locale == "POSIX" ? kCRSDefaultLocale : locale;
  return facts;
}

std::string CRSHostModelName() { return platform::DeviceInfo::current().hardwareModel; }

std::string CRSHostOSBuildVersion() { return platform::DeviceInfo::current().systemBuildVersion; }

std::string CRSHostOSDisplayVersion() {
  return CRSHostDisplayVersionFromRelease(platform::DeviceInfo::current().systemVersion);
}

std::string CRSApplicationEscapedBundleID(std::string_view bundleIdentifier) {
  std::string escaped(bundleIdentifier);
  for (char& c : escaped) {
    if (c == '/') c = '_';
  }
  return escaped;
}

bool CRSHostWriteHostRecord(CRSFile* file, const CRSHostFacts& facts) {
  CRSFileBeginSection(file, kCRSSectionHost);
  CRSFileBeginObject(file);
  CRSFileWriteKeyString(file, "model", facts.model.c_str());
  // Facts need not come from CRSHostFactsFromSystem, so an empty machine is replaced here as well.
  CRSFileWriteKeyString(file, "machine", facts.machine.empty() ? kCRSUnknownMachine : facts.machine.c_str());
  CRSFileWriteKeyString(file, "os_build_version", facts.osBuildVersion.c_str());
  CRSFileWriteKeyString(file, "os_display_version", facts.osDisplayVersion.c_str());
  CRSFileWriteKeyString(file, "platform", kCRSHostPlatform);
  CRSFileWriteKeyString(file, "didezidi_platform", facts.didezidiPlatform.c_str());
  CRSFileWriteKeyString(file, "locale", facts.locale.c_str());
  CRSFileEndObject(file);
  CRSFileEndSection(file);
  return true;
}

}  // namespace crash
