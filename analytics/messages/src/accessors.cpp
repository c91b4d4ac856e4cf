// Accessors by field ID over the message runtime.
#include "analytics/messages/accessors.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/system/system_log.h"

namespace analytics {
namespace {

constexpr const char* kLogFacility = "MSRPB";
// The argument is the operation name that the accessor gives to checkedSlot, such as "GetBool",
// and not a message name.
constexpr const char* kNotInitialised = "ProtocolBuffer message hasn't been initialized. %s can't be performed";
constexpr const char* kHasFieldNotInitialised =
    "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. Message name %s";
// The scalar and REPEATED mismatch texts are passed to checkedSlot as a variable, so each has to
// take a string and then an int, in that order.
constexpr const char* kNotBool = "<Nano/Failure> Field type isn't a scalar BOOL. Message: %s, field ID: %d";
constexpr const char* kNotInt32 = "<Nano/Failure> Field type isn't a scalar INT32. Message: %s, field ID: %d";
constexpr const char* kNotInt64 = "<Nano/Failure> Field type isn't a scalar INT64. Message: %s, field ID: %d";
constexpr const char* kNotDouble = "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: %s, field ID: %d";
constexpr const char* kNotString = "<Nano/Failure> Field type isn't a scalar STRING. Message: %s, field ID: %d";
constexpr const char* kNotMessage = "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: %s, field ID: %d";
constexpr const char* kNotRepeated = "<Nano/Failure> Field type isn't REPEATED. Message: %s, field ID: %d";
constexpr const char* kBadFieldID = "<Nano/Failure> Unknown field ID. Message: %s, field ID: %d";
// The arguments are the expected message name, the holding message, the field ID and the name of
// what was given.
constexpr const char* kForeignMessage = "<Nano/Failure> Field expects message %s. Message: %s, field ID: %d, given: %s";
constexpr const char* kNullData = "<ERROR> Unable to convert NULL data to an ObjC object";
// The texts for wrong object types take one string, the result of typeName for the rejected value.
constexpr const char* kInvalidBool = "<ERROR> Invalid object type. Boolean fields expect NSNumber. Type: %s";
constexpr const char* kInvalidInt32 = "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: %s";
constexpr const char* kInvalidInt64 = "<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: %s";
constexpr const char* kInvalidFloat = "<ERROR> Invalid object type. Float fields expect NSNumber. Type: %s";
constexpr const char* kInvalidDouble = "<ERROR> Invalid object type. Double fields expect NSNumber. Type: %s";
constexpr const char* kInvalidEnum = "<ERROR> Invalid object type. Enum fields expect NSNumber. Type: %s";
constexpr const char* kInvalidString = "<ERROR> Invalid object type. String fields expect NSString. Type: %s";
constexpr const char* kInvalidBytes = "<ERROR> Invalid object type. Bytes fields expect NSData. Type: %s";
constexpr const char* kInvalidMessage = "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: %s";

// Formats into a fixed buffer. Text beyond 511 characters is cut off, and vsnprintf still
// terminates it.
__attribute__((format(printf, 1, 2))) void logLine(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  platform::SystemLog::write(platform::LogLevel::Error, kLogFacility, buf);
}

// Strips the optional and repeated bits so that the rest can be compared with one kind or masked
// with several.
int kindOf(std::int32_t flags) { return flags & ~(kMSRPBOptional | kMSRPBRepeated); }

// The field's slot when the message is initialised, the ID valid and `accepts(flags)` holds;
// else logs and gives null.
template <class Accepts>
const MSRPBSlot* checkedSlot(const MSRPBMessage& msg, std::int32_t id, const char* op, const char* mismatch,
                             Accepts accepts, const MSRPBFieldSchema** field = nullptr) {
  // The info comes first because the schema and the slots are both reached through it.
  const MSRPBMessageInfo* info = msg.messageInfo();
  if (!info) {
    logLine(kNotInitialised, op);
    return nullptr;
  }
  // Valid IDs run from 0 to fieldCount - 1, so with three fields ID 3 is refused here, before it
  // can index the schema table or the slots.
  if (id < 0 || id >= info->schema->fieldCount) {
    logLine(kBadFieldID, info->name(), id);
    return nullptr;
  }
  const MSRPBFieldSchema& f = info->schema->fields[id];
  if (!accepts(f.flags)) {
    logLine(mismatch, info->name(), id);
    return nullptr;
  }
  // Written only on success, so callers must test the returned slot before they use the field
  // schema.
  if (field) *field = &f;
  return &info->fields[static_cast<std::size_t>(id)];
}

// Turns the slot found by checkedSlot, which works on a const message, into a writable one. The
// non-const `msg` parameter makes the caller prove that it may change the message.
MSRPBSlot* mutableSlot(MSRPBMessage& msg, const MSRPBSlot* slot) {
  (void)msg;
  return const_cast<MSRPBSlot*>(slot);
}

// Builds the test for checkedSlot: the field must not be repeated and its kind must be one of the
// bits in `kinds`. With Int64 | UInt64, a singular field of either kind passes and a repeated
// int64 fails.
auto singular(int kinds) {
  return [kinds](std::int32_t flags) { return !(flags & kMSRPBRepeated) && (kindOf(flags) & kinds) != 0; };
}

// Walks the text one code point at a time, taking the sequence length from the lead byte and
// gathering the payload bits in `cp`. E2 82 AC gives length 3 and 0x20AC, which is accepted. The
// empty string is valid.
bool validUTF8(const std::string& s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte in lead position, or a lead byte of F8 and above, cannot start a
      // sequence.
      return false;
    }
    // A sequence cut short by the end of the string is refused before its missing bytes are read.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses code points written in more bytes than they need, values above 0x10FFFF and UTF-16
    // surrogates. C0 80 decodes to 0 in two bytes and fails the first test; ED A0 80 decodes to
    // 0xD800 and fails the last.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Names a value's type for the log texts only; no conversion depends on the result.
std::string typeName(const platform::Value& v) {
  using K = platform::Value::Kind;
  switch (v.kind()) {
    case K::Nil: return "nil";
    case K::NullObject: return "NSNull";
    case K::Bool:
    case K::Int:
    case K::UInt:
    case K::Double: return "NSNumber";
    case K::String: return "NSString";
    case K::Data: return "NSData";
    case K::Date: return "NSDate";
    case K::Array: return "NSArray";
    case K::Dictionary: return "NSDictionary";
    case K::Error: return "NSError";
    case K::Object: {
      // A message object is named after its schema, any other object just NSObject.
      auto m = v.objectAs<MSRPBMessage>();
      return m ? std::string("MSRPB") + m->messageID() : std::string("NSObject");
    }
  }
  return "?";
}

}  // namespace

// An uninitialised message or an unknown ID gives false and a log line, so false does not by
// itself prove that the field exists and is unset.
bool MSRPBHasField(const MSRPBMessage& msg, std::int32_t fieldID) {
  const MSRPBMessageInfo* info = msg.messageInfo();
  if (!info) {
    logLine(kHasFieldNotInitialised, msg.messageID());
    return false;
  }
  if (fieldID < 0 || fieldID >= info->schema->fieldCount) {
    logLine(kBadFieldID, info->name(), fieldID);
    return false;
  }
  // Repeated fields report true even with no elements. Callers who need to know whether there are
  // any must fetch the array and test it for emptiness.
  if (info->schema->fields[fieldID].flags & kMSRPBRepeated) return true;
  return info->fields[static_cast<std::size_t>(fieldID)].present;
}

// Resets the field to absent, or to an empty list if it is repeated. An unknown ID changes
// nothing.
void MSRPBClearField(MSRPBMessage& msg, std::int32_t fieldID) {
  MSRPBMessageInfo* info = msg.messageInfo();
  if (!info) {
    logLine(kNotInitialised, "ClearField");
    return;
  }
  (void)MSRPBDeallocField(*info, fieldID);
}

// Absent and stored false both read as false; MSRPBHasField tells them apart.
bool MSRPBGetBool(const MSRPBMessage& msg, std::int32_t id) {
  const MSRPBSlot* s = checkedSlot(msg, id, "GetBool", kNotBool, singular(kMSRPBBool));
  return s && s->present && (s->value.bits & 0xff) != 0;
}

void MSRPBSetBool(MSRPBMessage& msg, std::int32_t id, bool value) {
  const MSRPBSlot* s = checkedSlot(msg, id, "SetBool", kNotBool, singular(kMSRPBBool));
  if (!s) return;
  MSRPBSlot* m = mutableSlot(msg, s);
  m->value.bits = value ? 1 : 0;
  m->present = true;
}

// Serves enum, int32 and uint32 fields alike. A uint32 value above the signed range comes back
// negative: 4294967295 reads as -1.
std::int32_t MSRPBGetInt32(const MSRPBMessage& msg, std::int32_t id) {
  const MSRPBSlot* s =
      checkedSlot(msg, id, "GetInt32", kNotInt32, singular(kMSRPBEnum | kMSRPBInt32 | kMSRPBUInt32));
  return s && s->present ? static_cast<std::int32_t>(static_cast<std::uint32_t>(s->value.bits)) : 0;
}

void MSRPBSetInt32(MSRPBMessage& msg, std::int32_t id, std::int32_t value) {
  const MSRPBSlot* s =
      checkedSlot(msg, id, "SetInt32", kNotInt32, singular(kMSRPBEnum | kMSRPBInt32 | kMSRPBUInt32));
  if (!s) return;
  MSRPBSlot* m = mutableSlot(msg, s);
  // Going through uint32 clears the upper half of the cell: -1 is stored as 0x00000000FFFFFFFF,
  // the same form that the runtime stores after decoding. The getter's casts turn it back into -1.
  m->value.bits = static_cast<std::uint32_t>(value);
  m->present = true;
}

// Serves int64 and uint64 fields, so a uint64 with its top bit set reads as negative.
std::int64_t MSRPBGetInt64(const MSRPBMessage& msg, std::int32_t id) {
  const MSRPBSlot* s = checkedSlot(msg, id, "GetInt64", kNotInt64, singular(kMSRPBInt64 | kMSRPBUInt64));
  return s && s->present ? static_cast<std::int64_t>(s->value.bits) : 0;
}

void MSRPBSetInt64(MSRPBMessage& msg, std::int32_t id, std::int64_t value) {
  const MSRPBSlot* s = checkedSlot(msg, id, "SetInt64", kNotInt64, singular(kMSRPBInt64 | kMSRPBUInt64));
  if (!s) return;
  MSRPBSlot* m = mutableSlot(msg, s);
  m->value.bits = static_cast<std::uint64_t>(value);
  m->present = true;
}

// Accepts DOUBLE fields only; a FLOAT field is logged as a mismatch and reads as 0.
double MSRPBGetDouble(const MSRPBMessage& msg, std::int32_t id) {
  const MSRPBSlot* s = checkedSlot(msg, id, "GetDouble", kNotDouble, singular(kMSRPBDouble));
  return s && s->present ? s->value.d : 0.0;
}

void MSRPBSetDouble(MSRPBMessage& msg, std::int32_t id, double value) {
  const MSRPBSlot* s = checkedSlot(msg, id, "SetDouble", kNotDouble, singular(kMSRPBDouble));
  if (!s) return;
  MSRPBSlot* m = mutableSlot(msg, s);
  m->value.d = value;
  m->present = true;
}

// Gives nullopt for an absent field and also for stored bytes that are not valid UTF-8, so a field
// can be present by MSRPBHasField and still give no string here.
std::optional<std::string> MSRPBGetString(const MSRPBMessage& msg, std::int32_t id) {
  const MSRPBSlot* s = checkedSlot(msg, id, "GetString", kNotString, singular(kMSRPBString));
  if (!s || !s->present || !validUTF8(s->value.bytes)) return std::nullopt;
  return s->value.bytes;
}

// No value clears the field, while an empty string is stored and counts as present.
void MSRPBSetString(MSRPBMessage& msg, std::int32_t id, const std::optional<std::string>& value) {
  const MSRPBSlot* s = checkedSlot(msg, id, "SetString", kNotString, singular(kMSRPBString));
  if (!s) return;
  if (!value) {
    (void)MSRPBDeallocField(*msg.messageInfo(), id);
    return;
  }
  MSRPBSlot* m = mutableSlot(msg, s);
  m->value.bytes = *value;
  m->present = true;
}

// The result holds a copy of the submessage. Changes to it do not reach `msg` until it is written
// back with MSRPBSetMessage.
std::shared_ptr<MSRPBMessage> MSRPBGetMessageObject(const MSRPBMessage& msg, std::int32_t id) {
  const MSRPBFieldSchema* f = nullptr;
  const MSRPBSlot* s = checkedSlot(msg, id, "GetMessage", kNotMessage, singular(kMSRPBMessage), &f);
  if (!s || !s->present || !s->value.msg) return nullptr;
  return MSRPBMessage::make(*f->sub, s->value.msg.get());
}

void MSRPBSetMessage(MSRPBMessage& msg, std::int32_t id, const MSRPBMessage* value) {
  const MSRPBFieldSchema* f = nullptr;
  const MSRPBSlot* s = checkedSlot(msg, id, "SetMessage", kNotMessage, singular(kMSRPBMessage), &f);
  if (!s) return;
  // The type check runs before the field is cleared, so a message of another type leaves the old
  // value in place.
  if (value && std::strcmp(value->messageID(), f->sub->name) != 0) {
    logLine(kForeignMessage, f->sub->name, msg.messageID(), id, value->messageID());
    return;
  }
  (void)MSRPBDeallocField(*msg.messageInfo(), id);
  // A null value, or one without an info, ends here with the field cleared.
  if (!value || !value->messageInfo()) return;
  auto copy = MSRPBCopy(*value->messageInfo());
  // The copy fails when the value is nested beyond the runtime's limit; the field is then left
  // empty, as the old value is already gone.
  if (!copy) return;
  // The slot pointer is still good after the clearing above, because that resets the slot in place
  // and does not move it.
  MSRPBSlot* m = mutableSlot(msg, s);
  m->value.msg = std::move(copy);
  m->present = true;
}

// Without a factory, message elements become plain MSRPBMessage objects.
std::optional<platform::Array> MSRPBGetArray(const MSRPBMessage& msg, std::int32_t id) {
  return MSRPBGetArrayWithFactory(msg, id, nullptr);
}

// Converts the stored cells to values by the field's kind. A field of the wrong type gives
// nullopt, a field without elements an empty array. Elements that cannot be converted are left
// out, so the result can be shorter than the stored list and its indexes need not match.
std::optional<platform::Array> MSRPBGetArrayWithFactory(const MSRPBMessage& msg, std::int32_t id,
                                                        MSRPBElementFactory factory) {
  const MSRPBFieldSchema* f = nullptr;
  const MSRPBSlot* s = checkedSlot(
      msg, id, "GetArray", kNotRepeated, [](std::int32_t flags) { return (flags & kMSRPBRepeated) != 0; }, &f);
  if (!s) return std::nullopt;
  platform::Array out;
  out.reserve(s->items.size());
  for (const MSRPBCell& c : s->items) {
    switch (kindOf(f->flags)) {
      case kMSRPBBool: out.emplace_back((c.bits & 0xff) != 0); break;
      case kMSRPBInt32:
      // Narrowing to 32 bits first matters for decoded elements, which keep the whole varint: a
      // negative int32 arrives with all upper bits set.
      case kMSRPBEnum: out.emplace_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(c.bits))); break;
      case kMSRPBUInt32: out.emplace_back(static_cast<std::uint32_t>(c.bits)); break;
      case kMSRPBInt64: out.emplace_back(static_cast<long long>(c.bits)); break;
      case kMSRPBUInt64: out.emplace_back(static_cast<unsigned long long>(c.bits)); break;
      case kMSRPBFloat: out.emplace_back(c.f); break;
      case kMSRPBDouble: out.emplace_back(c.d); break;
      case kMSRPBString:
        // A string that is not valid UTF-8 is dropped without a log line.
        if (validUTF8(c.bytes)) out.emplace_back(c.bytes);
        break;
      case kMSRPBBytes: out.emplace_back(platform::Data(c.bytes.begin(), c.bytes.end())); break;
      case kMSRPBMessage:
        if (!c.msg) {
          logLine("%s", kNullData);
        } else if (factory) {
          // A null from the factory drops the element.
          if (auto m = factory(c.msg.get())) out.emplace_back(std::move(m));
        } else if (auto m = MSRPBMessage::make(*f->sub, c.msg.get())) {
          out.emplace_back(std::shared_ptr<platform::Object>(m));
        }
        break;
      default: break;
    }
  }
  return out;
}

// Moves the element infos out instead of copying them and leaves the field empty; the caller owns
// the result. When it gives nullopt, the message is unchanged.
std::optional<std::vector<std::unique_ptr<MSRPBMessageInfo>>> MSRPBTakeMessageInfos(MSRPBMessage& msg,
                                                                                    std::int32_t id,
                                                                                    const MSRPBSchema& elementSchema) {
  const MSRPBFieldSchema* f = nullptr;
  const MSRPBSlot* s = checkedSlot(
      msg, id, "GetArray", kNotRepeated, [](std::int32_t flags) { return (flags & kMSRPBRepeated) != 0; }, &f);
  if (!s) return std::nullopt;
  // Schemas are compared by address, so the caller must pass the very object that the field's
  // schema entry points to.
  if (kindOf(f->flags) != kMSRPBMessage || f->sub != &elementSchema) {
    // A repeated field of another kind may have no element schema, hence the "(none)".
    logLine(kForeignMessage, f->sub ? f->sub->name : "(none)", msg.messageID(), id, elementSchema.name);
    return std::nullopt;
  }
  MSRPBSlot* m = mutableSlot(msg, s);
  std::vector<std::unique_ptr<MSRPBMessageInfo>> out;
  out.reserve(m->items.size());
  for (MSRPBCell& c : m->items) {
    if (!c.msg) {
      logLine("%s", kNullData);
      continue;
    }
    // This leaves a cell with a null message behind, which the encoder would refuse. The field is
    // therefore cleared after the loop.
    out.push_back(std::move(c.msg));
  }
  (void)MSRPBDeallocField(*msg.messageInfo(), id);
  return out;
}

struct MSRPBInfoRelease {
  static std::unique_ptr<MSRPBMessageInfo> take(MSRPBMessage& msg) { return msg.releaseInfo(); }
};

namespace {

// Both setters: `owned` is the caller's list when it was handed over, so its unshared messages may
// give up their infos.
void setArray(MSRPBMessage& msg, std::int32_t id, const platform::Array* values, bool owned) {
  const MSRPBFieldSchema* f = nullptr;
  const MSRPBSlot* s = checkedSlot(
      msg, id, "SetArray", kNotRepeated, [](std::int32_t flags) { return (flags & kMSRPBRepeated) != 0; }, &f);
  if (!s) return;
  // Not null here, because checkedSlot has already found the info.
  MSRPBMessageInfo& info = *msg.messageInfo();
  (void)MSRPBDeallocField(info, id);
  // No list and an empty list both leave the field cleared.
  if (!values || values->empty()) return;
  // The two references are the one in the caller's list and the local `m`. A message that stands
  // twice in the list counts three and is copied both times.
  const std::size_t kOnlyTheListAndThis = 2;
  std::vector<MSRPBCell> items(values->size());
  for (std::size_t i = 0; i < values->size(); ++i) {
    const platform::Value& v = (*values)[i];
    MSRPBCell& c = items[i];
    const char* bad = nullptr;
    switch (kindOf(f->flags)) {
      case kMSRPBBool:
        if (v.isNumber()) c.bits = v.boolValue() ? 1 : 0; else bad = kInvalidBool;
        break;
      case kMSRPBInt32:
      case kMSRPBUInt32:
        if (v.isNumber()) c.bits = v.unsignedIntValue(); else bad = kInvalidInt32;
        break;
      case kMSRPBInt64:
      case kMSRPBUInt64:
        if (v.isNumber()) c.bits = static_cast<std::uint64_t>(v.longLongValue()); else bad = kInvalidInt64;
        break;
      case kMSRPBFloat:
        if (v.isNumber()) c.f = v.floatValue(); else bad = kInvalidFloat;
        break;
      case kMSRPBDouble:
        if (v.isNumber()) c.d = v.doubleValue(); else bad = kInvalidDouble;
        break;
      case kMSRPBEnum:
        if (v.isNumber()) c.bits = v.unsignedIntValue(); else bad = kInvalidEnum;
        break;
      case kMSRPBString:
        if (v.isString()) c.bytes = v.asString(); else bad = kInvalidString;
        break;
      case kMSRPBBytes:
        if (v.isData()) c.bytes.assign(v.asData().begin(), v.asData().end()); else bad = kInvalidBytes;
        break;
      case kMSRPBMessage: {
        auto m = v.objectAs<MSRPBMessage>();
        // Covers values that are no message object and messages that have no info to store.
        if (!m || !m->messageInfo()) {
          bad = kInvalidMessage;
        } else if (std::strcmp(m->messageID(), f->sub->name) != 0) {
          logLine(kForeignMessage, f->sub->name, info.name(), id, m->messageID());
          return;
        } else if (owned && m.use_count() == static_cast<long>(kOnlyTheListAndThis)) {
          c.msg = MSRPBInfoRelease::take(*m);  // nothing else can see the message: take its storage
        } else if (!(c.msg = MSRPBCopy(*m->messageInfo()))) {
          return;
        }
        break;
      }
      default:
        logLine("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d", f->flags);
        return;
    }
    if (bad) {
      logLine(bad, typeName(v).c_str());
      return;  // nothing stored: the field stays empty
    }
  }
  // `present` is not set, because repeated fields are judged by their items alone.
  mutableSlot(msg, s)->items = std::move(items);
}

}  // namespace

// Message elements are copied, so the caller's objects stay usable and later changes to them do
// not reach the field.
void MSRPBSetArray(MSRPBMessage& msg, std::int32_t id, const std::optional<platform::Array>& values) {
  setArray(msg, id, values ? &*values : nullptr, false);
}

// Saves the copy for message elements that nobody else holds; shared ones are still copied. The
// caller's list is empty afterwards, even if the field refuses the values.
void MSRPBMoveArray(MSRPBMessage& msg, std::int32_t id, platform::Array&& values) {
  platform::Array owned = std::move(values);
  // A moved-from list is only promised to be valid, so it is emptied explicitly.
  values.clear();
  setArray(msg, id, &owned, true);
}

}  // namespace analytics
