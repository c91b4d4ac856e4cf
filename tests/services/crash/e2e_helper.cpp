// The application side of the end-to-end crash test, built without sanitizers (they own the signal
// handlers and stacks that crash capture installs). Paths and the service address come from the
// environment the test sets ($PELLORAN_HOME, $PELLORAN_BUNDLE, $PELLORAN_SERVICES_URL).
//   crash      configure, write breadcrumbs, keys and an error, then a real SIGSEGV
//   exception  configure, write a line, then an uncaught C++ exception
//   overflow   configure, write a line, then endless recursion on a plain std::thread
//   send       configure and keep running until the file named by the second argument exists
//   decide     as send, with collection off: takes the unsent report, appends a line to it, then sends
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url_session_configuration.h"
#include "services/core/app/app.h"
#include "services/crash/capture/context.h"
#include "services/crash/vadizeridar.h"
#include "services/registration/registration.h"

namespace {

constexpr double kSendSeconds = 60;

// The context counts as initialised once its set-up group has completed, which may be just after the
// start returns; writes before that are dropped. Waits for it without turning the main run loop (a
// crash before the first main-queue turn must leave the launch marker).
bool waitForContext() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!crash::CRSContextIsInitialized()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

__attribute__((noinline)) int recurseWithoutEnd(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (pad[0] == 0 && depth < 0) return 0;  // never: the recursion runs until the stack ends
  return recurseWithoutEnd(depth + 1) + pad[0];
}

// Waits until the breadcrumb writes queued so far are on disk.
void flushLogging() {
  if (auto queue = crash::CRSContextLoggingQueue()) queue->sync([] {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  // The stand-in service server speaks plain HTTP on loopback.
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  services::RegisterServiceLibraries();
  services::DIRAzi::configure();
  const auto reporter = DZVadizeridar::vadizeridar();
  if (!reporter->isReporter()) return 3;
  if (!waitForContext()) return 6;

  if (mode == "crash") {
    reporter->log("first line from run 1");
    reporter->logWithFormat("%s line %d $ %@", "saveData", 42, platform::Value("disk full"));
    reporter->setUserID("user-2147484648");
    reporter->setCustomValue(platform::Value("chapter-12"), "current-chapter");
    reporter->recordError(platform::Error("PelloranLoginDomain", -7));
    flushLogging();
    std::fflush(nullptr);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 4;
  }
  if (mode == "exception") {
    reporter->log("line before the exception");
    flushLogging();
    throw std::runtime_error("the catalogue is gone");
  }
  if (mode == "overflow") {
    reporter->log("line before the overflow");
    flushLogging();
    std::thread([] { recurseWithoutEnd(0); }).join();
    return 4;
  }
  if (mode == "decide" && argc >= 3) {
    std::atomic<bool> hadReport{false};
    reporter->checkAndUpdateUnsentReportsWithCompletion([&](std::shared_ptr<DZVadizeridarReport> report) {
      if (report) {
        report->log("appended in run 2");
        flushLogging();
        hadReport = true;
      }
      reporter->sendUnsentReports();
    });
    const std::filesystem::path stop = argv[2];
    platform::RunLoop::main().runUntil([&] { return std::filesystem::exists(stop); }, kSendSeconds);
    if (!hadReport) return 7;
    return std::filesystem::exists(stop) ? 0 : 5;
  }
  if (mode == "send" && argc >= 3) {
    const std::filesystem::path stop = argv[2];
    platform::RunLoop::main().runUntil([&] { return std::filesystem::exists(stop); }, kSendSeconds);
    return std::filesystem::exists(stop) ? 0 : 5;
  }
  return 2;
}
