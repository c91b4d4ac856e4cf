// Links to pages of the maker's web site that the screens share: "book/<id>", "author/<name>" and
// "genre/<system name>" on the configured web host over HTTPS. The host is a setting of the application
// ("WebHost" in "CatalogueConfig.plist", overridden by PELLORAN_WEB_HOST; tests set it directly). A name
// is written as one path segment: the characters a URL query allows, less "/" and "?", so "AC/DC" stays
// one segment that the application's own web-link handler reads back whole.
// Main thread for the setting; the link builders are plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace app {

inline constexpr const char* kWebHostKey = "WebHost";
inline constexpr const char* kWebHostEnvironment = "PELLORAN_WEB_HOST";
inline constexpr const char* kDefaultWebHost = "www.pelloran.example";
inline constexpr const char* kBookLinkFormat = "book/%@";
inline constexpr const char* kAuthorLinkFormat = "author/%@";
inline constexpr const char* kGenreLinkFormat = "genre/%@";

class WebLinks {
 public:
  // The host: the one set, else the bundle's setting, else the environment's, else the default.
  static std::string webHost();
  // Null goes back to the configured host.
  static void setWebHost(std::optional<std::string> host);

  // "https://<host>/" followed by the path.
  static std::string linkWithPath(const std::string& path);
  // The value escaped as one path segment.
  static std::string pathSegment(const std::string& value);
  static std::string bookLink(std::int64_t bookID);
  static std::string authorLink(const std::string& name);
  static std::string genreLink(const std::string& systemName);
};

}  // namespace app
