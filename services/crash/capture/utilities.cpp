/*
 * Wraps clock, random, unlink and loader calls so that callers get a plain value, not errno or a C
 * struct. The functions share no state; a mark from the start function is the argument of the end
 * function.
 */
#include "services/crash/capture/utilities.h"

#include <dlfcn.h>
#include <openssl/rand.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/dispatch/queue.h"
#include "services/crash/capture/exception_capture.h"

namespace crash {

namespace {
constexpr const char* kUnknownPart = "unknown";
}  // namespace

bool CRSRemoveFileIfPresent(const char* path) {
  if (path == nullptr) return false;
  return ::unlink(path) == 0 || errno == ENOENT;
}

std::string CRSNewUUIDString() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return {};
  // The high four bits become the version digit: a random 0xAB turns into 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, so 0xFF turns into 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // 32 hex digits, four hyphens and the terminating zero make 37.
  char text[37];
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

void CRSRunBlockAfterDelay(double seconds, const std::shared_ptr<platform::DispatchQueue>& queue,
                           std::function<void()> block) {
  if (queue) queue->after(seconds, std::move(block));
}

std::uint64_t CRSProfilingMarkStart() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

double CRSProfilingMarkEnd(std::uint64_t mark) {
  // A difference of 2,500,000 ns gives 2.5; the subtraction is unsigned, so the mark must not lie
  // ahead of the clock.
  return static_cast<double>(CRSProfilingMarkStart() - mark) / 1e6;
}

void CRSImageNameForAddress(std::uint64_t address, const std::function<void(const char* symbol, const char* path)>& block) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) {
    block(nullptr, nullptr);
    return;
  }
  // The block gets a pointer into this local string, so it must copy a name it wants to keep.
  const std::string symbol = info.dli_sname != nullptr ? CRSDemangleCppSymbol(info.dli_sname) : kUnknownPart;
  block(symbol.c_str(), info.dli_fname != nullptr && info.dli_fname[0] != 0 ? info.dli_fname : kUnknownPart);
}

}  // namespace crash
