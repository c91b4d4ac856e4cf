// The one process-wide lock of the fetcher library: it serialises server-trust evaluation and the
// user-agent cache, as both are shared by every fetcher. Held only briefly; never while caller code runs.
#pragma once

#include <mutex>

namespace fetcher {

std::recursive_mutex& processWideFetcherLock();

// Which lock guards what, written next to the members. The fetcher's lock is recursive, which the
// compiler's lock analysis cannot model, so these stay documentation; plain mutexes elsewhere use the
// checked PL_GUARDED_BY of platform/foundation/thread_annotations.h.
#define HF_GUARDED_BY(x)
#define HF_REQUIRES(x)

}  // namespace fetcher
