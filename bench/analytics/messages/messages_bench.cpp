// A bundle of 50 events x 10 parameters and 20 user properties, encoded and decoded through the
// message runtime and, side by side, through bare nanopb on the same generated struct with
// hand-written callbacks over plain structs (the baseline).
#include <benchmark/benchmark.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <string>
#include <vector>

#include "analytics/messages/accessors.h"
#include "analytics/messages/measurement.pb.h"
#include "analytics/messages/message.h"

namespace {

using namespace analytics;

// Encodes and decodes one sample bundle by two routes that start from the same plain structs. On
// the bare route, bareEncode and bareDecode hang callbacks on nanopb structs, and nanopb calls
// them as it walks the bundle, then its events, then their parameters; each callback's arg points
// at the struct or vector to read or fill. On the other route, runtimeBundle copies the structs
// into message objects that encode themselves. BM_EncodeRuntime compares the two encodings before
// timing, so the routes are known to produce the same bytes, and both decode benchmarks read the
// bare encoder's output.
struct Param {
  std::string name;
  std::string text;
  std::int64_t number = 0;
  // Decides which of the two values is encoded; the other stays in the struct but is not written.
  bool isText = false;
};
struct Event {
  std::string name;
  std::int64_t timestamp = 0;
  std::vector<Param> params;
};
struct Attribute {
  std::string name;
  std::int64_t value = 0;
  std::int64_t timestamp = 0;
};
struct Bundle {
  std::vector<Event> events;
  std::vector<Attribute> attributes;
};

Bundle sample() {
  Bundle b;
  for (int e = 0; e < 50; ++e) {
    Event ev{"event_" + std::to_string(e), 1700000000000 + e, {}};
    for (int p = 0; p < 10; ++p) {
      // Even parameters are text and odd ones numbers: param_4 is sent as "value 4", param_3 as
      // 3000.
      Param param{"param_" + std::to_string(p), "value " + std::to_string(p), p * 1000, p % 2 == 0};
      ev.params.push_back(param);
    }
    b.events.push_back(ev);
  }
  for (int a = 0; a < 20; ++a) b.attributes.push_back({"attribute_" + std::to_string(a), a, 1700000000000});
  return b;
}

// ---- baseline: bare nanopb ----
bool writeString(pb_ostream_t* s, const pb_field_t* f, void* const* arg) {
  // nanopb may run an encode callback more than once, first to size a submessage and then to write
  // it, so the callbacks here only read their argument and give the same output each time.
  auto* str = static_cast<const std::string*>(*arg);
  return pb_encode_tag_for_field(s, f) &&
         pb_encode_string(s, reinterpret_cast<const pb_byte_t*>(str->data()), str->size());
}
bool writeParams(pb_ostream_t* s, const pb_field_t* f, void* const* arg) {
  // A repeated field gets a single callback call, which must write every element itself, each with
  // its own tag.
  for (const Param& p : *static_cast<const std::vector<Param>*>(*arg)) {
    msrpb_EventParam m = msrpb_EventParam_init_zero;
    m.name.funcs.encode = writeString;
    // arg is a plain void pointer, so the const has to be cast away; writeString restores it
    // before reading.
    m.name.arg = const_cast<std::string*>(&p.name);
    if (p.isText) {
      m.string_value.funcs.encode = writeString;
      m.string_value.arg = const_cast<std::string*>(&p.text);
    } else {
      // nanopb leaves out an optional field whose has_ flag is false, whatever its value.
      m.has_int_value = true;
      m.int_value = p.number;
    }
    // The tag has to precede the submessage, which nanopb writes with its length in front.
    if (!pb_encode_tag_for_field(s, f) || !pb_encode_submessage(s, msrpb_EventParam_fields, &m)) return false;
  }
  return true;
}
bool writeEvents(pb_ostream_t* s, const pb_field_t* f, void* const* arg) {
  for (const Event& e : *static_cast<const std::vector<Event>*>(*arg)) {
    msrpb_Event m = msrpb_Event_init_zero;
    m.name.funcs.encode = writeString;
    m.name.arg = const_cast<std::string*>(&e.name);
    m.has_timestamp_millis = true;
    m.timestamp_millis = e.timestamp;
    m.params.funcs.encode = writeParams;
    // Nests the next level: while this event is being encoded, writeParams is called with its own
    // parameter vector.
    m.params.arg = const_cast<std::vector<Param>*>(&e.params);
    if (!pb_encode_tag_for_field(s, f) || !pb_encode_submessage(s, msrpb_Event_fields, &m)) return false;
  }
  return true;
}
bool writeAttributes(pb_ostream_t* s, const pb_field_t* f, void* const* arg) {
  for (const Attribute& a : *static_cast<const std::vector<Attribute>*>(*arg)) {
    msrpb_UserAttribute m = msrpb_UserAttribute_init_zero;
    m.name.funcs.encode = writeString;
    m.name.arg = const_cast<std::string*>(&a.name);
    m.has_int_value = true;
    m.int_value = a.value;
    // The flag is set even for values that are zero, such as that of attribute_0, so the field is
    // still written.
    m.has_set_timestamp_millis = true;
    m.set_timestamp_millis = a.timestamp;
    if (!pb_encode_tag_for_field(s, f) || !pb_encode_submessage(s, msrpb_UserAttribute_fields, &m)) return false;
  }
  return true;
}
std::vector<std::uint8_t> bareEncode(const Bundle& b) {
  msrpb_MeasurementBundle m = msrpb_MeasurementBundle_init_zero;
  m.events.funcs.encode = writeEvents;
  m.events.arg = const_cast<std::vector<Event>*>(&b.events);
  m.user_attributes.funcs.encode = writeAttributes;
  m.user_attributes.arg = const_cast<std::vector<Attribute>*>(&b.attributes);
  std::size_t size = 0;
  // A first pass only counts bytes, so the buffer can be allocated at its exact size. The
  // callbacks therefore run again for the real write.
  pb_get_encoded_size(&size, msrpb_MeasurementBundle_fields, &m);
  std::vector<std::uint8_t> out(size);
  pb_ostream_t s = pb_ostream_from_buffer(out.data(), out.size());
  // A failed write is reported as an empty vector.
  if (!pb_encode(&s, msrpb_MeasurementBundle_fields, &m)) out.clear();
  return out;
}

bool readString(pb_istream_t* s, const pb_field_t*, void** arg) {
  auto* str = static_cast<std::string*>(*arg);
  // The substream ends with the field, so bytes_left is the length of the string; an empty string
  // gives a zero-length read.
  str->resize(s->bytes_left);
  return pb_read(s, reinterpret_cast<pb_byte_t*>(str->data()), str->size());
}
bool readParam(pb_istream_t* s, const pb_field_t*, void** arg) {
  auto* params = static_cast<std::vector<Param>*>(*arg);
  // Filled in place, unlike a local moved in later. The reference stays valid because nothing else
  // appends to this vector until the parameter has been decoded.
  Param& p = params->emplace_back();
  msrpb_EventParam m = msrpb_EventParam_init_zero;
  m.name.funcs.decode = readString;
  m.name.arg = &p.name;
  m.string_value.funcs.decode = readString;
  m.string_value.arg = &p.text;
  if (!pb_decode(s, msrpb_EventParam_fields, &m)) return false;
  p.number = m.int_value;
  // The kind is inferred from the text, so an empty text would come back as a number. The sample
  // texts are never empty.
  p.isText = !p.text.empty();
  return true;
}
bool readEvent(pb_istream_t* s, const pb_field_t*, void** arg) {
  auto* events = static_cast<std::vector<Event>*>(*arg);
  // e.params is handed to readParam by address. That holds because events grows only on the next
  // call, when this address is no longer in use.
  Event& e = events->emplace_back();
  msrpb_Event m = msrpb_Event_init_zero;
  m.name.funcs.decode = readString;
  m.name.arg = &e.name;
  m.params.funcs.decode = readParam;
  m.params.arg = &e.params;
  if (!pb_decode(s, msrpb_Event_fields, &m)) return false;
  e.timestamp = m.timestamp_millis;
  return true;
}
bool readAttribute(pb_istream_t* s, const pb_field_t*, void** arg) {
  auto* attributes = static_cast<std::vector<Attribute>*>(*arg);
  Attribute& a = attributes->emplace_back();
  msrpb_UserAttribute m = msrpb_UserAttribute_init_zero;
  m.name.funcs.decode = readString;
  m.name.arg = &a.name;
  if (!pb_decode(s, msrpb_UserAttribute_fields, &m)) return false;
  // Plain fields land in the nanopb struct and are copied after the decode; the name went straight
  // into a through its callback.
  a.value = m.int_value;
  a.timestamp = m.set_timestamp_millis;
  return true;
}
Bundle bareDecode(const std::vector<std::uint8_t>& bytes) {
  Bundle b;
  msrpb_MeasurementBundle m = msrpb_MeasurementBundle_init_zero;
  m.events.funcs.decode = readEvent;
  // The callbacks append directly to b, so these pointers have to stay valid only until pb_decode
  // returns.
  m.events.arg = &b.events;
  m.user_attributes.funcs.decode = readAttribute;
  m.user_attributes.arg = &b.attributes;
  pb_istream_t s = pb_istream_from_buffer(bytes.data(), bytes.size());
  // Events decoded before a failure are dropped, so a broken buffer does not yield a partial event
  // list.
  if (!pb_decode(&s, msrpb_MeasurementBundle_fields, &m)) b.events.clear();
  return b;
}

// ---- the runtime ----
std::shared_ptr<MSRPBMeasurementBundle> runtimeBundle(const Bundle& b) {
  auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
  platform::Array events;
  for (const Event& e : b.events) {
    auto event = MSRPBEvent::initWithMessageInfo();
    // The numbers passed to the setters are field indexes of the message type, not wire tags. For
    // an event, 0 is the parameters, 1 the name and 2 the timestamp.
    MSRPBSetString(*event, 1, e.name);
    MSRPBSetInt64(*event, 2, e.timestamp);
    platform::Array params;
    for (const Param& p : e.params) {
      auto param = MSRPBEventParam::initWithMessageInfo();
      MSRPBSetString(*param, 0, p.name);
      // The same choice as in writeParams; setting both values would make the encodings differ.
      if (p.isText) MSRPBSetString(*param, 1, p.text); else MSRPBSetInt64(*param, 2, p.number);
      params.emplace_back(std::shared_ptr<platform::Object>(param));
    }
    MSRPBSetArray(*event, 0, params);
    events.emplace_back(std::shared_ptr<platform::Object>(event));
  }
  MSRPBSetArray(*bundle, 1, events);
  platform::Array attributes;
  for (const Attribute& a : b.attributes) {
    auto attribute = MSRPBUserAttribute::initWithMessageInfo();
    MSRPBSetString(*attribute, 1, a.name);
    MSRPBSetInt64(*attribute, 3, a.value);
    // Index 0 is set last here, yet the bytes still have to equal the bare encoding, where nanopb
    // decides the field order.
    MSRPBSetInt64(*attribute, 0, a.timestamp);
    attributes.emplace_back(std::shared_ptr<platform::Object>(attribute));
  }
  MSRPBSetArray(*bundle, 2, attributes);
  return bundle;
}

void BM_EncodeBareNanopb(benchmark::State& state) {
  Bundle b = sample();
  // Each iteration pays for the sizing pass, the allocation and the write.
  for (auto _ : state) benchmark::DoNotOptimize(bareEncode(b));
}
void BM_EncodeRuntime(benchmark::State& state) {
  auto bundle = runtimeBundle(sample());
  // An empty optional also compares unequal to the vector, so a failed runtime encode is caught
  // here as well.
  if (bundle->protoBuffer() != bareEncode(sample())) state.SkipWithError("encodings differ");
  for (auto _ : state) benchmark::DoNotOptimize(bundle->protoBuffer());
}
void BM_DecodeBareNanopb(benchmark::State& state) {
  auto bytes = bareEncode(sample());
  for (auto _ : state) benchmark::DoNotOptimize(bareDecode(bytes));
}
void BM_DecodeRuntime(benchmark::State& state) {
  // Wrapped in the optional ahead of the loop, so no iteration pays for turning the vector into
  // one.
  std::optional<std::vector<std::uint8_t>> bytes = bareEncode(sample());
  for (auto _ : state) benchmark::DoNotOptimize(MSRPBMeasurementBundle::initWithBuffer(bytes));
}

// One iteration handles the whole bundle of 500 parameters and 20 attributes, so times compare
// directly within the encode pair and within the decode pair.
BENCHMARK(BM_EncodeBareNanopb);
BENCHMARK(BM_EncodeRuntime);
BENCHMARK(BM_DecodeBareNanopb);
BENCHMARK(BM_DecodeRuntime);

}  // namespace
