// Where the keychain's key lives: never beside the sealed items. The keychain directory keeps only a
// random key identifier and the name of the place holding the key ("keychain.id"); the key itself is
// in the desktop keyring (Secret Service, through libsecret) when one answers, else in an owner-only
// file of a separate owner-only folder outside the container, marked as excluded from backups. A copy
// of the container alone therefore opens nothing. Callers serialise access (the keychain's locks).
#pragma once

#include <optional>
#include <string>

#include "platform/keychain/src/cipher.h"

namespace platform::keychain_key {

enum class Outcome {
  Ready,        // the key of the existing stores (or a new one, with no stores yet)
  Replaced,     // the stores' key was gone for good: a new key was made, the old stores cannot open
  Unavailable,  // the place holding the key does not answer now; try again later, drop nothing
};

struct Result {
  Outcome outcome = Outcome::Unavailable;
  std::optional<keychain_cipher::Key> key;
};

// The key for the keychain in `keychainDirectory`, with key files in `keyDirectory`. An older
// keychain's key file ("keychain.key" beside the stores) moves out on the way.
Result keyFor(const std::string& keychainDirectory, const std::string& keyDirectory);

}  // namespace platform::keychain_key
