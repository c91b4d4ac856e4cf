// The bytes of an event upload: a batch of TLMEvent objects becomes a BatchUploadRequest message (one
// LogSourceRequest per mapping ID, one EventRecord per event), encoded with nanopb, gzip-compressed with
// zlib when that is strictly shorter, and carried by a POST request with the transport's headers; the
// server's UploadResponse is decoded from the answer's body.
// Ownership: the in-memory request holds its bytes values and its arrays in callback fields
// (nanopb_fields.h), so every length and count is carried whole; whoever gets one releases it with
// `TLMCRelease`. Any thread; no shared state.
// Failures: an encoding error (a value refused as too long, memory) is logged (code 1006, level 4) and
// gives no bytes at all, never a cut message: the batch is then not sent and its events stay stored.
// Decoding errors answer an all-zero response and an error of domain "NSURLErrorDomain", code -1.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"
#include "services/transport/event.h"
#include "services/transport/nanopb_fields.h"
#include "services/transport/upload.pb.h"

namespace services {

using TLMCEvents = std::vector<std::shared_ptr<TLMEvent>>;

inline constexpr const char* kTLMCLibraryVersion = "9.1.2";
inline constexpr const char* kTLMCAPIKeyHeader = "X-Goog-Api-Key";

// A bytes field holding the bytes; a missing value gives an empty one (written as a zero-length
// field). A value too long for a bytes block is refused: it fails the encoding (logged there).
[[nodiscard]] pb_callback_t TLMCBytesFromString(const std::optional<std::string>& string);
[[nodiscard]] pb_callback_t TLMCBytesFromData(const std::optional<platform::Data>& data);

// The device and application facts of every log source request.
[[nodiscard]] tlmc_AppleClientDescription TLMCBuildClientDescription();
[[nodiscard]] tlmc_EventRecord TLMCBuildEventRecord(const TLMEvent& event);
[[nodiscard]] tlmc_LogSourceRequest TLMCBuildLogSourceRequest(std::int32_t logSource, const TLMCEvents& events);
// Mapping IDs in ascending order.
[[nodiscard]] tlmc_BatchUploadRequest TLMCBuildBatchUploadRequest(const std::map<std::string, TLMCEvents>& eventsByMappingID);
// Empty (after a log line) when the message cannot be encoded whole.
[[nodiscard]] platform::Data TLMCSerializeBatchUploadRequest(const tlmc_BatchUploadRequest& request);
// All zero with `error` set when the bytes do not decode.
[[nodiscard]] tlmc_UploadResponse TLMCParseUploadResponse(const platform::Data& data, platform::Error* error);

void TLMCRelease(tlmc_BatchUploadRequest& request);
void TLMCRelease(tlmc_UploadResponse& response);

// The mapping ID's leading decimal integer (0 when there is none), saturated to 32 bits.
[[nodiscard]] std::int32_t TLMCLogSourceFromMappingID(const std::string& mappingID);
// The events grouped by mapping ID, encoded; empty when there is nothing to encode or the request
// cannot be encoded whole.
[[nodiscard]] platform::Data TLMCConstructRequestProtoWithEvents(const TLMCEvents& events);

class TLMCCompressionHelper {
 public:
  // Null for empty input, input of 4 GiB or more, or a zlib error.
  [[nodiscard]] static std::optional<platform::Data> gzippedData(const platform::Data& data);
  [[nodiscard]] static bool isGzipped(const platform::Data& data);
};

// The target's short name in the user agent ("cct", "fll", "csh", "int", else "unknown").
std::string TLMCTargetShortName(std::int64_t target);
std::string TLMCUserAgentForTarget(std::int64_t target);

// The POST request carrying `body` to `url` for `target`; the API key header only when `apiKey` is
// given (the caller's rule decides per target), marked as a credential. Null for an empty body.
[[nodiscard]] std::optional<platform::URLRequest> TLMCConstructRequest(const platform::URL& url, std::int64_t target,
                                                                      const platform::Data& body,
                                                                      const std::optional<std::string>& apiKey);

}  // namespace services
