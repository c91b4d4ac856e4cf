// Small helpers of the crash reporter for ordinary threads: file removal, new UUID strings, delayed
// blocks, monotonic time marks, and the loader's symbol lookup for an address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class DispatchQueue;
}

namespace crash {

// True when the file was removed or did not exist.
bool CRSRemoveFileIfPresent(const char* path);
// A new random (version 4) UUID in the standard upper-case text form.
std::string CRSNewUUIDString();
void CRSRunBlockAfterDelay(double seconds, const std::shared_ptr<platform::DispatchQueue>& queue,
                           std::function<void()> block);
// The monotonic clock in nanoseconds, and the milliseconds since such a mark.
std::uint64_t CRSProfilingMarkStart();
double CRSProfilingMarkEnd(std::uint64_t mark);
// The symbol and image holding `address`: a part the lookup leaves empty is "unknown"; a failed lookup
// passes null for both.
void CRSImageNameForAddress(std::uint64_t address, const std::function<void(const char* symbol, const char* path)>& block);

}  // namespace crash
