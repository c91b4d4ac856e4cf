// Typed reads and writes of record fields over the store's values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/coredata/managed_object.h"

namespace app {

namespace record_fields {

// An absent value and one of another type both give nullopt, so a caller cannot tell them apart.
inline std::optional<std::string> text(const platform::ManagedObject& o, std::string_view key) {
  const platform::Value& v = o.value(key);
  if (!v.isString()) return std::nullopt;
  return v.asString();
}

// Without text a nil value is written, which reads back as nullopt; an empty string stays a
// string.
inline void setText(platform::ManagedObject& o, std::string_view key, const std::optional<std::string>& text) {
  o.setValue(key, text ? platform::Value(*text) : platform::Value());
}

// Only a stored date is returned; a number or text under the key is not converted.
inline std::optional<platform::Date> date(const platform::ManagedObject& o, std::string_view key) {
  const platform::Value& v = o.value(key);
  if (!v.isDate()) return std::nullopt;
  return v.asDate();
}

// Passing nullopt overwrites an earlier date with nil.
inline void setDate(platform::ManagedObject& o, std::string_view key, const std::optional<platform::Date>& date) {
  o.setValue(key, date ? platform::Value(*date) : platform::Value());
}

}  // namespace record_fields

}  // namespace app
