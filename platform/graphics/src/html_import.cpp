/*
 * Turns HTML into an attributed string using libxml2's recovering parser. A first pass over the
 * tree takes font family and size from style sheets, because the Builder is constructed with them
 * and uses them for the whole text. A second pass walks the nodes, handing a Style down by copy,
 * while the Builder collapses white space and places line breaks by looking at the end of what it
 * has already written. finish() comes last, since it moves the text out of the Builder.
 */
#include "platform/graphics/html_import.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

constexpr std::int64_t kHTMLReadError = 259;  // the platform's "file is not in the right format" code
constexpr const char* kHTMLReadErrorMessage = "The document could not be read as HTML.";
constexpr const char* kListBullet = "\xE2\x80\xA2\t";  // "•\t"

struct Style {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  std::optional<std::string> link;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Reads "font-family" and "font-size" of the body rule of a style sheet.
void readBodyStyle(std::string_view css, std::string& family, double& size) {
  // Lowercasing works byte by byte, so offsets found in this copy are also valid in css, from
  // which the values are cut with their original case.
  const std::string text = lower(css);
  std::size_t at = 0;
  while ((at = text.find("body", at)) != std::string::npos) {
    const bool startsWord = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
    const std::size_t open = text.find('{', at);
    if (open == std::string::npos) return;
    // Accepts a plain body selector and nothing else: "tbody {" fails the word test, and
    // "body.main {" or "body, p {" leaves text before the brace.
    if (!startsWord || trim(std::string_view(text).substr(at + 4, open - at - 4)).size() > 0) {
      at += 4;
      continue;
    }
    const std::size_t close = text.find('}', open);
    // Without a closing brace the block runs to the end of the sheet.
    const std::string_view block =
        std::string_view(css).substr(open + 1, (close == std::string::npos ? css.size() : close) - open - 1);
    std::size_t p = 0;
    while (p < block.size()) {
      std::size_t semi = block.find(';', p);
      if (semi == std::string_view::npos) semi = block.size();
      const std::string_view decl = block.substr(p, semi - p);
      const std::size_t colon = decl.find(':');
      if (colon != std::string_view::npos) {
        const std::string name = lower(trim(decl.substr(0, colon)));
        std::string value = trim(decl.substr(colon + 1));
        if (name == "font-size") {
          char* end = nullptr;
          const double v = std::strtod(value.c_str(), &end);
          // strtod stops at the unit, so "14px" gives 14. Text without a leading number, and
          // values outside 0 to 1000, leave the size as it was.
          if (end != value.c_str() && v > 0 && v < 1000) size = v;
        } else if (name == "font-family") {
          // Keeps the first family of the list without its quotes: "\"Helvetica Neue\", Arial"
          // gives Helvetica Neue.
          std::string first = trim(value.substr(0, value.find(',')));
          first.erase(std::remove(first.begin(), first.end(), '"'), first.end());
          first.erase(std::remove(first.begin(), first.end(), '\''), first.end());
          if (!first.empty()) family = first;
        }
      }
      p = semi + 1;
    }
    // The first plain body rule ends the search, even if it sets no font.
    return;
  }
}

class Builder {
 public:
  Builder(std::string family, double size) : family_(std::move(family)), size_(size) {}

  // White space is judged against the last character written, including text from earlier nodes,
  // so "a " followed by " b" in another element still gives a single space.
  void text(std::string_view s, const Style& style) {
    std::string collapsed;
    for (char c : s) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        // One space between words, none at the start of a line; it keeps the style of the text before it.
        const char16_t last = !collapsed.empty() ? collapsed.back() : out_.empty() ? u'\n' : out_.utf16().back();
        if (last != u' ' && last != u'\n') collapsed += ' ';
        continue;
      }
      collapsed += c;
    }
    emit(collapsed, style);
  }

  // Unconditional, unlike blockBoundary(), so two br elements in a row leave an empty line. The
  // break takes default attributes, which keeps links and underlines from running across it.
  void lineBreak() {
    trimTrailingSpace();
    out_.append("\n", attributes(Style{}));
  }

  // A block starts or ends: at most one line break between blocks, none at the very start.
  void blockBoundary() {
    trimTrailingSpace();
    if (!atLineStart()) lineBreak();
  }

  // Appends without collapsing white space; the bullet goes through here because text() would turn
  // its tab into a space.
  void emit(const std::string& s, const Style& style) {
    if (!s.empty()) out_.append(s, attributes(style));
  }

  AttributedString finish() {
    // No trailing line breaks: a label measures exactly the lines it shows.
    const std::u16string& t = out_.utf16();
    std::size_t end = t.size();
    while (end > 0 && (t[end - 1] == u'\n' || t[end - 1] == u' ')) --end;
    // The range is empty when there is nothing to trim, and covers everything when the text is
    // just spaces and breaks.
    out_.deleteCharacters({end, t.size() - end});
    return std::move(out_);
  }

 private:
  // Removing one space is enough, because text() doesn't write a second one after it.
  void trimTrailingSpace() {
    if (!out_.empty() && out_.utf16().back() == u' ') out_.deleteCharacters({out_.length() - 1, 1});
  }
  bool atLineStart() const { return out_.empty() || out_.utf16().back() == u'\n'; }

  TextAttributes attributes(const Style& style) const {
    TextAttributes a;
    a.font = Font(family_, size_, style.bold ? FontWeight::Bold : FontWeight::Regular, style.italic);
    // A link gets its colour and underline here whether or not the markup asks for an underline.
    a.foregroundColor = style.link ? linkColor() : Color::black();
    if (style.underline || style.link) a.underlineStyle = UnderlineStyle::Single;
    if (style.link) a.link = style.link;
    return a;
  }

  std::string family_;
  double size_;
  AttributedString out_;
};

bool isOneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

std::string nodeName(const xmlNode* node) { return node->name ? lower(reinterpret_cast<const char*>(node->name)) : ""; }

// Searches the whole tree, so style elements in the body count too. With several sheets, a later
// one overrides the values it sets and keeps the rest.
void collectStyles(const xmlNode* node, std::string& family, double& size) {
  for (const xmlNode* n = node; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && nodeName(n) == "style") {
      // libxml2 returns an allocated copy that the caller must release with xmlFree.
      xmlChar* content = xmlNodeGetContent(n);
      if (content) {
        readBodyStyle(reinterpret_cast<const char*>(content), family, size);
        xmlFree(content);
      }
    } else if (n->children) {
      collectStyles(n->children, family, size);
    }
  }
}

// Siblings are handled by the loop and children by recursion, so depth counts nesting and not
// document length. Elements not named here, such as span, pass their style through to their
// children.
void visit(const xmlNode* node, const Style& style, Builder& out, int depth) {
  if (depth > 256) return;  // documents nested deeper than any text needs add nothing more
  for (const xmlNode* n = node; n; n = n->next) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) out.text(reinterpret_cast<const char*>(n->content), style);
      continue;
    }
    if (n->type != XML_ELEMENT_NODE) continue;
    const std::string name = nodeName(n);
    // Skipped with their whole subtree, which keeps scripts, style sheets and the page title out
    // of the text.
    if (isOneOf(name, {"head", "script", "style", "title", "img", "iframe", "frame", "frameset", "object", "embed",
                       "link", "meta", "noscript", "template", "svg", "video", "audio", "canvas"})) {
      continue;
    }
    if (name == "br") {
      out.lineBreak();
      continue;
    }
    // Changes go into a copy, so bold set inside one element ends with it and doesn't reach its
    // siblings.
    Style inner = style;
    if (isOneOf(name, {"b", "strong", "h1", "h2", "h3", "h4", "h5", "h6", "th"})) inner.bold = true;
    if (isOneOf(name, {"i", "em", "cite", "var", "dfn"})) inner.italic = true;
    if (isOneOf(name, {"u", "ins"})) inner.underline = true;
    if (name == "a") {
      xmlChar* href = xmlGetProp(n, reinterpret_cast<const xmlChar*>("href"));
      if (href) {
        inner.link = reinterpret_cast<const char*>(href);
        xmlFree(href);
      }
    }
    const bool block = isOneOf(name, {"p", "div", "li", "ul", "ol", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote",
                                      "table", "tr", "section", "article", "header", "footer", "pre", "dl", "dt", "dd"});
    // For "<p>a</p><p>b</p>" the first end writes a break, and the second start finds itself at a
    // line start and adds none.
    if (block) out.blockBoundary();
    // Must follow the boundary above, so that the bullet opens a new line.
    if (name == "li") out.emit(kListBullet, inner);
    if (n->children) visit(n->children, inner, out, depth + 1);
    if (block) out.blockBoundary();
  }
}

}  // namespace

// Returns nullopt, and fills error if given, for empty or oversized input or when no root element
// results. A document that parses but holds no text succeeds with an empty string.
std::optional<AttributedString> importHTML(std::string_view html, const Font& baseFont, Error* error) {
  auto failure = [&] {
    if (error) {
      *error = Error(NSCocoaErrorDomain, kHTMLReadError,
                     Dictionary{{std::string(NSLocalizedDescriptionKey), Value(kHTMLReadErrorMessage)}});
    }
    return std::nullopt;
  };
  // htmlReadMemory takes its length as an int, so larger input has to be refused before the cast.
  if (html.empty() || html.size() > static_cast<std::size_t>(INT32_MAX)) return failure();
  // No network, no external entities, no error output; broken markup is recovered, not refused.
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options);
  if (!doc) return failure();
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (!root) {
    xmlFreeDoc(doc);
    return failure();
  }
  // The base font supplies family and size as defaults; bold and italic come from the markup
  // alone.
  std::string family = baseFont.familyName();
  double size = baseFont.pointSize();
  collectStyles(root, family, size);
  Builder builder(family, size);
  visit(root, Style{}, builder, 0);
  xmlFreeDoc(doc);
  return builder.finish();
}

}  // namespace platform
