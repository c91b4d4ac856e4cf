/*
 * Works out the web host and builds share links on it. The link builders escape a name where
 * needed, put it into a path format and pass the result to `linkWithPath`, which asks for the host
 * each time, so a changed host applies to the next link.
 */
#include "app/screens/share_links.h"

#include <cstdlib>

#include "platform/foundation/plist.h"
#include "platform/system/files.h"
#include "platform/net/percent_encoding.h"
#include "platform/system/bundle.h"

namespace app {

namespace {

constexpr const char* kConfigResource = "CatalogueConfig";
constexpr const char* kLinkScheme = "https://";

std::optional<std::string>& hostSlot() {
  static std::optional<std::string> host;
  return host;
}

// Later sources overwrite earlier ones: default, then plist, then environment. An empty value
// counts as not set at either step.
std::string configuredHost() {
  std::string host = kDefaultWebHost;
  if (auto bundle = platform::Bundle::mainBundle()) {
    const std::string path = bundle->pathForResource(kConfigResource, "plist");
    if (!path.empty()) {
      if (auto bytes = platform::files::read(path)) {
        const platform::Value setting = platform::parsePropertyList(*bytes)[kWebHostKey];
        if (setting.isString() && !setting.stringValue().empty()) host = setting.stringValue();
      }
    }
  }
  if (const char* fromEnvironment = std::getenv(kWebHostEnvironment); fromEnvironment && *fromEnvironment) {
    host = fromEnvironment;
  }
  return host;
}

// `format` must contain "%@"; without it `find` returns `npos` and `replace` throws. Only the
// first one is filled.
std::string fill(const char* format, const std::string& value) {
  std::string out = format;
  out.replace(out.find("%@"), 2, value);
  return out;
}

}  // namespace

std::string WebLinks::webHost() { return hostSlot() ? *hostSlot() : configuredHost(); }

void WebLinks::setWebHost(std::optional<std::string> host) { hostSlot() = std::move(host); }

std::string WebLinks::linkWithPath(const std::string& path) { return kLinkScheme + webHost() + "/" + path; }

std::string WebLinks::pathSegment(const std::string& value) {
  // "Who?" becomes "Who%3F"; left bare, the "?" would start a query and cut the name short.
  static const platform::URLCharacterSet segment = platform::URLCharacterSet::URLQueryAllowed().removing("/?");
  return platform::percentEncode(value, segment);
}

std::string WebLinks::bookLink(std::int64_t bookID) { return linkWithPath(fill(kBookLinkFormat, std::to_string(bookID))); }

std::string WebLinks::authorLink(const std::string& name) {
  return linkWithPath(fill(kAuthorLinkFormat, pathSegment(name)));
}

std::string WebLinks::genreLink(const std::string& systemName) {
  return linkWithPath(fill(kGenreLinkFormat, pathSegment(systemName)));
}

}  // namespace app
