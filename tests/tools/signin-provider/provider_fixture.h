#pragma once

// A provider on a free loopback port with a public client, a confidential client and two accounts, and a
// plain HTTP client of its own (form encoding and page reading here are the test's, not the provider's).

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <string>

#include "tools/signin-provider/provider.h"

namespace signinprovider::testing {

constexpr const char* kPublicClient = "7781-Native.Apps.Example";
constexpr const char* kPublicRedirect = "example.apps.7781-native:/oauth2callback";
constexpr const char* kServerClient = "9900-server.apps.example";
constexpr const char* kServerSecret = "s3cr3t-of-the-server";
constexpr const char* kAda = "1001";
constexpr const char* kBob = "1002";

inline std::string urlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline std::string formOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Appended piece by piece: GCC 12 misreads a literal + temporary text at -O3.
    if (!out.empty()) out += '&';
    out += urlEncode(name);
    out += '=';
    out += urlEncode(value);
  }
  return out;
}

// The query fields of a URL (no repeated names in these tests).
inline std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> fields;
  size_t question = url.find('?');
  if (question == std::string::npos) return fields;
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(question + 1), params);
  for (const auto& [name, value] : params) fields[name] = value;
  return fields;
}

inline ProviderOptions testOptions() {
  ProviderOptions options;
  options.clients = {Client{kPublicClient}, Client{kServerClient, kServerSecret, {"https://server.example/cb"}}};
  options.accounts = {Account{kAda, "ada@example.org", true, "Ada", "Reader", "https://example.org/ada.png", ""},
                      Account{kBob, "bob@corp.example", false, "Bob", "Worker", "", "corp.example"}};
  options.accessTokenLifetime = std::chrono::seconds(120);
  return options;
}

class ProviderTest : public ::testing::Test {
 protected:
  explicit ProviderTest(ProviderOptions options = testOptions())
      : provider(std::move(options)), port(provider.start()), http("127.0.0.1", port) {}

  // The authorisation page for these query fields.
  httplib::Result authorizationPage(const std::vector<std::pair<std::string, std::string>>& fields) {
    return http.Get("/o/oauth2/v2/auth?" + formOf(fields));
  }

  // Opens the page and submits its form with the account and button, as a person would.
  httplib::Result decide(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& action,
                         const std::string& account = kAda) {
    auto page = authorizationPage(fields);
    EXPECT_TRUE(page && page->status == 200) << (page ? page->body : "no answer");
    if (!page) return page;
    std::smatch form;
    std::regex formPattern(R"re(<form method="post" action="([^"]+)">)re");
    std::regex requestPattern(R"re(name="request" value="([^"]+)")re");
    std::smatch request;
    EXPECT_TRUE(std::regex_search(page->body, form, formPattern));
    EXPECT_TRUE(std::regex_search(page->body, request, requestPattern));
    return http.Post(form[1].str(), formOf({{"request", request[1].str()}, {"account", account}, {"action", action}}),
                     "application/x-www-form-urlencoded");
  }

  // The standard request of the public client: code, scope, state and a verifier.
  static std::vector<std::pair<std::string, std::string>> standardRequest() {
    return {{"client_id", kPublicClient}, {"redirect_uri", kPublicRedirect}, {"response_type", "code"},
            {"scope", "email profile"},   {"state", "st-42"},                {"verifier", "v-123"}};
  }

  // A code for the public client, approved by Ada.
  std::string code(std::vector<std::pair<std::string, std::string>> fields = standardRequest()) {
    auto answer = decide(fields, "allow");
    EXPECT_TRUE(answer && answer->status == 302);
    return answer ? queryOf(answer->get_header_value("Location"))["code"] : "";
  }

  httplib::Result postToken(const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::string& path = "/token") {
    return http.Post(path, formOf(fields), "application/x-www-form-urlencoded");
  }

  static nlohmann::json bodyOf(const httplib::Result& result) {
    if (!result) return nullptr;
    auto parsed = nlohmann::json::parse(result->body, nullptr, false);
    return parsed.is_discarded() ? nullptr : parsed;
  }

  SigninProvider provider;
  int port;
  httplib::Client http;
};

}  // namespace signinprovider::testing
