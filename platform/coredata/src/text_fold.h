// Text comparison that ignores letter case and diacritics, as "CONTAINS[cd]" asks.
#pragma once

#include <string>
#include <string_view>

namespace platform::coredata {

// The text decomposed, without combining marks, case-folded.
std::u16string foldCaseAndDiacritics(std::string_view utf8);
bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view part);

}  // namespace platform::coredata
