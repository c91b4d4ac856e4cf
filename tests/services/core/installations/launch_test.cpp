// An identifier made in one process is answered by a process started afterwards with the same
// container: from the keychain on disk, with no new creation.

#include <gtest/gtest.h>

#include <iostream>

#include "tests/foundation/utilities/child_process.h"
#include "tests/services/core/installations/installations_fixture.h"

using utilities::UTLKeychainStorage;

namespace services::testing {
namespace {

const utilities_test::ChildMode readIdentifierChild("read-installation", [] {
  auto store = std::make_shared<ZAZAduzovevudoraStore>(
      std::make_shared<UTLKeychainStorage>(ZAZAduzovevudoraIDController::kKeychainService), std::nullopt);
  auto read = store->installationForAppID(kGoodAppID, kDIRAziDefaultAppName);
  if (!testsupport::runMainLoopUntil([&] { return !read->isPending(); })) return 3;
  auto item = read->value().objectAs<ZAZAduzovevudoraItem>();
  if (!item) return 1;
  std::cout << item->didezidiInstallationID.value_or("") << "\n";
  return 0;
});

using InstallationLaunchTest = InstallationsTest;

TEST_F(InstallationLaunchTest, AChildProcessAnswersTheSameIdentifierFromTheKeychain) {
  auto controller = makeController();
  auto item = controller->getInstallationItem();
  ASSERT_TRUE(settle(item));
  ASSERT_TRUE(item->isFulfilled()) << item->description();
  controller->installationsStore()->userDefaults()->synchronize();
  auto result = utilities_test::runChild("read-installation", {}, platform::Container::root());
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  EXPECT_EQ(result.output, *itemOf(item)->didezidiInstallationID + "\n");
}

}  // namespace
}  // namespace services::testing
