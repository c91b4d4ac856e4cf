/*
 * Encrypts and authenticates a byte buffer in one self-describing blob, and reverses that only
 * when every check passes. Sealing writes the header first, because its leading bytes and the
 * caller's context become the associated data, then encrypts behind it and appends the tag.
 * Opening rebuilds the same associated data from the stored header, so both directions must agree
 * on the offsets. No state is kept between calls; failures come back as an empty optional.
 */
#include "platform/keychain/src/cipher.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/system/files.h"

namespace platform::keychain_cipher {
namespace {

constexpr std::string_view kMagic = "PLKC";
constexpr std::uint8_t kFormatVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Payload offset: 4 magic bytes, 1 version byte and 12 nonce bytes make 17, so 100 plaintext bytes
// seal to 17 + 100 + 16 = 133.
constexpr size_t kHeaderSize = 4 + 1 + kNonceSize;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The header is authenticated too, so the version cannot be swapped.
std::string associatedData(std::span<const std::uint8_t> header, std::string_view context) {
  // Takes magic and version only; GCM already binds the nonce through the tag. The fixed length
  // keeps header and context from running into each other.
  std::string aad(reinterpret_cast<const char*>(header.data()), 5);
  aad += context;
  return aad;
}

}  // namespace

void wipe(Data& bytes) {
  // Cleansing comes before clear(), which would drop the size; OPENSSL_cleanse is not optimised
  // away as a plain memset may be.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

std::optional<Data> seal(const Key& key, std::span<const std::uint8_t> plaintext, std::string_view context) {
  Data out(kHeaderSize + plaintext.size() + kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = kFormatVersion;
  // Each call draws a new nonce, since repeating one under the same key breaks GCM.
  if (RAND_bytes(out.data() + 5, kNonceSize) != 1) return std::nullopt;
  std::string aad = associatedData(out, context);

  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  int finalLength = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data() + 5) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const std::uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kHeaderSize, &length, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kHeaderSize + length, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kHeaderSize + plaintext.size()) !=
          1) {
    return std::nullopt;
  }
  return out;
}

std::optional<Data> open(const Key& key, std::span<const std::uint8_t> sealed, std::string_view context) {
  // The length test must run first: it guards the read of byte 4 and keeps the cipherSize
  // subtraction from wrapping below 33 bytes.
  if (sealed.size() < kHeaderSize + kTagSize || !std::equal(kMagic.begin(), kMagic.end(), sealed.begin()) ||
      sealed[4] != kFormatVersion) {
    return std::nullopt;
  }
  std::string aad = associatedData(sealed, context);
  size_t cipherSize = sealed.size() - kHeaderSize - kTagSize;
  Data plain(cipherSize);
  Data tag(sealed.end() - kTagSize, sealed.end());

  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  int finalLength = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data() + 5) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const std::uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed.data() + kHeaderSize,
                              static_cast<int>(cipherSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &finalLength) == 1;
  if (!ok) {
    // Decryption fills the buffer before the final call checks the tag, so unverified plaintext is
    // erased here.
    wipe(plain);
    return std::nullopt;
  }
  return plain;
}

}  // namespace platform::keychain_cipher
