#include "app/data/features/src/chapter_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/foundation/format.h"
#include "platform/media/asset_reader.h"
#include "platform/media/url_asset.h"
#include "platform/net/http_url_response.h"

namespace app {

namespace chapter_check {
namespace {

constexpr const char* kAudioTypePrefix = "audio/";
constexpr const char* kOctetStreamType = "application/octet-stream";
constexpr const char* kContentRange = "Content-Range";
constexpr int kPartialContent = 206;
constexpr int kRangeNotSatisfiable = 416;
// A local file's start decodes in milliseconds; this only bounds a decoder that never answers.
constexpr auto kDecodeTimeout = std::chrono::seconds(20);

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The RIFF header's own length ("RIFF", size, "WAVE"): the whole file is 8 bytes more. A file shorter
// than that was cut; nothing to say for other formats.
std::optional<std::uint64_t> riffLength(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::array<unsigned char, 12> header{};
  if (!file.read(reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
  if (std::string(header.begin(), header.begin() + 4) != "RIFF") return std::nullopt;
  const std::uint64_t size = std::uint64_t{header[4]} | std::uint64_t{header[5]} << 8 |
                             std::uint64_t{header[6]} << 16 | std::uint64_t{header[7]} << 24;
  return size + 8;
}

// Whether the file's first frames decode into samples.
bool firstFramesDecode(const std::string& path) {
  auto asset = platform::URLAsset::create(platform::URL::fileURLWithPath(path));
  struct Wait {
    std::mutex mutex;
    std::condition_variable loaded;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  asset->loadValuesAsynchronouslyForKeys({std::string(platform::AVAssetKeyPlayable)}, [wait] {
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->loaded.notify_all();
  });
  {
    std::unique_lock lock(wait->mutex);
    if (!wait->loaded.wait_for(lock, kDecodeTimeout, [&] { return wait->done; })) {
      lock.unlock();
      asset->cancelLoading();
      return false;
    }
  }
  if (asset->statusOfValueForKey(platform::AVAssetKeyPlayable, nullptr) != platform::KeyValueStatus::Loaded ||
      !asset->isPlayable()) {
    return false;
  }
  auto tracks = asset->tracksWithMediaType(platform::AVMediaTypeAudio);
  if (tracks.empty()) return false;
  auto reader = platform::AssetReader::create(asset, nullptr);
  if (!reader) return false;
  auto output = platform::AssetReaderTrackOutput::create(
      tracks.front(), platform::Dictionary{{std::string(platform::AVFormatIDKey), platform::kAudioFormatLinearPCM},
                                           {std::string(platform::AVLinearPCMBitDepthKey), 16},
                                           {std::string(platform::AVLinearPCMIsBigEndianKey), false},
                                           {std::string(platform::AVLinearPCMIsFloatKey), false},
                                           {std::string(platform::AVLinearPCMIsNonInterleaved), false}});
  if (!reader->canAddOutput(output)) return false;
  reader->addOutput(output);
  if (!reader->startReading()) return false;
  auto first = output->copyNextSampleBuffer();
  reader->cancelReading();
  return first && first->numSamples() > 0;
}

// The whole file's length the answer announces; nothing when a partial answer does not say it. A
// resumed download (206) holds the part an earlier transfer left and this answer's range, which the
// session appends only when it starts where that part ends: the file is as long as the entity's total
// from Content-Range ("bytes first-last/total"), or, with the total unknown ("*"), as the byte after
// the range's last.
std::optional<std::int64_t> announcedLength(const platform::HTTPURLResponse& response) {
  if (response.statusCode() == kRangeNotSatisfiable) return response.unsatisfiedRangeLength();
  if (response.statusCode() != kPartialContent) return response.expectedContentLength();
  const auto range = response.contentRange();
  if (!range) return std::nullopt;
  return range->end();
}

}  // namespace

std::optional<std::string> refusal(const platform::URLSessionDownloadTask& task, const std::string& path) {
  const auto response = task.response();
  const std::string type = response && response->MIMEType() ? lowercase(*response->MIMEType()) : std::string();
  // A 416 that ended a download with its part carries no body of the chapter, so its type says nothing:
  // the part's length against the complete length it names, and its frames, decide.
  const bool partWasWhole = response && response->statusCode() == kRangeNotSatisfiable;
  if (!partWasWhole && !type.starts_with(kAudioTypePrefix) && type != kOctetStreamType) {
    return platform::format("its type is %@, not audio", type.empty() ? std::string("missing") : type);
  }
  std::error_code failure;
  const std::uintmax_t size = std::filesystem::file_size(path, failure);
  if (failure) return platform::format("it cannot be read: %@", failure.message());
  const auto announced = announcedLength(*response);
  if (!announced) {
    const auto range = response->valueForHTTPHeaderField(kContentRange);
    if (!range) return std::string("its partial answer has no Content-Range");
    return platform::format("its partial answer's Content-Range \"%@\" cannot be read", *range);
  }
  if (*announced != platform::HTTPURLResponse::kUnknownLength && static_cast<std::uintmax_t>(*announced) != size) {
    return platform::format("%llu bytes came of %lld announced", static_cast<unsigned long long>(size),
                            static_cast<long long>(*announced));
  }
  if (auto declared = riffLength(path); declared && *declared > size) {
    return platform::format("%llu bytes came of the %llu its header announces", static_cast<unsigned long long>(size),
                            static_cast<unsigned long long>(*declared));
  }
  if (!firstFramesDecode(path)) return std::string(kUndecodable);
  return std::nullopt;
}

}  // namespace chapter_check

}  // namespace app
