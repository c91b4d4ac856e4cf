/*
 * Builds, reads, encodes and frees pb_callback_t fields that can own heap data, either one bytes
 * block or one array of messages. The encode function pointer doubles as the tag for what arg
 * points to, so the readers and the release code compare it before casting. Fields are filled
 * first, nanopb then calls the encode functions while it writes the message, and
 * TLMCReleaseMessage walks the descriptor at the end to free what the fields own. Copies of a
 * field share its pointer, so only one copy may be released.
 */
#include "services/transport/nanopb_fields.h"

#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace services {
namespace {

struct Repeated {
  const pb_msgdesc_t* descriptor;
  std::size_t elementSize;
  std::size_t capacity;
  std::size_t count;
  unsigned char* elements;
};

bool encodeBytes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* block = static_cast<const TLMCBytesBlock*>(*arg);
  assert(block != nullptr);
  return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, block->bytes(), block->size);
}

// Writes the tag before every element, because each message of a repeated field is its own
// length-prefixed record. It must leave the array unchanged: nanopb can run the callback twice,
// first to measure an enclosing submessage and then to write it. A count of 0 writes nothing.
bool encodeRepeated(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* repeated = static_cast<const Repeated*>(*arg);
  assert(repeated != nullptr);
  for (std::size_t i = 0; i < repeated->count; ++i) {
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, repeated->descriptor, repeated->elements + i * repeated->elementSize)) {
      return false;
    }
  }
  return true;
}

// PB_RETURN_ERROR sets the stream's error text and returns false, so encoding the message fails
// instead of silently leaving the field out.
bool refusedBytes(pb_ostream_t* stream, const pb_field_t*, void* const*) { PB_RETURN_ERROR(stream, kTLMCBytesRefused); }
bool refusedArray(pb_ostream_t* stream, const pb_field_t*, void* const*) { PB_RETURN_ERROR(stream, kTLMCArrayRefused); }

pb_callback_t field(bool (*encode)(pb_ostream_t*, const pb_field_t*, void* const*), void* arg) {
  pb_callback_t out{};
  out.funcs.encode = encode;
  out.arg = arg;
  return out;
}

// The cast is valid only behind this comparison; a bytes, refused or empty field gives null, which
// callers have to handle.
const Repeated* repeatedOf(const pb_callback_t& f) {
  return f.funcs.encode == encodeRepeated ? static_cast<const Repeated*>(f.arg) : nullptr;
}

void releaseCallback(pb_callback_t& f) {
  if (f.funcs.encode == encodeBytes) {
    std::free(f.arg);
  } else if (f.funcs.encode == encodeRepeated) {
    auto* repeated = static_cast<Repeated*>(f.arg);
    // Past the count the elements are still zero-filled or partly filled: release all of them.
    for (std::size_t i = 0; i < repeated->capacity; ++i) {
      TLMCReleaseMessage(repeated->descriptor, repeated->elements + i * repeated->elementSize);
    }
    // Freed only after the loop, as the elements hold the pointers to their own blocks and arrays.
    // For a capacity of 0 this is a free of null, which does nothing.
    std::free(repeated->elements);
    delete repeated;
  }
  // With the encode pointer cleared, releasing the same field again matches neither branch and
  // frees nothing.
  f = pb_callback_t{};
}

}  // namespace

pb_callback_t TLMCBytesField(const void* data, std::size_t size) {
  assert(data != nullptr || size == 0);
  if (size > kTLMCMaxBytesLength) return field(refusedBytes, nullptr);
  // One allocation holds the length and the data: 5 bytes of data take 4 + 5 = 9, and bytes()
  // starts at offset 4.
  auto* block = static_cast<TLMCBytesBlock*>(std::calloc(1, sizeof(TLMCBytesBlock) + size));
  if (block == nullptr) return field(refusedBytes, nullptr);
  block->size = static_cast<std::uint32_t>(size);  // checked above
  // Skipped for 0 bytes because data may be null then, and memcpy must not be given a null pointer
  // even for a zero length.
  if (size != 0) std::memcpy(block->bytes(), data, size);
  return field(encodeBytes, block);
}

const TLMCBytesBlock* TLMCBytesFieldBlock(const pb_callback_t& f) {
  return f.funcs.encode == encodeBytes ? static_cast<const TLMCBytesBlock*>(f.arg) : nullptr;
}

bool TLMCFieldRefused(const pb_callback_t& f) { return f.funcs.encode == refusedBytes || f.funcs.encode == refusedArray; }

pb_callback_t TLMCRepeatedField(const pb_msgdesc_t* descriptor, std::size_t elementSize, std::size_t capacity) {
  assert(descriptor != nullptr && elementSize != 0);
  auto* repeated = new (std::nothrow) Repeated{descriptor, elementSize, capacity, 0, nullptr};
  if (repeated == nullptr) return field(refusedArray, nullptr);
  // calloc may return null for a zero size, which the check below would take for running out of
  // memory, so an empty array keeps its elements pointer null.
  if (capacity != 0) {
    repeated->elements = static_cast<unsigned char*>(std::calloc(capacity, elementSize));
    if (repeated->elements == nullptr) {
      delete repeated;
      return field(refusedArray, nullptr);
    }
  }
  return field(encodeRepeated, repeated);
}

// Checks against the capacity, not the count, so that a caller can fill an element before
// TLMCRepeatedAppend counts it.
void* detail::TLMCRepeatedElementAt(const pb_callback_t& f, std::size_t index) {
  const Repeated* repeated = repeatedOf(f);
  if (repeated == nullptr || index >= repeated->capacity) return nullptr;
  return repeated->elements + index * repeated->elementSize;
}

// The count lives in the heap object, so it can rise through a const field. With a capacity of 2,
// two calls return true and the third returns false, leaving the count at 2.
bool TLMCRepeatedAppend(const pb_callback_t& f) {
  auto* repeated = const_cast<Repeated*>(repeatedOf(f));
  if (repeated == nullptr || repeated->count >= repeated->capacity) return false;
  ++repeated->count;
  return true;
}

std::size_t TLMCRepeatedCount(const pb_callback_t& f) {
  const Repeated* repeated = repeatedOf(f);
  return repeated ? repeated->count : 0;
}

void TLMCReleaseMessage(const pb_msgdesc_t* descriptor, void* message) {
  if (descriptor == nullptr || message == nullptr) return;
  pb_field_iter_t it;
  if (pb_field_iter_begin(&it, descriptor, message)) {
    do {
      const pb_type_t type = it.type;
      if (PB_ATYPE(type) == PB_ATYPE_CALLBACK && it.pData != nullptr) {
        releaseCallback(*static_cast<pb_callback_t*>(it.pData));
      } else if (PB_LTYPE_IS_SUBMSG(type) && it.submsg_desc != nullptr) {
        if (PB_ATYPE(type) == PB_ATYPE_STATIC && PB_HTYPE(type) != PB_HTYPE_REPEATED) {
          TLMCReleaseMessage(it.submsg_desc, it.pData);
        } else if (PB_ATYPE(type) == PB_ATYPE_POINTER && PB_HTYPE(type) == PB_HTYPE_REPEATED && it.pSize != nullptr) {
          auto* elements = *static_cast<unsigned char**>(it.pData);
          const pb_size_t count = *static_cast<const pb_size_t*>(it.pSize);
          for (pb_size_t i = 0; elements != nullptr && i < count; ++i) {
            TLMCReleaseMessage(it.submsg_desc, elements + std::size_t{i} * it.data_size);
          }
        }
      }
    } while (pb_field_iter_next(&it));
  }
  // pb_release doesn't free what a callback field points to, so the walk above has to do that
  // itself.
  pb_release(descriptor, message);
}

}  // namespace services
