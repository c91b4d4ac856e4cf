// Size and crop options of the account provider's profile-image addresses: recognising such an address
// (its host families are a setting), reading its options and writing new ones, in the current form
// (options after the first "=", joined by "-") and in the legacy form (an options path segment). Every
// size written is rounded up to whole pixels and capped at 3200. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/net/url.h"

namespace signin {

inline constexpr double kPIUMaximumDimension = 3200;

struct PIUSize {
  double width = 0;
  double height = 0;
};

// The image-host pattern: an optional "http:" or "https:", "//", one of the provider's image hosts, "/".
// Replaceable (an empty pattern, or one that does not compile, recognises nothing).
std::string PIUHostPattern();
void setPIUHostPattern(std::optional<std::string> pattern);

bool isPIUUrl(const platform::URL& url);
std::optional<std::string> PIUArgumentsString(const platform::URL& url);
std::vector<std::string> PIUArgumentsArray(const platform::URL& url);
PIUSize maximumPIUImageSize(const platform::URL& url);
platform::URL URLByRemovingPIUInfo(const platform::URL& url);
std::optional<platform::URL> PIUURLWithArguments(const platform::URL& url, const std::vector<std::string>& arguments,
                                                 bool stripExistingOptions);
std::optional<platform::URL> PIUURLRequestingMaxSize(const platform::URL& url, double size);
std::optional<platform::URL> PIUURLRequestingDimensions(const platform::URL& url, PIUSize size,
                                                        bool stripExistingOptions = true);
std::optional<platform::URL> PIUURLRequestingExactDimensions(const platform::URL& url, PIUSize size);
std::optional<platform::URL> PIUURLRequestingSmartCropToMaxSize(const platform::URL& url, double size);
std::optional<platform::URL> PIUURLRequestingSmartCropToDimensions(const platform::URL& url, PIUSize size);
std::optional<platform::URL> PIUURLRequestingCenteredCropToDimensions(const platform::URL& url, PIUSize size);

// Legacy form. Path components count the leading "/" as the first; a second component "image" or
// "public" is not counted (one rule for detection, reading and writing).
int numberOfPathComponentsInLegacyPIUURL(const platform::URL& url);
bool isLegacyPIUURL(const platform::URL& url);
bool isLegacyPIUURLWithArguments(const platform::URL& url);
std::optional<std::string> legacyPIUArgumentsString(const platform::URL& url);
std::optional<platform::URL> PIULegacyURLWithArgumentsString(const platform::URL& url, const std::string& arguments);
platform::URL URLByAppendingTrailingSlash(const platform::URL& url);

// The leading letters of one option, or nothing when it does not start with a letter.
std::optional<std::string> PIUOptionsFromString(const std::string& option);

}  // namespace signin
