/*
 * Turns a client identifier into the URL scheme of its sign-in callbacks, and compares that scheme
 * with a given URL and with the schemes the main bundle registers. The scheme is rebuilt and the
 * bundle read on each call, so nothing is cached. Both sides of each comparison go through
 * SGNLowercase, which is why plain string equality is enough.
 */
#include "signin/core/callback_schemes.h"

#include <algorithm>

#include "platform/system/bundle.h"

namespace signin {
namespace {

constexpr const char* kURLTypesKey = "CFBundleURLTypes";
constexpr const char* kURLSchemesKey = "CFBundleURLSchemes";

}  // namespace

std::string SGNLowercase(std::string text) {
  for (char& c : text) {
    // Only A to Z change, whatever the locale; other bytes, including those of UTF-8 sequences,
    // pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

SGNSignInCallbackSchemes::SGNSignInCallbackSchemes(std::optional<std::string> clientIdentifier)
    : clientIdentifier_(std::move(clientIdentifier)) {}

std::optional<std::string> SGNSignInCallbackSchemes::clientIdentifierScheme() const {
  if (!clientIdentifier_) return std::nullopt;
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    auto dot = clientIdentifier_->find('.', start);
    parts.push_back(clientIdentifier_->substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string scheme;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    // Testing the iterator as well as the text keeps the dot after an empty first part: "a.b."
    // becomes ".b.a".
    if (!scheme.empty() || part != parts.rbegin()) scheme += '.';
    scheme += *part;
  }
  return SGNLowercase(std::move(scheme));
}

std::vector<std::string> SGNSignInCallbackSchemes::allSchemes() const {
  std::vector<std::string> schemes;
  if (auto scheme = clientIdentifierScheme()) schemes.push_back(*scheme);
  return schemes;
}

std::vector<std::string> SGNSignInCallbackSchemes::unsupportedSchemes() const {
  const std::vector<std::string> registered = relevantURLSchemes();
  std::vector<std::string> missing;
  for (const auto& scheme : allSchemes()) {
    if (std::find(registered.begin(), registered.end(), scheme) == registered.end()) missing.push_back(scheme);
  }
  return missing;
}

bool SGNSignInCallbackSchemes::URLSchemeIsCallbackScheme(const platform::URL& url) const {
  const std::string scheme = SGNLowercase(url.scheme());
  const auto all = allSchemes();
  return std::find(all.begin(), all.end(), scheme) != all.end();
}

std::vector<std::string> SGNSignInCallbackSchemes::relevantURLSchemes() {
  std::vector<std::string> schemes;
  const platform::Value types = platform::Bundle::mainBundle()->objectForInfoDictionaryKey(kURLTypesKey);
  // A missing key or an entry of another shape is skipped without an error, so unsupportedSchemes
  // then reports the client's scheme as missing.
  if (!types.isArray()) return schemes;
  for (const auto& type : types.asArray()) {
    if (!type.isDictionary()) continue;
    const platform::Value& entries = type[kURLSchemesKey];
    if (!entries.isArray()) continue;
    for (const auto& entry : entries.asArray()) {
      if (entry.isString()) schemes.push_back(SGNLowercase(entry.asString()));
    }
  }
  return schemes;
}

}  // namespace signin
