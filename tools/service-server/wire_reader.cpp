/*
 * Splits a protocol-buffer message into numbered fields and encodes single varint fields.
 * readWireFields moves one position through the bytes and gives up the whole message at the first
 * malformed field. Nested messages come back as raw bytes, which the caller can pass in again.
 */
#include "tools/service-server/wire_reader.h"

namespace serviceserver {
namespace {

// Collects seven bits per byte, low group first: AC 02 gives 0x2C | 2 << 7 = 300. A tenth byte
// with its high bit set fails.
bool readVarint(std::string_view data, std::size_t& at, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= data.size()) return false;
    const auto byte = static_cast<std::uint8_t>(data[at++]);
    out |= std::uint64_t(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<WireField>> readWireFields(std::string_view message) {
  std::vector<WireField> fields;
  std::size_t at = 0;
  while (at < message.size()) {
    std::uint64_t key;
    if (!readVarint(message, at, key)) return std::nullopt;
    WireField field;
    field.number = static_cast<std::uint32_t>(key >> 3);
    field.wireType = static_cast<int>(key & 7);
    if (field.number == 0) return std::nullopt;
    switch (field.wireType) {
      case 0:
        if (!readVarint(message, at, field.value)) return std::nullopt;
        break;
      case 1:
      case 5: {
        const std::size_t width = field.wireType == 1 ? 8 : 4;
        if (message.size() - at < width) return std::nullopt;
        for (std::size_t i = 0; i < width; ++i) {
          field.value |= std::uint64_t(static_cast<std::uint8_t>(message[at + i])) << (8 * i);
        }
        at += width;
        break;
      }
      case 2: {
        std::uint64_t length;
        // at stays within the message, so the subtraction cannot wrap, while at + length could for
        // a huge length.
        if (!readVarint(message, at, length) || length > message.size() - at) return std::nullopt;
        field.bytes = std::string(message.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
        break;
      }
      default:
        return std::nullopt;
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

std::int64_t zigzagDecode(std::uint64_t value) {
  // The low bit carries the sign: 3 gives 1 ^ -1 = -2, and 4 gives 2 ^ 0 = 2.
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

std::string encodeVarintField(std::uint32_t number, std::uint64_t value) {
  std::string out;
  std::uint64_t key = std::uint64_t(number) << 3;
  for (std::uint64_t v : {key, value}) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  return out;
}

}  // namespace serviceserver
