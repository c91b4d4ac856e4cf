#pragma once

// Pictures of the stand-in catalogue: a generated cover per book and a portrait per person, served under
// "/pictures/covers/<book id>.png" and "/pictures/people/<name>.png" as PNG files. The picture service's
// size request is a suffix of the address, "=s<pixels>": the picture comes back that many pixels square
// (without one, or with 0, at its natural size). "/pictures/notimage" answers bytes that are no image
// under an image type, for clients that must cope with them. Everything else answers 404.

#include <optional>
#include <string>

#include "tools/catalogue-server/catalogue.h"

namespace catalogue {

inline constexpr const char* kPicturesRoute = "/pictures/";
inline constexpr int kPictureNaturalPixels = 200;
// Larger requests are answered at this size: a stand-in need not draw posters.
inline constexpr int kPictureLargestPixels = 1024;

struct PictureAnswer {
  int status = 404;
  std::string contentType = "text/plain";
  std::string bytes = "Not found";
};

// The answer for a path below "/pictures/" (without that prefix), e.g. "covers/1001.png=s132".
PictureAnswer answerPicture(const std::string& path);

// A square PNG of `pixels` side whose colours follow `seed`; `portrait` draws a head and shoulders.
std::string drawPicture(const std::string& seed, int pixels, bool portrait);

// The address of a book's cover and of a person's portrait on the server at `baseUrl`.
std::string coverAddress(const std::string& baseUrl, long long bookId);
std::string portraitAddress(const std::string& baseUrl, const std::string& name);

// Points every book's cover and every person's picture of the catalogue at the server at `baseUrl`
// (people without a picture keep none).
void pointPicturesAt(Catalogue& catalogue, const std::string& baseUrl);

}  // namespace catalogue
