#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view AVMediaTypeAudio = "soun";

// The stream format of a track as its source stores it.
struct AudioStreamBasicDescription {
  double sampleRate = 0;
  std::uint32_t formatID = 0;  // four-character code: 'lpcm', '.mp3', 'flac', 'vorb', 'opus'
  std::uint32_t channelsPerFrame = 0;
};

class FormatDescription {
 public:
  FormatDescription(std::string mediaType, std::optional<AudioStreamBasicDescription> description)
      : mediaType_(std::move(mediaType)), description_(description) {}

  const std::string& mediaType() const { return mediaType_; }
  // The audio stream description; nothing for a description of another media type.
  const std::optional<AudioStreamBasicDescription>& streamBasicDescription() const { return description_; }

 private:
  std::string mediaType_;
  std::optional<AudioStreamBasicDescription> description_;
};

class URLAsset;

// One track of a loaded asset. Audio assets have one audio track.
class AssetTrack {
 public:
  AssetTrack(std::weak_ptr<URLAsset> asset, std::string mediaType, std::vector<FormatDescription> formatDescriptions)
      : asset_(std::move(asset)), mediaType_(std::move(mediaType)), formatDescriptions_(std::move(formatDescriptions)) {}

  std::shared_ptr<URLAsset> asset() const { return asset_.lock(); }
  const std::string& mediaType() const { return mediaType_; }
  const std::vector<FormatDescription>& formatDescriptions() const { return formatDescriptions_; }

 private:
  std::weak_ptr<URLAsset> asset_;
  std::string mediaType_;
  std::vector<FormatDescription> formatDescriptions_;
};

}  // namespace platform
