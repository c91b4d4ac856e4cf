// The rule of the operations that touch the main context directly: they run on the main thread, and a
// call from anywhere else is a programming error that stops the process at once, before it can race
// the screens on the main context.
#pragma once

namespace app {

// Stops the process with an assertion naming "[NSThread isMainThread]" and the calling operation when
// the calling thread is not the main thread.
void assertMainThread(const char* operation);

}  // namespace app
