// Query strings of the HTTP client: percent-escaping of keys and values, and the flattening of nested
// parameters (dictionaries, arrays and sets) into field/value pairs such as user[name]=x or tags[]=y.
// Pure functions over values; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace httpclient {

// An unordered collection of distinct values, for parameters that are sets (flattened in the order of
// their elements' descriptions). Travels inside a platform::Value as an object.
class HCValueSet final : public platform::Object {
 public:
  explicit HCValueSet(std::vector<platform::Value> values = {});
  static platform::Value make(std::vector<platform::Value> values) {
    return platform::Value(std::make_shared<HCValueSet>(std::move(values)));
  }
  const std::vector<platform::Value>& values() const { return values_; }
  // "{(a, b)}" with the elements' descriptions.
  std::string description() const override;

 private:
  std::vector<platform::Value> values_;
};

// `string` escaped for a query key or value: every byte outside the query-allowed set minus
// ":#[]@!$&'()*+,;=" becomes "%" and two upper-case hex digits (a space becomes %20).
std::string HCEscapeQueryComponent(const std::string& string);

class HCQueryStringPair {
 public:
  HCQueryStringPair(platform::Value field, platform::Value value) : field_(std::move(field)), value_(std::move(value)) {}

  const platform::Value& field() const { return field_; }
  const platform::Value& value() const { return value_; }
  // "field=value", both escaped descriptions; the bare field when the value is nil or the null object.
  std::string URLEncodedStringValue() const;

 private:
  platform::Value field_;
  platform::Value value_;
};

// Dictionaries (keys sorted by description at every level, nil values skipped), arrays (in order,
// under "prefix[]") and sets (elements sorted by description, under the same prefix) flattened into
// pairs; any other value is one pair. `key` is nil at the top level.
std::vector<HCQueryStringPair> HCFlattenQueryValue(const platform::Value& key, const platform::Value& value);

// The escaped pairs of HCFlattenQueryValue(nil, parameters) joined by "&".
std::string HCEncodeQueryParameters(const platform::Value& parameters);

}  // namespace httpclient
