// The sign-in's resource bundle ("ZuderuSignIn.bundle" inside the main bundle: its string table, logo
// and label font) and the one-time registration of that font with the text layer.
// Any thread. Failures are silent: without the bundle or its font, the button falls back to the bold
// system font and strings to their default texts.
#pragma once

#include <memory>

#include "platform/system/bundle.h"

namespace signin {

inline constexpr const char* kSGNFrameworkBundleName = "ZuderuSignIn.bundle";

// The bundle at the main bundle's resource path, or null when it is not there. Looked up on every call.
std::shared_ptr<platform::Bundle> sgn_frameworkBundle();
// Registers the bundle's fonts once per run; later calls do nothing. A font the text layer already
// has under that name is left alone.
void sgn_registerFonts();
// The registration body without the once-only guard: the number of fonts it registered. For tests.
int sgn_registerFontsUnguarded();

}  // namespace signin
