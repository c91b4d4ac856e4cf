/*
 * Checks where the container puts its directories and how its root is chosen. Both tests work
 * below a TemporaryContainer's root; the second then clears that root and steers the fallback
 * through variables that ScopedVariable puts back.
 */
#include "platform/system/container.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tests/platform/system/temporary_container.h"

namespace platform {
namespace {

mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(ContainerTest, DirectoriesLieUnderTheRootAndAreOwnerOnly) {
  testing::TemporaryContainer container;
  const std::string& root = container.root();
  const std::pair<std::string, std::string> layout[] = {
      {Container::documentsDirectory(), root + "/Documents"},
      {Container::libraryDirectory(), root + "/Library"},
      {Container::applicationSupportDirectory(), root + "/Library/Application Support"},
      {Container::cachesDirectory(), root + "/Library/Caches"},
      {Container::preferencesDirectory(), root + "/Library/Preferences"},
      {Container::temporaryDirectory(), root + "/tmp"},
      {Container::keychainDirectory(), root + "/Keychains"},
  };
  for (const auto& [actual, expected] : layout) {
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(permissionsOf(actual), 0700u) << actual;
  }
}

// Sets an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the string getenv returned. An empty optional
    // means the variable was unset, which is not the same as set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ContainerTest, RootComesFromTheEnvironmentUnlessSet) {
  testing::TemporaryContainer container;
  const std::string fromEnvironment = container.root() + "/from-environment";
  const std::string xdg = container.root() + "/xdg";
  {
    ScopedVariable home("PELLORAN_HOME", fromEnvironment);
    EXPECT_EQ(Container::root(), container.root());
    // Until here the explicit root wins over PELLORAN_HOME; an empty one hands the choice to the
    // environment.
    Container::setRoot({});
    EXPECT_EQ(Container::root(), fromEnvironment);
    EXPECT_EQ(permissionsOf(fromEnvironment), 0700u);
  }
  {
    // An empty PELLORAN_HOME counts as unset. No setRoot comes between the blocks, so a root taken
    // from the environment must not be remembered.
    ScopedVariable home("PELLORAN_HOME", "");
    ScopedVariable data("XDG_DATA_HOME", xdg);
    EXPECT_EQ(Container::root(), xdg + "/pelloran");
  }
  Container::setRoot(container.root());
}

}  // namespace
}  // namespace platform
