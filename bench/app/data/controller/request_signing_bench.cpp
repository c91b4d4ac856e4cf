// Signing catalogue requests: the bare MD5 of a "getrecs" query and the key, the same query encoded and
// signed, and the whole request built (common items, address, checksum, headers), over 100,000
// requests with distinct timestamps each.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/data/wire/app_config.h"
#include "app/data/records/pl_user.h"
#include "app/data/wire/query_encoder.h"
#include "app/data/wire/request_builder.h"
#include "app/data/wire/request_signing.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/system/container.h"

using namespace app;

namespace {

// Measures the signing of a request in three widening steps: hashing prepared bytes, encoding and
// signing, and building the whole request. Each iteration handles this many requests and reports
// them as items, so the rates compare directly and the gaps between them show what each step adds.
// The last benchmark also replaces the process-wide container root and clock, and must put them
// back when it ends.
constexpr int kRequests = 100'000;
// In milliseconds. Adding up to 99,999 keeps the number at 13 digits, so the signed texts all have
// the same length.
constexpr std::int64_t kFirstTimestamp = 1'700'000'000'000;
// Larger than 2,147,483,647, so it doesn't fit a signed 32-bit integer. The request benchmark sets
// the same number as its user's uid.
constexpr const char* kUserId = "2147484648";

std::vector<platform::URLQueryItem> getrecsItems(std::int64_t timestamp) {
  return {{"limit", "40"}, {"offset", "80"}, {"ff", "t"}, {"timestamp", std::to_string(timestamp)}, {"user", kUserId}};
}

void BM_BareMD5(benchmark::State& state) {
  // Prepared before the timed loop, so that only the hashing is measured. The key follows the
  // encoded query directly.
  std::vector<std::string> signedBytes;
  for (int i = 0; i < kRequests; ++i) {
    signedBytes.push_back(encodeQuery(getrecsItems(kFirstTimestamp + i)) + AppConfig::kDefaultSigningKey);
  }
  // One context and one fetched algorithm for the whole run: the cheapest way OpenSSL offers.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  for (auto _ : state) {
    for (const auto& bytes : signedBytes) {
      // Initialising again resets the context after the previous final call, which is what lets
      // one context serve all the messages.
      EVP_DigestInit_ex(context, md5, nullptr);
      EVP_DigestUpdate(context, bytes.data(), bytes.size());
      EVP_DigestFinal_ex(context, digest.data(), &length);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  EVP_MD_CTX_free(context);
  EVP_MD_free(md5);
}
BENCHMARK(BM_BareMD5)->Unit(benchmark::kMillisecond);

void BM_EncodeAndSign(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      // The item list is built inside the timed loop too, so its allocations are part of this
      // figure.
      benchmark::DoNotOptimize(
          requestChecksum(encodeQuery(getrecsItems(kFirstTimestamp + i)), AppConfig::kDefaultSigningKey));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_EncodeAndSign)->Unit(benchmark::kMillisecond);

// The clock moves one millisecond per reading, so every request has its own timestamp.
class SteppingClock final : public platform::Clock {
 public:
  // The extra half millisecond keeps the value clear of rounding: 1,700,000,000,001 becomes
  // 1700000000.0015 s, which truncates back to the same millisecond even if the double lies
  // slightly low. The count carries on across iterations, so timestamps don't repeat within a run.
  double now() const override { return static_cast<double>(millis_++) / 1000 + 0.0005; }
  double monotonic() const override { return 0; }
  // Drops the callback, so nothing scheduled on this clock ever fires.
  Deadline schedule(double, Callback) override { return 0; }
  bool cancel(Deadline) override { return false; }

 private:
  mutable std::int64_t millis_ = kFirstTimestamp;
};

void BM_BuildRequest(benchmark::State& state) {
  auto root = std::filesystem::temp_directory_path() / "pelloran-signing-bench";
  platform::Container::setRoot(root.string());
  auto defaults = std::make_shared<platform::UserDefaults>("signing-bench");
  defaults->setBool(true, RequestBuilder::kFamilyFriendlyKey);
  auto user = std::make_shared<PLUser>();
  user->setUid(2147484648);
  user->setToken("session-token");
  platform::Clock::setCurrent(std::make_shared<SteppingClock>());
  // One object plays both roles and is therefore passed twice below. It is declared before the
  // builder, so it is destroyed after it.
  struct Identity final : RequestUserSource, InstallationIDSource {
    std::shared_ptr<PLUser> user;
    std::shared_ptr<PLUser> getUser() override { return user; }
    std::optional<std::string> instanceId() const override { return "installation"; }
  } identity;
  identity.user = user;
  RequestBuilder builder(AppConfig{}, defaults, "214", identity, identity);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      benchmark::DoNotOptimize(builder.getPelloranRequest("getrecs", {{"limit", "40"}, {"offset", "80"}}, nullptr));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  // Teardown starts once the last request is built; the folder is deleted last, when the container
  // root no longer points to it.
  platform::Clock::setCurrent(nullptr);
  defaults->removePersistentDomainForName("signing-bench");
  platform::Container::setRoot("");
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_BuildRequest)->Unit(benchmark::kMillisecond);

}  // namespace
