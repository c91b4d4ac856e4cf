// libFuzzer target: the input chooses a window's size and scale, a tree of views and layers, and the
// changes made to it one after another; after each change the window's kept picture, painted again
// only where something changed, must be the picture a whole paint gives, pixel for pixel. A mismatch
// aborts with the step that made it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/paint_check/paint_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int kMostSteps = 200;
  std::size_t at = 0;
  // Past the end of the input every choice is the first one.
  const auto choose = [&](std::uint32_t n) -> std::uint32_t {
    if (n <= 1) return 0;
    std::uint32_t value = 0;
    for (std::uint32_t range = 1; range < n && at < size; range <<= 8) value = (value << 8) | data[at++];
    return value % n;
  };
  const double scales[] = {1, 1.5, 2, 3};
  const double scale = scales[choose(4)];
  const platform::Size windowSize{80.0 + choose(160), 80.0 + choose(200)};
  auto clock = std::make_shared<platform::ManualClock>();
  platform::Clock::setCurrent(clock);
  {
    paintcheck::PaintSteps paint(choose, clock, windowSize, scale);
    if (paint.paintAndCompare() != 0) {
      std::fprintf(stderr, "partial paint: the first picture differs from a whole paint\n");
      std::abort();
    }
    for (int step = 0; step < kMostSteps && at < size; ++step) {
      std::string what, where;
      paint.change(&what);
      const int differing = paint.paintAndCompare(&where);
      if (differing != 0) {
        std::fprintf(stderr, "partial paint: step %d (%s) left %d pixels unlike a whole paint, first at %s\n", step,
                     what.c_str(), differing, where.c_str());
        std::abort();
      }
    }
  }
  paintcheck::drainMain();
  platform::Clock::setCurrent(nullptr);
  return 0;
}
