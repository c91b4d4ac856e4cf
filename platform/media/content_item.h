/*
 * Holds the identifier, title, flags and artwork of one browsing node as plain values behind
 * getters and setters. The identifier is fixed at creation; everything else starts empty or false
 * and is filled in through the setters afterwards. Nothing here locks, so a node shared between
 * threads needs its changes finished before it is handed over.
 */
#pragma once

#include <memory>
#include <string>

#include "platform/media/media_item_artwork.h"

namespace platform {

// One node of the browsing tree a car head unit shows: a container to open or an item to play.
class ContentItem {
 public:
  static std::shared_ptr<ContentItem> create(std::string identifier) {
    // std::make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<ContentItem>(new ContentItem(std::move(identifier)));
  }

  const std::string& identifier() const { return identifier_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  bool isPlayable() const { return playable_; }
  void setPlayable(bool playable) { playable_ = playable; }
  bool isContainer() const { return container_; }
  void setContainer(bool container) { container_ = container; }
  bool isExplicitContent() const { return explicitContent_; }
  void setExplicitContent(bool explicitContent) { explicitContent_ = explicitContent; }
  bool isStreamingContent() const { return streamingContent_; }
  void setStreamingContent(bool streamingContent) { streamingContent_ = streamingContent; }
  const std::shared_ptr<MediaItemArtwork>& artwork() const { return artwork_; }
  void setArtwork(std::shared_ptr<MediaItemArtwork> artwork) { artwork_ = std::move(artwork); }

 private:
  explicit ContentItem(std::string identifier) : identifier_(std::move(identifier)) {}

  std::string identifier_;
  std::string title_;
  // The flags are independent: setting one leaves the others alone, so a node can be both playable
  // and a container.
  bool playable_ = false;
  bool container_ = false;
  bool explicitContent_ = false;
  bool streamingContent_ = false;
  std::shared_ptr<MediaItemArtwork> artwork_;
};

}  // namespace platform
