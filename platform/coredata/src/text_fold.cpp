/*
 * Reduces text to a bare UTF-16 form in which letters that differ just in case or accent become
 * equal, and searches for one text inside another by reducing both first.
 */
#include "platform/coredata/src/text_fold.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "platform/foundation/utf16.h"

namespace platform::coredata {

std::u16string foldCaseAndDiacritics(std::string_view utf8) {
  std::u16string text = toUTF16(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) return text;
  std::u16string decomposed(text.size() * 3 + 1, u'\0');
  int32_t length = unorm2_normalize(nfd, text.data(), static_cast<int32_t>(text.size()), decomposed.data(),
                                    static_cast<int32_t>(decomposed.size()), &status);
  if (U_FAILURE(status)) return text;
  decomposed.resize(static_cast<std::size_t>(length));

  std::u16string bare;
  bare.reserve(decomposed.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(decomposed.data(), i, length, c);
    // Decomposition has split é (U+00E9) into e and U+0301; the mark is dropped here, so É ends up
    // as a plain e.
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    // Simple folding maps one code point to one, so ß stays and does not match "ss".
    UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (U_IS_BMP(folded)) {
      bare.push_back(static_cast<char16_t>(folded));
    } else {
      bare.push_back(static_cast<char16_t>(U16_LEAD(folded)));
      bare.push_back(static_cast<char16_t>(U16_TRAIL(folded)));
    }
  }
  return bare;
}

bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view part) {
  // An empty part is found at position 0, so the answer is then true.
  return foldCaseAndDiacritics(text).find(foldCaseAndDiacritics(part)) != std::u16string::npos;
}

}  // namespace platform::coredata
