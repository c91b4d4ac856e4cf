/*
 * Creates artwork objects and gives them a text form; no image is drawn here, since the handler is
 * only stored.
 */
#include "platform/media/media_item_artwork.h"

#include "platform/foundation/format.h"

namespace platform {

std::shared_ptr<MediaItemArtwork> MediaItemArtwork::create(Size boundsSize, RequestHandler requestHandler) {
  return std::shared_ptr<MediaItemArtwork>(new MediaItemArtwork(boundsSize, std::move(requestHandler)));
}

std::string MediaItemArtwork::description() const {
  // Bounds of 600 by 400 print as {600.0, 400.0}.
  return format("<MediaItemArtwork: %p bounds={%0.1f, %0.1f}>", static_cast<const void*>(this), bounds_.width, bounds_.height);
}

}  // namespace platform
