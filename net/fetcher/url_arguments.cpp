/*
 * Converts between dictionaries and form-style argument strings. Building escapes each key and
 * value before the separators are added, so an "&" or "=" inside the data cannot be mistaken for
 * one; parsing goes the other way round, splitting the raw text first and unescaping the parts
 * afterwards.
 */
#include "net/fetcher/url_arguments.h"

#include <vector>

#include "platform/net/percent_encoding.h"

namespace fetcher {
namespace {

constexpr std::string_view kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

}  // namespace

std::string hf_stringByEscapingForURLArgument(std::string_view text) {
  // Built on the first call only; the language makes this initialisation safe when several threads
  // arrive together.
  static const platform::URLCharacterSet allowed(kUnreserved);
  return platform::percentEncode(text, allowed);
}

std::optional<std::string> hf_stringByUnescapingFromURLArgument(std::string_view text) {
  std::string spaced(text);
  for (auto& c : spaced) {
    // This has to come before percent-decoding, or a "+" that was sent as "%2B" would turn into a
    // space too: "a+b%2Bc" gives "a b+c".
    if (c == '+') c = ' ';
  }
  return platform::percentDecode(spaced);
}

std::string hf_httpArgumentsString(const platform::Dictionary& arguments) {
  std::string result;
  for (const auto& [key, value] : arguments) {
    if (!result.empty()) result += '&';
    result += hf_stringByEscapingForURLArgument(key);
    result += '=';
    result += hf_stringByEscapingForURLArgument(value.description());
  }
  return result;
}

platform::Dictionary hf_dictionaryWithHttpArgumentsString(std::string_view argumentsString) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto amp = argumentsString.find('&', start);
    // The last piece runs to the end of the string, so "a=1&" yields "a=1" and "", and an empty
    // input yields one empty piece.
    pieces.push_back(argumentsString.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  platform::Dictionary result;
  // Backwards, each piece replacing what a later one stored: the first occurrence of a key wins.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    const std::string_view piece = *it;
    if (piece.empty()) continue;
    // Only the first "=" separates: "a=b=c" is key "a" with value "b=c".
    const auto equals = piece.find('=');
    std::string key;
    std::string value;
    if (equals == std::string_view::npos) {
      key = hf_stringByUnescapingFromURLArgument(piece).value_or("");
    } else {
      key = hf_stringByUnescapingFromURLArgument(piece.substr(0, equals)).value_or("");
      value = hf_stringByUnescapingFromURLArgument(piece.substr(equals + 1)).value_or("");
    }
    result.set(key, platform::Value(std::move(value)));
  }
  return result;
}

}  // namespace fetcher
