// Message fields that nanopb carries through callbacks, so that every length and count stays whole.
// The distribution's nanopb runtime (libprotobuf-nanopb.a) is built with 16-bit sizes (pb_size_t), so
// a bytes value or an array held in nanopb's own allocated form would be stored modulo 65,536. The
// bytes fields and the repeated message fields of the upload request, the crash report and the core
// configuration message are therefore generated as callback fields (see their .options files) and
// filled through these functions; nanopb then writes each length from a std::size_t.
//
// A bytes value is one zero-filled block: a 32-bit length, then the bytes. A value longer than that
// length can hold, or one that cannot be allocated, is refused: the field then fails the encoding of
// its message with the error text `kTLMCBytesRefused`, which the message's encoder logs, so a message
// is never written with a value cut. A repeated message field holds an allocated array of zero-filled
// elements with a std::size_t count.
//
// Ownership: a field owns its block or array. `TLMCReleaseMessage` frees every block and array of a
// message and of its submessages, then runs pb_release for nanopb's own pointer fields. Any thread;
// no shared state.
#pragma once

#include <pb.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace services {

inline constexpr std::size_t kTLMCMaxBytesLength = std::numeric_limits<std::uint32_t>::max();
inline constexpr const char* kTLMCBytesRefused = "bytes value refused: longer than 4294967295 bytes or out of memory";
inline constexpr const char* kTLMCArrayRefused = "repeated field refused: out of memory";

// The block of a bytes value: the length, then the bytes right after it.
struct TLMCBytesBlock {
  std::uint32_t size;
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};
static_assert(sizeof(TLMCBytesBlock) == 4, "a 32-bit length and then the bytes");

// A bytes field holding a copy of `size` bytes at `data` (null only when `size` is 0). Refused (see
// above) when `size` passes kTLMCMaxBytesLength or memory runs out.
[[nodiscard]] pb_callback_t TLMCBytesField(const void* data, std::size_t size);
// The field's block; null when the field is absent, refused or not a bytes value.
[[nodiscard]] const TLMCBytesBlock* TLMCBytesFieldBlock(const pb_callback_t& field);
// Whether the field was refused (a bytes value or an array that could not be made).
[[nodiscard]] bool TLMCFieldRefused(const pb_callback_t& field);

// A repeated message field of `capacity` zero-filled elements of the message `descriptor` describes,
// `elementSize` bytes each; its count starts at 0. Refused when memory runs out.
[[nodiscard]] pb_callback_t TLMCRepeatedField(const pb_msgdesc_t* descriptor, std::size_t elementSize,
                                              std::size_t capacity);
// Element `index` (< capacity) of a repeated field; null when the field holds no array.
template <class Element>
[[nodiscard]] Element* TLMCRepeatedElement(const pb_callback_t& field, std::size_t index);
// Counts the next element as written: the encoder writes elements [0, count). False when the array is
// full or absent.
[[nodiscard]] bool TLMCRepeatedAppend(const pb_callback_t& field);
[[nodiscard]] std::size_t TLMCRepeatedCount(const pb_callback_t& field);

// Frees every block and array of `message` (a struct of `descriptor`) and of its submessages, then
// runs pb_release; the fields are left empty.
void TLMCReleaseMessage(const pb_msgdesc_t* descriptor, void* message);

namespace detail {
void* TLMCRepeatedElementAt(const pb_callback_t& field, std::size_t index);
}

template <class Element>
Element* TLMCRepeatedElement(const pb_callback_t& field, std::size_t index) {
  return static_cast<Element*>(detail::TLMCRepeatedElementAt(field, index));
}

}  // namespace services
