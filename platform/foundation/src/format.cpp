// printf-style formatting over typed arguments. Numbers are rendered by snprintf with a conversion
// directive rebuilt here from parsed parts and an argument of exactly the type it names, so the
// caller's format can never make snprintf read the wrong type.
#include "platform/foundation/format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/foundation/src/numbers.h"
#include "platform/foundation/utf16.h"

namespace platform {
namespace {

// Shown by text() for nil arguments and null C strings; integerBits() and doubleOf() may also
// parse it, and as it holds no leading digits it reads as 0.
constexpr std::string_view kNilText = "(null)";
// Widths and precisions beyond this are clamped, so a stray "%*d" cannot allocate gigabytes.
constexpr int kMaxWidth = 1 << 16;

// The modifiers l, ll, q, z, t and j all collapse into Long64. None means 32 bits for the integer
// conversions but 8 bits for c, so it is not a neutral default.
enum class Length { None, Char, Short, Long64, LongDouble };

// One parsed directive. A width or precision of -1 means absent, which is different from 0: "%.0f"
// prints no decimals, while "%f" leaves the choice to snprintf.
struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
  Length length = Length::None;
  char conversion = 0;
};

// Needs static storage because next() hands out a reference to it when the arguments run out.
const FormatArg kMissing;

// Good for a single run(). It views the format and the arguments without owning them, so both must
// outlive it. The arguments are consumed strictly left to right through next_, which no conversion
// rewinds.
class Formatter {
 public:
  Formatter(std::string_view fmt, std::span<const FormatArg> args) : fmt_(fmt), args_(args) {}

  std::string run() {
    // Only a capacity guess of 16 bytes per argument; longer output still grows the string.
    out_.reserve(fmt_.size() + 16 * args_.size());
    std::size_t i = 0;
    // For "a%db" this copies "a", calls conversion(1), which renders the directive and answers 3,
    // then copies "b". The loop ends because conversion() always answers an index beyond the
    // percent sign.
    while (i < fmt_.size()) {
      std::size_t percent = fmt_.find('%', i);
      if (percent == std::string_view::npos) {
        out_ += fmt_.substr(i);
        break;
      }
      out_ += fmt_.substr(i, percent - i);
      i = conversion(percent);
    }
    // A member is not moved implicitly on return, hence the explicit move; it leaves the formatter
    // spent.
    return std::move(out_);
  }

 private:
  // Past the end the cursor stays put, so a format with too many directives keeps getting kMissing
  // instead of reading outside the span.
  const FormatArg& next() { return next_ < args_.size() ? args_[next_++] : kMissing; }

  // Parses and renders the conversion starting at fmt_[start] == '%'; answers the index after it.
  std::size_t conversion(std::size_t start) {
    std::size_t i = start + 1;
    Spec spec;
    // Flags may come in any order and may repeat. A leading 0 is taken here, so width() only has
    // to accept 1-9 as a first digit: "%-08d" sets left and zero, then stops at the 8.
    for (; i < fmt_.size(); ++i) {
      char c = fmt_[i];
      if (c == '-')
        spec.left = true;
      else if (c == '+')
        spec.plus = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '#')
        spec.alternate = true;
      else if (c == '0')
        spec.zero = true;
      else if (c != '\'')
        break;  // grouping: the C locale has none
    }
    // The order matters because a * consumes an argument: "%*.*f" takes the width first, then the
    // precision, then the value that render() prints.
    width(i, spec);
    if (i < fmt_.size() && fmt_[i] == '.') precision(++i, spec);
    i = length(i, spec);
    // The format ended before a conversion character, as in "100%" or "%5", so the fragment is
    // copied as it stands.
    if (i >= fmt_.size()) {
      out_ += fmt_.substr(start);
      return fmt_.size();
    }
    // Stepping past the conversion character first makes [start, i) the whole directive, which
    // render() needs to echo an unknown one.
    spec.conversion = fmt_[i++];
    render(spec, start, i);
    return i;
  }

  // Digits, clamped to kMaxWidth.
  int digits(std::size_t& i) {
    int value = 0;
    // Clamping on every digit keeps the next product small enough for int, while all the digits
    // are still consumed. "99999" goes 9, 99, 999, 9999, 65536.
    for (; i < fmt_.size() && fmt_[i] >= '0' && fmt_[i] <= '9'; ++i)
      value = std::min(value * 10 + (fmt_[i] - '0'), kMaxWidth);
    return value;
  }

  // A * takes the next argument.
  int star(std::size_t& i) {
    ++i;
    // The clamp runs on 64 bits before the narrowing, so 4294967301 becomes 65536 and not 5. The
    // symmetric lower bound also lets width() negate the result without overflow.
    return static_cast<int>(std::clamp<std::int64_t>(integerBits(next(), true), -kMaxWidth, kMaxWidth));
  }

  // Digits or *; a negative * width means left-justified.
  void width(std::size_t& i, Spec& spec) {
    if (i < fmt_.size() && fmt_[i] == '*') {
      int value = star(i);
      // An argument of -6 gives left-justification and width 6. The "or" preserves an explicit '-'
      // flag when the argument is positive.
      spec.left = spec.left || value < 0;
      spec.width = value < 0 ? -value : value;
    } else if (i < fmt_.size() && fmt_[i] >= '1' && fmt_[i] <= '9') {
      spec.width = digits(i);
    }
  }

  // After the '.': digits (none is 0) or *; a negative * precision counts as absent.
  void precision(std::size_t& i, Spec& spec) {
    if (i < fmt_.size() && fmt_[i] == '*') {
      int value = star(i);
      spec.precision = value < 0 ? -1 : value;
    } else {
      spec.precision = digits(i);
    }
  }

  // Answers the index of the conversion character, or i unchanged when there is no modifier. At
  // most one modifier is consumed, with hh and ll as the two-character forms, and the second
  // character is looked at only after a bounds check.
  std::size_t length(std::size_t i, Spec& spec) {
    if (i >= fmt_.size()) return i;
    switch (fmt_[i]) {
      case 'h':
        if (i + 1 < fmt_.size() && fmt_[i + 1] == 'h') {
          spec.length = Length::Char;
          return i + 2;
        }
        spec.length = Length::Short;
        return i + 1;
      case 'l':
        spec.length = Length::Long64;
        return i + 1 < fmt_.size() && fmt_[i + 1] == 'l' ? i + 2 : i + 1;
      case 'q':
      case 'z':
      case 't':
      case 'j':
        spec.length = Length::Long64;
        return i + 1;
      case 'L':
        spec.length = Length::LongDouble;
        return i + 1;
      default:
        return i;
    }
  }

  // Each recognised conversion except "%%" takes exactly one argument, which keeps later
  // directives aligned with theirs. The start and end indexes serve only the default case.
  void render(const Spec& spec, std::size_t start, std::size_t end) {
    switch (spec.conversion) {
      case '%':
        out_ += '%';
        return;
      case '@':
      case 's':
      case 'S':
        // Truncation comes before padding, so the width is measured against the shortened text:
        // "%5.2s" of "hello" gives three spaces and "he".
        pad(spec, truncated(text(next()), spec.precision));
        return;
      case 'd':
      case 'i':
        signedInteger(spec, next());
        return;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        unsignedInteger(spec, next());
        return;
      case 'c':
      case 'C': {
        std::uint64_t bits = static_cast<std::uint64_t>(integerBits(next(), false));
        bool wide = spec.conversion == 'C' || spec.length == Length::Long64;
        // The wide form keeps 16 bits and the narrow one 8, so 0x141 printed with %c becomes 0x41,
        // the letter A.
        auto cp = static_cast<char32_t>(wide ? bits & 0xFFFF : bits & 0xFF);
        std::string s;
        // A zero character adds no NUL byte to the output; only the padding remains.
        if (cp != 0) appendUTF8(s, cp);
        pad(spec, s);
        return;
      }
      case 'p':
        // Only the width and the '-' flag have an effect here, since pad() looks at nothing else
        // in the spec.
        pad(spec, pointerText(next()));
        return;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        floating(spec, next());
        return;
      case 'n':
        // The argument is still consumed, or every later directive would read the one before its
        // own.
        next();  // counts are never written back
        return;
      default:
        out_ += fmt_.substr(start, end - start);  // not a conversion: kept as written
    }
  }

  // The form used by %@ and %s, whatever the argument's type, so "%s" with an integer prints its
  // digits. Numeric parsing of text arguments goes through here too.
  static std::string text(const FormatArg& arg) {
    switch (arg.type) {
      case FormatArg::Type::Nil:
        return std::string(kNilText);
      case FormatArg::Type::Int:
        return std::to_string(arg.i);
      case FormatArg::Type::UInt:
        return std::to_string(arg.u);
      case FormatArg::Type::Double:
        return numbers::describeDouble(arg.d);
      case FormatArg::Type::CString:
        // Building a std::string from a null pointer is undefined, so null is replaced first.
        return arg.cstring ? std::string(arg.cstring) : std::string(kNilText);
      case FormatArg::Type::Text:
        return std::string(arg.text);
      case FormatArg::Type::Value:
        return arg.value->description();
      case FormatArg::Type::Described:
        return arg.describe(arg.pointer);
      case FormatArg::Type::Pointer:
        return pointerText(arg);
    }
    return {};
  }

  // The bits of an integer argument: the value for integers, a conversion for everything else.
  static std::int64_t integerBits(const FormatArg& arg, bool signedConversion) {
    switch (arg.type) {
      case FormatArg::Type::Int:
        return arg.i;
      case FormatArg::Type::UInt:
        return static_cast<std::int64_t>(arg.u);
      case FormatArg::Type::Double:
        // Doubles from 2^63 up to 2^64 fit only the unsigned type: 1e19 under %lu keeps its value
        // this way instead of stopping at INT64_MAX. The test against 2^64 must precede the cast,
        // because casting an out-of-range double is undefined.
        if (!signedConversion && arg.d >= 9223372036854775808.0) {
          return static_cast<std::int64_t>(arg.d >= 18446744073709551616.0 ? UINT64_MAX
                                                                           : static_cast<std::uint64_t>(arg.d));
        }
        return numbers::saturatingInt64(arg.d);
      case FormatArg::Type::CString:
      case FormatArg::Type::Text:
        // Going through text() covers a null C string as well: it becomes "(null)", which parses
        // as 0.
        return numbers::parseInteger(text(arg), INT64_MIN, INT64_MAX);
      case FormatArg::Type::Value:
        // An unsigned value is read through its own accessor and its bits are carried in the
        // signed result; unsignedInteger() casts them back.
        return arg.value->kind() == Value::Kind::UInt ? static_cast<std::int64_t>(arg.value->unsignedLongLongValue())
                                                      : arg.value->longLongValue();
      case FormatArg::Type::Pointer:
      case FormatArg::Type::Described:
        return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(arg.pointer));
      case FormatArg::Type::Nil:
        return 0;
    }
    return 0;
  }

  // Nil, pointer and described arguments give 0, so floating() has a genuine double to pass for
  // every argument type.
  static double doubleOf(const FormatArg& arg) {
    switch (arg.type) {
      case FormatArg::Type::Double:
        return arg.d;
      case FormatArg::Type::Int:
        return static_cast<double>(arg.i);
      case FormatArg::Type::UInt:
        return static_cast<double>(arg.u);
      case FormatArg::Type::Value:
        return arg.value->doubleValue();
      case FormatArg::Type::CString:
      case FormatArg::Type::Text:
        return numbers::parseDouble(text(arg));
      default:
        return 0;
    }
  }

  static const void* addressOf(const FormatArg& arg) {
    switch (arg.type) {
      case FormatArg::Type::Pointer:
      case FormatArg::Type::Described:
        return arg.pointer;
      case FormatArg::Type::CString:
        return arg.cstring;
      case FormatArg::Type::Text:
        return arg.text.data();
      case FormatArg::Type::Int:
      case FormatArg::Type::UInt:
        // An integer argument is itself taken as the address, so 255 under %p prints 0xff.
        return reinterpret_cast<const void*>(
            static_cast<std::uintptr_t>(arg.type == FormatArg::Type::Int ? arg.i : arg.u));
      case FormatArg::Type::Value:
        // The address is that of the payload the value refers to; kinds not listed here print as
        // 0x0.
        switch (arg.value->kind()) {
          case Value::Kind::Object:
            return arg.value->asObject().get();
          case Value::Kind::String:
            return &arg.value->asString();
          case Value::Kind::Data:
            return &arg.value->asData();
          case Value::Kind::Array:
            return &arg.value->asArray();
          case Value::Kind::Dictionary:
            return &arg.value->asDictionary();
          case Value::Kind::Error:
            return arg.value->asError();
          default:
            return nullptr;
        }
      default:
        return nullptr;
    }
  }

  static std::string pointerText(const FormatArg& arg) {
    // The longest result is "0x", 16 hex digits and the terminator, 19 bytes. Spelling the format
    // out avoids %p, whose output differs between C libraries.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(addressOf(arg))));
    return buffer;
  }

  // The longest prefix of `s` within `precision` UTF-16 code units, never splitting a character.
  static std::string truncated(std::string s, int precision) {
    if (precision < 0) return s;
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      auto lead = static_cast<unsigned char>(s[i]);
      // The lead byte gives the UTF-8 length, and a four-byte character counts as two units
      // because UTF-16 needs a surrogate pair for it. With precision 1 such a character is dropped
      // whole. A stray continuation byte counts as one unit.
      std::size_t bytes = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      std::size_t charUnits = bytes == 4 ? 2 : 1;
      if (units + charUnits > static_cast<std::size_t>(precision)) break;
      units += charUnits;
      // The minimum stops a sequence cut off at the end of the string from pushing i past the
      // size, which resize() would otherwise fill with NULs.
      i = std::min(i + bytes, s.size());
    }
    s.resize(i);
    return s;
  }

  // Pads text to the width in UTF-16 code units.
  void pad(const Spec& spec, const std::string& s) {
    std::size_t units = utf16Length(s);
    // The width > 0 test must come before the cast, because an absent width of -1 would turn into
    // a huge unsigned number. Width 5 with "ab" gives a fill of 3. The fill is spaces even when
    // the zero flag is set.
    std::size_t fill = spec.width > 0 && units < static_cast<std::size_t>(spec.width) ? spec.width - units : 0;
    if (!spec.left) out_.append(fill, ' ');
    out_ += s;
    if (spec.left) out_.append(fill, ' ');
  }

  // "%" + flags + width + precision, ready for a length modifier and the conversion.
  static std::string specPrefix(const Spec& spec) {
    // Rebuilt from parsed fields, not copied from the caller's text: left, width 8 and precision 2
    // give "%-8.2". A negative width or precision is left out.
    std::string s = "%";
    if (spec.left) s += '-';
    if (spec.plus) s += '+';
    if (spec.space) s += ' ';
    if (spec.alternate) s += '#';
    if (spec.zero) s += '0';
    if (spec.width >= 0) s += std::to_string(spec.width);
    if (spec.precision >= 0) s += '.' + std::to_string(spec.precision);
    return s;
  }

  // T must match the directive exactly: long long or unsigned long long with "ll", double with no
  // modifier. snprintf cannot check this itself.
  template <class T>
  void print(const std::string& directive, T value) {
    char buffer[128];
    int n = std::snprintf(buffer, sizeof buffer, directive.c_str(), value);
    if (n < 0) return;
    // snprintf answers the full length even when it had to cut, so n below 128 proves that the
    // text and its terminator fitted.
    if (static_cast<std::size_t>(n) < sizeof buffer) {
      out_.append(buffer, static_cast<std::size_t>(n));
      return;
    }
    std::size_t at = out_.size();
    // The extra byte is for the terminator snprintf writes, and the last resize drops it. "%200d"
    // yields n = 200, so the string grows by 201 and then shrinks by one.
    out_.resize(at + static_cast<std::size_t>(n) + 1);
    std::snprintf(out_.data() + at, static_cast<std::size_t>(n) + 1, directive.c_str(), value);
    out_.resize(at + static_cast<std::size_t>(n));
  }

  void signedInteger(const Spec& spec, const FormatArg& arg) {
    std::int64_t bits = integerBits(arg, true);
    long long value;
    // Narrowing to the size the modifier names gives the result C would: 4294967297 under %d
    // prints 1, and 200 under %hhd prints -56. The value is then widened again, so one "ll"
    // directive serves every size.
    switch (spec.length) {
      case Length::Char:
        value = static_cast<std::int8_t>(bits);
        break;
      case Length::Short:
        value = static_cast<std::int16_t>(bits);
        break;
      case Length::None:
      case Length::LongDouble:
        value = static_cast<std::int32_t>(bits);
        break;
      default:
        value = bits;
    }
    print(specPrefix(spec) + "ll" + spec.conversion, value);
  }

  void unsignedInteger(const Spec& spec, const FormatArg& arg) {
    auto bits = static_cast<std::uint64_t>(integerBits(arg, false));
    unsigned long long value;
    // Narrowing through unsigned types wraps negatives at the named size: -1 prints 4294967295
    // under %u and 255 under %hhu.
    switch (spec.length) {
      case Length::Char:
        value = static_cast<std::uint8_t>(bits);
        break;
      case Length::Short:
        value = static_cast<std::uint16_t>(bits);
        break;
      case Length::None:
      case Length::LongDouble:
        value = static_cast<std::uint32_t>(bits);
        break;
      default:
        value = bits;
    }
    print(specPrefix(spec) + "ll" + spec.conversion, value);
  }

  // The parsed length is dropped on purpose: the value passed is a double, so forwarding the L of
  // "%Lf" would make snprintf read a long double.
  void floating(const Spec& spec, const FormatArg& arg) { print(specPrefix(spec) + spec.conversion, doubleOf(arg)); }

  std::string_view fmt_;
  std::span<const FormatArg> args_;
  // Index of the next unread argument; it never exceeds args_.size().
  std::size_t next_ = 0;
  std::string out_;
};

}  // namespace

// These have the shape of the describe callback that text() calls with the stored pointer. The
// cast is unchecked, so the pointer must really refer to the type named in the function.
std::string FormatArg::describeArray(const void* array) { return description(*static_cast<const Array*>(array)); }
std::string FormatArg::describeData(const void* data) { return description(*static_cast<const Data*>(data)); }
std::string FormatArg::describeDate(const void* date) { return description(*static_cast<const Date*>(date)); }

// A fresh Formatter for each call starts the argument cursor at zero.
std::string formatArgs(std::string_view fmt, std::span<const FormatArg> args) { return Formatter(fmt, args).run(); }

}  // namespace platform
