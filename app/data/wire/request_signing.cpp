/*
 * Turns a query and the signing key into hexadecimal checksum text. writeRequestChecksum feeds
 * both into a digest context that the thread reuses, expands the 16 bytes to 32 digits and shifts
 * out leading zeros; requestChecksum wraps it for callers wanting a string. A digest library
 * failure throws.
 */
#include "app/data/wire/request_signing.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace app {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct DigestFree {
  void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
};

// Fetched once: looking the algorithm up again for every request costs more than the digest itself.
const EVP_MD* md5() {
  // A failed fetch is kept too, so later calls throw again without another lookup.
  static const std::unique_ptr<EVP_MD, DigestFree> digest(EVP_MD_fetch(nullptr, "MD5", nullptr));
  if (!digest) throw std::runtime_error("MD5 digest unavailable");
  return digest.get();
}

// One context per thread, reused: signing runs on whichever global-queue thread builds the request.
EVP_MD_CTX* digestContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context) throw std::bad_alloc();
  return context.get();
}

}  // namespace

std::size_t writeRequestChecksum(std::string_view query, std::string_view signingKey, char (&out)[32]) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = digestContext();
  // Init clears what the thread's previous checksum left in the context. The length must be 16
  // because `out` holds exactly two digits per byte.
  if (EVP_DigestInit_ex(context, md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context, query.data(), query.size()) != 1 ||
      EVP_DigestUpdate(context, signingKey.data(), signingKey.size()) != 1 ||
      EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != 16) {
    throw std::runtime_error("MD5 digest unavailable");
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 0x0f];
  }
  // Leading "0"s are left out.
  std::size_t zeros = 0;
  while (zeros < 2 * length && out[zeros] == '0') ++zeros;
  // Bytes 00 0f give "000f": zeros is 3, size is 29 and the text starts at "f". Source and target
  // overlap, hence memmove.
  const std::size_t size = 2 * length - zeros;
  if (zeros > 0) std::memmove(out, out + zeros, size);
  return size;
}

std::string requestChecksum(std::string_view query, std::string_view signingKey) {
  char hex[32];
  return std::string(hex, writeRequestChecksum(query, signingKey, hex));
}

}  // namespace app
