// What the records ask of the image loader. The image loader implements it and installs itself as the
// shared one; tests install their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace app {

// An image view as the records hand it to the image loader.
class PLImageViewing {
 public:
  virtual ~PLImageViewing() = default;
  virtual double frameHeight() const = 0;
  // Shows the image the loader delivers (null clears the view); main thread. Views the loader cannot
  // fill keep the default, which ignores it.
  virtual void setImage(const std::shared_ptr<platform::Object>& /*image*/) {}
};

class PLImageLoaderInterface {
 public:
  virtual ~PLImageLoaderInterface() = default;

  // Null until an image loader is installed.
  static std::shared_ptr<PLImageLoaderInterface> shared();
  static void setShared(std::shared_ptr<PLImageLoaderInterface> loader);

  // Loads the picture at the address into the view, or the named image asset when there is none.
  virtual void loadImageOrDefault(const std::shared_ptr<PLImageViewing>& view,
                                  const std::optional<std::string>& imageUrl,
                                  const std::optional<std::string>& defaultImage) = 0;
  // The picture's bytes, from the cache or fetched on the calling thread.
  virtual std::optional<platform::Data> getImageData(const std::optional<std::string>& imageUrl, int size) = 0;
  // Images of the view layer: one decoded from bytes (null when they are no image), a named asset.
  virtual std::shared_ptr<platform::Object> imageWithData(const platform::Data& data) = 0;
  virtual std::shared_ptr<platform::Object> imageNamed(const std::string& name) = 0;
};

}  // namespace app
