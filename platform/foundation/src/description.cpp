// The platform's texts of values: property-list style for arrays and dictionaries.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/foundation/error.h"
#include "platform/foundation/src/numbers.h"
#include "platform/foundation/utf16.h"
#include "platform/foundation/value.h"

namespace platform {
namespace {

constexpr std::string_view kNilText = "(null)";
constexpr std::string_view kNullObjectText = "<null>";
constexpr std::size_t kIndentWidth = 4;
// Data up to this length prints whole; longer data prints its first 16 and last 8 bytes.
constexpr std::size_t kDataShownWhole = 24;

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, std::uint8_t byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

void appendIndent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * kIndentWidth, ' '); }

// Compares ASCII ranges, so bytes of a multi-byte UTF-8 character don't match and such text gets
// quoted, as does text with a dot, hyphen or space.
bool isBareCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// A text inside an array or dictionary: bare when it is a plain word, else quoted with \" \\ \n \t
// escapes and every other character outside printable ASCII as \Uxxxx (UTF-16 code units).
void appendQuotedIfNeeded(std::string& out, std::string_view text) {
  // all_of is true for an empty range, so without the first test an empty string would print as
  // nothing instead of a pair of quotes.
  if (!text.empty() && std::all_of(text.begin(), text.end(), isBareCharacter)) {
    out += text;
    return;
  }
  out += '"';
  // Going by UTF-16 units, é prints as \U00e9, and a character above U+FFFF as two escapes, one
  // per surrogate: U+1F600 gives \Ud83d\Ude00.
  for (char16_t unit : toUTF16(text)) {
    switch (unit) {
      case u'"':
        out += "\\\"";
        break;
      case u'\\':
        out += "\\\\";
        break;
      case u'\n':
        out += "\\n";
        break;
      case u'\t':
        out += "\\t";
        break;
      default:
        if (unit >= 0x20 && unit < 0x7F) {
          out += static_cast<char>(unit);
        } else {
          out += "\\U";
          appendHexByte(out, static_cast<std::uint8_t>(unit >> 8));
          appendHexByte(out, static_cast<std::uint8_t>(unit & 0xFF));
        }
    }
  }
  out += '"';
}

void appendDescription(std::string& out, const Value& value, int level);

// Indents its own opening bracket although the caller has already indented the element, so an
// array inside a top-level array opens after 4 + 4 = 8 spaces and closes after 4. An empty array
// still prints its two brackets on separate lines.
void appendArray(std::string& out, const Array& array, int level) {
  appendIndent(out, level);
  out += "(\n";
  for (std::size_t i = 0; i < array.size(); ++i) {
    appendIndent(out, level + 1);
    appendDescription(out, array[i], level + 1);
    out += i + 1 < array.size() ? ",\n" : "\n";
  }
  appendIndent(out, level);
  out += ')';
}

void appendDictionary(std::string& out, const Dictionary& dictionary, int level) {
  // Sorting pointers leaves the dictionary's own order alone and copies no entries; the text then
  // does not depend on insertion order.
  std::vector<const Dictionary::Entry*> entries;
  entries.reserve(dictionary.size());
  for (const auto& entry : dictionary) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return compareUTF16(a->first, b->first) < 0; });
  appendIndent(out, level);
  out += "{\n";
  for (const auto* entry : entries) {
    appendIndent(out, level + 1);
    appendQuotedIfNeeded(out, entry->first);
    out += " = ";
    appendDescription(out, entry->second, level + 1);
    out += ";\n";
  }
  appendIndent(out, level);
  out += '}';
}

// An element of an array or dictionary at `level`.
void appendDescription(std::string& out, const Value& value, int level) {
  switch (value.kind()) {
    case Value::Kind::Array:
      appendArray(out, value.asArray(), level);
      break;
    case Value::Kind::Dictionary:
      appendDictionary(out, value.asDictionary(), level);
      break;
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Double:
    case Value::Kind::Data:
      // Skips the quoting step, which would put quotes around -5 or 1.5, since the sign and the
      // dot are not bare characters.
      out += value.description();
      break;
    default:
      // Strings, dates, nil, the null object, errors and objects come here. The null object is
      // quoted, as < is not a bare character, while on its own it prints without quotes.
      appendQuotedIfNeeded(out, value.description());
  }
}

}  // namespace

std::string description(const Array& array) {
  std::string out;
  appendArray(out, array, 0);
  return out;
}

std::string Dictionary::description() const {
  std::string out;
  appendDictionary(out, *this, 0);
  return out;
}

std::string description(const Data& data) {
  std::string out = "{length = " + std::to_string(data.size()) + ", bytes = 0x";
  // The limit equals 16 + 8, so the two ranges shown below can't overlap or leave the buffer; at
  // 25 bytes just one byte is left out.
  if (data.size() <= kDataShownWhole) {
    for (std::uint8_t byte : data) appendHexByte(out, byte);
    out += '}';
    return out;
  }
  auto appendGroups = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      appendHexByte(out, data[i]);
      // Counts from the start of the range, not of the data, so both ranges group in fours. The
      // last group gets a space too, which lands before the dots or the brace.
      if ((i - from) % 4 == 3) out += ' ';
    }
  };
  appendGroups(0, 16);
  out += "... ";
  appendGroups(data.size() - 8, data.size());
  out += '}';
  return out;
}

std::string description(Date date) {
  // Far outside the years 0-9999 the calendar text means nothing; keep the conversion defined.
  constexpr double kLimit = 253402300799.0;
  // NaN is replaced first because clamp can't bring it into range and casting it to an integer is
  // undefined; infinities land on a bound.
  double seconds = std::isnan(date.secondsSince1970) ? 0 : std::clamp(date.secondsSince1970, -62135596800.0, kLimit);
  // Floor, not truncation, keeps times before 1970 in their own second: -0.5 becomes -1, which
  // prints 23:59:59 of the day before.
  auto whole = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buffer;
}

std::string Value::description() const {
  switch (kind()) {
    case Kind::Nil:
      return std::string(kNilText);
    case Kind::NullObject:
      return std::string(kNullObjectText);
    case Kind::Bool:
      return std::get<bool>(v_) ? "1" : "0";
    case Kind::Int:
      return std::to_string(std::get<std::int64_t>(v_));
    case Kind::UInt:
      return std::to_string(std::get<std::uint64_t>(v_));
    case Kind::Double:
      return numbers::describeDouble(std::get<double>(v_));
    case Kind::String:
      return asString();
    case Kind::Data:
      // The qualifier is needed: inside the class, plain `description` finds this member, which
      // takes no arguments.
      return platform::description(asData());
    case Kind::Date:
      return platform::description(asDate());
    case Kind::Array:
      return platform::description(asArray());
    case Kind::Dictionary:
      return asDictionary().description();
    case Kind::Error:
      return asError()->description();
    case Kind::Object:
      return asObject()->description();
  }
  return {};
}

}  // namespace platform
