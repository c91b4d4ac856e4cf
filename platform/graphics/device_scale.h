// The pixel scale a graphics context draws at, for drawing code that keeps a picture of its own output
// for later passes: the kept picture must match the target's pixel grid to be copied back unchanged.
// Same thread rules as the context.
#pragma once

#include "platform/graphics/context.h"

namespace platform {

// Pixels of the context's target per point at its current transform; 1 for a recording context.
double deviceScale(const GraphicsContext& context);

// The distance, in the context's current units, that moves `point` onto the nearest corner of a whole
// pixel of the target: a kept picture drawn there is copied, not resampled. (0, 0) for a recording
// context.
Point pixelAlignment(const GraphicsContext& context, Point point);

}  // namespace platform
