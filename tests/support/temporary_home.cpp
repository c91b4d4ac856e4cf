// Linked into every test, benchmark and fuzz executable (cmake/Pelloran.cmake): before anything else in
// the process runs, the application's container ($PELLORAN_HOME) is pointed at a fresh temporary folder,
// removed again at exit, so a run never reads or writes the user's own container (~/.local/share/pelloran
// or a $PELLORAN_HOME of the shell) nor the keychain's key beside it or in the desktop keyring. Processes
// the run starts (its own binary in a child mode, helper programs, the application) inherit the folder
// through the environment unless a test hands them another root.
//
// This is the floor under every test: a case that wants a root of its own still takes one
// (testsupport::TestEnvironment, TemporaryContainer), and a test of the default root sets the variables
// it checks. Deliberately free of project headers: it runs before any project code is initialised.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

constexpr const char* kHomeVariable = "PELLORAN_HOME";
constexpr const char* kKeyHomeVariable = "PELLORAN_KEY_HOME";
constexpr const char* kKeyStoreVariable = "PELLORAN_KEY_STORE";
constexpr const char* kFileKeyStore = "file";
// Set for the processes a run starts: they keep the root their parent gave them.
constexpr const char* kRunFolderVariable = "PELLORAN_TEST_RUN_FOLDER";
constexpr const char* kFolderPattern = "pelloran-run-XXXXXX";
constexpr const char* kHomeBelowFolder = "/home";

// A plain buffer, not a std::string: it must outlive every static destructor and exit handler that runs
// after the folder is removed, and be set before any dynamic initialiser runs.
char folder[4096];

void removeFolder() {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

// Priority 101 runs before the ordinary static initialisers of every translation unit linked in.
__attribute__((constructor(101))) void useTemporaryHome() {
  if (const char* parent = std::getenv(kRunFolderVariable); parent && *parent) return;
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  const std::string pattern = (temp / kFolderPattern).string();
  if (pattern.size() >= sizeof folder) std::abort();
  std::memcpy(folder, pattern.c_str(), pattern.size() + 1);
  if (!::mkdtemp(folder)) {
    // Running against the user's container instead would be worse than not running at all.
    std::perror("temporary container");
    std::abort();
  }
  const std::string home = std::string(folder) + kHomeBelowFolder;
  ::setenv(kHomeVariable, home.c_str(), 1);
  ::setenv(kRunFolderVariable, folder, 1);
  // The keychain's key goes beside the temporary root, never into the user's key folder or keyring.
  ::unsetenv(kKeyHomeVariable);
  ::setenv(kKeyStoreVariable, kFileKeyStore, 1);
  std::atexit(removeFolder);
}

}  // namespace
