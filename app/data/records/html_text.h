// Text operations on HTML fragments: character-reference escaping and unescaping, HTML to plain text,
// tag stripping, white-space collapsing, line breaks as <br /> and linkifying web addresses.
// Text is UTF-8 in and out; every operation works on UTF-16 code units, as the catalogue's texts are
// counted, so a character outside the basic plane is two units (and two numeric references).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace app {

struct HTMLEntity {
  std::string_view text;  // "&amp;"
  char16_t unit;
};

// The 32 special entities of HTML 4.01 plus "&apos;", sorted by code unit.
extern const std::span<const HTMLEntity> kHTMLEscapeTable;
// The 252 named references of HTML 4.01 plus "&apos;", sorted by code unit.
extern const std::span<const HTMLEntity> kHTMLAsciiEscapeTable;

// Replaces each code unit found in `table` by its entity text; with `escapingUnicode`, every other code
// unit of 128 or more becomes "&#N;". `table` must be sorted by code unit.
std::string hf_stringByEscapingHTMLUsingTable(std::string_view text, std::span<const HTMLEntity> table,
                                              bool escapingUnicode);
std::string hf_stringByEscapingForHTML(std::string_view text);
std::string hf_stringByEscapingForAsciiHTML(std::string_view text);
std::string hf_stringByUnescapingFromHTML(std::string_view text);

std::string stringByDecodingHTMLEntities(std::string_view text);
std::string stringByEncodingHTMLEntities(std::string_view text);
std::string stringByEncodingHTMLEntities(std::string_view text, bool isUnicode);
std::string stringByConvertingHTMLToPlainText(std::string_view text);
std::string stringByStrippingTags(std::string_view text);
std::string stringByRemovingNewLinesAndWhitespace(std::string_view text);
std::string stringWithNewLinesAsBRs(std::string_view text);
std::string stringByLinkifyingURLs(std::string_view text);

}  // namespace app
