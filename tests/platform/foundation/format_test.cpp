/*
 * Checks that format expands printf-style patterns, including %@ for objects, from arguments whose
 * types it knows, so a missing or mismatched one gives defined text. Each test builds a table of
 * labelled results, running its format calls as it does so, and expectAll then compares them with
 * the expected text.
 */
#include "platform/foundation/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include "platform/foundation/error.h"

namespace platform {
namespace {

// Unrelated to Object: %@ accepts it for its description method, passed directly rather than
// through a shared pointer.
struct Record {
  std::string description() const { return "<Record 7>"; }
};

struct Thing : Object {
  std::string description() const override { return "<Thing>"; }
};

// Builds the text expected of %p: lower case, no padding. A 64-bit address needs at most 18
// characters and a terminator, which fits the 32-byte buffer.
std::string hex(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return buffer;
}

struct Case {
  const char* label;
  std::string actual;
  std::string expected;
};

void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.label;
}

// Nil and absent %@ arguments print (null), the null object has a text of its own, and an absent
// number counts as 0.
TEST(Format, NilAndTheNullObject) {
  // Typed as const char*, since a bare nullptr has a type of its own and is covered by another
  // row.
  const char* nullText = nullptr;
  expectAll({
      {"nil value", format("%@", Value()), "(null)"},
      {"null object", format("%@", Value::null()), "<null>"},
      {"nullptr", format("%@", nullptr), "(null)"},
      {"empty optional", format("%@", std::optional<Error>()), "(null)"},
      {"null C string under %s", format("%s", nullText), "(null)"},
      {"null object inside a dictionary", format("%@", Dictionary{{"k", Value::null()}}), "{\n    k = \"<null>\";\n}"},
      {"missing argument", format("%@ and %@", "x"), "x and (null)"},
      {"missing number", format("[%d]"), "[0]"},
  });
}

// A star takes its width or precision from the arguments before the value, so 4, 7, 3, 8 prints 7
// in four columns and 8 in three; a negative star width aligns left. Precision is a minimum of
// digits for an integer but a maximum of characters for text.
TEST(Format, WidthsFlagsAndPrecision) {
  expectAll({
      {"right", format("%5d|", 42), "   42|"},
      {"left", format("%-5d|", 42), "42   |"},
      {"zero", format("%05d", 42), "00042"},
      {"clock", format("%02d:%02d", 5, 7), "05:07"},
      {"precision on integer", format("%.2d", 5), "05"},
      {"plus and space", format("%+d % d", 3, 3), "+3  3"},
      {"alternate hex", format("%#x", 255), "0xff"},
      {"one decimal", format("%0.1f", 3.14159), "3.1"},
      {"default float", format("%f", 1.5), "1.500000"},
      {"width and precision", format("%7.2f|", 2.0 / 3), "   0.67|"},
      {"g of a float", format("%@;q=%0.1g", "en", 0.9f), "en;q=0.9"},
      {"g of one", format("%0.1g", 1.0f), "1"},
      {"exponent", format("%E", 12345.0), "1.234500E+04"},
      {"star width", format("%*d|%-*d|", 4, 7, 3, 8), "   7|8  |"},
      {"negative star width", format("%*d|", -3, 1), "1  |"},
      {"star precision", format("%.*f", 2, 3.14159), "3.14"},
      {"text width", format("[%6@][%-6s]", "abc", "de"), "[   abc][de    ]"},
      {"text precision", format("%.3@", "abcdef"), "abc"},
      {"percent", format("100%% of %d", 5), "100% of 5"},
      {"character", format("%c%c", 'o', 'k'), "ok"},
      {"unichar", format("%C", u'\u00e9'), "\u00e9"},
  });
}

// The length modifier, not the argument's type, decides how many low bits count: 300 under %hhd
// leaves 300 - 256 = 44, 70000 under %hu leaves 4464, and 2^32 + 1 under %d leaves 1.
TEST(Format, SixtyFourBitValuesAndLengthModifiers) {
  const std::int64_t minimum = std::numeric_limits<std::int64_t>::min();
  const std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
  expectAll({
      {"lld min", format("%lld", minimum), "-9223372036854775808"},
      {"llu max", format("%llu", maximum), "18446744073709551615"},
      {"llx", format("%llx", std::uint64_t{0xdeadbeefcafebabe}), "deadbeefcafebabe"},
      {"ld", format("Unexpected search type %ld", -5L), "Unexpected search type -5"},
      {"lu", format("%lu", 4000000000UL), "4000000000"},
      {"li", format("%li", 9000000000L), "9000000000"},
      {"zu", format("%zu", sizeof(std::uint64_t)), "8"},
      {"zd", format("%zd", std::ptrdiff_t{-3}), "-3"},
      {"monitor code", format("I-ACS%06ld", 2L), "I-ACS000002"},
      {"boundary", format("Boundary+%08X%08X", 0xABCu, 0x1234u), "Boundary+00000ABC00001234"},
      {"hex byte", format("%02x", 10), "0a"},
      {"d keeps 32 bits", format("%d", 4294967297LL), "1"},
      {"u of minus one", format("%u", -1), "4294967295"},
      {"x of minus one", format("%x", -1), "ffffffff"},
      {"hhd", format("%hhd", 300), "44"},
      {"hu", format("%hu", 70000), "4464"},
      {"unsigned above int64 as Value", format("%llu", Value(maximum)), "18446744073709551615"},
  });
}

// Widths count UTF-16 units: the emoji takes two, so a width of 3 adds one space. A precision of 1
// would cut that pair in half, so nothing of it is printed.
TEST(Format, ObjectsAndUTF8Text) {
  Record record;
  auto thing = std::make_shared<Thing>();
  Error error("PLParserErrorDomain", 2, Dictionary{{NSLocalizedDescriptionKey, "Bad answer"}});
  expectAll({
      {"string value", format("%@", Value("abc")), "abc"},
      {"int value", format("%@", Value(3)), "3"},
      {"double", format("%@", 2.5), "2.5"},
      {"bool value", format("%@", Value(true)), "1"},
      {"array", format("%@", Array{1, "a b"}), "(\n    1,\n    \"a b\"\n)"},
      {"record", format("%@", record), "<Record 7>"},
      {"object", format("%@", thing), "<Thing>"},
      {"object in a value", format("%@", Value(thing)), "<Thing>"},
      {"error", format("%@", error),
       "Error Domain=PLParserErrorDomain Code=2 \"Bad answer\" UserInfo={NSLocalizedDescription=Bad answer}"},
      {"log line", format("%s line %d $ Error saving: %@", "save", 12, error.localizedDescription()),
       "save line 12 $ Error saving: Bad answer"},
      {"utf8 through %@", format("<%@>", "h\u00e9llo \u65e5\u672c"), "<h\u00e9llo \u65e5\u672c>"},
      {"utf8 through %s", format("<%s>", std::string("\u00e9t\u00e9")), "<\u00e9t\u00e9>"},
      {"width counts UTF-16 units", format("[%5@][%-3@]", "\u00e9", "\U0001F600"), "[    \u00e9][\U0001F600 ]"},
      {"precision never splits a character", format("%.2@|%.1@", "h\u00e9llo", "\U0001F600x"), "h\u00e9|"},
  });
}

// A shared pointer prints the address of the object it manages, and a Value holding that object
// prints the same one. Null and nil print 0x0.
TEST(Format, Pointers) {
  int local = 0;
  auto thing = std::make_shared<Thing>();
  void* null = nullptr;
  expectAll({
      {"null", format("%p", null), "0x0"},
      {"raw", format("%p", &local), hex(&local)},
      {"shared object", format("<%@ %p> Pending", "PRMPromise", thing),
       "<PRMPromise " + hex(thing.get()) + "> Pending"},
      {"object value", format("%p", Value(thing)), hex(thing.get())},
      {"nil value", format("%p", Value()), "0x0"},
  });
}

// The argument is converted to what the pattern asks for, with 1e300 clamped to the largest 64-bit
// integer. An unknown conversion stays in the text without using up an argument, so %d still gets
// the 4. The huge width is cut to 65536, which bounds the size of the result.
TEST(Format, MismatchesConvertInsteadOfMisreading) {
  expectAll({
      {"text under %d", format("%d", "12abc"), "12"},
      {"number under %s", format("%s", 42), "42"},
      {"text value under %f", format("%.1f", Value("2.5")), "2.5"},
      {"double under %d", format("%d", 7.9), "7"},
      {"huge double under %lld", format("%lld", 1e300), "9223372036854775807"},
      {"nil under %d", format("%d", Value()), "0"},
      {"extra arguments", format("%d", 1, 2, 3), "1"},
      {"%n writes nothing", format("a%nb", 5), "ab"},
      {"unknown conversion kept", format("%y %d", 4), "%y 4"},
      {"trailing percent", format("50%"), "50%"},
      {"huge width is clamped", std::to_string(format("%999999999d", 1).size()), "65536"},
  });
}

}  // namespace
}  // namespace platform
