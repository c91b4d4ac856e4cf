/*
 * Drives MSRLifetimeValueRecorder against a real SQLite store and checks the running total it
 * keeps per currency. Tests hand events to the recorder through record, then read the outcome back
 * in two ways: total asks for one attribute through the fixture's database, while totals opens its
 * own connection to the file and lists the raw rows. Captured log codes tell a skipped event from
 * a stored one, because both answer true. Set times come from the fixture's clock, so a test of
 * eviction order has to advance it itself.
 */
#include "analytics/engine/lifetime_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "analytics/measurement/aggregates.h"
#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Error;
using platform::Value;

class LifetimeValue : public test::MeasurementFixture {
 protected:
  // A nil currency or value is left out of the event, which is how the missing-parameter cases are
  // made. No transaction is opened here; a test that needs a rollback wraps the call itself.
  bool record(const std::string& name, const Value& currency, const Value& value) {
    Dictionary parameters;
    if (!currency.isNil()) parameters.set("currency", currency);
    if (!value.isNil()) parameters.set("value", value);
    auto event = MSREvent::init("app", false, name, clock->now(), 0, parameters);
    EXPECT_TRUE(event);
    return MSRLifetimeValueRecorder::recordLifetimeValueToDatabase(*db, *event);
  }
  // "_ltv_XXX=total" of every stored total, by name.
  std::string totals() {
    // A bare underscore in LIKE matches any character, so "!_" asks for a literal one. typeof
    // shows that the total is stored as an integer and not as a real.
    return test::Connection(file).rows(
        "SELECT name, value, typeof(value), origin FROM user_attributes WHERE name LIKE '!_ltv!_%' ESCAPE '!' "
        "ORDER BY name");
  }
  // A missing attribute and a failed read both give nullopt, so comparing the result with a number
  // fails in either case.
  std::optional<std::int64_t> total(const std::string& currency) {
    Error error;
    auto a = userAttributeWithName(*db, "_ltv_" + currency, &error);
    if (!a) return std::nullopt;
    return a->value()->int64Value();
  }
};

TEST_F(LifetimeValue, PurchaseEvents) {
  auto event = [](const char* name) { return MSREvent::init("app", false, name, 1, 0, Dictionary{}); };
  for (const char* name : {"_iap", "purchase", "ecommerce_purchase", "refund"}) {
    EXPECT_TRUE(MSRLifetimeValueRecorder::isPurchaseEvent(*event(name))) << name;
  }
  // The split decides the unit: an "_iap" value is already in millionths, while the ecommerce
  // names carry whole currency units that are multiplied by 1000000.
  EXPECT_FALSE(MSRLifetimeValueRecorder::isEcommercePurchaseEvent(*event("_iap")));
  EXPECT_FALSE(MSRLifetimeValueRecorder::isPurchaseEvent(*event("purchases")));
  // Anything else needs no recording.
  EXPECT_TRUE(record("add_to_cart", Value("USD"), Value(5.0)));
  EXPECT_EQ(totals(), "");
}

TEST_F(LifetimeValue, RunningTotalsInMillionths) {
  struct Step {
    const char* name;
    Value currency, value;
    std::int64_t total;
  };
  // The rows run in order on one total, since "usd", "Usd" and "USD" are the same currency. 9.99
  // gives 9990000, the refund of 5 takes off 5000000 and leaves 4990000, and the "_iap" value of
  // 990000 is added unscaled to give 5980000.
  const Step steps[] = {
      {"purchase", Value("usd"), Value(9.99), 9990000},
      {"refund", Value("USD"), Value(5), 4990000},
      {"_iap", Value("Usd"), Value(990000), 5980000},
      {"_iap", Value("USD"), Value(1.9), 5980001},       // a double is truncated toward zero
      {"_iap", Value("USD"), Value(-1.9), 5980000},
      {"ecommerce_purchase", Value("USD"), Value(0.02), 6000000},
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(record(s.name, s.currency, s.value)) << s.name << " " << s.value.description();
    EXPECT_EQ(total("USD"), s.total) << s.name << " " << s.value.description();
  }
  EXPECT_EQ(totals(), "_ltv_USD|6000000|integer|auto\n");
  EXPECT_TRUE(logged(22006));
}

// Half a millionth rounds away from zero for both signs; amounts beyond the 64-bit range are refused
// and leave the total as it was.
TEST_F(LifetimeValue, RoundingAndRange) {
  struct Case {
    const char* name;
    double value;
    std::optional<std::int64_t> amount;  // nullopt: refused with 22002
  };
  // 1.0000015 is 1000001.5 millionths and becomes 1000002. The largest accepted amount needs exact
  // arithmetic: doubles near 9.2e18 lie 1024 apart, so a plain double product would miss
  // 9223372036853000000. Adding the first total of 1000000 still fits in 64 bits. 1e13 scales to
  // 1e19, which does not.
  const Case cases[] = {
      {"purchase", 0.0000005, 1},
      {"purchase", -0.0000005, -1},
      {"refund", 0.0000005, -1},
      {"purchase", 0.0000004999, 0},
      {"purchase", 1.0000015, 1000002},
      {"purchase", -2.5000005, -2500001},
      {"purchase", 9223372036853.0, 9223372036853000000},
      {"purchase", 1e13, std::nullopt},
      {"refund", -1e13, std::nullopt},
      {"purchase", std::numeric_limits<double>::infinity(), std::nullopt},
      {"_iap", 1e19, std::nullopt},
  };
  // Eleven currencies are stored below, so the raised limit keeps eviction out of this test.
  useSettings(test::setting("measurement.lifetimevalue.max_currency_tracked", "100"));
  // Counts the cases in base 26 to build three-letter codes: 0 gives CAA, 10 gives CAK.
  int n = 0;
  for (const auto& c : cases) {
    // A currency of its own per case, so each total is the amount alone.
    std::string currency = std::string("C") + static_cast<char>('A' + n / 26) + static_cast<char>('A' + n % 26);
    ++n;
    capture.sink->take();
    ASSERT_TRUE(record("purchase", Value(currency), Value(1))) << currency;  // a known total first
    bool ok = record(c.name, Value(currency), Value(c.value));
    EXPECT_EQ(ok, c.amount.has_value()) << c.name << " " << c.value;
    // Totals may go below zero: -2.5000005 leaves 1000000 - 2500001 = -1500001.
    EXPECT_EQ(total(currency), c.amount ? 1000000 + *c.amount : 1000000) << c.name << " " << c.value;
    auto codes = capture.sink->codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 22002), c.amount ? 0 : 1) << c.name << " " << c.value;
  }
}

TEST_F(LifetimeValue, ATotalThatWouldOverflowIsRefused) {
  // "_iap" stores the number unscaled, so the total can start one below the maximum. The next
  // amount, 5, is fine alone; only the sum is out of range.
  ASSERT_TRUE(record("_iap", Value("USD"), Value(std::numeric_limits<std::int64_t>::max() - 1)));
  EXPECT_FALSE(record("_iap", Value("USD"), Value(5)));
  EXPECT_TRUE(logged(22002));
  EXPECT_EQ(total("USD"), std::numeric_limits<std::int64_t>::max() - 1);
}

TEST_F(LifetimeValue, BadParametersAreSkipped) {
  struct Case {
    Value currency, value;
    std::int64_t code;
  };
  // Code 22000 stands for a bad or missing currency, 22001 for a bad or missing value. A number
  // written as a string is not accepted as a value.
  const Case cases[] = {
      {Value("US"), Value(1.0), 22000},   {Value("USDX"), Value(1.0), 22000}, {Value(840), Value(1.0), 22000},
      {Value(), Value(1.0), 22000},       {Value("U$D"), Value(1.0), 22000},  {Value("USD"), Value("9.99"), 22001},
      {Value("USD"), Value(), 22001},
  };
  for (const auto& c : cases) {
    capture.sink->take();
    // A bad parameter is a skip and not a failure: the answer stays true, so a caller's
    // transaction would still commit.
    EXPECT_TRUE(record("purchase", c.currency, c.value)) << c.currency.description();
    auto codes = capture.sink->codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end()) << c.currency.description();
  }
  EXPECT_EQ(totals(), "");
}

// At the limit a new currency evicts the least recently set one; equal set times evict the currency
// whose name sorts first; a known currency never evicts.
TEST_F(LifetimeValue, EvictionOfTheLeastRecentlySetCurrency) {
  for (const char* c : {"USD", "EUR", "GBP", "JPY"}) {
    ASSERT_TRUE(record("purchase", Value(c), Value(1)));
    clock->advance(1);
  }
  // Setting EUR again renews its time, so the eviction order becomes USD, GBP, JPY, EUR.
  ASSERT_TRUE(record("purchase", Value("EUR"), Value(1)));  // EUR is now the newest
  clock->advance(1);
  ASSERT_TRUE(record("purchase", Value("CHF"), Value(1)));
  EXPECT_FALSE(total("USD"));
  EXPECT_EQ(total("EUR"), 2000000);
  ASSERT_TRUE(record("purchase", Value("CAD"), Value(1)));
  EXPECT_FALSE(total("GBP"));
  EXPECT_EQ(test::Connection(file).text("SELECT count(*) FROM user_attributes"), "4");

  // Equal times.
  ASSERT_EQ(test::Connection(file).exec("DELETE FROM user_attributes"), SQLITE_OK);
  // The clock stands still, so all four set times are equal. USD goes in first but EUR sorts
  // first, which tells eviction by name from eviction by insertion order. CHF sorts before EUR yet
  // survives, as only stored currencies are candidates.
  for (const char* c : {"USD", "JPY", "EUR", "GBP"}) ASSERT_TRUE(record("purchase", Value(c), Value(1)));
  ASSERT_TRUE(record("purchase", Value("CHF"), Value(1)));
  EXPECT_EQ(totals(),
            "_ltv_CHF|1000000|integer|auto\n_ltv_GBP|1000000|integer|auto\n_ltv_JPY|1000000|integer|auto\n"
            "_ltv_USD|1000000|integer|auto\n");

  // A lower limit from the configuration.
  useSettings(test::setting("measurement.lifetimevalue.max_currency_tracked", "1"));
  clock->advance(1);
  ASSERT_TRUE(record("purchase", Value("AUD"), Value(1)));
  // One new currency evicts one old one, even with four stored and a limit of 1: the table is not
  // trimmed down to the limit.
  EXPECT_EQ(test::Connection(file).text("SELECT count(*) FROM user_attributes"), "4");
  EXPECT_FALSE(total("CHF"));
}

// Store failures answer NO: an unreadable stored total (22003), a refused eviction (22004), a refused
// write (22005). The caller's transaction rolls back on NO, as the write pipeline's does, so no total
// is lost (the eviction comes before the refused write).
TEST_F(LifetimeValue, StoreFailuresAnswerNo) {
  // Four currencies fill the default limit, so recording CHF has to evict one. Without that the
  // DELETE trigger would never fire.
  for (const char* c : {"USD", "EUR", "GBP", "JPY"}) ASSERT_TRUE(record("purchase", Value(c), Value(1)));
  const std::string before = totals();
  struct Case {
    const char* setUp;
    const char* tearDown;
    std::int64_t code;
  };
  // The first row breaks a CHF purchase although it belongs to another name, so the recorder reads
  // the other stored totals too. In the last case the eviction has already run, and RAISE(ABORT)
  // undoes just the failing INSERT; the rollback has to bring the evicted row back.
  const Case cases[] = {
      {"INSERT INTO user_attributes (name, origin, value, set_timestamp) VALUES ('_ltv_U$D', 'auto', 1, 0)",
       "DELETE FROM user_attributes WHERE name = '_ltv_U$D'", 22003},
      {"CREATE TRIGGER refuse BEFORE DELETE ON user_attributes BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "DROP TRIGGER refuse", 22004},
      {"CREATE TRIGGER refuse BEFORE INSERT ON user_attributes BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "DROP TRIGGER refuse", 22005},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(test::Connection(file).exec(c.setUp), SQLITE_OK) << c.setUp;
    capture.sink->take();
    // Starts as true so that a block that never ran fails the check below.
    bool ok = true;
    EXPECT_FALSE(db->performTransaction([&] {
      ok = record("purchase", Value("CHF"), Value(1));
      return ok;
    }));
    EXPECT_FALSE(ok) << c.code;
    auto codes = capture.sink->codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end()) << c.code;
    // The set-up ran outside the transaction, so the rollback does not remove it. It must go
    // before totals is compared, as the planted row would be listed there, and before the next
    // case reuses the trigger name.
    ASSERT_EQ(test::Connection(file).exec(c.tearDown), SQLITE_OK) << c.tearDown;
    EXPECT_EQ(totals(), before) << c.code;
  }
}

}  // namespace
}  // namespace analytics
