// URLs: RFC 3986 references, parsed into their components and resolved against a base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One item of a URL query: a name and an optional value. An item without a value is rendered as the
// bare name.
struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// An immutable URL reference. Components are kept exactly as written (percent-encoded); the accessors
// say which ones they decode.
class URL {
 public:
  // Nothing when the text is not an RFC 3986 URI reference: a character outside the URI set (a blank,
  // a control or non-ASCII byte, one of "\"<>\\^`{|}"), a malformed escape, an invalid scheme or port.
  static std::optional<URL> URLWithString(std::string_view string);
  // The reference resolved against `base` (RFC 3986 section 5.2).
  static std::optional<URL> URLWithString(std::string_view string, const URL& base);
  // A "file" URL for an absolute path (a relative path is taken from the working directory).
  static URL fileURLWithPath(std::string_view path);

  const std::string& absoluteString() const { return string_; }
  const std::string& scheme() const { return scheme_; }
  bool hasAuthority() const { return hasAuthority_; }
  // The host without brackets and with escapes removed; empty when there is none.
  std::string host() const;
  std::optional<int> port() const { return port_; }
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  // The path with escapes removed and a trailing "/" dropped (except for the root path "/").
  std::string path() const;
  const std::string& percentEncodedPath() const { return path_; }
  // "/" for an absolute path, then every segment with escapes removed; an empty path has none.
  std::vector<std::string> pathComponents() const;
  std::string lastPathComponent() const;
  std::string pathExtension() const;
  // As written, still percent-encoded, without the "?" / "#".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool isFileURL() const;

  URL URLByAppendingPathComponent(std::string_view component) const;
  URL URLByDeletingLastPathComponent() const;
  // This URL with `path` appended to its path and `query` as its query, both already percent-encoded
  // and taken as written; the fragment is dropped. Cheaper than parsing the assembled text again.
  // Nothing when `path` or `query` holds a character (or a malformed escape) its component cannot.
  std::optional<URL> URLByAppendingPercentEncodedPath(std::string_view path, std::string query) const;

  friend bool operator==(const URL& a, const URL& b) { return a.string_ == b.string_; }

 private:
  friend class URLComponents;
  URL() = default;
  static std::optional<URL> parse(std::string_view string);
  void recompose();

  std::string string_;
  std::string scheme_;
  bool hasAuthority_ = false;
  std::optional<std::string> userInfo_;  // "user" or "user:password", still encoded
  std::string host_;                     // as written, with brackets for IP literals
  std::optional<int> port_;
  bool emptyPort_ = false;  // "host:" keeps its colon
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// A URL built from components. The setters without "percentEncoded" in their name take plain text and
// escape it with the component's allowed set; the getters without it return the text with escapes removed.
class URLComponents {
 public:
  URLComponents() = default;
  explicit URLComponents(const URL& url);
  static std::optional<URLComponents> componentsWithString(std::string_view string);

  const std::optional<std::string>& scheme() const { return scheme_; }
  void setScheme(std::optional<std::string> scheme) { scheme_ = std::move(scheme); }
  std::optional<std::string> user() const;
  void setUser(const std::optional<std::string>& user);
  std::optional<std::string> password() const;
  void setPassword(const std::optional<std::string>& password);
  std::optional<std::string> host() const;
  void setHost(const std::optional<std::string>& host);
  const std::optional<int>& port() const { return port_; }
  void setPort(std::optional<int> port) { port_ = port; }
  std::string path() const;
  void setPath(std::string_view path);
  const std::string& percentEncodedPath() const { return path_; }
  void setPercentEncodedPath(std::string path) { path_ = std::move(path); }
  std::optional<std::string> query() const;
  void setQuery(const std::optional<std::string>& query);
  const std::optional<std::string>& percentEncodedQuery() const { return query_; }
  void setPercentEncodedQuery(std::optional<std::string> query) { query_ = std::move(query); }
  std::optional<std::string> fragment() const;
  void setFragment(const std::optional<std::string>& fragment);

  // The query split at "&", each item at its first "="; nothing when there is no query.
  std::optional<std::vector<URLQueryItem>> queryItems() const;
  // Renders the items in order as name=value ("&" between items; names escape "&" and "=", values "&").
  // Nothing removes the query.
  void setQueryItems(const std::optional<std::vector<URLQueryItem>>& items);

  std::string string() const;
  // Nothing when the components do not make a valid URL.
  std::optional<URL> url() const;

 private:
  std::optional<std::string> scheme_;
  std::optional<std::string> user_;      // encoded
  std::optional<std::string> password_;  // encoded
  std::optional<std::string> host_;      // encoded, brackets kept for IP literals
  std::optional<int> port_;
  std::string path_;  // encoded
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace platform
