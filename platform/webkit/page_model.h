// The page model of the headless web view: the title, visible text, links, forms and "meta refresh" of an
// HTML page, read with libxml2's HTML parser (network access off, no external entities). There is no
// script engine, no CSS and no layout.
//
// Outside input: the markup is untrusted. The walk stops descending below kMaxDepth elements and keeps at
// most kMaxItems links, forms and fields and kMaxTextBytes of text, so the model stays bounded whatever
// the markup. Values only; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct PageLink {
  std::string text;  // the link's visible text, whitespace collapsed
  std::string href;  // as written in the page (resolved against the page URL by the web view)
};

struct PageField {
  std::string name;
  std::string value;
  std::string type;  // "text", "hidden", "submit", ... (lower case); "textarea" for a text area
};

struct PageForm {
  std::string action;  // as written; empty means the page's own URL
  std::string method;  // "GET" or "POST"
  std::vector<PageField> fields;   // what the form sends (no buttons)
  std::vector<PageField> choices;  // radio buttons and check boxes not ticked (sent once chosen)
  std::vector<PageField> buttons;  // submit buttons; the pressed one adds its name=value
  // The buttons' visible labels, in the order of `buttons`.
  std::vector<std::string> buttonLabels;
};

struct MetaRefresh {
  double delay = 0;
  std::string url;  // as written; empty reloads the page
};

struct PageModel {
  static constexpr std::size_t kMaxDepth = 256;
  static constexpr std::size_t kMaxItems = 1000;
  static constexpr std::size_t kMaxTextBytes = 1 << 20;

  std::string title;
  std::string text;  // visible body text, whitespace collapsed
  std::vector<PageLink> links;
  std::vector<PageForm> forms;
  std::optional<MetaRefresh> metaRefresh;

  // Parses UTF-8 markup. Never fails: broken markup gives what the parser recovered.
  static PageModel parse(std::string_view utf8Html);

  // The form whose submit button shows `label` (or whose only button is unlabelled), with the index of
  // that button; nullopt when no button matches.
  std::optional<std::pair<std::size_t, std::size_t>> findButton(std::string_view label) const;
  const PageLink* findLink(std::string_view text) const;
};

// "application/x-www-form-urlencoded" body of `fields` (space as '+').
std::string formURLEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace platform
