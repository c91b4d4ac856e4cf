/*
 * Decides whether a genre's system name marks it as explicit, by comparing the whole name without
 * regard to case.
 */
#include "app/data/records/pl_genre.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace app {

namespace {

constexpr std::array<const char*, 2> kExplicitGenres = {"erotica", "erotic literature"};

}  // namespace

bool PLGenre::isSystemNameExplicit(const std::optional<std::string>& name) {
  if (!name) return false;
  std::string lower = *name;
  // The unsigned char parameter matters: tolower is undefined for negative values, which UTF-8
  // bytes can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(kExplicitGenres.begin(), kExplicitGenres.end(), [&](const char* g) { return lower == g; });
}

}  // namespace app
