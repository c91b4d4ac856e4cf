/*
 * Turns Set-Cookie text or a properties dictionary into cookie records, decides which URLs a
 * record goes with, and writes records back as a Cookie header or a dictionary. Parsing cuts a
 * field into cookies, reads their attributes, checks the domain against the answering host, then
 * fills in path and expiry. One convention links parsing to matching: a domain stored with a
 * leading dot covers subdomains, one without it only the exact host. Max-Age becomes an absolute
 * date on arrival, so later expiry checks need only the current time.
 */
#include "platform/net/http_cookie.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/dispatch/clock.h"

namespace platform {
namespace {

constexpr std::string_view kSetCookie = "Set-Cookie";
constexpr std::string_view kCookie = "Cookie";
constexpr std::string_view kTrue = "TRUE";

// The result is a view into the argument, whose text must outlive it. The casts keep std::isspace
// defined for bytes above 0x7F.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isIPAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The cookie-date algorithm of RFC 6265 section 5.1.1, as seconds since 1970.
std::optional<double> parseCookieDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::optional<int> day, month, year, hour, minute, second;
  std::size_t i = 0;
  // The colon (0x3A) lies outside these ranges, so a time such as 07:28:00 stays one token, while
  // spaces, commas and hyphens split.
  auto isDelimiter = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
           (u >= 0x7B && u <= 0x7E);
  };
  // Each token fills the first open field it fits, tried as time, day, month, year. In "Wed, 21
  // Oct 2015 07:28:00 GMT", Wed fits nothing, 21 is the day, Oct is month 9, 2015 has too many
  // digits for a day and is the year, and GMT is dropped.
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isDelimiter(text[i])) ++i;
    const std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    int h, m, s;
    if (!hour && std::sscanf(std::string(token).c_str(), "%2d:%2d:%2d", &h, &m, &s) == 3) {
      hour = h, minute = m, second = s;
      continue;
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    const std::size_t digits = static_cast<std::size_t>(end - token.data());
    if (ec == std::errc() && !day && digits >= 1 && digits <= 2) {
      day = value;
      continue;
    }
    if (!month && token.size() >= 3) {
      const auto prefix = lower(token.substr(0, 3));
      const auto it = std::find(std::begin(kMonths), std::end(kMonths), prefix);
      if (it != std::end(kMonths)) {
        month = static_cast<int>(it - std::begin(kMonths));
        continue;
      }
    }
    if (ec == std::errc() && !year && digits >= 2 && digits <= 4) {
      year = value;
      continue;
    }
  }
  // The time token sets hour, minute and second together, so testing the hour covers all three.
  if (!day || !month || !year || !hour) return std::nullopt;
  int y = *year;
  // Two-digit years: 94 becomes 1994 and 15 becomes 2015.
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  if (*day < 1 || *day > 31 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = *month;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC whatever the local time zone, so a zone name in the text plays
  // no part.
  return static_cast<double>(timegm(&tm));
}

// The default path of RFC 6265 section 5.1.4.
std::string defaultPath(const URL& url) {
  const auto& path = url.percentEncodedPath();
  if (path.empty() || path[0] != '/') return "/";
  // /docs/a.html gives /docs, while /a gives /.
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Splits a header value that may hold several cookies joined by ",": a comma starts a new cookie only
// when a "name=" follows it before the next ";" or "," (the comma in an Expires date does not).
std::vector<std::string_view> splitCookies(std::string_view header) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // In "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT, b=2" no = stands between the first comma and
  // the second, so the first stays in the text; b=2 follows the second, which splits. The parts
  // are views into the header.
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] != ',') continue;
    const auto rest = header.substr(i + 1);
    const auto stop = rest.find_first_of(";,");
    if (rest.substr(0, stop).find('=') == std::string_view::npos) continue;
    parts.push_back(header.substr(start, i - start));
    start = i + 1;
  }
  parts.push_back(header.substr(start));
  return parts;
}

}  // namespace

bool cookieDomainMatches(std::string_view host, std::string_view domain) {
  std::string h = lower(host);
  std::string d = lower(domain);
  if (d.starts_with(".")) d.erase(0, 1);
  if (d.empty()) return false;
  if (h == d) return true;
  // The character before the suffix must be a dot: example.com covers a.example.com but not
  // badexample.com. The size test keeps that index in range, and an IP address matches only as a
  // whole, since its tail is no parent domain.
  return !isIPAddress(h) && h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

std::optional<HTTPCookie> HTTPCookie::cookieWithProperties(const Dictionary& properties) {
  HTTPCookie cookie;
  cookie.name_ = properties[NSHTTPCookieName].stringValue();
  cookie.value_ = properties[NSHTTPCookieValue].stringValue();
  cookie.path_ = properties[NSHTTPCookiePath].stringValue();
  cookie.domain_ = properties[NSHTTPCookieDomain].stringValue();
  if (cookie.domain_.empty()) {
    if (auto origin = URL::URLWithString(properties[NSHTTPCookieOriginURL].stringValue())) cookie.domain_ = origin->host();
  }
  if (cookie.name_.empty() || cookie.path_.empty() || cookie.domain_.empty() ||
      !properties[NSHTTPCookieValue].isString()) {
    return std::nullopt;
  }
  // Max-Age wins over Expires when both are given, as it does for a parsed header.
  if (const auto& maxAge = properties[NSHTTPCookieMaximumAge]; !maxAge.isNil()) {
    cookie.expiresDate_ = Date{Clock::current()->now() + maxAge.doubleValue()};
  } else if (properties[NSHTTPCookieExpires].isDate()) {
    cookie.expiresDate_ = properties[NSHTTPCookieExpires].asDate();
  }
  cookie.secure_ = properties[NSHTTPCookieSecure].boolValue() ||
                   properties[NSHTTPCookieSecure].stringValue() == kTrue;
  cookie.httpOnly_ = properties[NSHTTPCookieHTTPOnly].boolValue() ||
                     properties[NSHTTPCookieHTTPOnly].stringValue() == kTrue;
  return cookie;
}

std::vector<HTTPCookie> HTTPCookie::cookiesWithResponseHeaderFields(const HTTPHeaders& headers, const URL& url) {
  std::vector<HTTPCookie> cookies;
  const std::string host = lower(url.host());
  for (const auto& [field, headerValue] : headers.fields()) {
    if (!equalsIgnoringCase(field, kSetCookie)) continue;
    for (std::string_view text : splitCookies(headerValue)) {
      const auto semicolon = text.find(';');
      const auto pair = text.substr(0, semicolon);
      // Only the first = separates, so a=b=c has the value b=c. A piece without = or with an empty
      // name is dropped, and parsing goes on with the next.
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos) continue;
      HTTPCookie cookie;
      cookie.name_ = std::string(trim(pair.substr(0, equals)));
      cookie.value_ = std::string(trim(pair.substr(equals + 1)));
      if (cookie.name_.empty()) continue;
      std::optional<double> maxAge, expires;
      std::optional<std::string> domainAttribute;
      std::string_view attributes = semicolon == std::string_view::npos ? "" : text.substr(semicolon + 1);
      // Takes one attribute per turn. Unknown names, an empty Domain and a Path that does not
      // start with / are passed over as if absent.
      while (!attributes.empty()) {
        const auto end = attributes.find(';');
        const auto attribute = attributes.substr(0, end);
        attributes = end == std::string_view::npos ? "" : attributes.substr(end + 1);
        const auto eq = attribute.find('=');
        const auto key = lower(trim(attribute.substr(0, eq)));
        const auto value = eq == std::string_view::npos ? std::string_view() : trim(attribute.substr(eq + 1));
        if (key == "domain" && !value.empty()) {
          domainAttribute = lower(value.starts_with(".") ? value.substr(1) : value);
        } else if (key == "path" && value.starts_with("/")) {
          cookie.path_ = std::string(value);
        } else if (key == "expires") {
          expires = parseCookieDate(value);
        } else if (key == "max-age") {
          double seconds = 0;
          const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
          // The whole value must be a number: 60 counts, while 60s is ignored and leaves Expires
          // to decide.
          if (ec == std::errc() && p == value.data() + value.size()) maxAge = seconds;
        } else if (key == "secure") {
          cookie.secure_ = true;
        } else if (key == "httponly") {
          cookie.httpOnly_ = true;
        }
      }
      if (domainAttribute) {
        // A cookie may only name the host itself or a domain above it that is not a bare top-level name.
        const bool sameHost = *domainAttribute == host;
        if (!sameHost && (domainAttribute->find('.') == std::string::npos || !cookieDomainMatches(host, *domainAttribute))) {
          continue;
        }
        cookie.domain_ = sameHost && isIPAddress(host) ? host : "." + *domainAttribute;
      } else {
        cookie.domain_ = host;
      }
      if (cookie.path_.empty()) cookie.path_ = defaultPath(url);
      if (maxAge) {
        cookie.expiresDate_ = Date{Clock::current()->now() + *maxAge};
      } else if (expires) {
        cookie.expiresDate_ = Date{*expires};
      }
      cookies.push_back(std::move(cookie));
    }
  }
  return cookies;
}

// Joins the cookies in the order given and checks neither URL nor expiry, so the list must be
// chosen beforehand, as HTTPCookieStorage::cookiesForURL does.
HTTPHeaders HTTPCookie::requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies) {
  HTTPHeaders headers;
  std::string value;
  for (const auto& cookie : cookies) {
    if (!value.empty()) value += "; ";
    value += cookie.name_ + "=" + cookie.value_;
  }
  if (!value.empty()) headers.set(kCookie, value);
  return headers;
}

// Expiry goes out as an absolute date, not as Max-Age, so reading the dictionary back later does
// not lengthen the cookie's life.
Dictionary HTTPCookie::properties() const {
  Dictionary d;
  d.set(NSHTTPCookieName, Value(name_));
  d.set(NSHTTPCookieValue, Value(value_));
  d.set(NSHTTPCookieDomain, Value(domain_));
  d.set(NSHTTPCookiePath, Value(path_));
  if (expiresDate_) d.set(NSHTTPCookieExpires, Value(*expiresDate_));
  if (secure_) d.set(NSHTTPCookieSecure, Value(kTrue));
  if (httpOnly_) d.set(NSHTTPCookieHTTPOnly, Value(kTrue));
  return d;
}

bool HTTPCookie::matchesURL(const URL& url) const {
  const std::string host = lower(url.host());
  const bool domainMatch =
      domain_.starts_with(".") ? cookieDomainMatches(host, domain_) : lower(domain_) == host;
  if (!domainMatch) return false;
  std::string requestPath = url.percentEncodedPath().empty() ? "/" : url.percentEncodedPath();
  // A path covers itself and what lies below it: /docs matches /docs/a but not /docsx. The index
  // is in range because a request path that starts with path_ and differs from it is longer.
  const bool pathMatch =
      requestPath == path_ ||
      (requestPath.starts_with(path_) && (path_.ends_with("/") || requestPath[path_.size()] == '/'));
  if (!pathMatch) return false;
  return !secure_ || lower(url.scheme()) == "https";
}

// The exact second counts as expired, so a cookie with Max-Age=0 is already expired when it is
// stored. A session cookie has no date and does not expire here.
bool HTTPCookie::isExpired(double now) const { return expiresDate_ && expiresDate_->secondsSince1970 <= now; }

// The leading dot counts, so a host-only cookie and a domain cookie of the same name and path stay
// apart.
bool HTTPCookie::isSameCookie(const HTTPCookie& other) const {
  return name_ == other.name_ && lower(domain_) == lower(other.domain_) && path_ == other.path_;
}

}  // namespace platform
