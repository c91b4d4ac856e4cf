/*
 * Table-driven checks of the HTML text helpers: unescaping, escaping, reduction to plain text, tag
 * stripping, line breaks and link wrapping. Inputs and results are UTF-8 byte strings, while the
 * numeric references count UTF-16 units, so a character outside the basic plane appears as two.
 * Each test calls the helpers directly and shares no state with the others. Many rows pin input
 * that must come back unchanged, which matters as much here as the conversions.
 */
#include "app/data/records/html_text.h"

#include <gtest/gtest.h>

using namespace app;

namespace {

// One row of a table: the text passed in and the exact bytes wanted back. Both point at string
// literals, so they stay valid for the whole run.
struct Case {
  const char* input;
  const char* expected;
};

TEST(HTMLText, UnescapingReadsNamedAndNumericReferencesOnce) {
  // In the row on scanner leniency, four spellings each give one "A" and the adjacent literals
  // join to "AAAA"; the negative number is left as written.
  const Case cases[] = {
      {"&lt;b&gt;", "<b>"},
      {"&#65;&#x41;&#X41;", "AAA"},
      {"&#0;|&#65535;|&#99999;", "&#0;|&#65535;|&#99999;"},  // outside 1..65534
      {"&#65534;", "\xEF\xBF\xBE"},
      {"&LT;&Amp;", "&LT;&Amp;"},                           // names are case-sensitive
      {"&amp;lt;", "&lt;"},                                 // replacement text is not rescanned
      {"&thetasym;", "\xCF\x91"},                           // 10 units: still examined
      {"&#x00000041;", "&#x00000041;"},                     // 12 units: too long
      {"&#x 41;&#x0x41;&# 65;&#+65;&#-65;", "AAA" "A&#-65;"},  // scanner: white space, 0x prefix, sign
      {"&#65a;&#xG1;", "&#65a;&#xG1;"},                     // the number must end right before ";"
      {"a & b; c &amp", "a & b; c &amp"},
      {"x&;y&#;", "x&;y&#;"},
      {"no ampersand", "no ampersand"},
      {"&eacute;t&eacute;", "\xC3\xA9t\xC3\xA9"},
      {"&#55296;", "\xEF\xBF\xBD"},                         // a lone surrogate becomes U+FFFD in UTF-8
      {"&amp&lt;", "&amp<"},                                // the ";" of the later "&" is not the earlier's
  };
  // The input is streamed into the failure message because every row shares this one line.
  for (const Case& c : cases) EXPECT_EQ(hf_stringByUnescapingFromHTML(c.input), c.expected) << c.input;
  EXPECT_EQ(stringByDecodingHTMLEntities("&quot;q&quot;"), "\"q\"");
}

TEST(HTMLText, EscapingUsesEachTableAndNumericReferences) {
  EXPECT_EQ(hf_stringByEscapingForHTML("<\xC3\xA9>&'\""), "&lt;\xC3\xA9&gt;&amp;&apos;&quot;");
  // This table does name the euro sign and the em dash, although the line above shows it leaving é
  // as raw UTF-8.
  EXPECT_EQ(hf_stringByEscapingForHTML("\xE2\x82\xAC \xE2\x80\x94"), "&euro; &mdash;");
  EXPECT_EQ(hf_stringByEscapingForAsciiHTML("caf\xC3\xA9 <"), "caf&eacute; &lt;");
  EXPECT_EQ(hf_stringByEscapingForAsciiHTML("\xE2\x9C\x8F"), "&#9999;");          // U+270F: not in table B
  // U+1F600 less 0x10000 is 0xF600; its top ten bits give 0xD83D (55357) and its low ten give
  // 0xDE00 (56832).
  EXPECT_EQ(hf_stringByEscapingForAsciiHTML("\xF0\x9F\x98\x80"), "&#55357;&#56832;");  // astral: two units
  EXPECT_EQ(hf_stringByEscapingForHTML("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(hf_stringByEscapingForAsciiHTML(""), "");
  EXPECT_EQ(stringByEncodingHTMLEntities("\xC3\xA9", true), "\xC3\xA9");
  EXPECT_EQ(stringByEncodingHTMLEntities("\xC3\xA9", false), "&eacute;");
  // Leaving the flag out must act like false, so é becomes a named entity.
  EXPECT_EQ(stringByEncodingHTMLEntities("\xC3\xA9"), "&eacute;");
  // Exact table sizes, so adding or dropping an entry means changing the count here too.
  EXPECT_EQ(kHTMLEscapeTable.size(), 33u);
  EXPECT_EQ(kHTMLAsciiEscapeTable.size(), 253u);
}

TEST(HTMLText, EscapingThenUnescapingGivesTheTextBack) {
  const std::string text = "Les Mis\xC3\xA9rables \xE2\x80\x94 \"<Hugo>\" & fils \xCE\xB8 \xE2\x99\xA6";
  // The ASCII form turns é, the dash, theta and the diamond into references, while the next line's
  // form keeps é raw; both must decode to the same bytes.
  EXPECT_EQ(hf_stringByUnescapingFromHTML(hf_stringByEscapingForAsciiHTML(text)), text);
  EXPECT_EQ(hf_stringByUnescapingFromHTML(hf_stringByEscapingForHTML(text)), text);
}

TEST(HTMLText, PlainTextSpacesBlockTagsButNotInlineOnes) {
  // Entities are decoded after tags are removed: "&lt;p&gt;" ends as a literal "<p>" that is not
  // stripped, and the real closing tag leaves the space after it.
  const Case cases[] = {
      {"<p>One</p>Two", "One Two"},
      {"<b>bold</b>text", "boldtext"},
      {"<SPAN>a</SPAN>b", "ab"},
      {"<div>end</div>", "end "},                      // the closing tag is read before the end
      {"  lots \n\t of   space  ", "lots of space"},
      {"a<!-- <p>hidden</p> -->b", "ab"},
      {"a<!-- never closed", "a"},
      {"x<br/>y", "xy"},                               // opening tags add nothing
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"<p>&lt;p&gt;</p>", "<p> "},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stringByConvertingHTMLToPlainText(c.input), c.expected) << c.input;
}

TEST(HTMLText, StrippingTagsRemovesInlineTagsAndSpacesOthers) {
  // Unlike the plain text conversion above, an opening "<br>" does leave a space here, and the
  // ends are trimmed, so "</p>" adds nothing at the end.
  const Case cases[] = {
      {"x<em>y</em> z<br>w", "xy z w"},
      {"<strong>A</strong><p>B</p>", "A B"},
      {"plain", "plain"},
      {"a<b", "a<b"},                                   // no closing ">": nothing to replace
      {"  <p> x </p>  ", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(stringByStrippingTags(c.input), c.expected) << c.input;
}

TEST(HTMLText, WhiteSpaceAndLineBreaks) {
  EXPECT_EQ(stringByRemovingNewLinesAndWhitespace("\n a \r\n\t b \xE2\x80\xA8"), "a b");
  // "\r\n" gives one break but "\n\n" gives two. The literal is split before "e" because a hex
  // escape would otherwise take that letter as another digit.
  EXPECT_EQ(stringWithNewLinesAsBRs("a\r\nb\n\nc\rd\xE2\x80\xA8" "e"), "a<br />b<br /><br />c<br />d<br />e");
  EXPECT_EQ(stringWithNewLinesAsBRs("a b\tc"), "a b\tc");
}

TEST(HTMLText, LinkifyingWrapsAddressesButNotAttributeValues) {
  EXPECT_EQ(stringByLinkifyingURLs("see https://example.org/a?b=1 now"),
            "see <a href=\"https://example.org/a?b=1\" class=\"linkified\">https://example.org/a?b=1</a> now");
  EXPECT_EQ(stringByLinkifyingURLs("<a href=\"http://x.org\">x</a>"), "<a href=\"http://x.org\">x</a>");
  // The comma and the full stop after an address stay outside the link.
  EXPECT_EQ(stringByLinkifyingURLs("http://a.b, http://c.d."),
            "<a href=\"http://a.b\" class=\"linkified\">http://a.b</a>, "
            "<a href=\"http://c.d\" class=\"linkified\">http://c.d</a>.");
  EXPECT_EQ(stringByLinkifyingURLs("ftp://x.org http://nodot"), "ftp://x.org http://nodot");
}

}  // namespace
