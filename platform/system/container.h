// The application's container: one root directory holding everything the application keeps.
// The root is $PELLORAN_HOME when set, else the user's data directory ($XDG_DATA_HOME/pelloran, or
// ~/.local/share/pelloran). Every directory is created owner-only (0700) when it is first asked for.
// A process that uses a container holds a shared lock on "<root>/.running"; the first one to use a
// container no other process holds removes the temporaries of atomic writes a killed run left there.
#pragma once

#include <string>

namespace platform {

class Container {
 public:
  static std::string root();
  static std::string documentsDirectory();           // <root>/Documents
  static std::string libraryDirectory();             // <root>/Library
  static std::string applicationSupportDirectory();  // <root>/Library/Application Support
  static std::string cachesDirectory();              // <root>/Library/Caches
  static std::string preferencesDirectory();         // <root>/Library/Preferences
  static std::string temporaryDirectory();           // <root>/tmp
  // The keychain lives beside the container's folders, not in them: like the platform's keychain it is
  // not part of the application's files.
  static std::string keychainDirectory();  // <root>/Keychains
  // The folder for the keychain's key when no desktop keyring holds it: outside the container, so a
  // copy of the container does not carry the key. $PELLORAN_KEY_HOME when set, else "<root>.keys"
  // beside the root. Owner-only; not created here.
  static std::string keyDirectory();

  // Uses `path` as the root instead of the environment's; an empty path goes back to the environment.
  // Tests give every case its own root this way.
  static void setRoot(std::string path);
};

}  // namespace platform
