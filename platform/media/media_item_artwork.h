#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/value.h"

namespace platform {

// A picture for the system's media displays, drawn on request: the handler is asked for an image of the
// size the display wants, on whatever thread the display asks from. Images are objects of the view
// layer, so they travel as platform objects.
class MediaItemArtwork : public Object {
 public:
  struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  using RequestHandler = std::function<std::shared_ptr<Object>(Size)>;

  static std::shared_ptr<MediaItemArtwork> create(Size boundsSize, RequestHandler requestHandler);

  // The largest size it can be drawn at; the origin is always (0, 0).
  Size bounds() const { return bounds_; }
  std::shared_ptr<Object> imageWithSize(Size size) const { return requestHandler_ ? requestHandler_(size) : nullptr; }
  std::string description() const override;

 private:
  MediaItemArtwork(Size bounds, RequestHandler requestHandler) : bounds_(bounds), requestHandler_(std::move(requestHandler)) {}

  Size bounds_;
  RequestHandler requestHandler_;
};

}  // namespace platform
