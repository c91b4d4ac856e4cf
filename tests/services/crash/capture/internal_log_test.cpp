#include "services/crash/capture/internal_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

using namespace crash;

// Formats through a pipe and returns what came out.
template <class... Args>
std::string format(const char* text, const Args&... args) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  CRSInternalLogFormat(fds[1], text, args...);
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(CRSInternalLogTest, FormatterDirectives) {
  const char* nullText = nullptr;
  EXPECT_EQ(format("plain text\n"), "plain text\n");
  EXPECT_EQ(format("WARN  [%s:%d] Unable to open %s\n", "open", 42, "/tmp/x"), "WARN  [open:42] Unable to open /tmp/x\n");
  EXPECT_EQ(format("%s", nullText), "(null)");
  EXPECT_EQ(format("%p", reinterpret_cast<void*>(0xdeadbeef)), "0xdeadbeef");
  EXPECT_EQ(format("%p", std::uint64_t{0xfedcba9876543210}), "0xfedcba9876543210");
  EXPECT_EQ(format("%p", nullptr), "0x0");
  EXPECT_EQ(format("%d %d %d", -1, 0, 2147483647), "-1 0 2147483647");
  EXPECT_EQ(format("%d", INT32_MIN), "-2147483648");
  EXPECT_EQ(format("%u", 4294967295u), "4294967295");
  EXPECT_EQ(format("%u", -1), "4294967295");  // 32 bits, unsigned
  EXPECT_EQ(format("%x %x", 0, 0xabcdefu), "0 abcdef");
  EXPECT_EQ(format("%d", std::int64_t{0x100000005}), "5");  // the low 32 bits
  // Unknown directives are written as they stand and consume nothing.
  EXPECT_EQ(format("total: %zu K", 7), "total: %zu K");
  EXPECT_EQ(format("%zu then %d", 7), "%zu then 7");
  EXPECT_EQ(format("%lld %q %% %d", 3), "%lld %q %% 3");
  // A directive without an argument left, and a trailing %.
  EXPECT_EQ(format("%d and %s", 1), "1 and %s");
  EXPECT_EQ(format("end %"), "end %");
  // %s of something that is not a string prints as a null string (never reads it as a pointer).
  EXPECT_EQ(format("%s", 12), "(null)");
}

}  // namespace
