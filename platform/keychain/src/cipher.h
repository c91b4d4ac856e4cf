// AES-256-GCM sealing of whole files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace platform::keychain_cipher {

using Key = std::array<std::uint8_t, 32>;

// magic | format version | 12-byte random nonce | ciphertext | 16-byte tag; `context` is authenticated
// with the bytes, so they open only under the same context.
std::optional<Data> seal(const Key& key, std::span<const std::uint8_t> plaintext, std::string_view context);
// nullopt when the bytes are not sealed by `key` under `context`, or were changed.
std::optional<Data> open(const Key& key, std::span<const std::uint8_t> sealed, std::string_view context);

// Overwrites memory that held secrets.
void wipe(Data& bytes);

}  // namespace platform::keychain_cipher
