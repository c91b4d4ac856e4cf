/*
 * Computes the checksum of a request's query text and key with OpenSSL's MD5; the context is freed
 * on every way out.
 */
#include "tools/catalogue-server/src/signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace catalogue {

std::string requestChecksum(std::string_view rawQuery, std::string_view key) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Two updates in a row hash the same bytes as one joined text, so the order, query before key,
  // matters.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), rawQuery.data(), rawQuery.size()) != 1 ||
      EVP_DigestUpdate(context.get(), key.data(), key.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  // "0a1f" becomes "a1f", so the result can be shorter than 32 characters. If every digit were
  // "0", npos would be cut to the size and the result would be empty.
  return hex.substr(std::min(hex.find_first_not_of('0'), hex.size()));
}

}  // namespace catalogue
