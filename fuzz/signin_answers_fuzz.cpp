// libFuzzer target: bytes as the sign-in's outside answers read them: a token answer in form encoding
// and JSON, a callback URL's query, a page title carrying the answer, and an id token's middle part.
// The parsed state must survive its own persistence round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/net/url.h"
#include "signin/oauth/oauth2_authentication.h"
#include "signin/oauth/oauth2_signin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const platform::Data bytes(data, data + size);
  using signin::SGNOAuth2Authentication;

  auto auth = SGNOAuth2Authentication::create();
  auth->setKeysForResponseString(text);
  auth->setKeysForResponseJSONData(bytes);
  (void)auth->expiresIn();
  (void)auth->shouldRefreshAccessToken();
  (void)auth->description();
  const std::string persisted = auth->persistenceResponseString();
  auto reloaded = SGNOAuth2Authentication::create();
  reloaded->setKeysForPersistenceResponseString(persisted);
  if (reloaded->refreshToken() != auth->refreshToken() || reloaded->scope() != auth->scope()) std::abort();

  if (auto url = platform::URL::URLWithString(text)) {
    (void)SGNOAuth2Authentication::dictionaryWithResponseString(url->query().value_or(""));
  }
  const auto blank = text.rfind(' ');
  (void)SGNOAuth2Authentication::dictionaryWithResponseString(blank == std::string::npos ? text : text.substr(blank + 1));

  if (auto decoded = signin::SGNOAuth2SignIn::decodeWebSafeBase64(text)) {
    if (decoded->size() > size * 3 / 4) std::abort();
    (void)SGNOAuth2Authentication::dictionaryWithJSONData(*decoded);
  }
  return 0;
}
