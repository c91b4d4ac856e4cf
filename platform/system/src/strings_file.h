// Reads a string table (".strings"): the text form `"key" = "value";` with comments, in UTF-8 or
// UTF-16 with a byte-order mark, or a compiled table (a property list holding one dictionary).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/foundation/value.h"

namespace platform::strings_file {

// The table's entries, or nullopt when the bytes are not a string table.
std::optional<Dictionary> parse(std::span<const std::uint8_t> bytes);

}  // namespace platform::strings_file
