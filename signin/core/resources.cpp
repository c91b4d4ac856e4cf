#include "signin/core/resources.h"

#include <mutex>
#include <string>

#include "platform/graphics/font.h"

namespace signin {
namespace {

constexpr const char* kFontNames[] = {"Roboto-Bold"};
constexpr const char* kFontType = "ttf";
// The platform's system font size, at which the name is tried.
constexpr double kSystemFontSize = 17;

}  // namespace

std::shared_ptr<platform::Bundle> sgn_frameworkBundle() {
  const std::string& resources = platform::Bundle::mainBundle()->resourcePath();
  return platform::Bundle::bundleWithPath(resources + "/" + kSGNFrameworkBundleName);
}

int sgn_registerFontsUnguarded() {
  int registered = 0;
  for (const char* name : kFontNames) {
    if (platform::Font::fontWithName(name, kSystemFontSize)) continue;
    auto bundle = sgn_frameworkBundle();
    if (!bundle) continue;
    std::string path = bundle->pathForResource(name, kFontType);
    if (path.empty()) continue;
    // A font that does not register leaves the fallback in place; nothing to report.
    if (platform::Font::registerFontFile(path)) ++registered;
  }
  return registered;
}

void sgn_registerFonts() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sgn_registerFontsUnguarded(); });
}

}  // namespace signin
