#pragma once

// Token material of the stand-in provider: random opaque tokens, Base64url, the RSA key that signs id
// tokens (made at start, published as a JSON Web Key Set) and the checks of signed assertions. Its own
// code over OpenSSL libcrypto; nothing here is shared with the client.
// Thread safety: SigningKey is immutable after construction and may be used from any thread.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace signinprovider::tokens {

std::string base64url(std::string_view bytes);
std::optional<std::string> unbase64url(std::string_view text);
std::string sha256(std::string_view bytes);
std::string hmacSha256(std::string_view key, std::string_view bytes);
// 32 random bytes as Base64url, with a prefix that tells the kinds apart in the logs of tests.
std::string randomToken(std::string_view prefix);
// Compares without leaking the position of the first difference.
bool constantTimeEquals(std::string_view a, std::string_view b);

class SigningKey {
 public:
  // A new 2048-bit RSA key; throws std::runtime_error when OpenSSL cannot make one.
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& keyID() const { return keyID_; }
  // header.claims.signature, RS256.
  std::string sign(const nlohmann::json& claims) const;
  // {"keys":[{"kty":"RSA","alg":"RS256","use":"sig","kid":...,"n":...,"e":...}]}
  nlohmann::json jwks() const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string keyID_;
};

// The parts of a compact JWS, or nothing when the text is not three Base64url parts with JSON header and
// claims.
struct Jws {
  nlohmann::json header;
  nlohmann::json claims;
  std::string signingInput;  // header "." claims, as received
  std::string signature;     // decoded bytes
};
std::optional<Jws> parseJws(std::string_view text);

}  // namespace signinprovider::tokens
