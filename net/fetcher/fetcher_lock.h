// The one process-wide lock of the fetcher library: it serialises server-trust evaluation and the
// user-agent cache, as both are shared by every fetcher. Held only briefly; never while caller code runs.
#pragma once

#include <mutex>

namespace fetcher {

std::recursive_mutex& processWideFetcherLock();

// Lock annotations for the static analysis of clang; nothing under other compilers.
#if defined(__clang__)
#define HF_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define HF_REQUIRES(x) __attribute__((requires_capability(x)))
#else
#define HF_GUARDED_BY(x)
#define HF_REQUIRES(x)
#endif

}  // namespace fetcher
