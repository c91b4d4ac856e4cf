/*
 * Feeds HTML strings to importHTML and checks the plain text, the attributes at chosen positions
 * and the error that come back. The template helper wraps a body in a page whose style element
 * sets family and size, while bare fragments show the fallback to the base font passed in. One
 * test names resources on a loopback HTTP server and counts its requests to show that importing
 * makes none.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/graphics/html_import.h"
#include "tests/support/loopback_server.h"

namespace platform {
namespace {

// The template the screens read server texts with.
std::string wrapInTemplate(const std::string& body, double size) {
  // "%f" prints six decimals, so a size of 15 reaches the style sheet as "15.000000px".
  char sizeText[64];
  std::snprintf(sizeText, sizeof sizeText, "%f", size);
  return std::string("    <!doctype html>    <html>      <head>        <style>          body {            "
                     "font-family: -apple-system;            font-size: ") +
         sizeText + "px;          }        </style>      </head>      <body>        " + body +
         "      </body>    </html>";
}

TEST(HTMLImport, TemplateWithParagraphsEntitiesAndLink) {
  Error error;
  // The style element says 15 and the base font 17, so the font check below tells which one was
  // used. The template's indentation must leave no trace in the text.
  auto text = importHTML(wrapInTemplate("<p>One</p><p>Two &amp; <a href=\"https://example.invalid/x\">link</a></p>", 15),
                         Font::systemFont(17), &error);
  ASSERT_TRUE(text) << error.description();
  EXPECT_EQ("One\nTwo & link", text->string());
  const TextAttributes first = text->attributesAt(0);
  ASSERT_TRUE(first.font);
  EXPECT_EQ(Font::systemFont(15), *first.font);  // size and family from the style element
  const Range link = text->rangeOfString("link");
  Range effective;
  // The second argument receives the whole run that shares these attributes; it must equal the
  // range of "link", so the link neither spills over nor splits.
  const TextAttributes linked = text->attributesAt(link.location, &effective);
  EXPECT_EQ("https://example.invalid/x", linked.link);
  EXPECT_EQ(link, effective);
  EXPECT_EQ(UnderlineStyle::Single, linked.underlineStyle);
  EXPECT_FALSE(text->attributesAt(text->rangeOfString("&").location).link);
}

TEST(HTMLImport, InlineStylesBreaksListsAndRecovery) {
  struct Case {
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      {"<b>bold</b> <i>it</i> <u>under</u>", "bold it under"},
      {"line<br>next<br/>last", "line\nnext\nlast"},
      {"<ul><li>first</li><li>second</li></ul>after", "\xE2\x80\xA2\tfirst\n\xE2\x80\xA2\tsecond\nafter"},
      {"  spaced \n\t out  text ", "spaced out text"},
      {"<p>unclosed <b>bold <i>both", "unclosed bold both"},
      {"&lt;tag&gt; &quot;q&quot; &eacute; &#8230; &#x263A;", "<tag> \"q\" é … ☺"},
      {"<script>alert(1)</script><style>p{}</style>visible", "visible"},
  };
  for (const Case& c : cases) {
    Error error;
    auto text = importHTML(wrapInTemplate(c.html, 12), Font::systemFont(12), &error);
    ASSERT_TRUE(text) << c.html;
    EXPECT_EQ(c.text, text->string()) << c.html;
  }
  // There is no template here and each element holds one letter, so indexes 0, 1 and 2 fall in the
  // bold, italic and underlined runs.
  auto styled = importHTML("<b>B</b><i>I</i><u>U</u>", Font::systemFont(13), nullptr);
  ASSERT_TRUE(styled);
  EXPECT_TRUE(styled->attributesAt(0).font->isBold());
  EXPECT_TRUE(styled->attributesAt(1).font->isItalic());
  EXPECT_EQ(UnderlineStyle::Single, styled->attributesAt(2).underlineStyle);
  // Without a style element, the base font is used.
  EXPECT_EQ(Font::systemFont(13), *styled->attributesAt(2).font);
  // A named family in the style sheet is kept.
  auto serif = importHTML("<style>body { font-family: 'DejaVu Serif', serif; font-size: 20px }</style>x",
                          Font::systemFont(13), nullptr);
  ASSERT_TRUE(serif);
  EXPECT_EQ(Font("DejaVu Serif", 20), *serif->attributesAt(0).font);
}

TEST(HTMLImport, NothingTheDocumentNamesIsLoaded) {
  auto server = testsupport::LoopbackServer::startHTTP();
  // The routes carry real content: had the frame been loaded into the text, "framed" would appear
  // beside "text".
  server->route("/cover.png", {.body = "x", .contentType = "image/png"});
  server->route("/style.css", {.body = "body { color: red }", .contentType = "text/css"});
  server->route("/frame.html", {.body = "<p>framed</p>", .contentType = "text/html"});
  const std::string html = "<!DOCTYPE html SYSTEM \"" + server->url("/dtd") + "\"><html><head><link rel=stylesheet href=\"" +
                           server->url("/style.css") + "\"><style>@import url(" + server->url("/style.css") +
                           ");</style></head><body><img src=\"" + server->url("/cover.png") + "\">text<iframe src=\"" +
                           server->url("/frame.html") + "\"></iframe><script src=\"" + server->url("/s.js") +
                           "\"></script></body></html>";
  auto text = importHTML(html, Font::systemFont(12), nullptr);
  ASSERT_TRUE(text);
  EXPECT_EQ("text", text->string());
  EXPECT_EQ(0u, server->requestCount());
}

TEST(HTMLImport, UnreadableDocumentsGiveAnError) {
  // The explicit length keeps the three NUL bytes; built from the literal alone, the string would
  // end at the first NUL and repeat the empty case.
  for (const std::string& html : {std::string(), std::string("\0\0\0", 3)}) {
    Error error;
    EXPECT_FALSE(importHTML(html, Font::systemFont(12), &error));
    EXPECT_EQ(NSCocoaErrorDomain, error.domain);
    EXPECT_EQ(259, error.code);
  }
}

}  // namespace
}  // namespace platform
