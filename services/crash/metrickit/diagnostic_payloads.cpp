/*
 * Keeps a process-wide list of weak subscriber references and hands payloads to those still alive.
 * Adding, removing and delivering share the list under one mutex.
 */
#include "services/crash/metrickit/diagnostic_payloads.h"

#include <algorithm>
#include <cstdlib>

#include "platform/system/device.h"

namespace crash {
namespace {
constexpr long kFirstVersionWithPayloads = 15;
}  // namespace

MetricManager& MetricManager::sharedManager() {
  static MetricManager manager;
  return manager;
}

bool MetricManager::isAvailable() {
  const std::string version = platform::DeviceInfo::current().systemVersion;
  // Only the leading number counts: "15.4.1" reads as 15 and passes, while text without one reads
  // as 0.
  return std::strtol(version.c_str(), nullptr, 10) >= kFirstVersionWithPayloads;
}

void MetricManager::addSubscriber(const std::shared_ptr<MetricManagerSubscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscriber);
}

void MetricManager::removeSubscriber(const std::shared_ptr<MetricManagerSubscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(),
                                    [&](const std::weak_ptr<MetricManagerSubscriber>& weak) {
                                      auto live = weak.lock();
                                      // Expired entries are swept out in the same pass, and a
                                      // subscriber added twice loses both entries.
                                      return !live || live == subscriber;
                                    }),
                     subscribers_.end());
}

void MetricManager::deliverDiagnosticPayloads(const std::vector<std::shared_ptr<DiagnosticPayload>>& payloads) {
  std::vector<std::shared_ptr<MetricManagerSubscriber>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : subscribers_) {
      if (auto subscriber = weak.lock()) live.push_back(std::move(subscriber));
    }
  }
  // The lock is released by now, so a subscriber can add or remove subscribers from its callback
  // without deadlock; the strong references keep each one alive meanwhile.
  for (const auto& subscriber : live) subscriber->didReceiveDiagnosticPayloads(payloads);
}

}  // namespace crash
