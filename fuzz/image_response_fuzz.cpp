// libFuzzer target: any bytes as the body of an image answer, through the image response serialiser
// under each declared type (the direct PNG and JPEG paths, the generic one) with and without inflation.
#include <cstddef>
#include <cstdint>

#include "net/httpclient_image/image_response_serializer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::URL url = *platform::URL::URLWithString("https://covers.example/fuzz");
  const platform::Data body(data, data + size);
  for (const char* type : {"image/png", "image/jpeg", "image/gif", "text/html"}) {
    const platform::HTTPURLResponse response(url, 200, platform::HTTPHeaders{{"Content-Type", type}});
    for (bool inflate : {true, false}) {
      httpclient::HCImageResponseSerializer serializer;
      serializer.setImageScale(2);
      serializer.setAutomaticallyInflatesResponseImage(inflate);
      std::optional<platform::Error> error;
      const platform::Value image = serializer.responseObjectForResponse(response, body, &error);
      // Exactly one of a picture or an error.
      if (image.isNil() == !error.has_value()) __builtin_trap();
    }
  }
  return 0;
}
