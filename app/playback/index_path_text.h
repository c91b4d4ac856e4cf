// The text form of an index path: the indexes in decimal joined by "." ("3.12" for [3, 12]). The car
// tree's item identifiers are this form, and the catalogue screen reads paths back from it.
// Pure functions; any thread; nothing fails (a piece that is not a number reads as 0).
#pragma once

#include <string>
#include <string_view>

#include "platform/media/playable_content_manager.h"

namespace app {

// "" for the root.
std::string toString(const platform::ContentIndexPath& indexPath);
// Splits at "." and reads each piece as a signed 32-bit decimal integer the way a text's integer value
// is read: leading blanks, a sign, digits (saturating), anything after ignored, 0 when no digits lead.
// A negative piece wraps as an unsigned index does. One index per piece: "" gives [0].
platform::ContentIndexPath fromString(std::string_view text);

}  // namespace app
