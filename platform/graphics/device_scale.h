// The pixel scale a graphics context draws at, for drawing code that keeps a picture of its own output
// for later passes: the kept picture must match the target's pixel grid to be copied back unchanged.
// Same thread rules as the context.
#pragma once

#include "platform/graphics/context.h"

namespace platform {

// Pixels of the context's target per point at its current transform; 1 for a recording context.
double deviceScale(const GraphicsContext& context);

}  // namespace platform
