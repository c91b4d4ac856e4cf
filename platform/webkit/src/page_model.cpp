/*
 * Turns HTML into a flat PageModel holding a title, visible text, links, forms and at most one
 * meta refresh. parse() has libxml2 build a tree and goes over it twice: Walker gathers the
 * structured parts, then collectText() the readable text. What the model keeps is copied into
 * strings before the tree is freed. Depth, text size and item counts are capped, so a huge or
 * deeply nested page yields a shortened model. The lookups go by visible label, and
 * formURLEncode() serialises the name and value pairs of a form.
 */
#include "platform/webkit/page_model.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace platform {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// xmlGetProp() returns an allocated copy that has to be released with xmlFree(). A missing
// attribute and an empty one both come back as an empty string; callers that must tell them apart
// use hasAttribute().
std::string attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return {};
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

bool hasAttribute(xmlNode* node, const char* name) {
  return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

// Appends `piece` with runs of white space collapsed to one space, within `limit` bytes.
void appendCollapsed(std::string& out, std::string_view piece, std::size_t limit) {
  // The state lives in out itself, so white space spanning two pieces still collapses and leading
  // white space is dropped. One trailing space may remain for trimmed() to remove: "  a \n b "
  // becomes "a b ", then "a b".
  for (char c : piece) {
    if (out.size() >= limit) return;
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && s[start] == ' ') ++start;
  return s.substr(start);
}

std::string nodeName(xmlNode* node) { return lower(reinterpret_cast<const char*>(node->name)); }

// Visible text of an element's subtree, bounded in depth and size.
void collectText(xmlNode* node, std::string& out, std::size_t depth) {
  if (depth > PageModel::kMaxDepth) return;
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content) appendCollapsed(out, reinterpret_cast<const char*>(child->content), PageModel::kMaxTextBytes);
    } else if (child->type == XML_ELEMENT_NODE) {
      const std::string name = nodeName(child);
      if (name == "script" || name == "style" || name == "head" || name == "title") continue;
      // Block elements separate their text from what is around them.
      static const char* const kBlocks[] = {"br", "p", "div", "li", "h1", "h2", "h3", "h4", "h5", "h6",
                                            "tr", "td", "form", "label", "ul", "ol", "table", "section", "button", "option"};
      // With the spaces added around blocks, "<p>a</p><p>b</p>" reads "a b", while the inline
      // "a<i>b</i>" stays "ab". Doubled spaces from adjacent blocks are collapsed by
      // appendCollapsed().
      const bool block = std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
      if (block) appendCollapsed(out, " ", PageModel::kMaxTextBytes);
      collectText(child, out, depth + 1);
      if (block) appendCollapsed(out, " ", PageModel::kMaxTextBytes);
    }
  }
}

// For "5; url='/next'" the digits give a delay of 5, the separators are skipped, "url=" is cut off
// and the quotes are stripped, leaving "/next". A bare "0" gives a delay of 0 and an empty URL.
std::optional<MetaRefresh> parseRefresh(const std::string& content) {
  // "<delay>[;|,] [url=]<url>"
  std::size_t i = 0;
  while (i < content.size() && std::isspace(static_cast<unsigned char>(content[i]))) ++i;
  std::size_t digits = i;
  while (digits < content.size() && (std::isdigit(static_cast<unsigned char>(content[digits])) || content[digits] == '.')) ++digits;
  // Content without a leading number is refused as a whole, which leaves metaRefresh unset and
  // lets walk() take a later tag.
  if (digits == i) return std::nullopt;
  MetaRefresh refresh;
  refresh.delay = std::strtod(content.substr(i, digits - i).c_str(), nullptr);
  std::size_t rest = digits;
  while (rest < content.size() && (std::isspace(static_cast<unsigned char>(content[rest])) || content[rest] == ';' || content[rest] == ','))
    ++rest;
  std::string url = content.substr(rest);
  if (lower(url.substr(0, 3)) == "url") {
    std::size_t eq = 3;
    while (eq < url.size() && std::isspace(static_cast<unsigned char>(url[eq]))) ++eq;
    // The prefix is removed just when an equals sign follows, so a bare address such as
    // "urls.html" is kept whole.
    if (eq < url.size() && url[eq] == '=') url = url.substr(eq + 1);
  }
  url = trimmed(url);
  if (url.size() >= 2 && (url.front() == '\'' || url.front() == '"') && url.back() == url.front())
    url = url.substr(1, url.size() - 2);
  refresh.url = url;
  return refresh;
}

class Walker {
 public:
  explicit Walker(PageModel& model) : model_(model) {}

  void walk(xmlNode* node, std::size_t depth) {
    if (depth > PageModel::kMaxDepth) return;
    for (xmlNode* child = node->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      const std::string name = nodeName(child);
      // An empty title leaves the slot open for a later one. Once a title is set, further title
      // elements are walked like ordinary ones.
      if (name == "title" && model_.title.empty()) {
        std::string title;
        for (xmlNode* t = child->children; t; t = t->next)
          if (t->type == XML_TEXT_NODE && t->content)
            appendCollapsed(title, reinterpret_cast<const char*>(t->content), PageModel::kMaxTextBytes);
        model_.title = trimmed(title);
        continue;
      }
      if (name == "meta" && !model_.metaRefresh && lower(attribute(child, "http-equiv")) == "refresh") {
        model_.metaRefresh = parseRefresh(attribute(child, "content"));
      } else if (name == "a" && hasAttribute(child, "href") && model_.links.size() < PageModel::kMaxItems) {
        std::string text;
        collectText(child, text, depth + 1);
        model_.links.push_back({trimmed(text), attribute(child, "href")});
      } else if (name == "form" && model_.forms.size() < PageModel::kMaxItems) {
        PageForm f;
        f.action = attribute(child, "action");
        f.method = lower(attribute(child, "method")) == "post" ? "POST" : "GET";
        model_.forms.push_back(std::move(f));
        // The form stays on the stack while its children are walked, which is how controls at any
        // depth inside it find their owner. The continue keeps those children from being walked a
        // second time.
        formIndexStack_.push_back(model_.forms.size() - 1);
        walk(child, depth + 1);
        formIndexStack_.pop_back();
        continue;
      } else if (currentForm() && fieldCount_ < PageModel::kMaxItems) {
        // Controls outside a form are skipped, and fieldCount_ runs across all forms of the page
        // rather than starting again for each.
        addField(child, name, *currentForm(), depth);
      }
      walk(child, depth + 1);
    }
  }

 private:
  // The stack holds indexes because adding a form may reallocate model_.forms. For the same reason
  // the returned pointer is good just until the next form is added.
  PageForm* currentForm() { return formIndexStack_.empty() ? nullptr : &model_.forms[formIndexStack_.back()]; }

  void addField(xmlNode* node, const std::string& name, PageForm& form, std::size_t depth) {
    if (name == "input") {
      std::string type = lower(attribute(node, "type"));
      if (type.empty()) type = "text";
      if (type == "submit" || type == "image") {
        // buttons and buttonLabels must grow in step: findButton() searches the labels, and its
        // index is then used on the buttons. A missing value shows as "Submit" while the value to
        // be sent stays empty.
        form.buttons.push_back({attribute(node, "name"), attribute(node, "value"), "submit"});
        form.buttonLabels.push_back(attribute(node, "value").empty() ? "Submit" : attribute(node, "value"));
        ++fieldCount_;
        return;
      }
      if (type == "button" || type == "reset" || type == "file") return;
      if (!hasAttribute(node, "name")) return;
      std::string value = attribute(node, "value");
      // A box or radio button without a value attribute submits "on", whereas an explicit empty
      // value is kept empty.
      if ((type == "checkbox" || type == "radio") && !hasAttribute(node, "value")) value = "on";
      // Unchecked choices are kept apart from fields, so they are not submitted until something
      // moves them over, as WebView::fillField() does.
      if ((type == "checkbox" || type == "radio") && !hasAttribute(node, "checked")) {
        form.choices.push_back({attribute(node, "name"), value, type});
      } else {
        form.fields.push_back({attribute(node, "name"), value, type});
      }
      ++fieldCount_;
    } else if (name == "button") {
      const std::string type = lower(attribute(node, "type"));
      // A button element with no type counts as a submit button.
      if (!type.empty() && type != "submit") return;
      std::string label;
      collectText(node, label, depth + 1);
      form.buttons.push_back({attribute(node, "name"), attribute(node, "value"), "submit"});
      form.buttonLabels.push_back(trimmed(label));
      ++fieldCount_;
    } else if (name == "textarea" && hasAttribute(node, "name")) {
      std::string value;
      // The text is taken as it stands, not collapsed, because line breaks and spacing are part of
      // what a textarea submits.
      for (xmlNode* t = node->children; t; t = t->next)
        if (t->type == XML_TEXT_NODE && t->content && value.size() < PageModel::kMaxTextBytes)
          value += reinterpret_cast<const char*>(t->content);
      form.fields.push_back({attribute(node, "name"), value, "textarea"});
      ++fieldCount_;
    } else if (name == "select" && hasAttribute(node, "name")) {
      std::string value;
      bool found = false;
      for (xmlNode* o = node->children; o && !found; o = o->next) {
        if (o->type != XML_ELEMENT_NODE || nodeName(o) != "option") continue;
        std::string v = hasAttribute(o, "value") ? attribute(o, "value") : "";
        if (value.empty() || hasAttribute(o, "selected")) value = v;
        if (hasAttribute(o, "selected")) found = true;
      }
      form.fields.push_back({attribute(node, "name"), value, "select"});
      ++fieldCount_;
    }
  }

  PageModel& model_;
  std::vector<std::size_t> formIndexStack_;
  std::size_t fieldCount_ = 0;
};

}  // namespace

PageModel PageModel::parse(std::string_view utf8Html) {
  PageModel model;
  // libxml2 takes the length as an int, so larger input yields an empty model instead of a wrapped
  // length.
  if (utf8Html.empty() || utf8Html.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return model;
  // RECOVER makes the parser carry on after malformed markup, and NONET forbids it network access.
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
  htmlDocPtr doc = htmlReadMemory(utf8Html.data(), static_cast<int>(utf8Html.size()), nullptr, "UTF-8", options);
  if (!doc) return model;
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root) {
    Walker walker(model);
    // Both passes look at the children of the node they are given, so they start at the document;
    // starting at the root would leave the root element itself unexamined. The cast works because
    // xmlDoc begins with the same fields as xmlNode.
    walker.walk(reinterpret_cast<xmlNode*>(doc), 0);
    std::string text;
    collectText(reinterpret_cast<xmlNode*>(doc), text, 0);
    model.text = trimmed(text);
  }
  xmlFreeDoc(doc);
  return model;
}

// Returns the form index and the button index of the first exact, case-sensitive match in document
// order.
std::optional<std::pair<std::size_t, std::size_t>> PageModel::findButton(std::string_view label) const {
  for (std::size_t f = 0; f < forms.size(); ++f)
    for (std::size_t b = 0; b < forms[f].buttonLabels.size(); ++b)
      if (forms[f].buttonLabels[b] == label) return std::make_pair(f, b);
  return std::nullopt;
}

// The pointer leads into links, so it lasts only as long as this model is neither changed nor
// replaced.
const PageLink* PageModel::findLink(std::string_view text) const {
  for (const auto& link : links)
    if (link.text == text) return &link;
  return nullptr;
}

std::string formURLEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static const char* hex = "0123456789ABCDEF";
  auto encode = [](const std::string& s, std::string& out) {
    // Bytes are taken as unsigned so that the shift below gives an index from 0 to 15. "é" in
    // UTF-8 is C3 A9 and becomes "%C3%A9"; "a b&c" becomes "a+b%26c".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair writes at least "=", so an empty out can only mean that this is the first pair.
    if (!out.empty()) out.push_back('&');
    encode(name, out);
    out.push_back('=');
    encode(value, out);
  }
  return out;
}

}  // namespace platform
