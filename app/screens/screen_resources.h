// The screens' bundle resources: texts from the string table (the English text is the key, an empty
// default, so a missing entry shows the key), colour assets from "Colors.plist" and image assets as PNG
// files, all in the main bundle. `registerColorAssets` runs at start-up on the main thread (tests call it
// after pointing the main bundle at app/screens/resources); a missing or unreadable file registers
// nothing.
#pragma once

#include <optional>
#include <string>

#include "platform/graphics/color.h"

namespace app {

inline constexpr const char* kColorAssetsResource = "Colors";

// The text of `key` in the application's string table.
std::string localized(const std::string& key);

// Registers every colour of "Colors.plist" ("#RRGGBBAA" texts) with the asset table; how many.
int registerColorAssets();

// A "#RRGGBB" or "#RRGGBBAA" text as a colour; nothing for any other text.
std::optional<platform::Color> colorFromHex(const std::string& text);

}  // namespace app
