#include "services/transport/wire_format.h"

#include <pb_decode.h>
#include <pb_encode.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/net/url_error.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "services/transport/application.h"
#include "services/transport/console_log.h"

namespace services {
namespace {

constexpr const char* kEmptyEventSetMessage = "An empty event set can't be serialized to proto.";
constexpr const char* kEncodingSizeError = "Error in nanopb encoding for size: %s";
constexpr const char* kEncodingBytesError = "Error in nanopb encoding for bytes: %s";
constexpr const char* kNoDataForRequest = "There was no data to construct a request for target %ld.";
constexpr const char* kNanopbErrorKey = "nanopb error:";
constexpr const char* kNoNanopbMessage = "(none)";
constexpr const char* kBundleVersionKey = "CFBundleVersion";
constexpr const char* kDefaultLanguage = "en";
// The in-memory network information record: has-flag, type, has-flag, subtype at 4-byte steps.
constexpr std::size_t kNetworkInfoRecordSize = 16;

std::int32_t readInt32LE(const std::uint8_t* p) {
  std::uint32_t v = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                    (std::uint32_t(p[3]) << 24);
  std::int32_t out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

const char* nanopbMessage(const char* message) { return message ? message : kNoNanopbMessage; }

}  // namespace

pb_callback_t TLMCBytesFromData(const std::optional<platform::Data>& data) {
  if (!data || data->empty()) return TLMCBytesField(nullptr, 0);
  return TLMCBytesField(data->data(), data->size());
}

pb_callback_t TLMCBytesFromString(const std::optional<std::string>& string) {
  if (!string || string->empty()) return TLMCBytesField(nullptr, 0);
  return TLMCBytesField(string->data(), string->size());
}

tlmc_AppleClientDescription TLMCBuildClientDescription() {
  tlmc_AppleClientDescription description = tlmc_AppleClientDescription_init_zero;
  const platform::DeviceInfo device = platform::DeviceInfo::current();
  const std::string& version = device.systemVersion;
  description.os_major_version = TLMCBytesFromString(version.substr(0, version.find('.')));
  description.os_full_version = TLMCBytesFromString(version);
  const auto bundle = platform::Bundle::mainBundle();
  const platform::Value build = bundle->objectForInfoDictionaryKey(kBundleVersionKey);
  if (build.isString()) description.application_build = TLMCBytesFromString(build.asString());
  if (!device.countryCode.empty()) description.country = TLMCBytesFromString(device.countryCode);
  description.model = TLMCBytesFromString(TLMHardwareModel());
  const std::vector<std::string> localizations = bundle->preferredLocalizations();
  description.language_code =
      TLMCBytesFromString(localizations.empty() ? std::string(kDefaultLanguage) : localizations.front());
  description.application_bundle_id = TLMCBytesFromString(bundle->bundleIdentifier());
  return description;
}

tlmc_EventRecord TLMCBuildEventRecord(const TLMEvent& event) {
  tlmc_EventRecord record = tlmc_EventRecord_init_zero;
  const auto& clock = event.clockSnapshot();
  record.has_event_time_ms = true;
  record.event_time_ms = clock ? clock->timeMillis() : 0;
  record.source_extension = TLMCBytesFromData(event.serializedDataObjectBytes());
  if (event.customBytes()) {
    if (const auto code = event.eventCode()) {
      record.has_event_code = true;
      record.event_code = static_cast<std::int32_t>(*code);
    }
    if (const auto info = event.networkConnectionInfoData()) {
      // Never more than the record's bytes; a shorter block leaves the rest at zero.
      std::uint8_t raw[kNetworkInfoRecordSize] = {};
      std::memcpy(raw, info->data(), std::min(info->size(), kNetworkInfoRecordSize));
      record.has_network_connection_info = true;
      auto& out = record.network_connection_info;
      out.has_network_type = raw[0] != 0;
      out.network_type = out.has_network_type ? readInt32LE(raw + 4) : -1;
      out.has_mobile_subtype = raw[8] != 0;
      out.mobile_subtype = out.has_mobile_subtype ? static_cast<std::uint32_t>(readInt32LE(raw + 12)) : 0;
    }
  }
  record.has_timezone_offset_seconds = true;
  record.timezone_offset_seconds = clock ? clock->timezoneOffsetSeconds() : 0;
  record.has_event_uptime_ms = true;
  record.event_uptime_ms = clock ? clock->uptimeMilliseconds() : 0;
  return record;
}

tlmc_LogSourceRequest TLMCBuildLogSourceRequest(std::int32_t logSource, const TLMCEvents& events) {
  tlmc_LogSourceRequest request = tlmc_LogSourceRequest_init_zero;
  if (events.empty()) {
    TLMWriteConsoleLog(kTLMCodeUpload, 4, "%@", kEmptyEventSetMessage);
    return request;
  }
  request.has_client_info = true;
  request.client_info.has_client_type = true;
  request.client_info.client_type = tlmc_ClientDescription_ClientType_APPLE;
  request.client_info.has_apple_client_info = true;
  request.client_info.apple_client_info = TLMCBuildClientDescription();
  request.has_log_source = true;
  request.log_source = logSource;
  // An array that cannot be allocated is refused: the request then fails to encode, and is not sent.
  request.log_event = TLMCRepeatedField(tlmc_EventRecord_fields, sizeof(tlmc_EventRecord), events.size());
  std::size_t next = 0;
  for (const auto& event : events) {
    auto* record = TLMCRepeatedElement<tlmc_EventRecord>(request.log_event, next);
    if (!event || record == nullptr) continue;
    *record = TLMCBuildEventRecord(*event);
    if (TLMCRepeatedAppend(request.log_event)) ++next;
  }
  const auto clock = TLMClock::snapshot();
  request.has_request_time_ms = true;
  request.request_time_ms = clock->timeMillis();
  request.has_request_uptime = true;
  request.request_uptime = clock->uptimeMilliseconds();
  return request;
}

tlmc_BatchUploadRequest TLMCBuildBatchUploadRequest(const std::map<std::string, TLMCEvents>& eventsByMappingID) {
  tlmc_BatchUploadRequest batch = tlmc_BatchUploadRequest_init_zero;
  if (eventsByMappingID.empty()) return batch;
  batch.log_request =
      TLMCRepeatedField(tlmc_LogSourceRequest_fields, sizeof(tlmc_LogSourceRequest), eventsByMappingID.size());
  std::size_t next = 0;
  for (const auto& [mappingID, events] : eventsByMappingID) {
    auto* request = TLMCRepeatedElement<tlmc_LogSourceRequest>(batch.log_request, next);
    if (request == nullptr) break;  // refused: the batch fails to encode
    *request = TLMCBuildLogSourceRequest(TLMCLogSourceFromMappingID(mappingID), events);
    if (TLMCRepeatedAppend(batch.log_request)) ++next;
  }
  return batch;
}

// A message that fails to encode gives no bytes: a cut request would be taken for the whole batch.
platform::Data TLMCSerializeBatchUploadRequest(const tlmc_BatchUploadRequest& request) {
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, tlmc_BatchUploadRequest_fields, &request)) {
    TLMWriteConsoleLog(kTLMCodeUpload, 4, kEncodingSizeError, nanopbMessage(PB_GET_ERROR(&sizing)));
    return {};
  }
  platform::Data bytes(sizing.bytes_written);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  if (!pb_encode(&stream, tlmc_BatchUploadRequest_fields, &request)) {
    TLMWriteConsoleLog(kTLMCodeUpload, 4, kEncodingBytesError, nanopbMessage(PB_GET_ERROR(&stream)));
    return {};
  }
  return bytes;
}

tlmc_UploadResponse TLMCParseUploadResponse(const platform::Data& data, platform::Error* error) {
  tlmc_UploadResponse response = tlmc_UploadResponse_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(data.data(), data.size());
  if (!pb_decode(&stream, tlmc_UploadResponse_fields, &response)) {
    const std::string message = nanopbMessage(PB_GET_ERROR(&stream));
    pb_release(tlmc_UploadResponse_fields, &response);
    response = tlmc_UploadResponse_init_zero;
    if (error) {
      platform::Dictionary info;
      info.set(kNanopbErrorKey, platform::Value(message));
      *error = platform::Error(platform::NSURLErrorDomain, platform::NSURLErrorUnknown, std::move(info));
    }
  }
  return response;
}

void TLMCRelease(tlmc_BatchUploadRequest& request) { TLMCReleaseMessage(tlmc_BatchUploadRequest_fields, &request); }
void TLMCRelease(tlmc_UploadResponse& response) { pb_release(tlmc_UploadResponse_fields, &response); }

std::int32_t TLMCLogSourceFromMappingID(const std::string& mappingID) {
  std::size_t i = 0;
  while (i < mappingID.size() && (mappingID[i] == ' ' || mappingID[i] == '\t' || mappingID[i] == '\n')) ++i;
  bool negative = false;
  if (i < mappingID.size() && (mappingID[i] == '-' || mappingID[i] == '+')) negative = mappingID[i++] == '-';
  std::int64_t value = 0;
  for (; i < mappingID.size() && mappingID[i] >= '0' && mappingID[i] <= '9'; ++i) {
    value = value * 10 + (mappingID[i] - '0');
    if (value > std::int64_t(INT32_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

platform::Data TLMCConstructRequestProtoWithEvents(const TLMCEvents& events) {
  std::map<std::string, TLMCEvents> byMappingID;
  for (const auto& event : events) {
    if (event) byMappingID[event->mappingID()].push_back(event);
  }
  if (byMappingID.empty()) TLMWriteConsoleLog(kTLMCodeUpload, 4, "%@", kEmptyEventSetMessage);
  tlmc_BatchUploadRequest request = TLMCBuildBatchUploadRequest(byMappingID);
  platform::Data bytes = TLMCSerializeBatchUploadRequest(request);
  TLMCRelease(request);
  return bytes;
}

std::optional<platform::Data> TLMCCompressionHelper::gzippedData(const platform::Data& data) {
  if (data.empty() || data.size() > std::size_t(UINT32_MAX)) return std::nullopt;
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  constexpr std::size_t kChunk = 1024;
  platform::Data out(std::max<std::size_t>(data.size() / 4, kChunk));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.total_out >= out.size()) out.resize(out.size() + kChunk);
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
    status = deflate(&stream, Z_FINISH);
  }
  const bool ok = status == Z_STREAM_END;
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (!ok) return std::nullopt;
  return out;
}

bool TLMCCompressionHelper::isGzipped(const platform::Data& data) {
  return data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B;
}

std::string TLMCTargetShortName(std::int64_t target) {
  switch (target) {
    case TLMTargetCCT: return "cct";
    case TLMTargetFLL: return "fll";
    case TLMTargetCSH: return "csh";
    case TLMTargetINT: return "int";
    default: return "unknown";
  }
}

std::string TLMCUserAgentForTarget(std::int64_t target) {
  return platform::format("datatransport/%@ %@support/%@ apple/", kTLMCLibraryVersion,
                                    TLMCTargetShortName(target), kTLMCLibraryVersion);
}

std::optional<platform::URLRequest> TLMCConstructRequest(const platform::URL& url, std::int64_t target,
                                                        const platform::Data& body,
                                                        const std::optional<std::string>& apiKey) {
  if (body.empty()) {
    TLMWriteConsoleLog(kTLMCodeUpload, 4, kNoDataForRequest, target);
    return std::nullopt;
  }
  platform::URLRequest request(url);
  request.setHTTPMethod("POST");
  request.setValue(std::string("application/x-protobuf"), "Content-Type");
  if (TLMCCompressionHelper::isGzipped(body)) request.setValue(std::string("gzip"), "Content-Encoding");
  request.setValue(std::string("gzip"), "Accept-Encoding");
  request.setValue(TLMCUserAgentForTarget(target), "User-Agent");
  if (apiKey) {
    request.setValue(*apiKey, kTLMCAPIKeyHeader);
    request.markCredentialHeaderField(kTLMCAPIKeyHeader);
  }
  request.setHTTPBody(body);
  return request;
}

}  // namespace services
