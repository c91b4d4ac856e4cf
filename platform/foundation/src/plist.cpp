// Property lists through libplist 2.2, whose integers are untyped 64-bit values and whose dates are
// (seconds, microseconds) since 2001 as 32-bit numbers; the conversions below keep our kinds exact.
#include "platform/foundation/plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/foundation/src/plist_check.h"
#include "platform/foundation/utf16.h"

namespace platform {
namespace {

constexpr std::string_view kCorrupt = "The data couldn’t be read because it isn’t in the correct format.";
constexpr std::string_view kInvalidForFormat = "Property list invalid for format: ";
constexpr std::string_view kUIDKey = "CF$UID";
// The readers below recurse; deeper documents are rejected rather than exhausting the stack.
constexpr int kMaxDepth = 512;

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, PlistDeleter>;

struct MallocDeleter {
  void operator()(void* p) const { std::free(p); }
};

Error makeError(std::int64_t code, std::string_view reason) {
  return Error(NSCocoaErrorDomain, code, Dictionary{{NSDebugDescriptionErrorKey, Value(reason)}});
}

// libplist keeps integers as 64 bits plus a flag it does not expose for the few values above INT64_MAX;
// its XML writer prints those unsigned, so the XML of such a node tells the two apart.
bool isUnsignedAboveInt64(plist_t node, std::uint64_t bits) {
  if (bits <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  bool isUnsigned = xml && std::string_view(xml, length).find("<integer>-") == std::string_view::npos;
  plist_to_xml_free(xml);
  return isUnsigned;
}

// The converse: a node holding an integer above INT64_MAX can only be made by reading one.
plist_t newUnsignedAboveInt64(std::uint64_t value) {
  std::string xml = "<plist version=\"1.0\"><integer>" + std::to_string(value) + "</integer></plist>";
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
  return node;
}

// The library turns a UTF-16 string with a lone surrogate into bytes that are not UTF-8, and then
// writes such a string as an empty one it cannot read back: text is made valid (U+FFFD) on the way in.
std::string validText(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return toUTF8(toUTF16(text));
  }
  return std::string(text);
}

std::optional<Value> toValue(plist_t node, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return Value(v != 0);
    }
    case PLIST_UINT: {
      std::uint64_t v = 0;
      plist_get_uint_val(node, &v);
      if (isUnsignedAboveInt64(node, v)) return Value(static_cast<unsigned long long>(v));
      return Value(static_cast<std::int64_t>(v));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return Value(v);
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return Value(validText(std::string_view(text ? text : "", text ? length : 0)));
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      auto bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
      return Value(bytes ? Data(bytes, bytes + length) : Data());
    }
    case PLIST_DATE: {
      std::int32_t sec = 0;
      std::int32_t usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // libplist splits toward zero and drops the sign from the microseconds.
      double since2001 = sec < 0 ? sec - usec / 1e6 : sec + usec / 1e6;
      return Value(Date{since2001 + Date::kReferenceDateSince1970});
    }
    case PLIST_UID: {
      std::uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return Value(Dictionary{{kUIDKey, Value(static_cast<unsigned long long>(v))}});
    }
    case PLIST_ARRAY: {
      Array array;
      std::uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      for (std::uint32_t i = 0; i < size; ++i) {
        auto element = toValue(plist_array_get_item(node, i), depth + 1);
        if (!element) return std::nullopt;
        array.push_back(std::move(*element));
      }
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Dictionary dictionary;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      std::unique_ptr<void, MallocDeleter> iterOwner(iter);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &key, &item);
        std::unique_ptr<char, MallocDeleter> keyOwner(key);
        if (!item) break;
        auto value = toValue(item, depth + 1);
        if (!value) return std::nullopt;
        dictionary.set(validText(key ? key : ""), std::move(*value));
      }
      return Value(std::move(dictionary));
    }
    default:
      return std::nullopt;
  }
}

// Null when the value (or something inside it) has no property-list form.
plist_t toNode(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool:
      return plist_new_bool(value.boolValue() ? 1 : 0);
    case Value::Kind::Int:
      return plist_new_uint(static_cast<std::uint64_t>(value.longLongValue()));
    case Value::Kind::UInt:
      return newUnsignedAboveInt64(value.unsignedLongLongValue());
    case Value::Kind::Double:
      return plist_new_real(value.doubleValue());
    case Value::Kind::String:
      return plist_new_string(value.asString().c_str());
    case Value::Kind::Data: {
      const Data& data = value.asData();
      return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case Value::Kind::Date: {
      // libplist holds 32-bit seconds since 2001: about 1933 to 2069.
      double since2001 = value.asDate().secondsSince1970 - Date::kReferenceDateSince1970;
      if (!std::isfinite(since2001)) return nullptr;
      double sec = std::floor(std::clamp<double>(since2001, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max() - 1));
      auto usec = static_cast<std::int32_t>(std::lround((since2001 - sec) * 1e6));
      if (usec >= 1000000 || usec < 0) usec = 0;
      return plist_new_date(static_cast<std::int32_t>(sec), usec);
    }
    case Value::Kind::Array: {
      Node array(plist_new_array());
      for (const Value& element : value.asArray()) {
        plist_t item = toNode(element);
        if (!item) return nullptr;
        plist_array_append_item(array.get(), item);
      }
      return array.release();
    }
    case Value::Kind::Dictionary: {
      Node dictionary(plist_new_dict());
      for (const auto& [key, element] : value.asDictionary()) {
        plist_t item = toNode(element);
        if (!item) return nullptr;
        plist_dict_set_item(dictionary.get(), key.c_str(), item);
      }
      return dictionary.release();
    }
    default:
      return nullptr;
  }
}

}  // namespace

Value parsePropertyList(std::span<const std::uint8_t> bytes, Error* error, PropertyListFormat* format) {
  return parsePropertyList(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error, format);
}

Value parsePropertyList(std::string_view bytes, Error* error, PropertyListFormat* format) {
  // The library aborts on some damaged inputs: they are refused before it sees them.
  if (const auto damage = plist_check::damage(bytes, kMaxDepth); !damage.empty()) {
    if (error) *error = makeError(NSPropertyListReadCorruptError, damage);
    return Value();
  }
  plist_t root = nullptr;
  if (!bytes.empty() && bytes.size() <= std::numeric_limits<std::uint32_t>::max()) {
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  }
  Node owner(root);
  std::optional<Value> value = root ? toValue(root, 0) : std::nullopt;
  if (!value) {
    if (error) *error = makeError(NSPropertyListReadCorruptError, kCorrupt);
    return Value();
  }
  if (format) {
    *format = plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size())) ? PropertyListFormat::Binary
                                                                                      : PropertyListFormat::XML;
  }
  return std::move(*value);
}

std::optional<Data> writePropertyList(const Value& value, PropertyListFormat format, Error* error) {
  Node root(format == PropertyListFormat::OpenStep ? nullptr : toNode(value));
  if (!root) {
    if (error) {
      *error = makeError(NSPropertyListWriteInvalidError,
                         std::string(kInvalidForFormat) + std::to_string(static_cast<int>(format)));
    }
    return std::nullopt;
  }
  char* bytes = nullptr;
  std::uint32_t length = 0;
  if (format == PropertyListFormat::Binary) {
    plist_to_bin(root.get(), &bytes, &length);
  } else {
    plist_to_xml(root.get(), &bytes, &length);
  }
  std::optional<Data> out;
  if (bytes)
    out.emplace(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
  if (format == PropertyListFormat::Binary) {
    plist_to_bin_free(bytes);
  } else {
    plist_to_xml_free(bytes);
  }
  if (!out && error) *error = makeError(NSPropertyListWriteInvalidError, kInvalidForFormat);
  return out;
}

}  // namespace platform
