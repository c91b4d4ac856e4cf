/*
 * Checks that property lists survive writing and reading in binary and XML, and that bad input or
 * unwritable values give Cocoa errors. One sample dictionary feeds the round trips, a separate
 * Python decoder and the bit-flip test. The damaged helpers assemble small binary lists byte by
 * byte so that a chosen field can be wrong, and two intact lists from the same helpers show that
 * the refusals come from the damage.
 */
#include "platform/foundation/plist.h"
#include "tests/support/spawn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

namespace platform {
namespace {

// 2023-11-14T22:13:20Z and a quarter second.
constexpr double kWhen = 1700000000.25;

Value sample() {
  return Value(Dictionary{
      {"string", "h\u00e9llo \U0001F600"},
      {"int", -42},
      {"large", std::int64_t{1} << 40},
      {"unsigned", std::numeric_limits<std::uint64_t>::max()},
      {"double", 3.0},
      {"pi", 3.25},
      {"yes", true},
      {"no", false},
      {"date", Date{kWhen}},
      {"before2001", Date{Date::kReferenceDateSince1970 - 86400.5}},
      {"data", Data{0, 1, 2, 0xFF}},
      {"list", Array{1, "two", Array{}, Dictionary{}}},
      {"nested", Dictionary{{"z", 1}, {"a", 2}}},
  });
}

// Compares top-level kinds for the keys of a; nested kinds and extra keys in b go unnoticed.
void expectSameKinds(const Value& a, const Value& b) {
  for (const auto& [key, value] : a.asDictionary()) EXPECT_EQ(b[key].kind(), value.kind()) << key;
}

TEST(PropertyList, BinaryRoundTripKeepsEverything) {
  Value original = sample();
  Error error;
  std::optional<Data> bytes = writePropertyList(original, PropertyListFormat::Binary, &error);
  ASSERT_TRUE(bytes) << error.description();
  // With fewer than 8 bytes, the range below would run past the end.
  ASSERT_GE(bytes->size(), 8u);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
  PropertyListFormat format{};
  Value back = parsePropertyList(*bytes, &error, &format);
  EXPECT_EQ(format, PropertyListFormat::Binary);
  EXPECT_EQ(back, original);
  expectSameKinds(original, back);
  // Exact equality is possible because the fraction .25 has an exact binary form, before and after
  // the shift to seconds since 2001: 1700000000.25 - 978307200 = 721692800.25.
  EXPECT_EQ(back["date"].asDate().secondsSince1970, kWhen);
  EXPECT_EQ(back.asDictionary().keys(), original.asDictionary().keys());
}

TEST(PropertyList, XMLRoundTripKeepsEverythingButFractionsOfSeconds) {
  Value original = sample();
  std::optional<Data> bytes = writePropertyList(original, PropertyListFormat::XML);
  ASSERT_TRUE(bytes);
  std::string xml(bytes->begin(), bytes->end());
  EXPECT_NE(xml.find("<date>2023-11-14T22:13:20Z</date>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("AAEC/w=="), std::string::npos) << xml;  // base64 of 00 01 02 ff
  EXPECT_NE(xml.find("<integer>18446744073709551615</integer>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<integer>-42</integer>"), std::string::npos) << xml;

  PropertyListFormat format{};
  Value back = parsePropertyList(xml, nullptr, &format);
  EXPECT_EQ(format, PropertyListFormat::XML);
  // The dates lose their fractions, so the whole dictionaries cannot be compared; kinds and chosen
  // entries are.
  expectSameKinds(original, back);
  EXPECT_EQ(back["date"].asDate().secondsSince1970, 1700000000.0);  // XML dates hold whole seconds
  EXPECT_EQ(back["data"], original["data"]);
  EXPECT_EQ(back["unsigned"], original["unsigned"]);
  EXPECT_EQ(back["list"], original["list"]);
  EXPECT_EQ(back["string"], original["string"]);
  EXPECT_EQ(back["double"].kind(), Value::Kind::Double);
}

// Python's plistlib is an implementation independent of libplist: what it reads from our binary output
// is what any other reader will see.
TEST(PropertyList, BinaryOutputReadsBackInAnIndependentDecoder) {
  // Sorting the items makes the output independent of top-level key order. The program quotes with
  // single quotes because the shell command wraps it in double quotes.
  constexpr const char* kDecoder =
      "import plistlib, sys; d = plistlib.load(open(sys.argv[1], 'rb')); "
      "print(repr(sorted((k, v if not hasattr(v, 'isoformat') else v.isoformat()) for k, v in d.items())))";
  std::optional<Data> bytes = writePropertyList(sample(), PropertyListFormat::Binary);
  ASSERT_TRUE(bytes);
  auto path = std::filesystem::temp_directory_path() / ("foundation-plist-" + std::to_string(::getpid()) + ".bin");
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // Python opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::string command = std::string("python3 -c \"") + kDecoder + "\" '" + path.string() + "'";
  const testspawn::Ending decoded = testspawn::runShell(command);
  // EXPECT rather than ASSERT, so a failed decoder still leads to the file being removed.
  EXPECT_TRUE(decoded.exited(0));
  const std::string& output = decoded.output;
  std::filesystem::remove(path);
  EXPECT_EQ(output,
            "[('before2001', '2000-12-30T23:59:59.500000'), ('data', b'\\x00\\x01\\x02\\xff'), "
            "('date', '2023-11-14T22:13:20.250000'), ('double', 3.0), ('int', -42), ('large', 1099511627776), "
            "('list', [1, 'two', [], {}]), ('nested', {'z': 1, 'a': 2}), ('no', False), ('pi', 3.25), "
            "('string', 'h\u00e9llo \U0001F600'), ('unsigned', 18446744073709551615), ('yes', True)]\n");
}

TEST(PropertyList, ReadsHandWrittenXML) {
  constexpr std::string_view kXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>API_KEY</key><string>abc</string>
  <key>IS_ENABLED</key><true/>
  <key>COUNT</key><integer>-3</integer>
  <key>RATE</key><real>0.5</real>
</dict></plist>)";
  Value v = parsePropertyList(kXML);
  EXPECT_EQ(v["API_KEY"].asString(), "abc");
  EXPECT_TRUE(v["IS_ENABLED"].boolValue());
  EXPECT_EQ(v["COUNT"].kind(), Value::Kind::Int);
  EXPECT_EQ(v["COUNT"].integerValue(), -3);
  EXPECT_EQ(v["RATE"].doubleValue(), 0.5);
  EXPECT_EQ(v.asDictionary().keys(), (std::vector<std::string>{"API_KEY", "IS_ENABLED", "COUNT", "RATE"}));
}

TEST(PropertyList, ErrorsAreCocoaCodes) {
  for (std::string_view bad : {std::string_view(""), std::string_view("garbage"), std::string_view("bplist00\x01")}) {
    Error error;
    EXPECT_TRUE(parsePropertyList(bad, &error).isNil());
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    EXPECT_EQ(error.code, 3840);
  }
  const Value unwritable[] = {Value(), Value::null(), Value(Array{Value::null()}),
                              Value(Dictionary{{"e", Error("d", 1)}})};
  for (const Value& v : unwritable) {
    Error error;
    EXPECT_FALSE(writePropertyList(v, PropertyListFormat::Binary, &error)) << v.description();
    EXPECT_EQ(error.code, 3852);
  }
  Error error;
  EXPECT_FALSE(writePropertyList(Value(1), PropertyListFormat::OpenStep, &error));
  EXPECT_EQ(error.code, 3852);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {
namespace damaged {

// Assembles a binary property list from encoded objects (object 0 is the top one), with 2-byte offsets
// and 1-byte references, so a test can write exactly the damage it means.
std::string binaryList(const std::vector<std::string>& objects, std::uint8_t offsetSize = 2, std::uint8_t refSize = 1) {
  // For a single integer(1) the object fills bytes 8 and 9, the table starts at 10 with one
  // big-endian entry 00 08, and the 32-byte trailer starts at 12, giving 44 bytes. refSize reaches
  // the trailer alone: the array and dictionary helpers write one-byte references whatever it
  // says.
  std::string bytes = "bplist00";
  std::vector<std::size_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(bytes.size());
    bytes += object;
  }
  const std::size_t table = bytes.size();
  for (auto offset : offsets) {
    for (int i = offsetSize - 1; i >= 0; --i) bytes += static_cast<char>((offset >> (8 * i)) & 0xff);
  }
  std::string trailer(32, '\0');
  trailer[6] = static_cast<char>(offsetSize);
  trailer[7] = static_cast<char>(refSize);
  // Writes a 64-bit big-endian field: below, the object count, the index of the top object and the
  // start of the offset table.
  auto put = [&](std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) trailer[at + i] = static_cast<char>((value >> (8 * (7 - i))) & 0xff);
  };
  put(8, objects.size());
  put(16, 0);
  put(24, table);
  return bytes + trailer;
}

// The high half of the marker byte is the type and the low half the length, so "shared" starts
// with 0x56. Text must stay under 15 characters, since a low half of 15 announces a separate
// length.
std::string ascii(std::string_view text) {
  std::string out(1, static_cast<char>(0x50 | text.size()));
  out += text;  // appended: GCC 12 misreads a text + temporary at -O3
  return out;
}
// The length counts 16-bit units, each written high byte first: é then x gives 62 00 e9 00 78.
std::string utf16(std::u16string_view text) {
  std::string out(1, static_cast<char>(0x60 | text.size()));
  for (char16_t c : text) out += {static_cast<char>(c >> 8), static_cast<char>(c & 0xff)};
  return out;
}
std::string integer(std::uint8_t value) { return {static_cast<char>(0x10), static_cast<char>(value)}; }
// The marker holds the number of pairs, then come the key references before the value references,
// so both lists must be equally long: {1} and {2} give d1 01 02.
std::string dictionary(std::vector<std::uint8_t> keys, std::vector<std::uint8_t> values) {
  std::string out(1, static_cast<char>(0xd0 | keys.size()));
  for (auto k : keys) out += static_cast<char>(k);
  for (auto v : values) out += static_cast<char>(v);
  return out;
}
std::string array(std::vector<std::uint8_t> elements) {
  std::string out(1, static_cast<char>(0xa0 | elements.size()));
  for (auto e : elements) out += static_cast<char>(e);
  return out;
}

}  // namespace damaged

TEST(PropertyList, DamagedBytesAreAnErrorNeverAnAbort) {
  using namespace damaged;
  // Twenty arrays each holding the one before twice: a million values from a hundred bytes.
  std::vector<std::string> laughs;
  // Objects 0 to 22 are arrays naming the next object twice and object 23 is an integer, so full
  // expansion would yield 2^23 = 8388608 integers.
  for (int i = 0; i < 24; ++i) laughs.push_back(i == 23 ? integer(1) : array({std::uint8_t(i + 1), std::uint8_t(i + 1)}));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // In the overlong string, 0x5f hands the length to the integer after it, 0x7f or 127, with three
  // characters following.
  const std::vector<Case> cases = {
      // The library asserts on this one: a UTF-16 key holding NUL.
      {"NUL in a UTF-16 key", binaryList({dictionary({1}, {2}), utf16(std::u16string_view(u"\u00e9\0x", 3)), integer(1)})},
      {"NUL in an ASCII key", binaryList({dictionary({1}, {2}), ascii(std::string_view("a\0b", 3)), integer(1)})},
      {"key that is a number", binaryList({dictionary({1}, {2}), integer(7), integer(1)})},
      {"array holding itself", binaryList({array({0})})},
      {"reference past the objects", binaryList({array({9})})},
      {"string longer than the file", binaryList({std::string(1, char(0x5f)) + "\x10\x7f" + "abc"})},
      {"zero offset size", [] {
         auto b = binaryList({integer(1)});
         // In a list of 44 bytes this is index 18, byte 6 of the trailer.
         b[b.size() - 26] = 0;
         return b;
       }()},
      {"offset table past the end", [] {
         auto b = binaryList({integer(1)});
         // Index 42 is the second lowest byte of the table start, which goes from 10 to 0x7f0a, or
         // 32522.
         b[b.size() - 2] = static_cast<char>(0x7f);
         return b;
       }()},
      {"trailer only", std::string("bplist00") + std::string(20, '\0')},
      {"shared objects expanding to millions", binaryList(laughs)},
      {"NUL byte in XML", std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a\0b</key>"
                                      "<integer>1</integer></dict></plist>",
                                      96)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_TRUE(parsePropertyList(c.bytes, &error).isNil());
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    EXPECT_EQ(error.code, NSPropertyListReadCorruptError);
  }
  // The builder makes lists the library reads: the checks refuse the damage, not the form.
  EXPECT_EQ(parsePropertyList(binaryList({dictionary({1}, {2}), utf16(u"\u00e9x"), integer(5)}))["\u00e9x"], Value(5));
  // Two references to one object are valid and read as two equal strings; sharing alone is no
  // damage.
  EXPECT_EQ(parsePropertyList(binaryList({array({1, 1}), ascii("shared")})), Value(Array{"shared", "shared"}));
}

TEST(PropertyList, EverySingleBitFlipOfAStoredListIsReadOrRefused) {
  for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
    const auto bytes = writePropertyList(sample(), format);
    ASSERT_TRUE(bytes);
    std::string text(bytes->begin(), bytes->end());
    // Every bit of a binary list, every eighth of the longer XML one.
    const std::size_t step = format == PropertyListFormat::Binary ? 1 : 8;
    for (std::size_t bit = 0; bit < text.size() * 8; bit += step) {
      std::string flipped = text;
      // Bit 19 is bit 3 of byte 2. With a step of 8 the XML pass flips the lowest bit of each
      // byte.
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      Error error;
      Value value = parsePropertyList(flipped, &error);
      // A flip may leave a readable list, so either outcome passes, but a nil must come with an
      // error and a value without one.
      EXPECT_EQ(value.isNil(), error.isSet()) << bit;
    }
    for (std::size_t length = 0; length < text.size(); length += 7) {
      Error error;
      parsePropertyList(std::string_view(text).substr(0, length), &error);  // no abort, whatever it answers
    }
  }
}

}  // namespace
}  // namespace platform
