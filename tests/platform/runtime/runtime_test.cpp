// Classes by name and replaceable implementations: known names work, unknown ones answer "absent".

#include <gtest/gtest.h>

#include "platform/runtime/class_registry.h"
#include "platform/runtime/implementation_table.h"

namespace platform {
namespace {

// A type of its own, so that the cast in the test can tell that the registered factory made the
// object.
struct Thing : Object {
  std::string description() const override { return "<Thing>"; }
};

TEST(ClassRegistryTest, KnownClassesAnswerAndUnknownOnesAreAbsent) {
  ClassRegistry registry;
  int calls = 0;
  // The entry lists the name, a factory, the class operations by name and the protocols it
  // conforms to. The operation counts its runs in calls.
  registry.registerClass({"Known",
                          [] { return std::make_shared<Thing>(); },
                          {{"double", [&](const Array& args) -> Value {
                              ++calls;
                              return args[0].integerValue() * 2;
                            }}},
                          {"Proto"}});
  EXPECT_TRUE(registry.exists("Known"));
  EXPECT_TRUE(registry.conformsTo("Known", "Proto"));
  EXPECT_FALSE(registry.conformsTo("Known", "Other"));
  EXPECT_TRUE(registry.respondsToClassOperation("Known", "double"));
  // The result can be empty, so it is dereferenced only where the class and operation are known to
  // exist: 21 doubled is 42.
  EXPECT_EQ(registry.callClassOperation("Known", "double", {21})->integerValue(), 42);
  // One run in total, so asking whether the class responds to the operation did not execute it.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<Thing>(registry.make("Known")));

  EXPECT_FALSE(registry.exists("Missing"));
  EXPECT_FALSE(registry.conformsTo("Missing", "Proto"));
  // An unknown class and an unknown operation on a known class both give an empty result rather
  // than an error.
  EXPECT_FALSE(registry.callClassOperation("Missing", "double", {1}));
  EXPECT_FALSE(registry.callClassOperation("Known", "triple", {1}));
  EXPECT_EQ(registry.make("Missing"), nullptr);
  // A class may be registered by name alone. It then exists, but make has no factory to call and
  // returns null.
  registry.registerClass({"NoFactory"});
  EXPECT_EQ(registry.make("NoFactory"), nullptr);

  registry.unregisterClass("Known");
  EXPECT_FALSE(registry.exists("Known"));
  EXPECT_EQ(registry.classNames(), std::vector<std::string>{"NoFactory"});
}

TEST(ClassRegistryTest, AnOperationMayUseTheRegistry) {
  ClassRegistry registry;
  registry.registerClass({"Inner", {}, {{"value", [](const Array&) -> Value { return 7; }}}});
  // The outer operation calls back into the registry while it is itself being called, so the
  // registry must not hold a non-recursive lock around an operation. The inner 7 plus 1 gives 8.
  registry.registerClass({"Outer", {}, {{"value", [&](const Array&) -> Value {
                                          return registry.callClassOperation("Inner", "value")->integerValue() + 1;
                                        }}}});
  EXPECT_EQ(registry.callClassOperation("Outer", "value")->integerValue(), 8);
}

TEST(ImplementationTableTest, ReplacementRunsUntilRemovedAndMayCallTheOriginal) {
  ImplementationTable table;
  SelectorKey key{"Controller", "viewDidAppear:", false};
  SelectorKey unknown{"Controller", "viewDidVanish:", false};
  std::vector<std::string> calls;
  // The original records its first argument and returns an empty Value, so the calls list alone
  // shows which implementation ran.
  table.registerOriginal(key, makeImplementation([&](void*, const Array& args) -> Value {
                           calls.push_back(std::string("original ") + (args[0].boolValue() ? "yes" : "no"));
                           return {};
                         }));
  EXPECT_TRUE(table.exists(key));
  EXPECT_FALSE(table.exists(unknown));
  // A replacement needs an original under the same key. For an unknown key replace refuses, and
  // call gives an empty result.
  EXPECT_FALSE(table.replace(unknown, makeImplementation([](void*, const Array&) -> Value { return {}; })));
  EXPECT_FALSE(table.call(unknown, nullptr));

  // Taken before the replacement is installed. Looking up the current implementation from inside
  // the replacement would find the replacement itself and recurse.
  Implementation previous = table.current(key);
  // Only its address matters: it shows that the receiver pointer passed to call reaches the
  // implementation unchanged.
  int receiver = 0;
  ASSERT_TRUE(table.replace(key, makeImplementation([&](void* self, const Array& args) -> Value {
    calls.push_back(self == &receiver ? "replacement on receiver" : "replacement");
    // Passes receiver and arguments on, so the original still sees true and records "original yes"
    // after the replacement's own entry.
    return (*previous)(self, args);
  })));
  table.call(key, &receiver, {true});
  EXPECT_EQ(calls, (std::vector<std::string>{"replacement on receiver", "original yes"}));

  calls.clear();
  table.removeReplacement(key);
  table.call(key, &receiver, {false});
  EXPECT_EQ(calls, (std::vector<std::string>{"original no"}));
  // Compares the implementation handles themselves: after removal the current one is the
  // registered original again.
  EXPECT_EQ(table.current(key), table.original(key));
}

}  // namespace
}  // namespace platform
