/*
 * Makes and takes apart the provider's token material on top of OpenSSL. The hash helpers return
 * raw bytes, and Base64url turns such bytes into text for tokens, key sets and signatures. A
 * signing key is generated once in its constructor, which derives the key ID from the public half;
 * after that, signing and publishing only read it. Parsing a JWS splits and decodes the text but
 * does not verify the signature, which is left to the caller. Failures of key generation,
 * randomness and signing throw, while malformed text gives an empty optional.
 */
#include "tools/signin-provider/src/tokens.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace signinprovider::tokens {
namespace {

constexpr int kKeyBits = 2048;
constexpr size_t kTokenBytes = 32;
constexpr const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes the number big-endian in BN_num_bytes() bytes, so without leading zero bytes, the form a
// JSON Web Key uses for "n" and "e".
std::string bignumBytes(const BIGNUM* number) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  // The inner cast stops bytes from 0x80 up from being sign-extended, which would spill ones over
  // the neighbouring bytes in v.
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One byte left gives two characters and two bytes give three, without "=" padding. "M" is 77:
  // the top six bits are 19, "T", and the low two bits shifted up are 16, "Q", so the result is
  // "TQ".
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

std::optional<std::string> unbase64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A lone last character carries six bits, too few for a byte, so no encoding has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    // The length 64 leaves out the array's closing null, so a null character in the text is
    // refused like other foreign characters.
    const char* found = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!found) return std::nullopt;
    // Old bits run out at the top of the unsigned buffer, which is harmless because only the
    // lowest bits + 8 are read. For "TQ" the buffer is 19 * 64 + 16 = 1232, and 1232 >> 4 gives
    // 77, "M"; the four bits left over are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(found - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string hmacSha256(std::string_view key, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
       bytes.size(), digest, &length);
  // Cuts the buffer, sized for the largest digest, to the length HMAC reported.
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string randomToken(std::string_view prefix) {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  // 32 bytes are ten groups of three and two more, so 43 characters follow the prefix.
  return std::string(prefix) + base64url(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Different lengths return at once; only the contents are compared in constant time, and
  // CRYPTO_memcmp needs equal lengths.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Owns the OpenSSL key and keeps its type out of the header. EVP_PKEY_free accepts null, so a
// constructor that throws before a key exists still cleans up.
struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_RSA_gen(kKeyBits);
  if (!key_->pkey) throw std::runtime_error("cannot make the signing key");
  // keyID_ is still empty here, so jwks() leaves out "kid". The ID is the first 16 characters of
  // the hash of the modulus in its Base64url text, and so depends on the key alone.
  keyID_ = base64url(sha256(jwks()["keys"][0]["n"].get<std::string>())).substr(0, 16);
}

// Defined here because unique_ptr can delete Key only where that type is complete.
SigningKey::~SigningKey() = default;

std::string SigningKey::sign(const nlohmann::json& claims) const {
  nlohmann::json header = {{"alg", "RS256"}, {"kid", keyID_}, {"typ", "JWT"}};
  // Both dumps run before the context is allocated, so an exception from dump(), as for invalid
  // UTF-8, leaks nothing.
  std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  std::string signature;
  // With a null output buffer EVP_DigestSign only reports the space needed. The second call writes
  // the signature and sets the true length, hence the two resizes.
  bool ok = context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    signature.resize(length);
  }
  EVP_MD_CTX_free(context);
  if (!ok) throw std::runtime_error("cannot sign an id token");
  return input + "." + base64url(signature);
}

nlohmann::json SigningKey::jwks() const {
  // Starting from null makes OpenSSL allocate the numbers, which this method must then free. A
  // failed read leaves null, giving an empty string, and BN_free accepts null.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key_->pkey, "n", &n);
  EVP_PKEY_get_bn_param(key_->pkey, "e", &e);
  std::string modulus = n ? bignumBytes(n) : "";
  std::string exponent = e ? bignumBytes(e) : "";
  BN_free(n);
  BN_free(e);
  nlohmann::json key = {{"kty", "RSA"}, {"alg", "RS256"}, {"use", "sig"},
                        {"n", base64url(modulus)}, {"e", base64url(exponent)}};
  if (!keyID_.empty()) key["kid"] = keyID_;
  return {{"keys", nlohmann::json::array({key})}};
}

std::optional<Jws> parseJws(std::string_view text) {
  size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find('.', first + 1);
  // Exactly two dots are allowed, so a third one refuses the text.
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto header = unbase64url(text.substr(0, first));
  auto claims = unbase64url(text.substr(first + 1, second - first - 1));
  auto signature = unbase64url(text.substr(second + 1));
  if (!header || !claims || !signature) return std::nullopt;
  Jws jws;
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object() test below
  // just as an array or a number does.
  jws.header = nlohmann::json::parse(*header, nullptr, false);
  jws.claims = nlohmann::json::parse(*claims, nullptr, false);
  if (!jws.header.is_object() || !jws.claims.is_object()) return std::nullopt;
  // Kept as received, because a signature covers these exact characters and dumping the JSON again
  // could order or space them differently.
  jws.signingInput = std::string(text.substr(0, second));
  jws.signature = std::move(*signature);
  return jws;
}

}  // namespace signinprovider::tokens
