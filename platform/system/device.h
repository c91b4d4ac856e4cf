// Facts about the device and the running process. Each is a plain value that tests replace as a whole
// (`setCurrent`); the defaults describe a phone, with the language, locale, time zone and launch
// arguments taken from the host process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class UserInterfaceIdiom : std::int64_t { Phone = 0, Pad = 1 };

struct DeviceInfo {
  // The hardware model identifier (what the kernel's machine name answers on the device). Always a
  // configured value: the host's own machine name would read as a simulator.
  std::string hardwareModel = "Pelloran1,1";
  std::string hardwareBoardModel = "P1AP";  // the board identifier (the kernel's model name)
  std::string model = "Phone";              // the product family shown to people
  std::string systemName = "iOS";
  std::string systemVersion = "17.5";
  std::string systemBuildVersion = "1A100";  // the kernel's OS version string
  UserInterfaceIdiom idiom = UserInterfaceIdiom::Phone;
  double screenWidth = 390;  // points
  double screenHeight = 844;
  double screenScale = 3;
  std::vector<std::string> preferredLanguages;  // e.g. "en-US", most preferred first
  std::string localeIdentifier;                 // e.g. "en_US"
  std::string countryCode;                      // e.g. "US"; empty when the locale has none
  std::string timeZoneName;                     // e.g. "Europe/Berlin"
  std::int64_t secondsFromGMT = 0;              // of the time zone, now
  // The vendor identifier (upper-case UUID text). Empty means the container's own: made at random on
  // first use and kept in the container, so it stays the same across launches.
  std::string identifierForVendor;
  // Whether a device passcode is set (the keychain refuses items that need one otherwise), and whether
  // the device-owner authentication (passcode or biometry) can be evaluated; when it cannot, the reason
  // as an error domain and code when one was given.
  bool hasPasscode = true;
  bool canEvaluateDeviceOwnerAuthentication = true;
  std::string deviceOwnerAuthenticationErrorDomain;
  std::int64_t deviceOwnerAuthenticationErrorCode = 0;

  // The defaults above, with language, locale and time zone read from the host (LANGUAGE, LC_ALL,
  // LANG, TZ, /etc/timezone, the C library's local time).
  static DeviceInfo fromHost();

  static DeviceInfo current();
  // `identifierForVendor` of the current device, or the container's.
  static std::string vendorIdentifier();
  static void setCurrent(DeviceInfo info);
  // Back to `fromHost()`.
  static void reset();
};

struct ProcessInfo {
  std::vector<std::string> arguments;  // the launch arguments, program name first
  std::string processName;             // the executable's file name
  std::int64_t processIdentifier = 0;

  static ProcessInfo fromHost();  // from /proc/self

  static ProcessInfo current();
  static void setCurrent(ProcessInfo info);
  static void reset();

  // Seconds since boot, including time suspended (CLOCK_BOOTTIME).
  static double systemUptime();
  // When the kernel booted, in seconds and microseconds since 1970; read once per process, so two
  // readings always agree.
  struct BootTime {
    std::int64_t seconds = 0;
    std::int64_t microseconds = 0;
  };
  static BootTime kernelBootTime();
};

}  // namespace platform
