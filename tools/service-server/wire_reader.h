#pragma once
// A small reader of the protocol-buffer wire format for the stand-in upload endpoint: splits a message
// into its fields (number, wire type, varint value or bytes) without any schema or generated code.
// Plain functions over caller-owned bytes; any thread. Malformed input (truncated varints or lengths,
// wire types 3/4/unknown) answers std::nullopt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serviceserver {

struct WireField {
  std::uint32_t number = 0;
  int wireType = 0;         // 0 varint, 1 64-bit, 2 length-delimited, 5 32-bit
  std::uint64_t value = 0;  // varint, 64-bit and 32-bit values
  std::string bytes;        // length-delimited contents
};

std::optional<std::vector<WireField>> readWireFields(std::string_view message);
std::int64_t zigzagDecode(std::uint64_t value);
// A message of one varint field 1 (the upload answer's wait time).
std::string encodeVarintField(std::uint32_t number, std::uint64_t value);

}  // namespace serviceserver
