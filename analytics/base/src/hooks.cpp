/*
 * Holds the process-wide hooks object behind one mutex; current() hands out a shared pointer, so
 * hooks already obtained stay alive after install() replaces them.
 */
#include "analytics/base/hooks.h"

#include <mutex>

namespace analytics {
namespace {

std::mutex gMutex;
std::shared_ptr<MSRAnalyticsHooks>& installed() {
  static auto* hooks = new std::shared_ptr<MSRAnalyticsHooks>(std::make_shared<MSRAnalyticsHooks>());
  return *hooks;
}

}  // namespace

std::shared_ptr<MSRAnalyticsHooks> MSRAnalyticsHooks::current() {
  std::lock_guard lock(gMutex);
  return installed();
}

void MSRAnalyticsHooks::install(std::shared_ptr<MSRAnalyticsHooks> hooks) {
  std::lock_guard lock(gMutex);
  // Null puts the default hooks back, so current() does not return null.
  installed() = hooks ? std::move(hooks) : std::make_shared<MSRAnalyticsHooks>();
}

}  // namespace analytics
