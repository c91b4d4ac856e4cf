// In-app purchase reporting over the store stand-in: classification of transactions against receipt
// entries, the discount overlay and exact decimal prices, the reporter's events from a receipt file in
// the bundle, the product cache and its bound, the products request, and the duplicate filter over a
// real measurement store.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "analytics/base/persisted_config.h"
#include "analytics/database/database.h"
#include "analytics/engine/iap_reporter.h"
#include "platform/dispatch/queue.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "tests/analytics/engine/engine_fixture.h"
#include "tests/analytics/engine/receipt_builder.h"
#include "tests/support/run_loop_wait.h"

namespace analytics::enginetest {
namespace {

using platform::SKPaymentTransaction;
using platform::SKPaymentTransactionRef;
using platform::SKPaymentTransactionState;
using platform::SKProduct;
using platform::SKProductDiscount;
using B = ReceiptBuilder;

// The same instant as kMay1Text. Transactions carry the number and receipt entries carry the text,
// so the two constants have to change together or the date matching in these tests breaks.
constexpr double kMay1 = 1714557600;  // 2024-05-01T10:00:00Z
constexpr const char* kMay1Text = "2024-05-01T10:00:00Z";
constexpr const char* kJun1Text = "2024-06-01T10:00:00Z";
// May has 31 days, so this is the instant written in kJun1Text.
constexpr double kJun1 = kMay1 + 31 * 86400;

// The price is decimal text, which lets amounts such as 2.01 reach the code without passing
// through a double. Passing nullopt for price or currency builds the incomplete products that must
// yield no event.
SKProduct product(const std::string& id, std::optional<std::string> price = "2.01",
                  std::optional<std::string> currency = "EUR") {
  SKProduct p;
  p.productIdentifier = id;
  p.price = std::move(price);
  p.currencyCode = std::move(currency);
  p.localizedTitle = "Title of " + id;
  return p;
}

// The default date lies 0.75 s past the whole second in kMay1Text, so a default transaction
// matches its receipt entry only if the fraction is ignored. Without otx the transaction has no
// original transaction at all, which is how a first purchase is represented here.
SKPaymentTransactionRef transaction(const std::string& productID, std::optional<std::string> tx,
                                    std::optional<std::string> otx = std::nullopt, double date = kMay1 + 0.75,
                                    std::int64_t quantity = 1,
                                    SKPaymentTransactionState state = SKPaymentTransactionState::Purchased) {
  auto t = std::make_shared<SKPaymentTransaction>();
  t->transactionState = state;
  t->transactionIdentifier = std::move(tx);
  if (otx) {
    auto original = std::make_shared<SKPaymentTransaction>();
    original->transactionIdentifier = otx;
    t->originalTransaction = original;
  }
  t->transactionDate = platform::Date{date};
  t->payment.productIdentifier = productID;
  t->payment.quantity = quantity;
  return t;
}

// Reads the number without telling a missing key from a stored one. Where presence matters, the
// tests check contains as well.
std::int64_t num(const platform::Dictionary& d, const char* key) { return d.get(key).longLongValue(); }

// ---- Classification and amounts, without the reporter's threads ----

class PurchaseParametersTest : public testing::Test {
 protected:
  // Runs the real receipt parser before the classification, so the two are tested together. A
  // receipt that yields no list is treated as one without entries, and nullopt means that no event
  // should be sent.
  std::optional<platform::Dictionary> params(const SKProduct& p, const SKPaymentTransactionRef& t, const B& receipt) {
    auto items = MSRParseReceiptPurchaseItems(receipt.build()).value_or(std::vector<MSRInAppPurchaseItem>{});
    return MSRPurchaseEventParameters(&p, t.get(), items);
  }
  // Takes everything captured so far, so lines examined by one call are gone for the next. Two
  // codes logged by the same action cannot be checked with two calls; waitForCode in the reporter
  // fixture keeps its lines instead.
  bool logged(std::int64_t code) {
    for (const auto& l : capture.sink->take()) {
      if (l.code == code) return true;
    }
    return false;
  }
  test::MonitorCapture capture;
};

TEST_F(PurchaseParametersTest, AmountsAreExactDecimals) {
  struct Case {
    const char* price;
    std::int64_t quantity;
    std::int64_t expectedPrice;
    std::int64_t expectedValue;
  };
  // Amounts are whole millionths of the currency unit. For 1.0000009 the price loses its last
  // digit and becomes 1,000,000, but ten of them come to 10.000009, or 10,000,009. Multiplying the
  // truncated price would give 10,000,000.
  const std::vector<Case> cases = {
      {"2.01", 1, 2'010'000, 2'010'000},  // a double would give 2,009,999
      {"0.29", 3, 290'000, 870'000},
      {"999.99", 1, 999'990'000, 999'990'000},
      {"1.0000009", 10, 1'000'000, 10'000'009},  // truncated once, after the product
      {"0", 1, 0, 0},
  };
  B receipt;
  receipt.purchase("coins", "1", "1", kMay1Text, 1);
  for (const auto& c : cases) {
    auto p = params(product("coins", c.price), transaction("coins", "1", std::nullopt, kMay1, c.quantity), receipt);
    ASSERT_TRUE(p) << c.price;
    EXPECT_EQ(num(*p, "price"), c.expectedPrice) << c.price;
    EXPECT_EQ(num(*p, "value"), c.expectedValue) << c.price;
    EXPECT_EQ(num(*p, "quantity"), c.quantity) << c.price;
    EXPECT_EQ(p->get("currency").stringValue(), "EUR");
    EXPECT_EQ(p->get("product_name").stringValue(), "Title of coins");
  }
  // Too large for 64 bits in millionths: no event, with a line.
  EXPECT_FALSE(params(product("coins", "99999999999999"), transaction("coins", "1"), receipt));
  // The price is close to 1e14, so in millionths it is about 1e20, beyond the signed 64-bit limit
  // of roughly 9.22e18. The event is given up rather than sent with a wrapped amount.
  EXPECT_TRUE(logged(40029));
}

TEST_F(PurchaseParametersTest, MissingPartsSuppressTheEvent) {
  B receipt;
  receipt.purchase("coins", "1", "1", kMay1Text, 1);
  auto items = *MSRParseReceiptPurchaseItems(receipt.build());
  auto t = transaction("coins", "1");
  const SKProduct noCurrency = product("coins", "1.00", std::nullopt);
  const SKProduct noPrice = product("coins", std::nullopt);
  const SKProduct noID = product("");
  const SKProduct ok = product("coins");
  // Three different gaps are tried before the log is read once: no currency, no price and no
  // product. The check for 40026 is met if at least one of them logged it; the missing event is
  // verified for each call.
  EXPECT_FALSE(MSRPurchaseEventParameters(&noCurrency, t.get(), items));
  EXPECT_FALSE(MSRPurchaseEventParameters(&noPrice, t.get(), items));
  EXPECT_FALSE(MSRPurchaseEventParameters(nullptr, t.get(), items));
  EXPECT_TRUE(logged(40026));
  EXPECT_FALSE(MSRPurchaseEventParameters(&noID, t.get(), items));
  EXPECT_TRUE(logged(40027));
  EXPECT_FALSE(MSRPurchaseEventParameters(&ok, nullptr, items));
  EXPECT_TRUE(logged(40028));
  // Quantity 0: no value, so no event.
  EXPECT_FALSE(params(ok, transaction("coins", "1", std::nullopt, kMay1, 0), receipt));
}

TEST_F(PurchaseParametersTest, Classification) {
  // One transaction classified against one receipt. Keys in expected must be present with the
  // given number, keys in absent must not exist, and the code must be among the lines logged for
  // that case.
  struct Case {
    const char* name;
    B receipt;
    SKPaymentTransactionRef t;
    std::vector<std::pair<const char*, std::int64_t>> expected;  // keys with their number
    std::vector<const char*> absent;
    std::int64_t code;
  };
  // The dedupe ID is built from the original transaction ID, the matched entry's web order ID if
  // it has one, and the product ID. These two values cover a purchase without a web order ID and
  // one with it.
  const std::int64_t consumableDid = MSRPurchaseDedupeID("1", std::nullopt, "coins");
  const std::int64_t monthlyDid = MSRPurchaseDedupeID("500", 77u, "monthly");
  std::vector<Case> cases;
  cases.push_back({"consumable, one entry, same IDs", B().purchase("coins", "1", "1", kMay1Text, 1),
                   transaction("coins", "1"), {{"_did", consumableDid}}, {"invalid", "subscription"}, 40021});
  cases.push_back({"non-consumable, one entry", B().purchase("coins", "1", "1", kMay1Text, 0),
                   transaction("coins", "1"), {{"_did", consumableDid}}, {"invalid"}, 40022});
  // The receipt has an entry with the same transaction ID but for another product. Entries are
  // matched by product, so this purchase counts as missing and gets no dedupe ID.
  cases.push_back({"missing from the receipt", B().purchase("other", "1", "1", kMay1Text, 1),
                   transaction("coins", "1"), {{"invalid", 1}}, {"_did"}, 40020});
  cases.push_back({"non-consumable restored", B().purchase("coins", "2", "1", kMay1Text, 0),
                   transaction("coins", "2", "1"), {{"invalid", 1}}, {"_did"}, 40005});
  // The IDs differ as in the restored case above, but the type is 1 instead of 0. The purchase is
  // then neither marked invalid nor given a dedupe ID.
  cases.push_back({"one entry with mismatched IDs", B().purchase("coins", "2", "1", kMay1Text, 1),
                   transaction("coins", "2", "1"), {}, {"_did", "invalid"}, 40007});
  // The transaction date ends in .75 while the receipt text has whole seconds, and the two still
  // match. No earlier period is in the receipt, so this counts as a new subscription.
  cases.push_back({"first subscription, date at whole seconds",
                   B().purchase("monthly", "500", "500", kMay1Text, 3, false, false, 77),
                   transaction("monthly", "500"), {{"subscription", 1}, {"_did", monthlyDid}},
                   {"invalid", "sub_renew", "sub_convert"}, 40008});
  // The product has two entries and the date picks the June one. The dedupe ID therefore combines
  // original ID 500 with web order ID 78, not the 77 of the first period, which gives each renewal
  // its own ID.
  cases.push_back({"subscription renewal",
                   B().purchase("monthly", "500", "500", kMay1Text, 3, false, false, 77)
                       .purchase("monthly", "501", "500", kJun1Text, 3, false, false, 78),
                   transaction("monthly", "501", "500", kJun1 + 0.2),
                   {{"sub_renew", 1}, {"_did", MSRPurchaseDedupeID("500", 78u, "monthly")}},
                   {"subscription", "sub_convert"}, 40008});
  // Differs from the renewal above in the first entry's free-trial flag. That alone turns
  // sub_renew into sub_convert, while the dedupe ID stays the same.
  cases.push_back({"renewal after a free trial converts",
                   B().purchase("monthly", "500", "500", kMay1Text, 3, true, false, 77)
                       .purchase("monthly", "501", "500", kJun1Text, 3, false, false, 78),
                   transaction("monthly", "501", "500", kJun1),
                   {{"sub_convert", 1}, {"_did", MSRPurchaseDedupeID("500", 78u, "monthly")}},
                   {"subscription", "sub_renew"}, 40008});
  // The product is in the receipt as a subscription, but no entry has the transaction's date. It
  // is marked invalid and keeps the subscription flag.
  cases.push_back({"subscription date not in the receipt",
                   B().purchase("monthly", "500", "500", kMay1Text, 3, false, false, 77),
                   transaction("monthly", "500", std::nullopt, kJun1), {{"invalid", 1}, {"subscription", 1}}, {},
                   40023});
  // Both entries match the date, so the date cannot say which one belongs to the transaction. The
  // result is invalid rather than a pick of the first match.
  cases.push_back({"two entries on the same date",
                   B().purchase("monthly", "500", "500", kMay1Text, 3).purchase("monthly", "501", "500", kMay1Text, 3),
                   transaction("monthly", "501", "500"), {{"invalid", 1}, {"subscription", 1}}, {}, 40024});
  cases.push_back({"several non-subscription entries, none on the date",
                   B().purchase("coins", "1", "1", kMay1Text, 1).purchase("coins", "2", "2", kMay1Text, 1),
                   transaction("coins", "3", std::nullopt, kJun1), {{"invalid", 1}}, {"sub_renew", "_did"}, 40020});
  // Type 2 also uses the date to choose between entries. There is no web order ID here, so the
  // dedupe ID comes from "10" and the product alone.
  cases.push_back({"non-renewing subscription",
                   B().purchase("season", "9", "9", kMay1Text, 2).purchase("season", "10", "10", kJun1Text, 2),
                   transaction("season", "10", std::nullopt, kJun1),
                   {{"subscription", 1}, {"_did", MSRPurchaseDedupeID("10", std::nullopt, "season")}}, {}, 40025});
  // A trial entry whose transaction ID differs from its original is marked invalid when no earlier
  // entry explains it. The free_trial flag is still set beside it.
  cases.push_back({"free-trial repurchase",
                   B().purchase("monthly", "501", "500", kMay1Text, 3, true, false, 77),
                   transaction("monthly", "501", "500"), {{"invalid", 1}, {"free_trial", 1}}, {}, 40011});
  for (auto& c : cases) {
    auto p = params(product(c.t->payment.productIdentifier), c.t, c.receipt);
    // Invalid purchases produce parameters too. An empty result is kept for missing parts or
    // unusable amounts, which the two tests above cover.
    ASSERT_TRUE(p) << c.name;
    for (const auto& [key, value] : c.expected) {
      EXPECT_TRUE(p->contains(key)) << c.name << " " << key;
      EXPECT_EQ(num(*p, key), value) << c.name << " " << key;
    }
    for (const char* key : c.absent) EXPECT_FALSE(p->contains(key)) << c.name << " " << key;
    EXPECT_TRUE(logged(c.code)) << c.name;
  }
}

TEST_F(PurchaseParametersTest, DiscountOverlay) {
  // A free trial: nothing paid, the list price kept as the original price.
  B trial;
  trial.purchase("monthly", "500", "500", kMay1Text, 3, true, false, 77);
  auto p = params(product("monthly", "4.99"), transaction("monthly", "500"), trial);
  ASSERT_TRUE(p);
  EXPECT_EQ(num(*p, "price"), 0);
  EXPECT_EQ(num(*p, "value"), 0);
  EXPECT_EQ(num(*p, "original_price"), 4'990'000);
  EXPECT_EQ(num(*p, "price_is_discounted"), 1);
  EXPECT_EQ(num(*p, "free_trial"), 1);
  EXPECT_TRUE(logged(40009));

  // An introductory price: the offer's price and value, the list price as the original.
  B intro;
  intro.purchase("monthly", "500", "500", kMay1Text, 3, false, true, 77);
  auto offer = product("monthly", "4.99");
  offer.introductoryPrice = SKProductDiscount{"0.99", SKProductDiscount::PayUpFront};
  // Two units at the offer price of 0.99 give a value of 1,980,000, while price stays at the
  // 990,000 of one unit. original_price is also per unit, taken from the list price of 4.99.
  p = params(offer, transaction("monthly", "500", std::nullopt, kMay1, 2), intro);
  ASSERT_TRUE(p);
  EXPECT_EQ(num(*p, "price"), 990'000);
  EXPECT_EQ(num(*p, "value"), 1'980'000);
  EXPECT_EQ(num(*p, "original_price"), 4'990'000);
  EXPECT_EQ(num(*p, "price_is_discounted"), 1);
  EXPECT_TRUE(logged(40018));

  // An introductory offer whose payment mode is a free trial counts as one.
  offer.introductoryPrice = SKProductDiscount{"0.99", SKProductDiscount::FreeTrial};
  // The receipt entry is flagged as introductory, not as a trial, so the payment mode alone
  // decides here. The 0.99 in the offer is ignored and the price becomes 0.
  p = params(offer, transaction("monthly", "500"), intro);
  ASSERT_TRUE(p);
  EXPECT_EQ(num(*p, "price"), 0);
  EXPECT_EQ(num(*p, "original_price"), 4'990'000);

  // No introductory price known: the list price stays.
  p = params(product("monthly", "4.99"), transaction("monthly", "500"), intro);
  ASSERT_TRUE(p);
  EXPECT_EQ(num(*p, "price"), 4'990'000);
  // A missing original_price means the amounts were left undiscounted, although the receipt marks
  // the entry as introductory.
  EXPECT_FALSE(p->contains("original_price"));
}

// ---- The reporter with the store stand-in and a receipt in the bundle ----

class PurchaseReporterTest : public testing::Test {
 protected:
  // The catalogue, the product cache and the installed hooks are shared by the whole process, so
  // they are reset before each test. The log is drained last, which keeps lines written during
  // setup from satisfying a later waitForCode.
  void SetUp() override {
    platform::SKStoreCatalogue::reset();
    MSRInAppPurchaseProductCache::sharedInstance().resetForTesting();
    MSRAnalyticsHooks::install(hooks);
    useBundle();
    (void)capture.sink->take();
  }
  // Undoes the process-wide changes: hooks, cached products, store contents, bundle path, the
  // remembered original-version answer and the device. Anything new that a test sets globally
  // needs its reset here too.
  void TearDown() override {
    MSRAnalyticsHooks::install(nullptr);
    MSRInAppPurchaseProductCache::sharedInstance().resetForTesting();
    platform::SKStoreCatalogue::reset();
    platform::Bundle::setMainBundlePath("");
    MSRResetOriginalVersionForTesting();
    platform::DeviceInfo::reset();
  }
  // A new bundle (bundles are kept per path) at version 17.
  void useBundle() {
    static int made = 0;
    bundle = std::filesystem::path(root.path) / ("Shop" + std::to_string(++made) + ".bundle");
    std::filesystem::create_directories(bundle / "StoreKit");
    std::ofstream plist(bundle / "Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "<key>CFBundleIdentifier</key><string>com.example.shop</string>\n"
             "<key>CFBundleVersion</key><string>17</string>\n</dict>\n</plist>\n";
    // Closed before the bundle path is set, so the buffered text is on disk when the bundle reads
    // its version.
    plist.close();
    platform::Bundle::setMainBundlePath(bundle.string());
  }
  // The file name matters: "receipt" stands for a production receipt and "sandboxReceipt" for a
  // sandbox one. Writing again under the same name replaces the content, which the
  // original-version test relies on.
  void writeReceipt(const platform::Data& bytes, const char* name = "receipt") {
    std::ofstream out(bundle / "StoreKit" / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Runs the main loop until at least count events have arrived, gathering them across polls
  // because take empties the hooks. More than count may come back, and fewer after a timeout, so
  // callers check the size before indexing.
  std::vector<LoggedEvent> waitForEvents(std::size_t count) {
    std::vector<LoggedEvent> events;
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] {
      for (auto& e : hooks->take()) events.push_back(std::move(e));
      return events.size() >= count;
    }));
    return events;
  }
  // Unlike logged above, this keeps what it has taken in lines, so several codes can be awaited in
  // any order. An old line can also satisfy a later wait; clear lines first when a code must come
  // from a new action.
  bool waitForCode(std::int64_t code) {
    return testsupport::runMainLoopUntil([&] {
      for (auto& l : capture.sink->take()) lines.push_back(std::move(l));
      for (const auto& l : lines) {
        if (l.code == code) return true;
      }
      return false;
    });
  }

  test::TempRoot root;
  test::MonitorCapture capture;
  std::vector<test::MonitorLine> lines;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::filesystem::path bundle;
  // The process-wide reporter, not one per test. Its state carries over from test to test unless
  // SetUp or TearDown resets it.
  MSRInAppPurchaseTransactionReporter& reporter = MSRInAppPurchaseTransactionReporter::sharedInstance();
};

TEST_F(PurchaseReporterTest, PurchasesBecomeEventsAfterTheProductsAreFetched) {
  platform::SKStoreCatalogue::setProducts({product("coins"), product("monthly", "4.99", "USD")});
  writeReceipt(B().purchase("coins", "1", "1", kMay1Text, 1)
                   .purchase("monthly", "500", "500", kMay1Text, 3, true, false, 77)
                   .purchase("monthly", "501", "500", kJun1Text, 3, false, false, 78)
                   .build());
  reporter.paymentQueueUpdatedFilteredTransactions({
      transaction("coins", "1"),
      transaction("coins", "x", std::nullopt, kMay1, 1, SKPaymentTransactionState::Failed),  // not reported
      transaction("monthly", "501", "500", kJun1 + 0.5),
  });
  // The failed transaction sits between the two good ones, so exactly two events in this order
  // show that it was skipped without holding up the third.
  auto events = waitForEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].origin, "auto");
  EXPECT_EQ(events[0].name, "_iap");
  EXPECT_EQ(events[0]["price"].longLongValue(), 2'010'000);
  EXPECT_EQ(events[1].name, "_assc");
  // The receipt makes this a conversion from a trial, as in the classification test, where
  // sub_convert is set. The reporter expresses that through the event name "_assc" and removes the
  // flag from the parameters.
  EXPECT_FALSE(events[1].has("sub_convert"));
  EXPECT_FALSE(events[1].has("subscription"));
  EXPECT_TRUE(events[1].has("_did"));
  // Both products came from a single request for the batch, not one request per transaction.
  EXPECT_EQ(platform::SKStoreCatalogue::requestCount(), 1);
  EXPECT_TRUE(waitForCode(21028));

  // Products now cached: the next batch needs no request.
  reporter.paymentQueueUpdatedFilteredTransactions({transaction("coins", "1")});
  EXPECT_EQ(waitForEvents(1).at(0).name, "_iap");
  EXPECT_EQ(platform::SKStoreCatalogue::requestCount(), 1);
}

TEST_F(PurchaseReporterTest, UnmatchedPurchasesAreReportedInvalid) {
  platform::SKStoreCatalogue::setProducts({product("coins"), product("plain", "1.00", std::nullopt)});
  // A sandbox receipt without the product; a product without a currency code gives no event.
  writeReceipt(B().purchase("other", "1", "1", kMay1Text, 1).build(), "sandboxReceipt");
  // The transaction without a usable product comes first, so the event for "coins" also shows that
  // one suppressed purchase does not stop the rest of the batch.
  reporter.paymentQueueUpdatedFilteredTransactions({transaction("plain", "7"), transaction("coins", "8")});
  auto events = waitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_iapx");
  EXPECT_EQ(events[0]["sandbox"].longLongValue(), 1);
  // The invalid flag has served its purpose by selecting the name "_iapx" and is not sent along
  // with it.
  EXPECT_FALSE(events[0].has("invalid"));
  EXPECT_EQ(events[0]["product_id"].stringValue(), "coins");

  // No receipt at all: still "_iapx", without "sandbox".
  useBundle();
  reporter.paymentQueueUpdatedFilteredTransactions({transaction("coins", "9")});
  events = waitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_iapx");
  EXPECT_FALSE(events[0].has("sandbox"));
}

TEST_F(PurchaseReporterTest, AFailedProductRequestReportsNothing) {
  platform::SKStoreCatalogue::setFailure(platform::Error("store", 5));
  writeReceipt(B().purchase("coins", "1", "1", kMay1Text, 1).build());
  reporter.paymentQueueUpdatedFilteredTransactions({transaction("coins", "1")});
  // The wait for the failure line comes first on purpose. Checking for events straight away would
  // pass simply because the answer had not arrived yet.
  EXPECT_TRUE(waitForCode(21027));
  EXPECT_TRUE(hooks->take().empty());
}

TEST_F(PurchaseReporterTest, ConcurrentReportsKeepTheirOwnReceipt) {
  platform::SKStoreCatalogue::setProducts({product("coins")});
  writeReceipt(B().purchase("coins", "1", "1", kMay1Text, 1).build());
  // This first report fetches the product and puts it in the cache. The threads below can then
  // report without a products request and without running the main loop.
  reporter.paymentQueueUpdatedFilteredTransactions({transaction("coins", "1")});
  ASSERT_EQ(waitForEvents(1).size(), 1u);
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      // Calls the reporting step directly, past the products request. It has logged its events by
      // the time it returns, which is why the hooks can be read right after the joins.
      for (int r = 0; r < kRounds; ++r) reporter.reportTransactionsFromArray({transaction("coins", "1")});
    });
  }
  for (auto& t : threads) t.join();
  auto events = hooks->take();
  // Two threads with 20 rounds each give 40 events, one for every call. The same transaction is
  // reported every time because the duplicate filter is not part of this path.
  ASSERT_EQ(events.size(), 2u * kRounds);
  // A report that lost its receipt or saw a half-read one would find no matching entry and come
  // out as "_iapx".
  for (const auto& e : events) EXPECT_EQ(e.name, "_iap");
}

TEST_F(PurchaseReporterTest, ProductCacheMergesAndResetsAtItsBound) {
  auto& cache = MSRInAppPurchaseProductCache::sharedInstance();
  std::vector<SKProduct> products;
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    products.push_back(product("p" + std::to_string(i)));
    ids.insert("p" + std::to_string(i));
  }
  products.push_back(product("late"));
  platform::SKStoreCatalogue::setProducts(products);
  auto request = [&](std::set<std::string> want) {
    // The callback writes into these locals by reference, so the helper runs the main loop until
    // done is set before it returns them. The loop has to run here because the answer is delivered
    // on the main queue.
    std::atomic<bool> done{false};
    std::optional<MSRProductMap> valid;
    std::optional<std::set<std::string>> invalid;
    cache.requestProductsWithProductIdentifiers(
        std::move(want), platform::DispatchQueue::main(),
        [&](std::optional<MSRProductMap> v, std::optional<std::set<std::string>> i, std::optional<platform::Error>) {
          valid = std::move(v);
          invalid = std::move(i);
          done = true;
        });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
    return std::make_pair(valid, invalid);
  };
  ids.erase("p99");
  ids.insert("ghost");  // unknown to the store: invalid
  auto [valid, invalid] = request(ids);
  ASSERT_TRUE(valid && invalid);
  // The request holds p0 to p98, which are 99 known products, plus "ghost".
  EXPECT_EQ(valid->size(), 99u);
  EXPECT_EQ(*invalid, std::set<std::string>{"ghost"});
  // The 99 products and the unknown "ghost" make 100, so invalid identifiers take up room in the
  // cache too. Looking one up still gives no product, as checked below.
  EXPECT_EQ(cache.entryCount(), 100u);
  EXPECT_TRUE(cache.cachedProductForProductIdentifier("p5"));
  EXPECT_FALSE(cache.cachedProductForProductIdentifier("ghost"));

  // One more entry reaches 101: only the latest answer is kept.
  (void)request({"late"});
  EXPECT_EQ(cache.entryCount(), 1u);
  EXPECT_TRUE(cache.cachedProductForProductIdentifier("late"));
  EXPECT_FALSE(cache.cachedProductForProductIdentifier("p5"));

  // Refused identifiers answer the request's own error.
  platform::SKStoreCatalogue::setRefusedIdentifiers({"bad"});
  std::atomic<bool> done{false};
  std::optional<platform::Error> error;
  // Goes to the request directly instead of through the cache, so the error seen is the request's
  // own. A refused identifier fails the whole request: neither a valid nor an invalid set is
  // delivered.
  MSRProductsRequest::requestProductsWithProductIdentifiers(
      {"bad"}, platform::DispatchQueue::main(),
      [&](std::optional<MSRProductMap> v, std::optional<std::set<std::string>> i, std::optional<platform::Error> e) {
        EXPECT_FALSE(v);
        EXPECT_FALSE(i);
        error = e;
        done = true;
      });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->localizedDescription(), "Invalid product identifiers.");
}

TEST_F(PurchaseReporterTest, OriginalVersionFromTheBundleReceipt) {
  struct Case {
    const char* name;
    std::string installed;
    const char* receiptName;
    std::string model;
    bool expected;
  };
  // The bundle is at version 17 throughout. The last two cases have a receipt that says 16 and
  // still expect true, so a sandbox receipt or a simulator model settles the answer without
  // comparing versions.
  const std::vector<Case> cases = {
      {"installed as this version", "17", "receipt", "iPhone14,2", true},
      {"installed as an older version", "16", "receipt", "iPhone14,2", false},
      {"sandbox receipt", "16", "sandboxReceipt", "iPhone14,2", true},
      {"simulator", "16", "receipt", "x86_64", true},
  };
  for (const auto& c : cases) {
    useBundle();
    auto info = platform::DeviceInfo::current();
    info.hardwareModel = c.model;
    platform::DeviceInfo::setCurrent(info);
    writeReceipt(B().originalVersion(c.installed).build(), c.receiptName);
    // The answer is remembered for the whole process, so without this reset the second case would
    // get the first one's result.
    MSRResetOriginalVersionForTesting();
    EXPECT_EQ(MSRIsVersionSameAsOriginalVersion(), c.expected) << c.name;
    // Worked out once: a changed receipt does not change the answer.
    writeReceipt(B().originalVersion(c.installed == "17" ? "16" : "17").build(), c.receiptName);
    EXPECT_EQ(MSRIsVersionSameAsOriginalVersion(), c.expected) << c.name;
  }
}

// ---- The duplicate filter over a real store ----

TEST_F(PurchaseReporterTest, DuplicateFilterDropsReportedPurchases) {
  auto db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                             MSRPersistedConfig::initWithSuiteName("com.example.purchases"), nullptr);
  ASSERT_TRUE(db);
  auto worker = platform::DispatchQueue::serial("purchase-worker");
  auto filter = [&](std::vector<SKPaymentTransactionRef> transactions) {
    std::atomic<bool> done{false};
    std::vector<SKPaymentTransactionRef> kept;
    // kept is filled before done is set. The atomic store publishes it to the test thread, which
    // reads kept after seeing done, whichever thread the answer arrives on.
    MSRFilterPurchaseTransactions(db, worker, std::move(transactions), [&](std::vector<SKPaymentTransactionRef> k) {
      kept = std::move(k);
      done = true;
    });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
    std::vector<std::string> ids;
    // The placeholder lets a transaction without an identifier show up in the compared list
    // instead of vanishing from it.
    for (const auto& t : kept) ids.push_back(t->transactionIdentifier.value_or("(nil)"));
    return ids;
  };
  using Ids = std::vector<std::string>;
  // The first pass drops the restored transaction and records "1000" in the store. The second pass
  // below depends on that record, so the order of the two calls matters.
  EXPECT_EQ(filter({transaction("coins", "1000"),
                    transaction("coins", "1001", std::nullopt, kMay1, 1, SKPaymentTransactionState::Restored),
                    transaction("coins", "0000-00")}),
            (Ids{"1000", "0000-00"}));
  EXPECT_TRUE(waitForCode(21017));
  EXPECT_TRUE(waitForCode(23139));
  // Again: the known one is dropped, the one without a fingerprint is kept unchecked.
  lines.clear();
  EXPECT_EQ(filter({transaction("coins", "1000"), transaction("coins", "0000-00"), transaction("coins", std::nullopt)}),
            (Ids{"0000-00", "(nil)"}));
  EXPECT_TRUE(waitForCode(23141));
  EXPECT_TRUE(waitForCode(21015));

  // The fingerprint is the identifier's MD5 in lower-case hex.
  EXPECT_EQ(MSRInAppPurchaseTransactionReporter::transactionFingerprint(transaction("coins", "abc").get()),
            "900150983cd24fb0d6963f7d28e17f72");
  // An empty identifier and a missing transaction give no fingerprint, instead of one shared value
  // under which unrelated purchases would look like duplicates.
  EXPECT_FALSE(MSRInAppPurchaseTransactionReporter::transactionFingerprint(transaction("coins", "").get()));
  EXPECT_FALSE(MSRInAppPurchaseTransactionReporter::transactionFingerprint(nullptr));
}

// The store's payment queue to the event: the same transaction presented twice is reported once.
TEST_F(PurchaseReporterTest, PaymentQueueToEventsOnce) {
  auto db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                             MSRPersistedConfig::initWithSuiteName("com.example.queue"), nullptr);
  ASSERT_TRUE(db);
  platform::SKStoreCatalogue::setProducts({product("coins")});
  writeReceipt(B().purchase("coins", "42", "42", kMay1Text, 1).build());
  std::atomic<bool> enabled{false};
  // The observer asks this function whether collection is on, so changing enabled later takes
  // effect without registering again. It captures a local variable, so the observer must be off
  // the queue before the test ends.
  auto observer = std::make_shared<MSRPurchaseTransactionObserver>(db, platform::DispatchQueue::serial("worker"),
                                                                   [&] { return enabled.load(); });
  auto& queue = platform::SKPaymentQueue::defaultQueue();
  queue.addTransactionObserver(observer);
  queue.updateTransactions({transaction("coins", "41")});  // collection off: never reported
  enabled = true;
  queue.updateTransactions({transaction("coins", "42")});
  auto events = waitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_iap");
  // The dedupe ID is computed from "42", which shows that the one event belongs to the second
  // transaction and not to "41", seen while collection was off.
  EXPECT_EQ(events[0]["_did"].longLongValue(), MSRPurchaseDedupeID("42", std::nullopt, "coins"));
  queue.updateTransactions({transaction("coins", "42")});
  // Seeing the duplicate line first proves that the filter has dealt with the repeated transaction
  // before the test looks for a missing event.
  EXPECT_TRUE(waitForCode(23141));
  // Drain the global queue behind the filter's answer: a second event would have been logged by now.
  std::atomic<bool> drained{false};
  platform::DispatchQueue::global()->async([&] { drained = true; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return drained.load(); }));
  EXPECT_TRUE(hooks->take().empty());
  // The default queue outlives this test, while the observer's function refers to the local
  // enabled flag. Leaving the observer registered would let a later test call into a variable that
  // no longer exists.
  queue.removeAllObservers();
}

}  // namespace
}  // namespace analytics::enginetest
