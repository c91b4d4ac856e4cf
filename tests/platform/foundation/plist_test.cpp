#include "platform/foundation/plist.h"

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

void expectSameKinds(const Value& a, const Value& b) {
  for (const auto& [key, value] : a.asDictionary()) EXPECT_EQ(b[key].kind(), value.kind()) << key;
}

TEST(PropertyList, BinaryRoundTripKeepsEverything) {
  Value original = sample();
  Error error;
  std::optional<Data> bytes = writePropertyList(original, PropertyListFormat::Binary, &error);
  ASSERT_TRUE(bytes) << error.description();
  ASSERT_GE(bytes->size(), 8u);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
  PropertyListFormat format{};
  Value back = parsePropertyList(*bytes, &error, &format);
  EXPECT_EQ(format, PropertyListFormat::Binary);
  EXPECT_EQ(back, original);
  expectSameKinds(original, back);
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
  constexpr const char* kDecoder =
      "import plistlib, sys; d = plistlib.load(open(sys.argv[1], 'rb')); "
      "print(repr(sorted((k, v if not hasattr(v, 'isoformat') else v.isoformat()) for k, v in d.items())))";
  std::optional<Data> bytes = writePropertyList(sample(), PropertyListFormat::Binary);
  ASSERT_TRUE(bytes);
  auto path = std::filesystem::temp_directory_path() / ("foundation-plist-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::string command = std::string("python3 -c \"") + kDecoder + "\" '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0);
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
