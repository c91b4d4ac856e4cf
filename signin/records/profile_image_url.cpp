/*
 * Recognises the provider's image addresses by a host pattern and reads or rewrites the size and
 * crop options inside them. The form is chosen by counting path components: 5 to 7 means legacy,
 * with the options in a path segment, and any other count means they follow the first "=". The
 * PIUURLRequesting functions turn sizes into option strings and hand them to PIUURLWithArguments,
 * which strips or merges the old options and writes the result. Only isPIUUrl looks at the host,
 * so a caller that may hold a foreign address has to ask it first. The pattern and its compiled
 * copy are shared state under patternMutex.
 */
#include "signin/records/profile_image_url.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>

namespace signin {
namespace {

// The provider's image hosts: numbered image hosts (two letters, a digit 3-6, an optional test or
// variant suffix) under its three image domains, numbered blog image and blog-platform hosts, numbered
// content hosts, a regional content family, and staging hosts whose path starts with "/image".
constexpr const char* kDefaultHostPattern =
    "^(?:https?:)?//(?:"
    "(?:lh|sp|pp)[3-6](?:-tt|-d[0-9]?)?\\.(?:pelloranusercontent\\.example|zuderu\\.example|pelloranimg\\.example)|"
    "bp[0-3]\\.zuderublogimages\\.example|"
    "[1-4]\\.bp\\.zuderublog\\.example|"
    "ci[3-6]\\.(?:pelloranusercontent\\.example|zuderu\\.example)|"
    "(?:[a-z]{2}-)?content\\.regional\\.pelloranusercontent\\.example|"
    "(?:lh|sp)-staging\\.pelloranusercontent\\.example(?=/image)"
    ")/";
constexpr const char* kImageComponent = "image";
constexpr const char* kPublicComponent = "public";

// Also guards the static cache inside hostRegex, so a pattern change cannot slip in between
// reading the pattern and compiling it.
std::mutex patternMutex;
// No value means the default pattern; an empty string is a pattern that was set and matches
// nothing.
std::optional<std::string> customPattern;  // guarded by patternMutex

// 99.2 gives "100", 5000 gives "3200" and -5 gives "0". The negated comparison also sends NaN to
// 0, and the cap comes before the cast so that a huge or infinite value never reaches the integer
// conversion.
std::string dimension(double value) {
  double rounded = std::ceil(value);
  if (!(rounded >= 0)) rounded = 0;
  rounded = std::min(rounded, kPIUMaximumDimension);
  return std::to_string(static_cast<long long>(rounded));
}

// Keeps empty pieces: "s96--c" gives "s96", "" and "c", and an empty text gives one empty piece
// rather than an empty list.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    auto found = text.find(separator, start);
    parts.push_back(text.substr(start, found == std::string::npos ? std::string::npos : found - start));
    if (found == std::string::npos) break;
    start = found + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The address split around its path: what comes before, the path's segments (still encoded), whether
// it ends with "/", and what follows.
struct PathParts {
  std::string prefix;
  std::vector<std::string> segments;
  // Kept apart because the segments alone lose it, and in a six-component legacy path it is what
  // tells an options segment from a file name.
  bool trailingSlash = false;
  std::string suffix;
};

// For "//h/a/b/?x=1" the prefix is "//h", the segments are "a" and "b", the trailing slash is true
// and the suffix is "?x=1".
PathParts pathParts(const platform::URL& url) {
  PathParts parts;
  const std::string& text = url.absoluteString();
  const std::string& path = url.percentEncodedPath();
  std::string after;
  if (url.query()) after += "?" + *url.query();
  if (url.fragment()) after += "#" + *url.fragment();
  // Searched from the end, with query and fragment attached: for the path "/" a search from the
  // front would stop at the "//" before the host. An empty path has nothing to find, so the prefix
  // is then all that precedes the query.
  const auto at = path.empty() ? std::string::npos : text.rfind(path + after);
  parts.prefix = at == std::string::npos ? text.substr(0, text.size() - after.size()) : text.substr(0, at);
  parts.suffix = after;
  for (auto& segment : split(path, '/')) {
    // Empty segments are dropped, so build writes doubled slashes in a path back as single ones.
    if (!segment.empty()) parts.segments.push_back(segment);
  }
  parts.trailingSlash = path.size() > 1 && path.back() == '/';
  return parts;
}

std::optional<platform::URL> build(const PathParts& parts) {
  std::string text = parts.prefix + "/" + join(parts.segments, "/");
  // Without segments the "/" written above already ends the path, and a second one would double
  // it.
  if (parts.trailingSlash && !parts.segments.empty()) text += "/";
  return platform::URL::URLWithString(text + parts.suffix);
}

// The compiled pattern, shared: a caller keeps the one it got even when the pattern changes meanwhile.
std::shared_ptr<const std::regex> hostRegex() {
  std::lock_guard lock(patternMutex);
  static bool built = false;
  static std::string compiledFor;
  static std::shared_ptr<const std::regex> compiled;
  const std::string pattern = customPattern.value_or(kDefaultHostPattern);
  // Compiles again only when the pattern's text has changed. The text is noted before compiling,
  // so a pattern that fails is tried once and not on each call.
  if (!built || compiledFor != pattern) {
    built = true;
    compiledFor = pattern;
    // Dropped first, so an empty or failing new pattern leaves null and not the previous
    // expression.
    compiled.reset();
    if (!pattern.empty()) {
      try {
        compiled = std::make_shared<const std::regex>(pattern);
      } catch (const std::regex_error&) {
        // A pattern that does not build recognises nothing.
      }
    }
  }
  return compiled;
}

// The option must begin with the given letters, which are cut off unchecked. "s96" with "s" gives
// 96; a bare flag such as "c", or a rest with other characters as in "s96x", gives nothing.
std::optional<double> numberOf(const std::string& option, const std::string& letters) {
  const std::string rest = option.substr(letters.size());
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
  }
  return std::strtod(rest.c_str(), nullptr);
}

}  // namespace

std::string PIUHostPattern() {
  std::lock_guard lock(patternMutex);
  return customPattern.value_or(kDefaultHostPattern);
}

// Passing nothing brings the default back. The new pattern is compiled at the next isPIUUrl call,
// so an invalid one is not reported here.
void setPIUHostPattern(std::optional<std::string> pattern) {
  std::lock_guard lock(patternMutex);
  customPattern = std::move(pattern);
}

// The expression is searched for, not matched against the whole address, so a replacement pattern
// needs its own "^" to be tied to the start.
bool isPIUUrl(const platform::URL& url) {
  const std::shared_ptr<const std::regex> pattern = hostRegex();
  return pattern && std::regex_search(url.absoluteString(), *pattern);
}

std::optional<std::string> PIUOptionsFromString(const std::string& option) {
  std::size_t n = 0;
  while (n < option.size() && std::isalpha(static_cast<unsigned char>(option[n]))) ++n;
  if (n == 0) return std::nullopt;
  return option.substr(0, n);
}

// "/a/b/c/d/photo.jpg" counts 6: the leading "/", four folders and the file.
// "/image/a/b/c/d/photo.jpg" counts 6 as well.
int numberOfPathComponentsInLegacyPIUURL(const platform::URL& url) {
  const auto components = url.pathComponents();
  int count = static_cast<int>(components.size());
  if (components.size() >= 2 && (components[1] == kImageComponent || components[1] == kPublicComponent)) --count;
  return count;
}

bool isLegacyPIUURL(const platform::URL& url) {
  const int count = numberOfPathComponentsInLegacyPIUURL(url);
  return count >= 5 && count <= 7;
}

bool isLegacyPIUURLWithArguments(const platform::URL& url) { return numberOfPathComponentsInLegacyPIUURL(url) == 7; }

// Options are taken from the end, so a leading "image" or "public" does not shift them: with 7
// components they stand before the file name, with 6 and a trailing slash they are last. Six
// without the slash ends in a file name and has none.
std::optional<std::string> legacyPIUArgumentsString(const platform::URL& url) {
  const int count = numberOfPathComponentsInLegacyPIUURL(url);
  const PathParts parts = pathParts(url);
  if (count == 7 && parts.segments.size() >= 2) return parts.segments[parts.segments.size() - 2];
  if (count == 6 && parts.trailingSlash && !parts.segments.empty()) return parts.segments.back();
  return std::nullopt;
}

std::optional<std::string> PIUArgumentsString(const platform::URL& url) {
  if (isLegacyPIUURL(url)) return legacyPIUArgumentsString(url);
  const std::string& text = url.absoluteString();
  const auto equals = text.find('=');
  if (equals == std::string::npos) return std::nullopt;
  return text.substr(equals + 1);
}

// "=s96-c" gives "s96" and "c". No options give an empty list, but an address ending in "=" gives
// one empty entry.
std::vector<std::string> PIUArgumentsArray(const platform::URL& url) {
  auto text = PIUArgumentsString(url);
  if (!text) return {};
  return split(*text, '-');
}

// The largest double stands for "no limit", and the smallest number wins for each side: "s96-w50"
// gives 50 by 96. Options without a number or with other letters are passed over.
PIUSize maximumPIUImageSize(const platform::URL& url) {
  PIUSize size{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  for (const auto& option : PIUArgumentsArray(url)) {
    auto letters = PIUOptionsFromString(option);
    if (!letters) continue;
    auto number = numberOf(option, *letters);
    if (!number) continue;
    if (*letters == "s") {
      size.width = std::min(size.width, *number);
      size.height = std::min(size.height, *number);
    } else if (*letters == "w") {
      size.width = std::min(size.width, *number);
    } else if (*letters == "h") {
      size.height = std::min(size.height, *number);
    }
  }
  return size;
}

// The current form is cut at the first "=", along with anything after it. In the legacy form only
// the options segment goes, and an address without one comes back unchanged, as does one whose
// shortened text does not parse.
platform::URL URLByRemovingPIUInfo(const platform::URL& url) {
  if (!isLegacyPIUURL(url)) {
    const std::string& text = url.absoluteString();
    const auto equals = text.find('=');
    if (equals == std::string::npos) return url;
    auto bare = platform::URL::URLWithString(text.substr(0, equals));
    return bare ? *bare : url;
  }
  const int count = numberOfPathComponentsInLegacyPIUURL(url);
  PathParts parts = pathParts(url);
  if (count == 7 && parts.segments.size() >= 2) {
    parts.segments.erase(parts.segments.end() - 2);
  } else if (count == 6 && parts.trailingSlash && !parts.segments.empty()) {
    parts.segments.pop_back();
  } else {
    return url;
  }
  auto rebuilt = build(parts);
  return rebuilt ? *rebuilt : url;
}

// Existing options are replaced; otherwise they go in before the file name, so
// "/a/b/c/d/photo.jpg" with "s96" becomes "/a/b/c/d/s96/photo.jpg". The six-component case with a
// trailing slash must be tested before the plain one, or its options would be taken for a file
// name.
std::optional<platform::URL> PIULegacyURLWithArgumentsString(const platform::URL& url, const std::string& arguments) {
  const int count = numberOfPathComponentsInLegacyPIUURL(url);
  PathParts parts = pathParts(url);
  auto& segments = parts.segments;
  if (count == 7 && segments.size() >= 2) {
    std::string file = segments.back();
    segments.pop_back();
    segments.pop_back();
    segments.push_back(arguments);
    segments.push_back(file);
  } else if (count == 6 && parts.trailingSlash && !segments.empty()) {
    segments.back() = arguments;
  } else if (count == 6 && !segments.empty()) {
    segments.insert(segments.end() - 1, arguments);
  } else if (count == 5) {
    // With no file name, the trailing slash is what marks the new last segment as options when the
    // address is read again.
    segments.push_back(arguments);
    parts.trailingSlash = true;
  } else {
    return std::nullopt;
  }
  return build(parts);
}

std::optional<platform::URL> PIUURLWithArguments(const platform::URL& url, const std::vector<std::string>& arguments,
                                                 bool stripExistingOptions) {
  std::vector<std::string> options = arguments;
  if (!stripExistingOptions) {
    std::vector<std::string> newLetters;
    for (const auto& argument : arguments) {
      if (auto letters = PIUOptionsFromString(argument)) newLetters.push_back(*letters);
    }
    // New options win over old ones with the same letters: "s200" merged into "s96-c" gives
    // "s200-c". Different letters do not clash, so "w50" merged into "s96" gives "w50-s96".
    for (const auto& existing : PIUArgumentsArray(url)) {
      auto letters = PIUOptionsFromString(existing);
      if (!letters || std::find(newLetters.begin(), newLetters.end(), *letters) == newLetters.end()) {
        options.push_back(existing);
      }
    }
  }
  const std::string joined = join(options, "-");
  if (!isLegacyPIUURL(url)) {
    // The old options must go first, because readers split at the first "=" and would otherwise
    // still see them.
    const platform::URL bare = URLByRemovingPIUInfo(url);
    if (options.empty()) return bare;
    return platform::URL::URLWithString(bare.absoluteString() + "=" + joined);
  }
  return PIULegacyURLWithArgumentsString(url, joined);
}

std::optional<platform::URL> PIUURLRequestingMaxSize(const platform::URL& url, double size) {
  return PIUURLWithArguments(url, {"s" + dimension(size)}, true);
}
std::optional<platform::URL> PIUURLRequestingDimensions(const platform::URL& url, PIUSize size, bool stripExistingOptions) {
  return PIUURLWithArguments(url, {"w" + dimension(size.width), "h" + dimension(size.height)}, stripExistingOptions);
}
// A size of 100.2 by 50 writes "w101-h50-n"; whatever options the address had are dropped.
std::optional<platform::URL> PIUURLRequestingExactDimensions(const platform::URL& url, PIUSize size) {
  return PIUURLWithArguments(url, {"w" + dimension(size.width), "h" + dimension(size.height), "n"}, true);
}
std::optional<platform::URL> PIUURLRequestingSmartCropToMaxSize(const platform::URL& url, double size) {
  return PIUURLWithArguments(url, {"s" + dimension(size), "p"}, true);
}
std::optional<platform::URL> PIUURLRequestingSmartCropToDimensions(const platform::URL& url, PIUSize size) {
  return PIUURLWithArguments(url, {"w" + dimension(size.width), "h" + dimension(size.height), "p", "nu"}, true);
}
std::optional<platform::URL> PIUURLRequestingCenteredCropToDimensions(const platform::URL& url, PIUSize size) {
  return PIUURLWithArguments(url, {"w" + dimension(size.width), "h" + dimension(size.height), "c", "nu"}, true);
}

// Applying it twice adds one slash only, and the given address comes back if the longer text does
// not parse.
platform::URL URLByAppendingTrailingSlash(const platform::URL& url) {
  const std::string& text = url.absoluteString();
  if (text.ends_with("/")) return url;
  auto slashed = platform::URL::URLWithString(text + "/");
  return slashed ? *slashed : url;
}

}  // namespace signin
