// The kit's one threading rule: every view, layer, control and controller is touched on the main thread
// only. A call from any other thread is a programming error; `requireMainThread` stops the process with a
// message naming the operation, before any state is touched.
#pragma once

namespace platform {

void requireMainThread(const char* operation);

}  // namespace platform
