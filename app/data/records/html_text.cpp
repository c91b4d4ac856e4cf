/*
 * Turns text into HTML and back: escapes characters as entity references, decodes those
 * references, reduces markup to plain text, writes line ends as break tags and wraps web addresses
 * in links. Text comes in and goes out as UTF-8, while the work in between is done on UTF-16
 * units, the size an entity table entry and a numeric reference describe. Escaping searches a
 * table by unit; decoding searches a map made from the ASCII table by text. That map and the
 * compiled link pattern are the only state kept between calls, each built on first use, so the
 * functions can be called in any order.
 */
#include "app/data/records/html_text.h"

// Must come before the include: it makes the plain pcre2 names mean the 16-bit library, so UTF-16
// buffers are passed without conversion.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/foundation/utf16.h"

namespace app {

namespace {

using platform::toUTF16;
using platform::toUTF8;

// The no-break space (0x00A0) is not in this set, so collapsing and plain text conversion keep it
// as an ordinary character.
bool isWhiteSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == 0x0085 || c == 0x000C || c == 0x2028 ||
         c == 0x2029;
}
// Whatever isWhiteSpace accepts except space and tab, so form feed, 0x0085, 0x2028 and 0x2029 end
// a line too.
bool isLineBreak(char16_t c) { return c != u' ' && c != u'\t' && isWhiteSpace(c); }
bool isTagNameLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// What a number scanner skips before a number: white space and line ends of any script.
bool isScannerSkipped(char16_t c) {
  return isWhiteSpace(c) || c == 0x000B || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

void appendASCII(std::u16string& out, std::string_view ascii) { out.append(ascii.begin(), ascii.end()); }

// Reads the whole of `digits` as one number the way the platform scanner does: leading white space
// skipped, then a sign (decimal) or an optional "0x"/"0X" prefix (hexadecimal), then at least one digit.
std::optional<long long> scanWholeNumber(std::u16string_view digits, bool hexadecimal) {
  std::size_t i = 0;
  while (i < digits.size() && isScannerSkipped(digits[i])) ++i;
  bool negative = false;
  if (hexadecimal) {
    if (i + 1 < digits.size() && digits[i] == u'0' && (digits[i + 1] == u'x' || digits[i + 1] == u'X')) i += 2;
  } else if (i < digits.size() && (digits[i] == u'+' || digits[i] == u'-')) {
    negative = digits[i] == u'-';
    ++i;
  }
  // Remembers where the digits begin, so that input with none, such as the empty rest of "&#x;" or
  // a lone sign, is refused below instead of read as 0.
  const std::size_t first = i;
  long long value = 0;
  for (; i < digits.size(); ++i) {
    const char16_t c = digits[i];
    int digit;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (hexadecimal && c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (hexadecimal && c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    } else {
      return std::nullopt;  // the number does not end right before ";"
    }
    value = value * (hexadecimal ? 16 : 10) + digit;  // at most 7 digits: no overflow
  }
  if (i == first) return std::nullopt;
  return negative ? -value : value;
}

// Built once and kept until the process ends: the map is never deleted, so no destructor runs at
// exit while something might still decode.
const std::unordered_map<std::u16string, char16_t>& entitiesByText() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::u16string, char16_t>;
    for (const HTMLEntity& e : kHTMLAsciiEscapeTable) m->emplace(toUTF16(e.text), e.unit);
    return m;
  }();
  return *map;
}

// The code unit a candidate "&...;" stands for, if it is one of the references unescaping accepts.
std::optional<char16_t> referencedUnit(std::u16string_view candidate) {
  const std::size_t length = candidate.size();
  // Both limits count the "&" and the ";". The lower one also keeps the indexing and the length
  // subtractions below in range.
  if (length < 4 || length > 10) return std::nullopt;
  std::optional<long long> value;
  if (candidate[1] != u'#') {
    const auto& map = entitiesByText();
    const auto found = map.find(std::u16string(candidate));
    if (found == map.end()) return std::nullopt;
    return found->second;
  }
  // The marker and the ";" are cut off before scanning: "&#x41;" has 6 units, so 2 units from
  // index 3 give "41", which is 65 or "A"; "&#65;" has 5, so 2 units from index 2 give "65".
  if (candidate[2] == u'x' || candidate[2] == u'X') {
    value = scanWholeNumber(candidate.substr(3, length - 4), true);
  } else {
    value = scanWholeNumber(candidate.substr(2, length - 3), false);
  }
  // The result must fit one unit, so zero and anything from 65535 up is no reference: "&#128512;"
  // stays in the text as written.
  if (!value || *value < 1 || *value >= 65535) return std::nullopt;
  return static_cast<char16_t>(*value);
}

// Makes each inner run of white space one space and drops it at both ends: " a \n b " becomes "a
// b".
std::u16string collapseWhiteSpace(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (char16_t c : text) {
    if (isWhiteSpace(c)) {
      // False while nothing has been written, which drops leading white space. The space is
      // written only when another character follows, which drops trailing white space.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(u' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return out;
}

// Built into a new text rather than replaced in place: one pass, and nothing GCC 12's overlap check
// misreads at -O3.
void replaceAll(std::u16string& text, std::u16string_view what, std::u16string_view with) {
  // The searched text must not be empty: an empty match would never move the search forward and
  // the loop would not end.
  std::size_t at = text.find(what);
  if (at == std::u16string::npos) return;
  std::u16string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; at != std::u16string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + what.size();
  }
  out.append(text, from, std::u16string::npos);
  text = std::move(out);
}

// Expects the name in lower case, as the caller prepares it; the comparison is exact.
bool isInlineTag(std::u16string_view name) {
  static constexpr std::u16string_view kInline[] = {u"a",    u"b",      u"i",    u"q",       u"span", u"em",
                                                     u"strong", u"cite", u"abbr", u"acronym", u"label"};
  return std::find(std::begin(kInline), std::end(kInline), name) != std::end(kInline);
}

// Addresses not directly after =" (an attribute value) become links.
constexpr char16_t kLinkPattern[] =
    u"(?<!=\")\\b((http|https):\\/\\/[\\w\\-_]+(\\.[\\w\\-_]+)+([\\w\\-\\.,@?^=%%&amp;:/~\\+#]*[\\w\\-\\@?^=%%&amp;/~\\+#])?)";
// Group 1 is the whole matched address, used both as the target and as the visible text.
constexpr char16_t kLinkTemplate[] = u"<a href=\"$1\" class=\"linkified\">$1</a>";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// Compiled on the first call and shared afterwards. If compiling fails the null result is kept
// too, and the caller then returns its text unchanged.
pcre2_code* linkPattern() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // \w and \b as the platform's regular expressions read them: Unicode letters and digits.
    return std::unique_ptr<pcre2_code, CodeDeleter>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kLinkPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                      &error, &offset, nullptr));
  }();
  return code.get();
}

}  // namespace

// The table must be sorted by rising unit, because it is searched by halving. An entry in it wins
// over the numeric form; with escapingUnicode, a unit of 128 or more that it lacks is written in
// decimal, so 20013 becomes "&#20013;".
std::string hf_stringByEscapingHTMLUsingTable(std::string_view text, std::span<const HTMLEntity> table,
                                              bool escapingUnicode) {
  if (text.empty()) return std::string(text);
  const std::u16string units = toUTF16(text);
  std::u16string out;
  out.reserve(units.size() + units.size() / 4);
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    const auto found = std::lower_bound(table.begin(), table.end(), c,
                                        [](const HTMLEntity& e, char16_t unit) { return e.unit < unit; });
    const bool inTable = found != table.end() && found->unit == c;
    if (!inTable && !(escapingUnicode && c >= 128)) continue;
    out.append(units, runStart, i - runStart);
    // Units that need no escape are not copied one by one: runStart marks where the uncopied run
    // begins, and the run is appended at the next escape or after the loop.
    runStart = i + 1;
    if (inTable) {
      appendASCII(out, found->text);
    } else {
      std::string reference = "&#";
      reference += std::to_string(static_cast<unsigned>(c));
      reference += ';';
      appendASCII(out, reference);
    }
  }
  out.append(units, runStart);
  return toUTF8(out);
}

// Units missing from this table pass through unchanged, including those beyond ASCII.
std::string hf_stringByEscapingForHTML(std::string_view text) {
  return hf_stringByEscapingHTMLUsingTable(text, kHTMLEscapeTable, false);
}

std::string hf_stringByEscapingForAsciiHTML(std::string_view text) {
  return hf_stringByEscapingHTMLUsingTable(text, kHTMLAsciiEscapeTable, true);
}

std::string hf_stringByUnescapingFromHTML(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::u16string units = toUTF16(text);
  // From the last "&" toward the first, so a replacement never moves text still to be examined and
  // text produced by a replacement is never examined again.
  std::size_t limit = units.size();
  // One pass decodes one level: "&#38;lt;" becomes "&lt;" and stays so. The test for zero stops
  // the walk at the start of the text, where amp - 1 would wrap around.
  for (std::size_t amp = units.rfind(u'&'); amp != std::u16string::npos;
       amp = amp == 0 ? std::u16string::npos : units.rfind(u'&', amp - 1)) {
    const std::size_t semicolon = units.find(u';', amp);
    // A candidate may not reach the "&" examined before it, to its right. In "&lt&#59;" the second
    // reference becomes ";" at index 3, which is also the bound, so the "&lt;" now formed is not
    // decoded again.
    const std::size_t bound = limit;
    limit = amp;
    if (semicolon == std::u16string::npos || semicolon >= bound) continue;
    const std::u16string_view candidate(units.data() + amp, semicolon - amp + 1);
    if (const auto unit = referencedUnit(candidate)) units.replace(amp, candidate.size(), 1, *unit);
  }
  return toUTF8(units);
}

std::string stringByDecodingHTMLEntities(std::string_view text) { return hf_stringByUnescapingFromHTML(text); }

std::string stringByEncodingHTMLEntities(std::string_view text) { return hf_stringByEscapingForAsciiHTML(text); }

// With isUnicode, characters beyond ASCII may stay as they are; without it they become references.
std::string stringByEncodingHTMLEntities(std::string_view text, bool isUnicode) {
  return isUnicode ? hf_stringByEscapingForHTML(text) : hf_stringByEscapingForAsciiHTML(text);
}

std::string stringByConvertingHTMLToPlainText(std::string_view text) {
  const std::u16string units = toUTF16(text);
  const std::size_t end = units.size();
  std::u16string result;
  std::size_t i = 0;
  const auto spaceUnlessEdge = [&] {
    if (!result.empty() && i < end) result.push_back(u' ');
  };
  // When the marker is missing, the position goes to the end, so an unclosed tag or comment drops
  // the rest of the text.
  const auto skipPast = [&](std::u16string_view marker) {
    const std::size_t at = units.find(marker, i);
    i = at == std::u16string::npos ? end : at + marker.size();
  };
  while (i < end) {
    const std::size_t stop = i;
    while (i < end && units[i] != u'<' && !isWhiteSpace(units[i])) ++i;
    result.append(units, stop, i - stop);
    if (i == end) break;
    if (units[i] == u'<') {
      ++i;
      // Comments are tested before tags because they may hold a ">", at which a tag would end.
      // After a final "<" the index equals the length, which compare accepts and reports as no
      // match.
      if (units.compare(i, 3, u"!--") == 0) {
        i += 3;
        skipPast(u"-->");
        continue;
      }
      if (i < end && units[i] == u'/') {
        ++i;
        std::u16string name;
        // Reading stops at the first unit that is not a letter, so "</H2>" gives "h". Adding 32
        // turns an ASCII capital into its small letter.
        for (; i < end && isTagNameLetter(units[i]); ++i) {
          name.push_back(units[i] <= u'Z' ? static_cast<char16_t>(units[i] + 32) : units[i]);
        }
        // Closing a tag outside the inline list separates words: "One</p>Two" gives "One Two",
        // while "x</b>y" gives "xy".
        if (!isInlineTag(name)) spaceUnlessEdge();
      }
      skipPast(u">");
    } else {
      while (i < end && isWhiteSpace(units[i])) ++i;
      spaceUnlessEdge();
    }
  }
  // Decoding has to come last: a "<" written as "&#60;" would otherwise be taken for the start of
  // a tag and swallow text.
  return stringByDecodingHTMLEntities(toUTF8(result));
}

std::string stringByStrippingTags(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return std::string(text);
  std::u16string units = toUTF16(text);
  // Distinct tags in order of first appearance: "<" up to the next ">", with ">" appended.
  std::vector<std::u16string> tags;
  for (std::size_t open = units.find(u'<'); open != std::u16string::npos;) {
    const std::size_t close = units.find(u'>', open);
    // With no ">" left, the rest of the text plus ">" is recorded. The unclosed piece itself lacks
    // that ending and is not removed, so "a < b" comes out unchanged.
    std::u16string tag = units.substr(open, close == std::u16string::npos ? std::u16string::npos : close - open);
    tag.push_back(u'>');
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    if (close == std::u16string::npos) break;
    open = units.find(u'<', close);
  }
  // Matched as exact text, so a tag with attributes or capitals is replaced by a space instead:
  // "x<em>y</em>z" gives "xyz", "a<br>b" gives "a b".
  static constexpr std::u16string_view kRemovedWithoutSpace[] = {u"<a>",      u"</a>",      u"<span>", u"</span>",
                                                                 u"<strong>", u"</strong>", u"<em>",   u"</em>"};
  for (const std::u16string& tag : tags) {
    const bool silent =
        std::find(std::begin(kRemovedWithoutSpace), std::end(kRemovedWithoutSpace), tag) != std::end(kRemovedWithoutSpace);
    replaceAll(units, tag, silent ? u"" : u" ");
  }
  // Collapsing also merges the spaces left by neighbouring tags and drops those at the ends.
  return toUTF8(collapseWhiteSpace(units));
}

std::string stringByRemovingNewLinesAndWhitespace(std::string_view text) {
  return toUTF8(collapseWhiteSpace(toUTF16(text)));
}

std::string stringWithNewLinesAsBRs(std::string_view text) {
  const std::u16string units = toUTF16(text);
  std::u16string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    if (!isLineBreak(c)) {
      out.push_back(c);
      continue;
    }
    // A carriage return and line feed pair counts as one line end, so "a\r\nb" gets a single
    // break.
    if (c == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') ++i;
    out.append(u"<br />");
  }
  return toUTF8(out);
}

std::string stringByLinkifyingURLs(std::string_view text) {
  pcre2_code* pattern = linkPattern();
  if (pattern == nullptr) return std::string(text);
  const std::u16string units = toUTF16(text);
  // Only a first guess at the size; a result that does not fit is handled by another round of the
  // loop.
  std::u16string out(units.size() * 2 + 64, u'\0');
  for (;;) {
    // Set again on each round, because the call overwrites it with the length produced or needed.
    PCRE2_SIZE outLength = out.size();
    const int rc = pcre2_substitute(pattern, reinterpret_cast<PCRE2_SPTR>(units.data()), units.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK,
                                    nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(kLinkTemplate),
                                    PCRE2_ZERO_TERMINATED, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &outLength);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      // The overflow option makes the call report the full size needed, terminating zero included,
      // so the next round has room.
      out.resize(outLength);
      continue;
    }
    if (rc < 0) return std::string(text);
    // On success the length leaves out the terminating zero, so this cuts off both it and the
    // unused space.
    out.resize(outLength);
    return toUTF8(out);
  }
}

}  // namespace app
