/*
 * Feeds small HTML strings to PageModel::parse and checks the plain data it returns: title,
 * visible text, links, forms and meta refresh. The lookups findLink and findButton are then run on
 * the same parsed page, and the last test checks how name and value pairs become a form body. No
 * state is shared between the tests, so each one can run alone and in any order.
 */
#include "platform/webkit/page_model.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::PageModel;

TEST(PageModel, ReadsTitleTextLinksAndSkipsScripts) {
  const auto page = PageModel::parse(
      "<html><head><title>  Sign\n in </title><script>var hidden = 1;</script><style>p{}</style></head>"
      "<body><h1>Welcome</h1><p>Choose &amp; continue</p>"
      "<a href=\"/help?x=1\">Need <b>help</b>?</a> <a name=\"anchor\">no href</a></body></html>");
  // Runs of white space, line breaks included, shrink to one space and the ends are trimmed.
  EXPECT_EQ(page.title, "Sign in");
  // Blocks are joined by one space, while the inline b element adds none before the question mark.
  // Title, script and style stay out of the text.
  EXPECT_EQ(page.text, "Welcome Choose & continue Need help? no href");
  // The anchor without an href adds its words to the text but makes no link.
  ASSERT_EQ(page.links.size(), 1u);
  EXPECT_EQ(page.links[0].text, "Need help?");
  EXPECT_EQ(page.links[0].href, "/help?x=1");
  ASSERT_NE(page.findLink("Need help?"), nullptr);
  EXPECT_EQ(page.findLink("missing"), nullptr);
}

TEST(PageModel, ReadsFormsWithTheFieldsTheySend) {
  const auto page = PageModel::parse(
      "<form method=\"POST\" action=\"/decide\">"
      "<input type=\"hidden\" name=\"request\" value=\"r1\">"
      "<input name=\"who\">"
      "<input type=\"radio\" name=\"account\" value=\"a\"><input type=\"radio\" name=\"account\" value=\"b\" checked>"
      "<input type=\"checkbox\" name=\"remember\" checked>"
      "<input type=\"checkbox\" name=\"unticked\" value=\"x\">"
      "<select name=\"lang\"><option value=\"en\">E</option><option value=\"fr\" selected>F</option></select>"
      "<textarea name=\"note\">hi</textarea>"
      "<button type=\"submit\" name=\"action\" value=\"allow\">Allow</button>"
      "<button type=\"button\">Not a submit</button>"
      "<input type=\"submit\" value=\"Deny\"></form>"
      "<form action=\"/search\"><input name=\"q\" value=\"a b\"><input type=\"submit\"></form>");
  ASSERT_EQ(page.forms.size(), 2u);
  const auto& form = page.forms[0];
  EXPECT_EQ(form.method, "POST");
  EXPECT_EQ(form.action, "/decide");
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& f : form.fields) sent.emplace_back(f.name, f.value);
  // Document order is kept. The unchecked radio "a", the unticked box and the buttons are left
  // out, and a ticked box without a value sends "on".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"request", "r1"}, {"who", ""}, {"account", "b"}, {"remember", "on"}, {"lang", "fr"}, {"note", "hi"}};
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(form.buttonLabels, (std::vector<std::string>{"Allow", "Deny"}));
  // Choices hold the radio and checkbox inputs that are not selected now: account "a", then
  // "unticked".
  ASSERT_EQ(form.choices.size(), 2u);
  EXPECT_EQ(form.choices[0].value, "a");
  EXPECT_EQ(form.choices[1].name, "unticked");
  EXPECT_EQ(page.forms[1].method, "GET");
  EXPECT_EQ(page.forms[1].buttonLabels, (std::vector<std::string>{"Submit"}));
  // The pair is the form index, then the index into that form's buttonLabels. The plain button is
  // not counted, so "Deny" is 1.
  EXPECT_EQ(page.findButton("Deny"), (std::make_pair(std::size_t{0}, std::size_t{1})));
  EXPECT_EQ(page.findButton("Submit"), (std::make_pair(std::size_t{1}, std::size_t{0})));
  EXPECT_FALSE(page.findButton("Nope"));
}

TEST(PageModel, ReadsMetaRefreshForms) {
  struct Case {
    const char* content;
    double delay;
    const char* url;
  };
  // The address may follow a semicolon or a comma, with or without "url=" in either case, and its
  // quotes are dropped.
  const Case cases[] = {
      {"0; url=/next", 0, "/next"},
      {"5;URL='https://x.test/a?b=1'", 5, "https://x.test/a?b=1"},
      {"2, /later", 2, "/later"},
      {"3", 3, ""},
  };
  for (const auto& c : cases) {
    const auto page = PageModel::parse(std::string("<html><head><meta http-equiv=\"Refresh\" content=\"") + c.content +
                                       "\"></head><body>x</body></html>");
    ASSERT_TRUE(page.metaRefresh) << c.content;
    EXPECT_EQ(page.metaRefresh->delay, c.delay) << c.content;
    EXPECT_EQ(page.metaRefresh->url, c.url) << c.content;
  }
  EXPECT_FALSE(PageModel::parse("<meta http-equiv=\"refresh\" content=\"soon\">").metaRefresh);
}

TEST(PageModel, HostileMarkupStaysBounded) {
  // Nesting far deeper than the walk goes, a link at the bottom, and an entity that would reach out of
  // the page if external entities were read.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  deep += "<a href=\"/deep\">deep</a>";
  const auto page = PageModel::parse(deep);
  // Zero links is also a pass, since the depth limit may drop the bottom one.
  EXPECT_LE(page.links.size(), 1u);
  const auto entity = PageModel::parse(
      "<!DOCTYPE html [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><html><body><p>&x;</p></body></html>");
  EXPECT_EQ(entity.text.find("root:"), std::string::npos);
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "<a href=\"/l\">l</a>";
  // The list is cut at exactly kMaxItems, so this holds only while that constant is at most 3000.
  EXPECT_EQ(PageModel::parse(many).links.size(), PageModel::kMaxItems);
  EXPECT_TRUE(PageModel::parse("").title.empty());
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end.
  EXPECT_TRUE(PageModel::parse(std::string("\0\xff\xfe<", 4)).links.empty());
}

TEST(PageModel, FormEncoding) {
  EXPECT_EQ(platform::formURLEncode({{"a b", "c&d=e"}, {"x", "é"}}), "a+b=c%26d%3De&x=%C3%A9");
  EXPECT_EQ(platform::formURLEncode({}), "");
}

}  // namespace
