// Checks property-list bytes before the property-list library sees them. The library asserts (aborts
// the process) on some damaged inputs, such as a dictionary key with a NUL character, and recurses
// through reference cycles; a damaged file must be an error instead. Pure function, any thread.
#pragma once

#include <string_view>

namespace platform::plist_check {

// Why the bytes cannot be handed on (a short reason for the error's debug text), or empty when they
// may be. Binary lists are walked object by object: every offset, count and reference in bounds,
// no reference cycle, no nesting beyond `maxDepth`, dictionary keys strings without NUL. XML lists
// must not hold a NUL byte (XML has no such character).
std::string_view damage(std::string_view bytes, int maxDepth);

}  // namespace platform::plist_check
