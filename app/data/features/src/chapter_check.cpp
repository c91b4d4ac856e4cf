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
#include "platform/net/entity_answer.h"
#include "platform/net/http_url_response.h"

namespace app {

namespace chapter_check {
namespace {

constexpr int kRangeNotSatisfiable = 416;
// A local file's start decodes in milliseconds; this only bounds a decoder that never answers.
constexpr auto kDecodeTimeout = std::chrono::seconds(20);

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

}  // namespace

std::optional<platform::AnswerFault> refusal(const platform::URLSessionDownloadTask& task, const std::string& path) {
  const auto response = task.response();
  if (!response) return platform::AnswerFault{"no answer came", true};
  // A 416 that ended a download with its part carries no body of the chapter, so its type says nothing:
  // the part's length against the complete length it names, and its frames, decide.
  const bool partWasWhole = response->statusCode() == kRangeNotSatisfiable;
  std::error_code failure;
  const std::uintmax_t size = std::filesystem::file_size(path, failure);
  if (failure) return platform::AnswerFault{platform::format("it cannot be read: %@", failure.message()), true};
  // The answer judged as a stream's is (an encoded or empty file, a part that cannot be read, leaves a
  // gap or disagrees with its length); a partial answer's body was appended to what the file held.
  std::optional<std::int64_t> announced = response->unsatisfiedRangeLength();
  if (!partWasWhole) {
    const auto range = response->contentRange();
    const std::int64_t announcedBody = response->expectedContentLength();
    const auto body = static_cast<std::uintmax_t>(announcedBody >= 0 ? announcedBody : range ? range->length() : 0);
    const auto held = static_cast<std::int64_t>(size > body ? size - body : 0);
    const auto verdict = platform::judgeAnswer(*response, held, std::nullopt, platform::kAudioAccept);
    if (verdict.kind == platform::AnswerVerdict::Kind::Fault) return verdict.fault;
    announced = range ? std::optional<std::int64_t>(range->end()) : platform::entityLength(*response);
  }
  // The whole is as long as the file's own header declares, else as the answer announced.
  const auto declared = platform::declaredFileLength(path);
  if (auto cut = platform::incompleteness(static_cast<std::int64_t>(size), announced, declared)) return cut;
  if (!declared && announced && static_cast<std::uintmax_t>(*announced) != size) {
    return platform::AnswerFault{platform::format("%llu bytes came of %lld announced",
                                                  static_cast<unsigned long long>(size),
                                                  static_cast<long long>(*announced)),
                                 true};
  }
  if (!firstFramesDecode(path)) return platform::AnswerFault{kUndecodable, false};
  return std::nullopt;
}

}  // namespace chapter_check

}  // namespace app
