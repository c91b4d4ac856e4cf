// The generic message runtime: one implementation over the schema tables, reaching the generated wire
// structs through nanopb's field iterator.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include "analytics/messages/message.h"

namespace analytics {
namespace {

constexpr const char* kDecoderFailed = "<ERROR> %s decoder failed: %s\n";
// Not reached here (the message info and arrays are never null); kept with the other decoder texts.
[[maybe_unused]] constexpr const char* kDecoderNull = "<ERROR> %s decoder failed: message_info is NULL\n";
constexpr const char* kUnableToSetDecoders = "<ERROR> %s decoder failed: Unable to set decoders\n";
[[maybe_unused]] constexpr const char* kUnableToAllocate = "<ERROR> %s decoder failed: Unable to allocate arrays\n";
constexpr const char* kInvalidArg = "<ERROR> %s decoder failed: Invalid arg parameter\n";
constexpr const char* kUnableToExtract = "<ERROR> %s decoder failed: Unable to extract buffer from stream\n";
constexpr const char* kUnableToDecodeRepeated = "<ERROR> %s decoder failed: Unable to decode repeated %s\n";
constexpr const char* kTooDeep = "<ERROR> %s decoder failed: nesting deeper than %d levels\n";
constexpr const char* kEncodeTooDeep = "<ERROR> %s Encoder: nesting deeper than %d levels\n";
constexpr const char* kCopyTooDeep = "<ERROR> %s copy failed: nesting deeper than %d levels\n";
// Used both for a single string and for a whole buffer; the arguments are the actual size and the
// limit.
constexpr const char* kBufferTooBig = "Unable to process proto stream. Buffer is too big. %zu > %d\n";
constexpr const char* kUnknownField = "<ERROR> %s: Cannot deallocate field %d: Unknown field\n";
constexpr const char* kNoField = "<ERROR> %s: field %s is missing from the wire descriptor\n";

const char* errorText(const pb_istream_t* stream) {
  const char* e = PB_GET_ERROR(stream);
  return e ? e : "(none)";
}

int kindOf(std::int32_t flags) { return flags & ~(kMSRPBOptional | kMSRPBRepeated); }
bool isRepeated(std::int32_t flags) { return (flags & kMSRPBRepeated) != 0; }
bool isStringKind(std::int32_t flags) { return (kindOf(flags) & (kMSRPBString | kMSRPBBytes)) != 0; }
bool isMessageKind(std::int32_t flags) { return kindOf(flags) == kMSRPBMessage; }

// Zeroed storage for one generated wire struct (whose members need at most 8-byte alignment), every
// byte zero so that unset callbacks are null.
struct WireStruct {
  // Up to 256 bytes fit the inline array. A struct of 257 bytes gets 257 / 8 + 1 = 33 words, 264
  // bytes; the added word covers the remainder of the division.
  explicit WireStruct(std::size_t size) {
    if (size > sizeof(small)) {
      large.assign(size / sizeof(std::uint64_t) + 1, 0);
    } else {
      std::memset(small, 0, size);  // only the bytes the struct uses
    }
  }
  // `large` is empty exactly when the inline array is in use, so no extra flag is needed.
  void* data() { return large.empty() ? static_cast<void*>(small) : large.data(); }
  // An array of 64-bit words gives the 8-byte alignment that the wire structs need.
  std::uint64_t small[32];
  std::vector<std::uint64_t> large;
};

// Where each field lives inside its wire struct, found once per message through nanopb's field
// iterator; decode and encode then reach a field without walking the descriptor again.
struct FieldPlace {
  // Byte offset from the start of the wire struct; -1 means that nanopb did not find the field's
  // tag.
  std::ptrdiff_t data = -1;
  std::ptrdiff_t size = -1;  // the has_ flag; -1 when the field has none
};

// Callback fields of a message and of its singular submessages: the bindings one context needs.
std::size_t bindingCount(const MSRPBSchema& schema) {
  std::size_t n = 0;
  for (int id = 0; id < schema.fieldCount; ++id) {
    const MSRPBFieldSchema& f = schema.fields[id];
    // Tested first, so a repeated message counts as one binding: its elements are decoded and
    // encoded later with contexts of their own.
    if (isRepeated(f.flags) || isStringKind(f.flags)) {
      ++n;
    } else if (isMessageKind(f.flags)) {
      // Singular submessages share their parent's context, so their bindings are added to it.
      // There is no depth limit here, so a schema may contain itself only through a repeated
      // field.
      n += bindingCount(*f.sub);
    }
  }
  return n;
}

// What decode and encode need of a schema, worked out once per process: field places and the number
// of callback bindings.
struct SchemaPlan {
  // Indexed by field ID, like the schema's field table.
  std::vector<FieldPlace> places;
  std::size_t bindings = 0;
};

// Points nanopb's iterator at a zeroed dummy struct, finds each field by tag and keeps the
// distance from the struct's start. The same offsets then hold for every later struct of this
// schema.
SchemaPlan planOf(const MSRPBSchema& schema) {
  std::vector<std::uint64_t> probe(schema.wireSize / sizeof(std::uint64_t) + 1, 0);
  auto* base = reinterpret_cast<char*>(probe.data());
  SchemaPlan plan;
  plan.places.resize(static_cast<std::size_t>(schema.fieldCount));
  plan.bindings = bindingCount(schema);
  for (int id = 0; id < schema.fieldCount; ++id) {
    pb_field_iter_t it;
    if (!pb_field_iter_begin(&it, schema.descriptor, probe.data()) ||
        !pb_field_iter_find(&it, schema.fields[id].tag)) {
      continue;  // stays -1: reported when used
    }
    plan.places[static_cast<std::size_t>(id)].data = static_cast<char*>(it.pData) - base;
    if (it.pSize) plan.places[static_cast<std::size_t>(id)].size = static_cast<char*>(it.pSize) - base;
  }
  return plan;
}

// Looked up once per message, not per field.
const SchemaPlan& planFor(const MSRPBSchema& schema) {
  // Built on first use; initialising a function's static is thread-safe, and the table is only
  // read afterwards. It is not freed, so it stays usable while the process shuts down.
  static const auto* table = [] {
    auto* t = new std::unordered_map<const MSRPBSchema*, SchemaPlan>();
    for (const MSRPBSchema* s : MSRPBAllSchemas()) t->emplace(s, planOf(*s));
    return t;
  }();
  // `at` throws for a schema that is not in MSRPBAllSchemas, so a new schema must be listed there
  // before it is decoded or encoded.
  return table->at(&schema);
}

// The field's value and presence flag inside `wire`.
struct FieldRef {
  void* pData;
  // Null when the field has no has_ flag.
  void* pSize;
};

// Adds the stored offsets to the address of `wire`, which may itself be a submessage struct inside
// a larger one.
bool findField(const MSRPBSchema& schema, const SchemaPlan& plan, void* wire, int id, FieldRef& ref) {
  const FieldPlace& place = plan.places[static_cast<std::size_t>(id)];
  if (place.data < 0) {
    std::printf(kNoField, schema.name, schema.fields[id].name);
    return false;
  }
  auto* base = static_cast<char*>(wire);
  ref.pData = base + place.data;
  ref.pSize = place.size < 0 ? nullptr : base + place.size;
  return true;
}

// Bindings handed to nanopb as callback arguments: they never move once pushed. Most messages need a
// few, kept inline; larger ones reserve their exact count up front.
template <class Binding>
class BindingList {
 public:
  // `count` must be at least the number of pushes to come. Eight bindings fit inline; with nine,
  // all of them go to the heap.
  explicit BindingList(std::size_t count) {
    if (count > kInline) heap_.reserve(count);
  }
  Binding* push(const Binding& b) {
    // A capacity of 0 means that the constructor chose inline storage. The two are not mixed, as a
    // reserved vector has a non-zero capacity from the start.
    if (heap_.capacity() == 0 && used_ < kInline) {
      inline_[used_] = b;
      return &inline_[used_++];
    }
    heap_.push_back(b);  // capacity reserved for every binding: never reallocates
    return &heap_.back();
  }

 private:
  static constexpr std::size_t kInline = 8;
  Binding inline_[kInline];
  std::size_t used_ = 0;
  std::vector<Binding> heap_;
};

// ---------- decoding ----------

struct DecodeContext;
// The data behind one decode callback. nanopb holds just a pointer to it, so it must outlive both
// decoding passes.
struct DecodeBinding {
  DecodeContext* ctx;
  MSRPBSlot* slot;
  const MSRPBFieldSchema* field;
  int depth;
};
struct DecodeContext {
  explicit DecodeContext(const SchemaPlan& plan) : bindings(plan.bindings) {}
  // False while elements are counted, true while they are stored. The callbacks read it through
  // their binding, so one assignment switches all of them, including those of singular
  // submessages.
  bool filling = false;
  BindingList<DecodeBinding> bindings;
};

// Declared early because decodeRepeatedMessage and decodeStream call each other.
bool decodeStream(const pb_istream_t& input, MSRPBMessageInfo& info, int depth);

// First occurrence wins: a slot that already holds a value skips the bytes.
bool decodeStringCell(pb_istream_t* stream, MSRPBCell& cell, bool& present) {
  // Reading into a null buffer skips the bytes. This also keeps a singular string stored in the
  // first pass from being stored again when the second pass runs over the same input.
  if (present) return pb_read(stream, nullptr, stream->bytes_left);
  std::size_t left = stream->bytes_left;
  // Checked before the allocation, so an oversized length does not reserve memory. A string of
  // exactly the limit is accepted.
  if (left > kMSRPBMaxStringBytes) {
    std::printf(kBufferTooBig, left, static_cast<int>(kMSRPBMaxStringBytes));
    return false;
  }
  cell.bytes.assign(left, '\0');
  // An empty string needs no read but still counts as present.
  if (left > 0 && !pb_read(stream, reinterpret_cast<pb_byte_t*>(cell.bytes.data()), left)) {
    cell.bytes.clear();
    return false;
  }
  present = true;
  return true;
}

bool decodeString(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* b = static_cast<DecodeBinding*>(*arg);
  return decodeStringCell(stream, b->slot->value, b->slot->present);
}

// Hands out the cells in wire order. Null means that the filling pass met more elements than the
// counting pass did, and the callers then fail the decoding.
MSRPBCell* nextItem(DecodeBinding* b) {
  MSRPBSlot& s = *b->slot;
  if (s.cursor >= s.items.size()) return nullptr;
  return &s.items[s.cursor++];
}

bool decodeRepeatedString(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* b = static_cast<DecodeBinding*>(*arg);
  if (!b->ctx->filling) {
    // The counting pass steps over the bytes without storing them.
    b->slot->count++;
    return pb_read(stream, nullptr, stream->bytes_left);
  }
  MSRPBCell* cell = nextItem(b);
  if (!cell) return false;
  // A fresh flag for every element, since the rule that the first occurrence wins is meant for
  // singular fields.
  bool present = false;
  return decodeStringCell(stream, *cell, present);
}

// Serves every repeated varint kind; packed input arrives here once per element.
bool decodeRepeatedVarint(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* b = static_cast<DecodeBinding*>(*arg);
  std::uint64_t v = 0;
  // The varint has to be read in both passes, because its length is known only by reading it.
  if (!pb_decode_varint(stream, &v)) return false;
  if (!b->ctx->filling) {
    b->slot->count++;
    return true;
  }
  MSRPBCell* cell = nextItem(b);
  if (!cell) return false;
  // Keeps all 64 bits as they arrived; the array getter narrows them to the field's kind. An int32
  // of -1 comes with every bit set and is read back as -1.
  cell->bits = v;
  return true;
}

bool decodeRepeatedMessage(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* b = static_cast<DecodeBinding*>(*arg);
  const MSRPBSchema& elem = *b->field->sub;
  if (!b->slot) {
    std::printf(kInvalidArg, elem.name);
    return false;
  }
  if (!b->ctx->filling) {
    // The counting pass skips the whole element, nested lists included. Those are counted when the
    // element is decoded by its own decodeStream call.
    if (!pb_read(stream, nullptr, stream->bytes_left)) {
      std::printf(kDecoderFailed, elem.name, errorText(stream));
      return false;
    }
    b->slot->count++;
    return true;
  }
  MSRPBCell* cell = nextItem(b);
  if (!cell) return false;
  // Each element owns a separate info, which is reached through the cell from here on, even if its
  // decoding fails.
  cell->msg = MSRPBInitMessageInfo(elem);
  // Every stream here reads from a buffer, so a copy of the element's substream is an independent
  // cursor over the same bytes: the element decodes (in its own passes) without copying them.
  if (!decodeStream(*stream, *cell->msg, b->depth + 1)) {
    std::printf(kUnableToDecodeRepeated, elem.name, elem.name);
    return false;
  }
  // The element was decoded from a copy of the stream, so this stream has not moved yet and must
  // now step past the same bytes.
  if (!pb_read(stream, nullptr, stream->bytes_left)) {
    std::printf(kUnableToExtract, elem.name);
    return false;
  }
  return true;
}

// Connects the callbacks in the wire struct to the slots of `info`, going down through singular
// submessages. The bindings keep slot addresses, so no `fields` vector may be resized until
// decoding is over.
bool setDecoders(MSRPBMessageInfo& info, void* wire, DecodeContext& ctx, int depth) {
  const MSRPBSchema& schema = *info.schema;
  const SchemaPlan& plan = planFor(schema);
  for (int id = 0; id < schema.fieldCount; ++id) {
    const MSRPBFieldSchema& f = schema.fields[id];
    MSRPBSlot& slot = info.fields[id];
    FieldRef it;
    if (!findField(schema, plan, wire, id, it)) return false;
    if (isRepeated(f.flags)) {
      slot.items.clear();
      // The counters must start at 0, as the counting pass only adds to them.
      slot.count = slot.cursor = 0;
      auto* cb = static_cast<pb_callback_t*>(it.pData);
      cb->arg = ctx.bindings.push({&ctx, &slot, &f, depth});
      if (isMessageKind(f.flags)) {
        cb->funcs.decode = decodeRepeatedMessage;
      } else if (isStringKind(f.flags)) {
        cb->funcs.decode = decodeRepeatedString;
      } else {
        cb->funcs.decode = decodeRepeatedVarint;
      }
    } else if (isStringKind(f.flags)) {
      auto* cb = static_cast<pb_callback_t*>(it.pData);
      cb->arg = ctx.bindings.push({&ctx, &slot, &f, depth});
      cb->funcs.decode = decodeString;
    } else if (isMessageKind(f.flags)) {
      // Singular submessages are bounded here; repeated ones are bounded at the start of
      // decodeStream, with the same depth count.
      if (depth + 1 > kMSRPBMaxDepth) {
        std::printf(kTooDeep, schema.name, kMSRPBMaxDepth);
        return false;
      }
      (void)MSRPBDeallocField(info, id);
      // Created before it is known whether the submessage occurs, because its callbacks need slots
      // to write to. copyScalars removes it again if it was absent.
      slot.value.msg = MSRPBInitMessageInfo(*f.sub);
      slot.present = true;
      // A singular submessage lies inside the parent's wire struct, so its address is the base for
      // the nested offsets.
      if (!setDecoders(*slot.value.msg, it.pData, ctx, depth + 1)) return false;
    }
  }
  return true;
}

// Sizes every items array from the counting pass; true when any repeated field has elements (else the
// filling pass would change nothing and is skipped).
bool allocArrays(MSRPBMessageInfo& info) {
  bool any = false;
  for (int id = 0; id < info.schema->fieldCount; ++id) {
    const MSRPBFieldSchema& f = info.schema->fields[id];
    MSRPBSlot& slot = info.fields[id];
    if (isRepeated(f.flags)) {
      // Gives one empty cell per counted element, and nextItem then hands them out from index 0.
      slot.items.resize(slot.count);
      slot.cursor = 0;
      any = any || slot.count > 0;
    } else if (isMessageKind(f.flags) && slot.value.msg) {
      // The call stands on the left of the || on purpose. The other way round it would be skipped
      // once `any` is true, and the arrays of that submessage would not be sized.
      any = allocArrays(*slot.value.msg) || any;
    }
  }
  return any;
}

// Moves a plain value from the wire struct into the cell member for its kind. 32-bit values are
// widened with zeros, so an int32 of -1 becomes 0x00000000FFFFFFFF.
void storeScalar(MSRPBSlot& slot, std::int32_t flags, const void* data) {
  MSRPBCell& c = slot.value;
  switch (kindOf(flags)) {
    case kMSRPBBool:
      c.bits = *static_cast<const bool*>(data) ? 1 : 0;
      break;
    case kMSRPBEnum:
    case kMSRPBInt32:
    case kMSRPBUInt32: {
      std::uint32_t v;
      std::memcpy(&v, data, sizeof v);
      c.bits = v;
      break;
    }
    case kMSRPBInt64:
    case kMSRPBUInt64:
      std::memcpy(&c.bits, data, sizeof c.bits);
      break;
    case kMSRPBFloat:
      std::memcpy(&c.f, data, sizeof c.f);
      break;
    case kMSRPBDouble:
      std::memcpy(&c.d, data, sizeof c.d);
      break;
    default:
      // Leaves without marking the slot present, since nothing was stored.
      return;
  }
  slot.present = true;
}

// nanopb writes plain values straight into the wire struct, so they are collected once decoding
// has finished.
bool copyScalars(MSRPBMessageInfo& info, void* wire) {
  const MSRPBSchema& schema = *info.schema;
  const SchemaPlan& plan = planFor(schema);
  for (int id = 0; id < schema.fieldCount; ++id) {
    const MSRPBFieldSchema& f = schema.fields[id];
    // The callbacks have already put these into their slots.
    if (isRepeated(f.flags) || isStringKind(f.flags)) continue;
    FieldRef it;
    if (!findField(schema, plan, wire, id, it)) return false;
    // The has_ flag decides on presence, not the value, so a transmitted 0 is kept as present.
    bool has = it.pSize && *static_cast<const bool*>(it.pSize);
    if (isMessageKind(f.flags)) {
      if (has && info.fields[id].value.msg) {
        // Nested scalars are read from the part of the wire struct that belongs to the submessage.
        if (!copyScalars(*info.fields[id].value.msg, it.pData)) return false;
      } else {
        (void)MSRPBDeallocField(info, id);  // absent submessage: no empty stand-in
      }
    } else if (has) {
      storeScalar(info.fields[id], f.flags, it.pData);
    }
  }
  return true;
}

// Decodes in up to two passes over the same bytes: the first stores singular strings and counts
// repeated elements, the second fills arrays of exactly that size, and the scalars are then copied
// out. For one string and two repeated messages, pass one stores the string and counts 2, and pass
// two decodes both messages. `input` is copied for each pass and does not move.
bool decodeStream(const pb_istream_t& input, MSRPBMessageInfo& info, int depth) {
  const MSRPBSchema& schema = *info.schema;
  if (depth > kMSRPBMaxDepth) {
    std::printf(kTooDeep, schema.name, kMSRPBMaxDepth);
    return false;
  }
  WireStruct wire(schema.wireSize);
  // Holds the bindings that the wire struct points to, so it has to live as long as both passes.
  DecodeContext ctx(planFor(schema));
  if (!setDecoders(info, wire.data(), ctx, depth)) {
    std::printf(kUnableToSetDecoders, schema.name);
    return false;
  }
  // The wire struct starts zeroed, which is every field's default (the messages declare none), and the
  // filling pass decodes the same bytes over the first pass's values: no pass needs nanopb's own reset.
  pb_istream_t s = input;
  if (!pb_decode_ex(&s, schema.descriptor, wire.data(), PB_DECODE_NOINIT)) {
    std::printf(kDecoderFailed, schema.name, errorText(&s));
    return false;
  }
  // `hasRepeated` must also be true for a schema whose repeated fields lie only in singular
  // submessages, because their arrays are sized and filled from here too.
  if (schema.hasRepeated && allocArrays(info)) {
    // Must be set before the second pass, or the callbacks would just count again.
    ctx.filling = true;
    pb_istream_t again = input;
    if (!pb_decode_ex(&again, schema.descriptor, wire.data(), PB_DECODE_NOINIT)) {
      std::printf(kDecoderFailed, schema.name, errorText(&again));
      return false;
    }
  }
  // Runs last, so absent submessages are dropped only when no callback can write to them any more.
  return copyScalars(info, wire.data());
}

// ---------- encoding ----------

struct EncodeBinding {
  const MSRPBSlot* slot;
  const MSRPBFieldSchema* field;
  // Nesting level of the message that owns the field; its repeated elements are encoded one level
  // deeper.
  int depth;
};
// Shared by a message and its singular submessages, like the decode context. Unset fields push
// nothing, so the planned count is an upper bound here.
struct EncodeContext {
  explicit EncodeContext(const SchemaPlan& plan) : bindings(plan.bindings) {}
  BindingList<EncodeBinding> bindings;
};

bool encodeInto(const MSRPBMessageInfo& info, std::vector<std::uint8_t>& out, int depth);

// nanopb leaves the tag to the callback, so it is written first, followed by the length and the
// bytes.
bool writeStringCell(pb_ostream_t* stream, const pb_field_t* field, const MSRPBCell& c) {
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(c.bytes.data()), c.bytes.size());
}

bool encodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  auto* b = static_cast<const EncodeBinding*>(*arg);
  return writeStringCell(stream, field, b->slot->value);
}

bool encodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  auto* b = static_cast<const EncodeBinding*>(*arg);
  // Empty strings are written too, with length 0, so the number of elements is kept.
  for (const MSRPBCell& c : b->slot->items) {
    if (!writeStringCell(stream, field, c)) return false;
  }
  return true;
}

// Unpacked: one tag per element.
bool encodeRepeatedVarint(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  auto* b = static_cast<const EncodeBinding*>(*arg);
  for (const MSRPBCell& c : b->slot->items) {
    // The kind needs no check here, because each varint kind keeps its value in `bits`.
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, c.bits)) return false;
  }
  return true;
}

// Each element is encoded once into its own bytes, so the cost stays linear in the nesting depth
// (nanopb's own submessage encoding runs its callbacks twice per level).
bool encodeRepeatedMessage(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  auto* b = static_cast<const EncodeBinding*>(*arg);
  // One buffer serves all elements; clearing it between them keeps its capacity.
  std::vector<std::uint8_t> bytes;
  for (const MSRPBCell& c : b->slot->items) {
    // An element without a message fails the whole encoding, so the list is not silently
    // shortened.
    if (!c.msg) return false;
    bytes.clear();
    if (!encodeInto(*c.msg, bytes, b->depth + 1)) return false;
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_string(stream, bytes.data(), bytes.size())) {
      return false;
    }
  }
  return true;
}

// The reverse of storeScalar: writes the cell's value into the wire struct at the width of its
// kind. The caller sets the has_ flag.
void loadScalar(const MSRPBSlot& slot, std::int32_t flags, void* data) {
  const MSRPBCell& c = slot.value;
  switch (kindOf(flags)) {
    case kMSRPBBool:
      *static_cast<bool*>(data) = (c.bits & 0xff) != 0;
      break;
    case kMSRPBEnum:
    case kMSRPBInt32:
    case kMSRPBUInt32: {
      auto v = static_cast<std::uint32_t>(c.bits);
      std::memcpy(data, &v, sizeof v);
      break;
    }
    case kMSRPBInt64:
    case kMSRPBUInt64:
      std::memcpy(data, &c.bits, sizeof c.bits);
      break;
    case kMSRPBFloat:
      std::memcpy(data, &c.f, sizeof c.f);
      break;
    case kMSRPBDouble:
      std::memcpy(data, &c.d, sizeof c.d);
      break;
    default:
      break;
  }
}

// Fills a zeroed wire struct from the slots: scalars are copied, has_ flags set, and strings and
// lists bound to callbacks. What is skipped stays zero, that is, without a flag or a callback, and
// nanopb writes nothing for it.
bool setEncoders(const MSRPBMessageInfo& info, void* wire, EncodeContext& ctx, int depth) {
  const MSRPBSchema& schema = *info.schema;
  const SchemaPlan& plan = planFor(schema);
  // Checked on entry, so it covers both singular submessages and the repeated elements that arrive
  // through encodeInto.
  if (depth > kMSRPBMaxDepth) {
    std::printf(kEncodeTooDeep, schema.name, kMSRPBMaxDepth);
    return false;
  }
  for (int id = 0; id < schema.fieldCount; ++id) {
    const MSRPBFieldSchema& f = schema.fields[id];
    const MSRPBSlot& slot = info.fields[id];
    // Repeated fields count as set when they have items, singular ones by `present`. A scalar 0
    // that was set explicitly is therefore still written.
    if (isRepeated(f.flags) ? slot.items.empty() : !slot.present) continue;
    FieldRef it;
    if (!findField(schema, plan, wire, id, it)) return false;
    if (isRepeated(f.flags) || isStringKind(f.flags)) {
      auto* cb = static_cast<pb_callback_t*>(it.pData);
      cb->arg = ctx.bindings.push({&slot, &f, depth});
      if (!isRepeated(f.flags)) {
        cb->funcs.encode = encodeString;
      } else if (isMessageKind(f.flags)) {
        cb->funcs.encode = encodeRepeatedMessage;
      } else if (isStringKind(f.flags)) {
        cb->funcs.encode = encodeRepeatedString;
      } else {
        cb->funcs.encode = encodeRepeatedVarint;
      }
    } else if (isMessageKind(f.flags)) {
      // A slot marked present but without a message is treated as absent.
      if (!slot.value.msg) continue;
      *static_cast<bool*>(it.pSize) = true;
      if (!setEncoders(*slot.value.msg, it.pData, ctx, depth + 1)) return false;
    } else {
      *static_cast<bool*>(it.pSize) = true;
      loadScalar(slot, f.flags, it.pData);
    }
  }
  return true;
}

// Output function for nanopb: `state` holds the target vector, which grows as needed.
bool appendToVector(pb_ostream_t* stream, const pb_byte_t* buf, std::size_t count) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(stream->state);
  out->insert(out->end(), buf, buf + count);
  return true;
}

// Appends to `out` and does not clear it. After a failure `out` may hold part of a message, so
// callers must discard it.
bool encodeInto(const MSRPBMessageInfo& info, std::vector<std::uint8_t>& out, int depth) {
  WireStruct wire(info.schema->wireSize);
  EncodeContext ctx(planFor(*info.schema));
  if (!setEncoders(info, wire.data(), ctx, depth)) return false;
  pb_ostream_t s{};
  s.callback = appendToVector;
  s.state = &out;
  // No limit from the stream itself, as the vector grows with the data.
  s.max_size = SIZE_MAX;
  return pb_encode(&s, info.schema->descriptor, wire.data());
}

// ---------- copying ----------

bool copyCell(const MSRPBCell& from, MSRPBCell& to, int depth);

// Deep copy, slot by slot. Null means the nesting limit was exceeded; the part already copied is
// freed with the local pointer.
std::unique_ptr<MSRPBMessageInfo> copyInfo(const MSRPBMessageInfo& source, int depth) {
  if (depth > kMSRPBMaxDepth) {
    std::printf(kCopyTooDeep, source.name(), kMSRPBMaxDepth);
    return nullptr;
  }
  auto copy = MSRPBInitMessageInfo(*source.schema);
  for (std::size_t id = 0; id < source.fields.size(); ++id) {
    const MSRPBSlot& from = source.fields[id];
    MSRPBSlot& to = copy->fields[id];
    to.present = from.present;
    // The value of an absent field is not copied, so the copy has a blank cell there.
    if (from.present && !copyCell(from.value, to.value, depth)) return nullptr;
    // Items are copied whatever `present` says, since repeated fields do not set it. The decoding
    // counters keep their initial values.
    to.items.resize(from.items.size());
    for (std::size_t i = 0; i < from.items.size(); ++i) {
      if (!copyCell(from.items[i], to.items[i], depth)) return nullptr;
    }
  }
  return copy;
}

// Copies every member without asking for the kind, so it needs no field schema.
bool copyCell(const MSRPBCell& from, MSRPBCell& to, int depth) {
  to.bits = from.bits;
  to.f = from.f;
  to.d = from.d;
  to.bytes = from.bytes;
  if (from.msg) {
    // Depth grows by one per level, for singular submessages and repeated elements alike.
    to.msg = copyInfo(*from.msg, depth + 1);
    if (!to.msg) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<MSRPBMessageInfo> MSRPBInitMessageInfo(const MSRPBSchema& schema) {
  auto info = std::make_unique<MSRPBMessageInfo>();
  // Only the address is kept, so the schema must outlive the info.
  info->schema = &schema;
  // One slot per field ID. The vector keeps this size, which lets setters and decode bindings hold
  // pointers to slots.
  info->fields.resize(static_cast<std::size_t>(schema.fieldCount));
  return info;
}

// Resets the slot in place, so pointers to it stay valid; the setters rely on this when they clear
// a field before writing it.
bool MSRPBDeallocField(MSRPBMessageInfo& info, int fieldID) {
  if (fieldID < 0 || fieldID >= info.schema->fieldCount) {
    std::printf(kUnknownField, info.name(), fieldID);
    return false;
  }
  MSRPBSlot& slot = info.fields[static_cast<std::size_t>(fieldID)];
  slot.present = false;
  // Assigning a blank cell also frees a submessage that the slot owned.
  slot.value = MSRPBCell{};
  slot.items.clear();
  slot.count = slot.cursor = 0;
  return true;
}

// Depth starts at 0 for the message being copied, wherever it was nested before.
std::unique_ptr<MSRPBMessageInfo> MSRPBCopy(const MSRPBMessageInfo& source) { return copyInfo(source, 0); }

// The buffer must stay valid during the call only, as strings are copied out. On failure `info`
// may be partly filled and should be dropped, as decodeInfo does.
bool MSRPBDecode(const std::uint8_t* buffer, std::size_t length, MSRPBMessageInfo& info) {
  pb_istream_t s = pb_istream_from_buffer(buffer, length);
  return decodeStream(s, info, 0);
}

// One pass straight into a growing vector: a separate size pass would encode every repeated message
// element twice.
std::optional<std::vector<std::uint8_t>> MSRPBEncode(const MSRPBMessageInfo& info) {
  std::vector<std::uint8_t> out;
  // A partial result is thrown away, so callers get a complete encoding or nothing.
  if (!encodeInto(info, out, 0)) return std::nullopt;
  return out;
}

// ---------- message objects ----------

MSRPBMessage::MSRPBMessage(const MSRPBSchema& schema, std::unique_ptr<MSRPBMessageInfo> info)
    : schema_(&schema), info_(std::move(info)) {}

// A message without an info gives nullopt, while one with no fields set gives an empty buffer.
std::optional<std::vector<std::uint8_t>> MSRPBMessage::protoBuffer() const {
  if (!info_) return std::nullopt;
  return MSRPBEncode(*info_);
}

std::string MSRPBMessage::description() const { return std::string("<MSRPB") + schema_->name + ">"; }

// No info means a new, empty message. An info of another type gives null, and a matching one is
// deep-copied so that two messages do not share storage.
std::unique_ptr<MSRPBMessageInfo> MSRPBMessage::makeInfo(const MSRPBSchema& schema, const MSRPBMessageInfo* info) {
  if (!info) return MSRPBInitMessageInfo(schema);
  // Types are matched by schema name and not by address.
  if (!info->schema || std::strcmp(info->schema->name, schema.name) != 0) return nullptr;
  return MSRPBCopy(*info);
}

std::unique_ptr<MSRPBMessageInfo> MSRPBMessage::decodeInfo(const MSRPBSchema& schema,
                                                           const std::optional<std::vector<std::uint8_t>>& buffer) {
  auto info = MSRPBInitMessageInfo(schema);
  // An absent or empty buffer is no error: a message with no fields set encodes to zero bytes, so
  // it decodes to an empty message.
  if (buffer && !buffer->empty()) {
    if (buffer->size() > kMSRPBMaxBufferBytes) {
      std::printf(kBufferTooBig, buffer->size(), static_cast<int>(kMSRPBMaxBufferBytes));
      return nullptr;
    }
    if (!MSRPBDecode(buffer->data(), buffer->size(), *info)) return nullptr;
  }
  return info;
}

// Null means that the type did not match or the copy was nested too deeply.
std::shared_ptr<MSRPBMessage> MSRPBMessage::make(const MSRPBSchema& schema, const MSRPBMessageInfo* info) {
  auto copy = makeInfo(schema, info);
  if (!copy) return nullptr;
  return std::make_shared<MSRPBMessage>(schema, std::move(copy));
}

// Null means that the buffer was too big or could not be decoded; a partly decoded message is not
// returned.
std::shared_ptr<MSRPBMessage> MSRPBMessage::decode(const MSRPBSchema& schema,
                                                   const std::optional<std::vector<std::uint8_t>>& buffer) {
  auto info = decodeInfo(schema, buffer);
  if (!info) return nullptr;
  return std::make_shared<MSRPBMessage>(schema, std::move(info));
}

}  // namespace analytics
