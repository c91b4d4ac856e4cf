// Measurement messages in memory and on the wire. Every message is a `MSRPBMessageInfo`: one value slot
// per field ID (the field's position in its message's declaration order, which is not its wire tag),
// described by a constant schema table. The runtime decodes and encodes through the nanopb descriptors
// generated from measurement.proto, deep-copies and frees. Ownership: a message object owns its info
// exclusively; nothing is shared between messages. Threads: a message is used by one thread at a time.
// Failures: the runtime prints a line on standard output and returns false / nullptr / nullopt; nothing
// throws. Nesting deeper than `kMSRPBMaxDepth` levels is refused by decode, copy and encode, so input
// from the network cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pb.h>

#include "platform/foundation/value.h"

namespace analytics {

// Field type flags: exactly one kind bit plus the label bit.
enum : std::int32_t {
  kMSRPBOptional = 0x2,
  kMSRPBRepeated = 0x8,
  kMSRPBBool = 0x20,
  kMSRPBEnum = 0x40,
  kMSRPBInt32 = 0x80,
  kMSRPBUInt32 = 0x100,
  kMSRPBInt64 = 0x200,
  kMSRPBUInt64 = 0x400,
  kMSRPBFloat = 0x800,
  kMSRPBDouble = 0x1000,
  kMSRPBString = 0x2000,
  kMSRPBMessage = 0x4000,
  kMSRPBBytes = 0x8000,
};

inline constexpr int kMSRPBMaxDepth = 200;
// Largest single string or bytes value accepted on decode.
inline constexpr std::size_t kMSRPBMaxStringBytes = 1048576;
// Largest buffer `initWithBuffer` accepts at all.
inline constexpr std::size_t kMSRPBMaxBufferBytes = 16u * 1024u * 1024u;

struct MSRPBSchema;

struct MSRPBFieldSchema {
  const char* name;
  std::uint32_t tag;
  std::int32_t flags;
  const MSRPBSchema* sub;  // element or submessage schema for message fields
};

struct MSRPBSchema {
  const char* name;
  int fieldCount;
  const MSRPBFieldSchema* fields;
  const pb_msgdesc_t* descriptor;
  std::size_t wireSize;  // sizeof the generated wire struct
  bool hasRepeated;      // directly or in a singular submessage: decode needs two passes
};

struct MSRPBMessageInfo;

// One value: scalar bits (32-bit kinds zero-extended, bool 0/1), float, double, string bytes or a
// nested message.
struct MSRPBCell {
  std::uint64_t bits = 0;
  float f = 0;
  double d = 0;
  std::string bytes;
  std::unique_ptr<MSRPBMessageInfo> msg;
};

struct MSRPBSlot {
  bool present = false;  // singular fields only
  MSRPBCell value;
  std::vector<MSRPBCell> items;  // repeated fields
  std::uint32_t count = 0;       // counting pass of decode
  std::uint32_t cursor = 0;      // filling pass of decode
};

struct MSRPBMessageInfo {
  const MSRPBSchema* schema = nullptr;
  std::vector<MSRPBSlot> fields;
  const char* name() const { return schema->name; }
};

// The runtime over any schema.
[[nodiscard]] std::unique_ptr<MSRPBMessageInfo> MSRPBInitMessageInfo(const MSRPBSchema& schema);
[[nodiscard]] bool MSRPBDeallocField(MSRPBMessageInfo& info, int fieldID);
// Deep copy; nullptr when the source nests deeper than the limit.
[[nodiscard]] std::unique_ptr<MSRPBMessageInfo> MSRPBCopy(const MSRPBMessageInfo& source);
// Decodes into a fresh info (two passes when the message has repeated fields).
[[nodiscard]] bool MSRPBDecode(const std::uint8_t* buffer, std::size_t length, MSRPBMessageInfo& info);
// The encoded bytes, written in one pass.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> MSRPBEncode(const MSRPBMessageInfo& info);

// Base of the message classes. The classes differ only in their schema.
class MSRPBMessage : public platform::Object {
 public:
  MSRPBMessage(const MSRPBSchema& schema, std::unique_ptr<MSRPBMessageInfo> info);
  const char* messageID() const { return schema_->name; }
  const MSRPBSchema& messageSchema() const { return *schema_; }
  // Borrowed; never null for a constructed message.
  MSRPBMessageInfo* messageInfo() { return info_.get(); }
  const MSRPBMessageInfo* messageInfo() const { return info_.get(); }
  // nullopt when encoding fails; an empty message gives an empty, present vector.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> protoBuffer() const;
  std::string description() const override;

  // A message of `schema`: a new empty one for a null info, else a deep copy of an info of the same
  // message (nullptr for another message's info or a failed copy).
  static std::shared_ptr<MSRPBMessage> make(const MSRPBSchema& schema, const MSRPBMessageInfo* info);
  // nullptr for a decode failure or a buffer over 16 MiB; nullopt or empty bytes give an empty message.
  static std::shared_ptr<MSRPBMessage> decode(const MSRPBSchema& schema,
                                              const std::optional<std::vector<std::uint8_t>>& buffer);
  // The infos behind `make` and `decode`, for the typed classes.
  static std::unique_ptr<MSRPBMessageInfo> makeInfo(const MSRPBSchema& schema, const MSRPBMessageInfo* info);
  static std::unique_ptr<MSRPBMessageInfo> decodeInfo(const MSRPBSchema& schema,
                                                      const std::optional<std::vector<std::uint8_t>>& buffer);

 private:
  // Takes the info of a message that is about to be destroyed and seen by nobody else.
  friend struct MSRPBInfoRelease;  // the accessors' move-based setter
  std::unique_ptr<MSRPBMessageInfo> releaseInfo() { return std::move(info_); }

  const MSRPBSchema* schema_;
  std::unique_ptr<MSRPBMessageInfo> info_;
};

template <class Self>
class MSRPBTypedMessage : public MSRPBMessage {
 public:
  static std::shared_ptr<Self> initWithMessageInfo(const MSRPBMessageInfo* info = nullptr) {
    return wrap(MSRPBMessage::makeInfo(Self::schema(), info));
  }
  static std::shared_ptr<Self> initWithBuffer(const std::optional<std::vector<std::uint8_t>>& buffer) {
    return wrap(MSRPBMessage::decodeInfo(Self::schema(), buffer));
  }
  // A message over `info` itself, no copy; nullptr for a null info or another message's info.
  static std::shared_ptr<Self> adoptMessageInfo(std::unique_ptr<MSRPBMessageInfo> info) {
    if (!info || info->schema != &Self::schema()) return nullptr;
    return wrap(std::move(info));
  }

 protected:
  using MSRPBMessage::MSRPBMessage;

 private:
  static std::shared_ptr<Self> wrap(std::unique_ptr<MSRPBMessageInfo> info) {
    if (!info) return nullptr;
    return std::shared_ptr<Self>(new Self(std::move(info)));
  }
};

#define MSRPB_DECLARE_MESSAGE(Name)                                               \
  extern const MSRPBSchema kMSRPB##Name##Schema;                                  \
  class MSRPB##Name final : public MSRPBTypedMessage<MSRPB##Name> {               \
   public:                                                                        \
    static const MSRPBSchema& schema() { return kMSRPB##Name##Schema; }           \
                                                                                  \
   private:                                                                       \
    friend class MSRPBTypedMessage<MSRPB##Name>;                                  \
    explicit MSRPB##Name(std::unique_ptr<MSRPBMessageInfo> info)                  \
        : MSRPBTypedMessage<MSRPB##Name>(kMSRPB##Name##Schema, std::move(info)) {} \
  };

MSRPB_DECLARE_MESSAGE(MeasurementBatch)
MSRPB_DECLARE_MESSAGE(MeasurementBundle)
MSRPB_DECLARE_MESSAGE(Event)
MSRPB_DECLARE_MESSAGE(EventParam)
MSRPB_DECLARE_MESSAGE(UserAttribute)
MSRPB_DECLARE_MESSAGE(HashedUserData)
MSRPB_DECLARE_MESSAGE(Address)
MSRPB_DECLARE_MESSAGE(MeasurementConfig)
MSRPB_DECLARE_MESSAGE(EventConfig)
MSRPB_DECLARE_MESSAGE(Setting)
MSRPB_DECLARE_MESSAGE(ExperimentRequest)
MSRPB_DECLARE_MESSAGE(AppProperty)
MSRPB_DECLARE_MESSAGE(ClientProperty)
MSRPB_DECLARE_MESSAGE(CustomProperty)
MSRPB_DECLARE_MESSAGE(ExperimentResponse)
MSRPB_DECLARE_MESSAGE(SdkResponse)
MSRPB_DECLARE_MESSAGE(Snapshot)
MSRPB_DECLARE_MESSAGE(Experiment)
MSRPB_DECLARE_MESSAGE(Flag)
MSRPB_DECLARE_MESSAGE(Program)
MSRPB_DECLARE_MESSAGE(OgtActivities)
MSRPB_DECLARE_MESSAGE(OgtActivity)
MSRPB_DECLARE_MESSAGE(RuntimeEntity)
MSRPB_DECLARE_MESSAGE(Audience)
MSRPB_DECLARE_MESSAGE(EventFilter)
MSRPB_DECLARE_MESSAGE(PropertyFilter)
MSRPB_DECLARE_MESSAGE(Filter)
MSRPB_DECLARE_MESSAGE(StringFilter)
MSRPB_DECLARE_MESSAGE(NumberFilter)
MSRPB_DECLARE_MESSAGE(ResultData)
MSRPB_DECLARE_MESSAGE(AudienceLeafFilterResult)
MSRPB_DECLARE_MESSAGE(DynamicFilterResultTimestamp)
MSRPB_DECLARE_MESSAGE(SequenceFilterResultTimestamp)

// All 33 schemas, for tables and tests.
const std::vector<const MSRPBSchema*>& MSRPBAllSchemas();

}  // namespace analytics
