/*
 * Splits URI text into percent-encoded components, resolves references and renders components back
 * into text. Parsing first refuses bytes outside the URI set, then cuts off fragment, query,
 * scheme and authority in that order, leaving the path. The parts stay encoded in storage, and the
 * getters that decode do so on each call. Equality and absoluteString() read the composed text
 * alone, so code that changes a part has to refresh that text before it returns, normally through
 * recompose(). URLComponents holds the same parts loosely: its setters check nothing, and url()
 * validates by rendering the parts and parsing the result.
 */
#include "platform/net/url.h"

#include <array>
#include <cctype>
#include <filesystem>

#include "platform/net/percent_encoding.h"

namespace platform {
namespace {

constexpr std::string_view kFileScheme = "file";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters that may appear in a URI reference outside escapes.
bool isURICharacter(char c) {
  // Brackets and "#" are in the set because this test covers a whole reference; parse() later
  // refuses them where a component may not hold them. "%" is left out, as the caller handles
  // escapes. The static set is built once, on first use.
  static const URLCharacterSet allowed = URLCharacterSet(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=");
  return allowed.contains(static_cast<unsigned char>(c));
}

bool hasValidEscapesAndCharacters(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two more bytes: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3, so
      // the text is refused before s[i + 2] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!isURICharacter(s[i])) {
      return false;
    }
  }
  return true;
}

// Byte tables of the URI characters a component may hold outside escapes.
using ByteTable = std::array<bool, 256>;
constexpr ByteTable byteTable(std::string_view characters) {
  ByteTable table{};
  for (char c : characters) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::string_view kUnreservedAndDelimiters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/@!$&'()*+,;=";
constexpr ByteTable kPathBytes = byteTable(kUnreservedAndDelimiters);
// Differs from the path set only by "?", which may appear inside a query but would end a path. "#"
// and brackets are in neither.
constexpr ByteTable kQueryBytes = byteTable("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/@!$&'()*+,;=?");

// Every byte is in `allowed` or starts a well-formed escape. Text without escapes, the usual case,
// takes one branch-free pass; escapes are checked in a second pass only when there are any.
bool isValidComponent(std::string_view s, const ByteTable& allowed) {
  bool plain = true;
  // No early exit, so the loop stays free of branches. "%" is in neither table, so a single escape
  // is enough to clear the flag and bring on the second pass.
  for (const char c : s) plain &= allowed[static_cast<unsigned char>(c)];
  if (plain) return true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (allowed[c]) continue;
    if (c != '%' || i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool isValidScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Text that percentDecode gives nothing for comes back as written, so the getters need no failure
// path of their own.
std::string decodedOrRaw(std::string_view s) { return percentDecode(s).value_or(std::string(s)); }

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  // `in` shrinks from the front while finished segments collect in `out`. For "/b/c/../g": "/b"
  // and "/c" move to `out`, "/../" becomes "/" in `in` and takes "/c" back off, then "/g" moves
  // over, giving "/b/g".
  std::string in(input);
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // A ".." drops the last segment with its slash; with nothing left in `out` it has no effect,
      // so a path cannot climb above its root.
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search starts at 1 so a leading "/" travels with its segment, and at least one byte
      // moves in each round, which ends the loop.
      const auto next = in.find('/', 1);
      const auto segment = in.substr(0, next);
      out += segment;
      in.erase(0, segment.size());
    }
  }
  return out;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(const URL& base, std::string_view reference) {
  if (base.hasAuthority() && base.percentEncodedPath().empty()) {
    std::string path(1, '/');
    path += reference;
    return path;
  }
  const auto& basePath = base.percentEncodedPath();
  const auto slash = basePath.rfind('/');
  if (slash == std::string::npos) return std::string(reference);
  return basePath.substr(0, slash + 1) + std::string(reference);
}

}  // namespace

std::optional<URL> URL::parse(std::string_view s) {
  if (!hasValidEscapesAndCharacters(s)) return std::nullopt;
  URL url;
  std::string_view rest = s;

  // The fragment goes first because it may itself hold "?", ":" and "/", and the query next for
  // the same reason. In "/p?a:b#c?d" the fragment is "c?d" and the query "a:b".
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    const auto fragment = rest.substr(hash + 1);
    if (fragment.find_first_of("#[]") != std::string_view::npos) return std::nullopt;
    // Set even when empty, so "x#" stays different from "x" when the text is composed again.
    url.fragment_ = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query_ = std::string(rest.substr(question + 1));
    if (url.query_->find_first_of("[]") != std::string::npos) return std::nullopt;
    rest = rest.substr(0, question);
  }
  const auto colon = rest.find(':');
  // A colon counts as the scheme's end only when no "/" comes before it: "a/b:c" and "//h:80" have
  // no scheme, "mailto:x" has one.
  if (colon != std::string_view::npos && rest.substr(0, colon).find('/') == std::string_view::npos) {
    if (!isValidScheme(rest.substr(0, colon))) return std::nullopt;
    url.scheme_ = std::string(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    url.hasAuthority_ = true;
    rest = rest.substr(2);
    // Query and fragment are already gone, so the next "/" or the end of the text closes the
    // authority; the path keeps that slash.
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      url.userInfo_ = std::string(authority.substr(0, at));
      if (url.userInfo_->find_first_of("[]") != std::string::npos) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    std::string_view portText;
    bool hasPort = false;
    // An address in brackets holds colons of its own, so the port is looked for only after "]"; in
    // "[::1]:80" the host is "[::1]" and the port text "80".
    if (authority.starts_with("[")) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      url.host_ = std::string(authority.substr(0, close + 1));
      const auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        hasPort = true;
        portText = after.substr(1);
      }
    } else {
      const auto portColon = authority.rfind(':');
      url.host_ = std::string(authority.substr(0, portColon));
      if (portColon != std::string_view::npos) {
        hasPort = true;
        portText = authority.substr(portColon + 1);
      }
      if (url.host_.find_first_of("[]") != std::string::npos) return std::nullopt;
    }
    if (hasPort) {
      if (portText.empty()) {
        url.emptyPort_ = true;
      } else {
        // Five digits at most keep the sum at 99999, far inside int, before the range check.
        // "00080" passes and gives 80.
        if (portText.size() > 5) return std::nullopt;
        int port = 0;
        for (char c : portText) {
          if (!isDigit(c)) return std::nullopt;
          port = port * 10 + (c - '0');
        }
        if (port > 65535) return std::nullopt;
        url.port_ = port;
      }
    }
  } else if (url.scheme_.empty()) {
    // A relative path may not have a colon in its first segment (it would read as a scheme).
    const auto firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  url.path_ = std::string(rest);
  url.string_ = std::string(s);
  return url;
}

void URL::recompose() {
  std::string s;
  if (!scheme_.empty()) s += scheme_ + ":";
  if (hasAuthority_) {
    s += "//";
    if (userInfo_) s += *userInfo_ + "@";
    s += host_;
    if (port_) {
      s += ':';
      s += std::to_string(*port_);
    } else if (emptyPort_) {
      s += ":";
    }
  }
  s += path_;
  if (query_) s += "?" + *query_;
  if (fragment_) s += "#" + *fragment_;
  string_ = std::move(s);
}

std::optional<URL> URL::URLWithString(std::string_view string) { return parse(string); }

std::optional<URL> URL::URLWithString(std::string_view string, const URL& base) {
  auto ref = parse(string);
  if (!ref) return std::nullopt;
  URL target;
  if (!ref->scheme_.empty()) {
    target = *ref;
    target.path_ = removeDotSegments(ref->path_);
  } else {
    if (ref->hasAuthority_) {
      target = *ref;
      target.path_ = removeDotSegments(ref->path_);
    } else {
      target = base;
      target.fragment_.reset();
      if (ref->path_.empty()) {
        if (ref->query_) target.query_ = ref->query_;
      } else {
        target.path_ = ref->path_.starts_with("/") ? removeDotSegments(ref->path_)
                                                   : removeDotSegments(mergePaths(base, ref->path_));
        // A reference with a path drops the base's query even when it has none itself.
        target.query_ = ref->query_;
      }
    }
    target.scheme_ = base.scheme_;
  }
  target.fragment_ = ref->fragment_;
  target.recompose();
  return target;
}

URL URL::fileURLWithPath(std::string_view path) {
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::current_path() / p;
  URL url;
  url.scheme_ = std::string(kFileScheme);
  url.hasAuthority_ = true;
  // lexically_normal removes "." and ".." from the text without touching the disk, so symbolic
  // links are not followed.
  url.path_ = percentEncode(p.lexically_normal().string(), URLCharacterSet::URLPathAllowed());
  url.recompose();
  return url;
}

std::string URL::host() const {
  std::string_view h = host_;
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  return decodedOrRaw(h);
}

std::optional<std::string> URL::user() const {
  if (!userInfo_) return std::nullopt;
  // Split before decoding, so an escaped colon in the name stays part of it: "a%3Ab:c" gives
  // "a:b".
  return decodedOrRaw(std::string_view(*userInfo_).substr(0, userInfo_->find(':')));
}

std::optional<std::string> URL::password() const {
  if (!userInfo_) return std::nullopt;
  const auto colon = userInfo_->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decodedOrRaw(std::string_view(*userInfo_).substr(colon + 1));
}

std::string URL::path() const {
  std::string p = decodedOrRaw(path_);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::vector<std::string> URL::pathComponents() const {
  std::vector<std::string> components;
  // Splits before decoding, so an escaped slash stays inside its segment, and skips empty
  // segments: "/a//b%2Fc" gives "/", "a" and "b/c".
  std::string_view p = path_;
  if (p.starts_with("/")) components.emplace_back("/");
  std::size_t start = 0;
  while (start < p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) components.push_back(decodedOrRaw(p.substr(start, end - start)));
    start = end + 1;
  }
  return components;
}

std::string URL::lastPathComponent() const {
  const auto components = pathComponents();
  return components.empty() ? std::string() : components.back();
}

std::string URL::pathExtension() const {
  const auto last = lastPathComponent();
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
  return last.substr(dot + 1);
}

bool URL::isFileURL() const {
  if (scheme_.size() != kFileScheme.size()) return false;
  for (std::size_t i = 0; i < scheme_.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(scheme_[i])) != kFileScheme[i]) return false;
  }
  return true;
}

URL URL::URLByAppendingPathComponent(std::string_view component) const {
  URL url = *this;
  if (url.path_.empty() || url.path_.back() != '/') url.path_ += '/';
  url.path_ += percentEncode(component.starts_with("/") ? component.substr(1) : component,
                             URLCharacterSet::URLPathAllowed());
  url.recompose();
  return url;
}

std::optional<URL> URL::URLByAppendingPercentEncodedPath(std::string_view path, std::string query) const {
  // Refusing these up front is what makes it possible to skip parse(): a "?" in `path` or a "#" in
  // either would otherwise shift the component bounds.
  if (!isValidComponent(path, kPathBytes) || !isValidComponent(query, kQueryBytes)) return std::nullopt;
  std::optional<URL> result(URL{});  // filled in place and returned as it is
  URL& url = *result;
  url.scheme_ = scheme_;
  url.hasAuthority_ = hasAuthority_;
  url.userInfo_ = userInfo_;
  url.host_ = host_;
  url.port_ = port_;
  url.emptyPort_ = emptyPort_;
  // After an authority the path starts with "/".
  const bool needsSlash = hasAuthority_ && path_.empty() && !path.empty() && path.front() != '/';
  url.path_.reserve(path_.size() + 1 + path.size());
  url.path_ += path_;
  if (needsSlash) url.path_ += '/';
  url.path_ += path;
  if (!query_ && !fragment_ && !needsSlash) {
    // The text so far ends with the path: extend it instead of composing it again.
    url.string_.reserve(string_.size() + path.size() + 1 + query.size());
    url.string_ += string_;
    url.string_ += path;
    url.string_ += '?';
    url.string_ += query;
    url.query_.emplace(std::move(query));
  } else {
    url.query_.emplace(std::move(query));
    url.recompose();
  }
  return result;
}

URL URL::URLByDeletingLastPathComponent() const {
  URL url = *this;
  std::string p = url.path_;
  // A trailing slash is taken off first, so "/a/b/" and "/a/b" both give "/a/"; "/a" gives "/" and
  // a lone segment "a" gives an empty path.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  url.path_ = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  url.recompose();
  return url;
}

// ---- URLComponents ----

URLComponents::URLComponents(const URL& url)
    : port_(url.port_), path_(url.path_), query_(url.query_), fragment_(url.fragment_) {
  if (!url.scheme_.empty()) scheme_ = url.scheme_;
  if (url.hasAuthority_) host_ = url.host_;
  if (url.userInfo_) {
    const auto colon = url.userInfo_->find(':');
    user_ = url.userInfo_->substr(0, colon);
    if (colon != std::string::npos) password_ = url.userInfo_->substr(colon + 1);
  }
}

std::optional<URLComponents> URLComponents::componentsWithString(std::string_view string) {
  auto url = URL::URLWithString(string);
  if (!url) return std::nullopt;
  return URLComponents(*url);
}

std::optional<std::string> URLComponents::user() const {
  return user_ ? std::optional(decodedOrRaw(*user_)) : std::nullopt;
}
void URLComponents::setUser(const std::optional<std::string>& user) {
  user_ = user ? std::optional(percentEncode(*user, URLCharacterSet::URLUserAllowed())) : std::nullopt;
}
std::optional<std::string> URLComponents::password() const {
  return password_ ? std::optional(decodedOrRaw(*password_)) : std::nullopt;
}
void URLComponents::setPassword(const std::optional<std::string>& password) {
  password_ = password ? std::optional(percentEncode(*password, URLCharacterSet::URLPasswordAllowed()))
                       : std::nullopt;
}
std::optional<std::string> URLComponents::host() const {
  if (!host_) return std::nullopt;
  std::string_view h = *host_;
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  return decodedOrRaw(h);
}
void URLComponents::setHost(const std::optional<std::string>& host) {
  if (!host) {
    host_.reset();
  } else if (host->find(':') != std::string::npos) {
    host_ = "[" + *host + "]";  // an IPv6 literal
  } else {
    host_ = percentEncode(*host, URLCharacterSet::URLHostAllowed());
  }
}
std::string URLComponents::path() const { return decodedOrRaw(path_); }
void URLComponents::setPath(std::string_view path) {
  path_ = percentEncode(path, URLCharacterSet::URLPathAllowed());
}
std::optional<std::string> URLComponents::query() const {
  return query_ ? std::optional(decodedOrRaw(*query_)) : std::nullopt;
}
void URLComponents::setQuery(const std::optional<std::string>& query) {
  query_ = query ? std::optional(percentEncode(*query, URLCharacterSet::URLQueryAllowed())) : std::nullopt;
}
std::optional<std::string> URLComponents::fragment() const {
  return fragment_ ? std::optional(decodedOrRaw(*fragment_)) : std::nullopt;
}
void URLComponents::setFragment(const std::optional<std::string>& fragment) {
  fragment_ = fragment ? std::optional(percentEncode(*fragment, URLCharacterSet::URLFragmentAllowed()))
                       : std::nullopt;
}

std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
  if (!query_) return std::nullopt;
  std::vector<URLQueryItem> items;
  std::string_view q = *query_;
  std::size_t start = 0;
  // `<=` lets a trailing "&" yield a last empty item: for "a&" start reaches 2, equal to the size.
  // The second condition makes an empty query an empty list.
  while (start <= q.size() && !q.empty()) {
    auto end = q.find('&', start);
    if (end == std::string_view::npos) end = q.size();
    const auto item = q.substr(start, end - start);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      items.push_back({decodedOrRaw(item), std::nullopt});
    } else {
      items.push_back({decodedOrRaw(item.substr(0, equals)), decodedOrRaw(item.substr(equals + 1))});
    }
    start = end + 1;
  }
  return items;
}

void URLComponents::setQueryItems(const std::optional<std::vector<URLQueryItem>>& items) {
  if (!items) {
    query_.reset();
    return;
  }
  // Values may keep "=" because queryItems() splits at the first one, which names therefore have
  // to escape. "&" would end the item in either.
  static const URLCharacterSet nameAllowed = URLCharacterSet::URLQueryAllowed().removing("&=");
  static const URLCharacterSet valueAllowed = URLCharacterSet::URLQueryAllowed().removing("&");
  std::string q;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& item = (*items)[i];
    if (i > 0) q += '&';
    q += percentEncode(item.name, nameAllowed);
    if (item.value) {
      q += '=';
      q += percentEncode(*item.value, valueAllowed);
    }
  }
  // An empty list still sets an empty query, which renders as a bare "?"; only an unset list
  // removes it.
  query_ = std::move(q);
}

std::string URLComponents::string() const {
  std::string s;
  if (scheme_) s += *scheme_ + ":";
  if (host_ || user_ || password_ || port_) {
    s += "//";
    if (user_ || password_) {
      s += user_.value_or("");
      if (password_) s += ":" + *password_;
      s += "@";
    }
    s += host_.value_or("");
    if (port_) {
      s += ':';
      s += std::to_string(*port_);
    }
  }
  s += path_;
  if (query_) s += "?" + *query_;
  if (fragment_) s += "#" + *fragment_;
  return s;
}

std::optional<URL> URLComponents::url() const {
  // A path must start with "/" after an authority and may not start with "//" without one.
  const bool authority = host_ || user_ || password_ || port_;
  // Host "h" with path "a" would render as "//ha" and parse back as another host.
  if (authority && !path_.empty() && path_[0] != '/') return std::nullopt;
  // Path "//x" would be read back as host "x".
  if (!authority && path_.starts_with("//")) return std::nullopt;
  return URL::URLWithString(string());
}

}  // namespace platform
