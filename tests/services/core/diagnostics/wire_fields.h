// A schema-less reader of protocol-buffer messages for the diagnostics tests, written here so the
// checks do not go through the generated code under test. Varints and length-delimited fields only (all
// the configuration message uses); fields must come in ascending tag order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace wirefields {

// field number → values (varints as numbers, length-delimited as text).
struct Fields {
  std::multimap<std::uint32_t, std::uint64_t> numbers;
  std::multimap<std::uint32_t, std::string> bytes;
  bool has(std::uint32_t n) const { return numbers.count(n) || bytes.count(n); }
  std::uint64_t number(std::uint32_t n) const { return numbers.find(n)->second; }
  std::string text(std::uint32_t n) const { return bytes.find(n)->second; }
};

inline bool readVarint(const std::string& in, std::size_t& at, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
    const auto byte = static_cast<std::uint8_t>(in[at++]);
    out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

inline Fields readMessage(const std::string& in) {
  Fields fields;
  std::size_t at = 0;
  std::uint32_t last = 0;
  while (at < in.size()) {
    std::uint64_t key = 0;
    EXPECT_TRUE(readVarint(in, at, key));
    const auto number = static_cast<std::uint32_t>(key >> 3);
    EXPECT_GT(number, last) << "fields in ascending tag order";
    last = number;
    if ((key & 7) == 0) {
      std::uint64_t value = 0;
      EXPECT_TRUE(readVarint(in, at, value));
      fields.numbers.emplace(number, value);
    } else if ((key & 7) == 2) {
      std::uint64_t length = 0;
      EXPECT_TRUE(readVarint(in, at, length));
      fields.bytes.emplace(number, in.substr(at, length));
      at += length;
    } else {
      ADD_FAILURE() << "unexpected wire type " << (key & 7);
      break;
    }
  }
  return fields;
}

}  // namespace wirefields
