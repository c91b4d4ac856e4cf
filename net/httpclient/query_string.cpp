/*
 * Turns nested parameters into one escaped query string. HCEncodeQueryParameters has the tree
 * flattened recursively into field/value pairs, then escapes and joins them. Brackets are added to
 * field names while flattening and escaped afterwards, so user[name] goes out as user%5Bname%5D.
 * Sorting dictionaries and sets makes the output independent of their own order.
 */
#include "net/httpclient/query_string.h"

#include <algorithm>

#include "platform/foundation/format.h"
#include "platform/foundation/utf16.h"
#include "platform/net/percent_encoding.h"

namespace httpclient {
namespace {

// The general and sub-delimiters of the URI syntax: escaped inside keys and values.
constexpr const char* kGeneralDelimiters = ":#[]@";
// A raw "&" or "=" inside a value would read as a separator between pairs or between field and
// value.
constexpr const char* kSubDelimiters = "!$&'()*+,;=";

// Built once on first use; initialisation of a local static is thread-safe.
const platform::URLCharacterSet& queryComponentAllowed() {
  static const platform::URLCharacterSet set = platform::URLCharacterSet::URLQueryAllowed()
                                                   .removing(kGeneralDelimiters)
                                                   .removing(kSubDelimiters);
  return set;
}

bool byDescription(const std::string& a, const std::string& b) { return platform::compareUTF16(a, b) < 0; }

// Appends pairs depth first. {user: {name: x}, tags: [y, z]} gives tags[]=y, tags[]=z,
// user[name]=x, as "tags" sorts before "user". An array inside an array adds a second "[]", and an
// empty container adds no pair.
void flatten(const platform::Value& key, const platform::Value& value, std::vector<HCQueryStringPair>& out) {
  if (value.isDictionary()) {
    const auto& dictionary = value.asDictionary();
    std::vector<std::string> keys = dictionary.keys();
    std::stable_sort(keys.begin(), keys.end(), byDescription);
    for (const auto& k : keys) {
      const platform::Value& nested = dictionary[k];
      // Only dictionary entries are dropped when nil; a nil array element still becomes a pair,
      // encoded as the bare field.
      if (nested.isNil()) continue;
      platform::Value field = key.isNil() ? platform::Value(k) : platform::Value(platform::format("%@[%@]", key, k));
      flatten(field, nested, out);
    }
  } else if (value.isArray()) {
    const platform::Value field(platform::format("%@[]", key));
    for (const auto& element : value.asArray()) flatten(field, element, out);
  } else if (auto set = value.objectAs<HCValueSet>()) {
    // Each description is made once, before sorting. The pointers stay valid because the set's
    // values do not change after construction.
    std::vector<std::pair<std::string, const platform::Value*>> sorted;
    for (const auto& element : set->values()) sorted.emplace_back(element.description(), &element);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return byDescription(a.first, b.first); });
    for (const auto& [_, element] : sorted) flatten(key, *element, out);
  } else {
    out.emplace_back(key, value);
  }
}

}  // namespace

HCValueSet::HCValueSet(std::vector<platform::Value> values) {
  for (auto& v : values) {
    // Keeps the first of equal values in the order given, so a, b, a becomes a, b. The linear
    // search needs only equality, not hashing or ordering.
    if (std::find(values_.begin(), values_.end(), v) == values_.end()) values_.push_back(std::move(v));
  }
}

std::string HCValueSet::description() const {
  std::string text = "{(";
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (i) text += ", ";
    text += values_[i].description();
  }
  return text + ")}";
}

std::string HCEscapeQueryComponent(const std::string& string) {
  // Escaping works byte by byte on the UTF-8 text, so the whole string is done at once: no character
  // can be split between batches.
  return platform::percentEncode(string, queryComponentAllowed());
}

std::string HCQueryStringPair::URLEncodedStringValue() const {
  if (value_.isNil() || value_.isNullObject()) return HCEscapeQueryComponent(field_.description());
  return HCEscapeQueryComponent(field_.description()) + "=" + HCEscapeQueryComponent(value_.description());
}

std::vector<HCQueryStringPair> HCFlattenQueryValue(const platform::Value& key, const platform::Value& value) {
  std::vector<HCQueryStringPair> pairs;
  flatten(key, value, pairs);
  return pairs;
}

std::string HCEncodeQueryParameters(const platform::Value& parameters) {
  std::string query;
  bool first = true;
  for (const auto& pair : HCFlattenQueryValue(platform::Value(), parameters)) {
    // A flag rather than a test for an empty query, so a first pair that encodes to nothing is
    // still followed by its separator.
    if (!first) query += '&';
    first = false;
    query += pair.URLEncodedStringValue();
  }
  return query;
}

}  // namespace httpclient
