/*
 * Screens property-list bytes and answers a reason text, or an empty view when it finds none.
 * damage() branches on the magic: binary lists go to a BinaryWalk, whose run() loads the trailer's
 * numbers into members and then recurses from the top object through visit(), while other bytes
 * are only searched for a NUL. The helpers index the bytes by those members without rechecking
 * them, so run() must validate the trailer before any object is read.
 */
#include "platform/foundation/src/plist_check.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace platform::plist_check {
namespace {

constexpr std::string_view kBinaryMagic = "bplist";
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

constexpr std::string_view kTruncated = "binary property list truncated";
constexpr std::string_view kBadTrailer = "binary property list trailer out of bounds";
constexpr std::string_view kBadOffset = "binary property list object offset out of bounds";
constexpr std::string_view kBadReference = "binary property list object reference out of bounds";
constexpr std::string_view kBadObject = "binary property list object of unknown kind";
constexpr std::string_view kCycle = "binary property list refers to itself";
constexpr std::string_view kTooDeep = "property list nested too deeply";
constexpr std::string_view kBadKey = "dictionary key is not a string";
constexpr std::string_view kNulInKey = "dictionary key holds a NUL character";
constexpr std::string_view kNulInXML = "XML property list holds a NUL byte";
constexpr std::string_view kTooLarge = "binary property list expands to too many objects";
// Shared objects are copied where they are used, so a few bytes of nested references can expand to
// billions of values; no real list comes near this many.
constexpr std::uint64_t kMaxExpandedObjects = 1u << 22;

// Big-endian unsigned number of `width` (1..8) bytes at `at`; the caller checked the bounds.
std::uint64_t readNumber(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  // The cast matters where char is signed: a byte like 0x80 would otherwise sign-extend and set
  // all the higher bits. Bytes 01 02 with width 2 give 0x0102 = 258.
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

class BinaryWalk {
 public:
  explicit BinaryWalk(std::string_view bytes) : bytes_(bytes) {}

  std::string_view run(int maxDepth) {
    // At least 40 bytes are needed, so the subtraction below cannot wrap and the fixed trailer
    // reads stay inside the input.
    if (bytes_.size() < kHeaderSize + kTrailerSize) return kTruncated;
    const std::size_t trailer = bytes_.size() - kTrailerSize;
    offsetSize_ = static_cast<unsigned char>(bytes_[trailer + 6]);
    refSize_ = static_cast<unsigned char>(bytes_[trailer + 7]);
    const std::uint64_t count = readNumber(bytes_, trailer + 8, 8);
    const std::uint64_t top = readNumber(bytes_, trailer + 16, 8);
    tableOffset_ = readNumber(bytes_, trailer + 24, 8);
    // readNumber holds at most 8 bytes, and both sizes are later used as divisors, so zero must be
    // refused here.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return kBadTrailer;
    if (count == 0 || top >= count || tableOffset_ < kHeaderSize || tableOffset_ > trailer) return kBadTrailer;
    // Dividing avoids the overflow that count * offsetSize_ could have. With 100 bytes the trailer
    // starts at 68; a table at 60 with 1-byte offsets allows at most 8 objects. This also ties the
    // size of the two vectors below to the input's size.
    if (count > (trailer - tableOffset_) / offsetSize_) return kBadTrailer;
    count_ = count;
    // Objects are checked once each (shared ones too); `state_` tells unvisited, on the path, done.
    state_.assign(count_, 0);
    expanded_.assign(count_, 0);
    return visit(top, 0, maxDepth);
  }

 private:
  // The object's start, or npos when its offset is out of bounds.
  std::size_t offsetOf(std::uint64_t object) const {
    // Needs object < count_; run() proved that the table entries up to count_ end before the
    // trailer.
    const std::uint64_t offset = readNumber(bytes_, tableOffset_ + object * offsetSize_, offsetSize_);
    return offset >= kHeaderSize && offset < tableOffset_ ? static_cast<std::size_t>(offset) : std::string_view::npos;
  }

  // The element count of the object at `at` (its marker's low nibble, or the number after it), and
  // where its contents start; false when out of bounds.
  bool countOf(std::size_t at, std::uint64_t* count, std::size_t* contents) const {
    // Marker 0xA3 means 3 elements starting at at + 1. Marker 0xAF followed by 11 01 00 means a
    // 2-byte count, 256, with contents at at + 4.
    const unsigned nibble = static_cast<unsigned char>(bytes_[at]) & 0x0f;
    if (nibble != 0x0f) {
      *count = nibble;
      *contents = at + 1;
      return true;
    }
    if (at + 2 > tableOffset_) return false;
    const unsigned marker = static_cast<unsigned char>(bytes_[at + 1]);
    // The count must be an integer object of 1, 2, 4 or 8 bytes, the widths readNumber can take.
    if ((marker & 0xf0) != 0x10 || (marker & 0x0f) > 3) return false;
    const std::size_t width = std::size_t{1} << (marker & 0x0f);
    if (at + 2 + width > tableOffset_) return false;
    *count = readNumber(bytes_, at + 2, width);
    *contents = at + 2 + width;
    return true;
  }

  // Whether `length` bytes from `at` lie before the offset table.
  bool fits(std::size_t at, std::uint64_t length) const { return at <= tableOffset_ && length <= tableOffset_ - at; }

  // Runs before visit() has seen the key, so it does its own offset and length checks. The object
  // number must already be below count_.
  std::string_view checkKey(std::uint64_t object) const {
    const std::size_t at = offsetOf(object);
    if (at == std::string_view::npos) return kBadOffset;
    const unsigned kind = static_cast<unsigned char>(bytes_[at]) >> 4;
    if (kind != 0x5 && kind != 0x6) return kBadKey;
    std::uint64_t length = 0;
    std::size_t contents = 0;
    if (!countOf(at, &length, &contents)) return kTruncated;
    const std::uint64_t unit = kind == 0x6 ? 2 : 1;
    // Testing by division first keeps length * unit from wrapping: 2^63 UTF-16 units would become
    // 0 bytes and pass fits().
    if (length > std::numeric_limits<std::uint64_t>::max() / unit || !fits(contents, length * unit)) return kTruncated;
    for (std::uint64_t i = 0; i < length; ++i) {
      const std::size_t p = contents + static_cast<std::size_t>(i * unit);
      // In UTF-16 only a unit with both bytes zero is NUL; 'A' is 00 41 and must pass.
      const bool nul = unit == 1 ? bytes_[p] == 0 : (bytes_[p] == 0 && bytes_[p + 1] == 0);
      if (nul) return kNulInKey;
    }
    return {};
  }

  // Depth-first walk that stops at the first failure and hands it up unchanged. On success the
  // object is in state 2 with its final expanded_ count, which the calling container then adds to
  // its own.
  std::string_view visit(std::uint64_t object, int depth, int maxDepth) {
    if (object >= count_) return kBadReference;
    if (state_[object] == 2) return {};
    // The object is still open further up the path, for example an array that lists its own number
    // as an element.
    if (state_[object] == 1) return kCycle;
    // The top object starts at depth 0 and the test is strict, so an object first reached at
    // exactly maxDepth passes. This bounds the recursion of the walk itself.
    if (depth > maxDepth) return kTooDeep;
    const std::size_t at = offsetOf(object);
    if (at == std::string_view::npos) return kBadOffset;
    // Must come before the children are visited, or a reference back to this object would not be
    // recognised as a cycle.
    state_[object] = 1;
    const unsigned marker = static_cast<unsigned char>(bytes_[at]);
    const unsigned kind = marker >> 4;
    const unsigned nibble = marker & 0x0f;
    std::uint64_t length = 0;
    // Right for the fixed-size kinds; countOf replaces it when a longer count follows the marker.
    std::size_t contents = at + 1;
    switch (kind) {
      case 0x0:  // null, false, true, fill
        if (nibble != 0x0 && nibble != 0x8 && nibble != 0x9 && nibble != 0xf) return kBadObject;
        break;
      case 0x1:  // integer of 2^n bytes
      case 0x2:  // real of 2^n bytes
        if (nibble > 4) return kBadObject;
        if (!fits(contents, std::uint64_t{1} << nibble)) return kTruncated;
        break;
      case 0x3:  // date
        if (marker != 0x33) return kBadObject;
        if (!fits(contents, 8)) return kTruncated;
        break;
      case 0x4:  // data
      case 0x5:  // ASCII string
      case 0x6:  // UTF-16 string
        if (!countOf(at, &length, &contents)) return kTruncated;
        if (kind == 0x6 && length > std::numeric_limits<std::uint64_t>::max() / 2) return kTruncated;
        if (!fits(contents, kind == 0x6 ? length * 2 : length)) return kTruncated;
        break;
      case 0x8:  // UID of n+1 bytes
        if (!fits(contents, nibble + 1)) return kTruncated;
        break;
      case 0xa:  // array
      case 0xc:  // set
      case 0xd: {  // dictionary: keys, then values
        if (!countOf(at, &length, &contents)) return kTruncated;
        // A dictionary of 3 entries holds 6 references, the first 3 being its keys; arrays and
        // sets hold one per element.
        const std::uint64_t references = kind == 0xd ? 2 : 1;
        if (length > std::numeric_limits<std::uint64_t>::max() / (references * refSize_) ||
            !fits(contents, length * references * refSize_)) {
          return kTruncated;
        }
        // Starts at 1 for the container itself. A leaf counts 1, an array naming it twice counts
        // 3, and an array naming that array twice counts 7.
        std::uint64_t expanded = 1;
        for (std::uint64_t i = 0; i < length * references; ++i) {
          const std::uint64_t child = readNumber(bytes_, contents + static_cast<std::size_t>(i * refSize_), refSize_);
          // Checked ahead of checkKey, whose offsetOf call would otherwise read past the offset
          // table.
          if (child >= count_) return kBadReference;
          if (kind == 0xd && i < length) {
            if (auto failure = checkKey(child); !failure.empty()) return failure;
          }
          if (auto failure = visit(child, depth + 1, maxDepth); !failure.empty()) return failure;
          expanded += expanded_[child];
          // Tested after each addition, so neither term exceeds 2^22 before the next sum and the
          // total cannot overflow.
          if (expanded > kMaxExpandedObjects) return kTooLarge;
        }
        expanded_[object] = expanded;
        break;
      }
      default:
        return kBadObject;
    }
    // Still 0 only for non-containers, which count as one value.
    if (expanded_[object] == 0) expanded_[object] = 1;
    state_[object] = 2;
    return {};
  }

  // Borrowed from the caller, so the bytes must stay alive for the whole walk.
  std::string_view bytes_;
  std::size_t offsetSize_ = 0;
  std::size_t refSize_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t tableOffset_ = 0;
  // Indexed by object number: 0 unvisited, 1 on the current path, 2 done.
  std::vector<unsigned char> state_;
  std::vector<std::uint64_t> expanded_;  // values the object becomes once shared ones are copied
};

}  // namespace

// The reasons are views of string literals, so they remain valid after the input is gone.
std::string_view damage(std::string_view bytes, int maxDepth) {
  if (bytes.starts_with(kBinaryMagic)) return BinaryWalk(bytes).run(maxDepth);
  if (bytes.find('\0') != std::string_view::npos) return kNulInXML;
  return {};
}

}  // namespace platform::plist_check
