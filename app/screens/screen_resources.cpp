/*
 * Reads the screens' texts and colours from the main bundle. registerColorAssets parses the colour
 * property list and passes its string entries through colorFromHex, registering those that can be
 * read and skipping the rest.
 */
#include "app/screens/screen_resources.h"

#include <cctype>

#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/files.h"
#include "platform/uikit/assets.h"

namespace app {

std::string localized(const std::string& key) {
  return platform::Bundle::mainBundle()->localizedStringForKey(key, "");
}

std::optional<platform::Color> colorFromHex(const std::string& text) {
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
  int parts[4] = {0, 0, 0, 255};
  for (std::size_t i = 1; i < text.size(); i += 2) {
    // Both digits are checked first because std::stoi would read "1G" as 1 and throw on "GG".
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return std::nullopt;
    }
    parts[(i - 1) / 2] = std::stoi(text.substr(i, 2), nullptr, 16);
  }
  // "#FF800040" gives 255, 128, 0 and an alpha of 64 / 255, about 0.25. With six digits the fourth
  // part stays 255, so the colour is opaque.
  return platform::Color::rgb255(parts[0], parts[1], parts[2], parts[3] / 255.0);
}

int registerColorAssets() {
  const std::string path = platform::Bundle::mainBundle()->pathForResource(kColorAssetsResource, "plist");
  if (path.empty()) return 0;
  auto bytes = platform::files::read(path);
  if (!bytes) return 0;
  const platform::Value colours = platform::parsePropertyList(*bytes);
  if (!colours.isDictionary()) return 0;
  int count = 0;
  for (const auto& [name, value] : colours.asDictionary()) {
    if (!value.isString()) continue;
    if (auto colour = colorFromHex(value.asString())) {
      platform::Assets::registerColor(name, *colour);
      ++count;
    }
  }
  return count;
}

}  // namespace app
