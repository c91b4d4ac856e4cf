// The token endpoints: the code grant and the checks bound to the code, refresh, the signed assertion
// grant, the id token checked against the published key, and the managed-device switch.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include "tests/tools/signin-provider/provider_fixture.h"

namespace signinprovider::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;

// The verifier and the challenge below belong together: change one and the other has to be worked
// out again. Keeping both as constants means the test does not hash with the same code it is meant
// to check.
constexpr const char* kPkceVerifier = "dBjftJeZ4CVP-mJ92K9qsDGOVA2eJMAGsFALVLHRhc0";
// base64url(SHA-256(kPkceVerifier)), worked out with the openssl command line.
constexpr const char* kPkceChallenge = "UAPovPcw0k8CeDkZhjIeq_rzOk5EiVdQoLe-rSjrWoA";

// Goes back to the ordinary alphabet and pads to a multiple of four, because EVP_DecodeBlock
// accepts nothing else. Text that cannot be decoded gives an empty string, the same as empty
// input, so callers cannot tell the two apart.
std::string fromBase64url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  // As long as the text, which is more than enough: four characters decode to three bytes.
  std::string bytes(text.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return "";
  // EVP_DecodeBlock counts the padding as zero bytes, and these must be cut off. "YQ" becomes
  // "YQ==", which decodes to a length of 3; with two padding signs taken away one byte is left,
  // "a". For empty text find_last_not_of gives npos and the unsigned sum wraps round to 0.
  size_t padding = text.size() - text.find_last_not_of('=') - 1;
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

std::string base64(const std::string& bytes) {
  // The extra byte is for the terminating zero that EVP_EncodeBlock writes. One input byte needs 4
  // * 1 + 1 = 5; the call returns 4, and the resize then drops the zero.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

// The reverse of fromBase64url: JWT parts carry no padding and use - and _ in place of + and /.
std::string toBase64url(const std::string& bytes) {
  std::string text = base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// Keeps empty parts, so the number of parts is the number of dots plus one. "a.b." gives "a", "b"
// and an empty third part, while "abc" gives a single part.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  // What follows the last dot, or the whole text when there is none. The result therefore has at
  // least one element.
  parts.push_back(token.substr(start));
  return parts;
}

// Verifies an RS256 JWT with the RSA key given as JWK members; returns its claims or null.
json verifiedClaims(const std::string& token, const json& jwk) {
  auto parts = split(token);
  // A signed token is header, claims and signature. Returning here is also what makes the indexes
  // 0 to 2 valid below, and nothing has been allocated yet that would need freeing.
  if (parts.size() != 3) return nullptr;
  std::string n = fromBase64url(jwk["n"]);
  std::string e = fromBase64url(jwk["e"]);
  // The JWK members are unsigned numbers with the highest byte first, which is the form BN_bin2bn
  // reads.
  BIGNUM* modulus = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* exponent = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  // Only the two numbers are published, so the key is put together from them. The builder refers
  // to the pushed numbers until OSSL_PARAM_BLD_to_param has run, so they must not be freed before
  // that.
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, modulus);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // Starts as null, so a key that could not be built makes the check below false.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(fromData);
  EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params);
  // The signature covers the first two parts as encoded, dot included. They are taken from the
  // token as received, since encoding the claims again could give different bytes.
  std::string input = parts[0] + "." + parts[1];
  std::string signature = fromBase64url(parts[2]);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Both calls are compared with 1 because a wrong signature gives 0 and other failures may give a
  // negative number, which would count as true if tested alone.
  bool valid = key && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
               EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  // Reached whether or not the signature was good. The OpenSSL free functions accept null, so a
  // key that was never made does no harm here.
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(fromData);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(modulus);
  BN_free(exponent);
  // The claims are parsed only once the signature holds. A changed token therefore shows up as
  // null and not as claims a test might compare by mistake.
  return valid ? json::parse(fromBase64url(parts[1])) : json(nullptr);
}

// An HS256 assertion made here, independently of the provider's own helper.
std::string assertion(const json& claims, const std::string& secret) {
  // One test compares this text with the provider's own helper character by character, so the
  // spelling of the header matters here. dump() writes no spaces and sorts the members by name,
  // which keeps the claims the same on both sides.
  std::string input = toBase64url(R"({"alg":"HS256","typ":"JWT"})") + "." + toBase64url(claims.dump());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length);
  // The digest is raw bytes and may contain zeros, so the string is made with the length that HMAC
  // reported, 32 for SHA-256.
  return input + "." + toBase64url(std::string(reinterpret_cast<char*>(digest), length));
}

// Whole seconds since 1970, the form in which JWT claims give times.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The fields that match standardRequest(): same client, redirect URI and verifier. Tests that need
// a fault change or add to this list, so the rest of the request stays right.
Fields exchange(const std::string& code) {
  return {{"grant_type", "authorization_code"}, {"code", code},           {"client_id", kPublicClient},
          {"redirect_uri", kPublicRedirect},    {"verifier", "v-123"}};
}

TEST_F(ProviderTest, CodeExchangeAnswersTokensWithAnIdTokenSignedByThePublishedKey) {
  // Both paths have to behave alike. Each round gets a code of its own, because a code can be
  // exchanged only once.
  for (const char* path : {"/token", "/oauth2/v4/token"}) {
    SCOPED_TRACE(path);
    auto answer = postToken(exchange(code()), path);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_TRUE(answer->get_header_value("Content-Type").starts_with("application/json"));
    EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-store");
    json body = bodyOf(answer);
    EXPECT_EQ(body["token_type"], "Bearer");
    // The access token lifetime set in testOptions().
    EXPECT_EQ(body["expires_in"], 120);
    EXPECT_EQ(body["scope"], "email profile");
    EXPECT_FALSE(body["refresh_token"].get<std::string>().empty());
    EXPECT_TRUE(provider.isAccessTokenValid(body["access_token"]));

    // The key is fetched over HTTP, as a client would do it, and not taken from the provider
    // object. The test thus also shows that the published key is the one used for signing.
    json keys = bodyOf(http.Get("/oauth2/v3/certs"));
    ASSERT_EQ(keys["keys"].size(), 1u);
    const json& key = keys["keys"][0];
    EXPECT_EQ(key["kty"], "RSA");
    EXPECT_EQ(key["alg"], "RS256");
    std::string idToken = body["id_token"];
    // A client picks the key by this id, so the token's header must name the key in the published
    // set.
    EXPECT_EQ(json::parse(fromBase64url(split(idToken)[0]))["kid"], key["kid"]);
    json claims = verifiedClaims(idToken, key);
    ASSERT_TRUE(claims.is_object()) << "signature does not verify";
    EXPECT_EQ(claims["iss"], provider.baseURL());
    EXPECT_EQ(claims["aud"], kPublicClient);
    EXPECT_EQ(claims["sub"], kAda);
    EXPECT_EQ(claims["email"], "ada@example.org");
    EXPECT_EQ(claims["email_verified"], true);
    EXPECT_EQ(claims["name"], "Ada Reader");
    EXPECT_EQ(claims["given_name"], "Ada");
    EXPECT_EQ(claims["family_name"], "Reader");
    EXPECT_EQ(claims["picture"], "https://example.org/ada.png");
    EXPECT_FALSE(claims.contains("hd"));
    // The difference is compared and not the times themselves, so the result does not depend on
    // when the test runs.
    EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 120);

    // A tampered token no longer verifies.
    auto parts = split(idToken);
    // Only the subject changes, while the header and signature stay as issued. The signed text is
    // then different, so the same key must reject it.
    json forged = claims;
    forged["sub"] = kBob;
    EXPECT_TRUE(verifiedClaims(parts[0] + "." + toBase64url(forged.dump()) + "." + parts[2], key).is_null());
  }
}

TEST_F(ProviderTest, CodeBoundChecksRefuseWithInvalidGrant) {
  // This request carries two bindings, the plain verifier from standardRequest() and the PKCE
  // challenge. Its exchange has to satisfy both, which is why code_verifier is added to the fields
  // from exchange().
  Fields pkce = standardRequest();
  pkce.emplace_back("code_challenge", kPkceChallenge);
  pkce.emplace_back("code_challenge_method", "S256");
  std::string pkceCode = code(pkce);
  Fields good = exchange(pkceCode);
  good.emplace_back("code_verifier", kPkceVerifier);
  // Shows that the full request is accepted, and at the same time spends the code, so that sending
  // the same fields again is the first case of the table.
  auto accepted = postToken(good);
  ASSERT_EQ(accepted->status, 200) << accepted->body;

  struct Case {
    const char* name;
    Fields request;
  };
  // Works on a copy and replaces the value of an existing field. A name that is not in the list
  // changes nothing, so a misspelt one would leave the request correct.
  auto with = [](Fields fields, const std::string& name, const std::string& value) {
    for (auto& [key, v] : fields) {
      if (key == name) v = value;
    }
    return fields;
  };
  std::string otherPkce = code(pkce);
  // Kept in a variable because it is used twice: first in the table with another redirect URI,
  // then after the loop with every field right, where it must still be refused.
  std::string plainCode = code();
  // Apart from the reused and the unknown one, each case has a fresh code of its own. A spent code
  // gives the same invalid_grant and would hide whether the fault named in the case was noticed.
  std::vector<Case> cases = {
      {"reused code", good},
      {"wrong verifier", with(exchange(code()), "verifier", "v-999")},
      {"missing verifier", Fields{{"grant_type", "authorization_code"}, {"code", code()}, {"client_id", kPublicClient},
                                  {"redirect_uri", kPublicRedirect}}},
      {"wrong PKCE verifier", [&] {
         // The plain verifier is right here, so the refusal must come from the PKCE check.
         Fields f = exchange(otherPkce);
         f.emplace_back("code_verifier", "not-the-verifier-that-was-hashed-into-the-challenge");
         return f;
       }()},
      {"missing PKCE verifier", exchange(code(pkce))},
      {"another redirect URI", with(exchange(plainCode), "redirect_uri", "http://127.0.0.1:9/cb")},
      {"unknown code", with(exchange("x"), "code", "4/never-issued")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = postToken(c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(bodyOf(answer)["error"], "invalid_grant");
  }
  // A refused presentation spends the code too.
  EXPECT_EQ(bodyOf(postToken(exchange(plainCode)))["error"], "invalid_grant");
}

TEST_F(ProviderTest, ClientAndRequestErrors) {
  struct Case {
    const char* name;
    Fields request;
    const char* error;
  };
  // The expected errors also fix the order of the checks. The wrong secret comes with a refresh
  // token that was never issued, yet the answer must be invalid_client: the client is checked
  // before the grant. In the case of another client's code the secret is right, so the error is
  // about the grant.
  std::vector<Case> cases = {
      {"unknown client", {{"grant_type", "authorization_code"}, {"code", code()}, {"client_id", "nobody"}},
       "invalid_client"},
      {"wrong secret", {{"grant_type", "refresh_token"}, {"refresh_token", "r"}, {"client_id", kServerClient},
                        {"client_secret", "guess"}}, "invalid_client"},
      {"other client's code", {{"grant_type", "authorization_code"}, {"code", code()}, {"client_id", kServerClient},
                               {"client_secret", kServerSecret}, {"redirect_uri", kPublicRedirect}}, "invalid_grant"},
      {"unsupported grant", {{"grant_type", "password"}, {"client_id", kPublicClient}}, "unsupported_grant_type"},
      {"no grant", {{"client_id", kPublicClient}}, "invalid_request"},
      {"no code", {{"grant_type", "authorization_code"}, {"client_id", kPublicClient}}, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = postToken(c.request);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(bodyOf(answer)["error"], c.error);
  }
  // Credentials in the URL are refused even when the body is right.
  auto inQuery = http.Post("/token?code=" + code(), formOf(exchange(code())), "application/x-www-form-urlencoded");
  // The body holds a complete request with its own unused code, so the extra code in the URL is
  // the one thing to refuse.
  EXPECT_EQ(inQuery->status, 400);
  EXPECT_EQ(bodyOf(inQuery)["error"], "invalid_request");
  // The same correct fields once more, but as JSON: the endpoint takes form encoding only.
  json asJson = json::object();
  for (const auto& [name, value] : exchange(code())) asJson[name] = value;
  EXPECT_EQ(http.Post("/token", asJson.dump(), "application/json")->status, 400);
}

TEST_F(ProviderTest, RefreshGrantAnswersANewAccessTokenForTheGrantedScope) {
  json first = bodyOf(postToken(exchange(code())));
  std::string refresh = first["refresh_token"];
  // This refresh token is used again in the requests below, so refreshing must not spend it. The
  // answer agrees with that by carrying no new one.
  auto answer = postToken({{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", kPublicClient}});
  ASSERT_EQ(answer->status, 200);
  json body = bodyOf(answer);
  EXPECT_NE(body["access_token"], first["access_token"]);
  EXPECT_FALSE(body.contains("refresh_token"));
  EXPECT_EQ(body["scope"], "email profile");
  EXPECT_TRUE(verifiedClaims(body["id_token"], bodyOf(http.Get("/oauth2/v3/certs"))["keys"][0]).is_object());

  // Asking for less than was granted is allowed and gives just that part. The next request adds
  // "contacts", which the user never approved, and must fail as a whole instead of being cut down
  // to "email".
  auto narrower = postToken({{"grant_type", "refresh_token"}, {"refresh_token", refresh},
                             {"client_id", kPublicClient}, {"scope", "email"}});
  EXPECT_EQ(bodyOf(narrower)["scope"], "email");
  auto wider = postToken({{"grant_type", "refresh_token"}, {"refresh_token", refresh},
                          {"client_id", kPublicClient}, {"scope", "email contacts"}});
  EXPECT_EQ(bodyOf(wider)["error"], "invalid_scope");
  // The other client gives its right secret, so it is known. What is refused is its use of a token
  // issued to someone else, hence invalid_grant and not invalid_client.
  auto foreign = postToken({{"grant_type", "refresh_token"}, {"refresh_token", refresh},
                            {"client_id", kServerClient}, {"client_secret", kServerSecret}});
  EXPECT_EQ(bodyOf(foreign)["error"], "invalid_grant");
  auto unknown = postToken({{"grant_type", "refresh_token"}, {"refresh_token", "1//unknown"},
                            {"client_id", kPublicClient}});
  EXPECT_EQ(bodyOf(unknown)["error"], "invalid_grant");
}

TEST_F(ProviderTest, ConfidentialClientMayAuthenticateWithBasic) {
  // The request sets no verifier, so the exchange below needs none. The redirect URI is the one
  // registered for this client in testOptions().
  std::string serverCode = code({{"client_id", kServerClient}, {"redirect_uri", "https://server.example/cb"},
                                 {"response_type", "code"}, {"scope", "email"}});
  // Basic takes the ordinary base64 alphabet with its padding, so base64() is used and not
  // toBase64url().
  httplib::Headers headers = {
      {"Authorization", "Basic " + base64(std::string(kServerClient) + ":" + kServerSecret)}};
  // The body names no client at all, so the header alone has to supply both the id and the secret.
  auto answer = http.Post("/token", headers,
                          formOf({{"grant_type", "authorization_code"}, {"code", serverCode},
                                  {"redirect_uri", "https://server.example/cb"}}),
                          "application/x-www-form-urlencoded");
  EXPECT_EQ(answer->status, 200) << answer->body;
}

TEST_F(ProviderTest, AssertionGrantChecksSignatureAudienceExpiryAndSubject) {
  const std::string grant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
  // The audience contains the port, which is known only once the provider runs, so it cannot be a
  // constant.
  std::string audience = provider.baseURL() + "/token";
  json claims = {{"iss", kServerClient}, {"sub", "ada@example.org"}, {"aud", audience},
                 {"scope", "email"},     {"iat", now()},             {"exp", now() + 300}};
  // No page and no code are involved: the client's signature stands in for the user's approval.
  // The subject is given as an email address here, not as the account number.
  auto good = postToken({{"grant_type", grant}, {"assertion", assertion(claims, kServerSecret)}});
  ASSERT_EQ(good->status, 200) << good->body;
  EXPECT_EQ(bodyOf(good)["scope"], "email");
  // The client can sign a new assertion whenever it needs a token, so the answer carries no
  // refresh token.
  EXPECT_FALSE(bodyOf(good).contains("refresh_token"));
  // An HMAC gives the same result for the same input and key, so both helpers must produce equal
  // text. This ties the provider's helper to one written separately.
  EXPECT_EQ(SigninProvider::signAssertion(claims, kServerSecret), assertion(claims, kServerSecret));

  struct Case {
    const char* name;
    std::string assertion;
    const char* error;
  };
  // Each variant changes one claim in a copy and is signed with the right secret, so the changed
  // claim is the only possible reason for a refusal.
  json expired = claims;
  expired["exp"] = now() - 10;
  json elsewhere = claims;
  elsewhere["aud"] = "https://other.example/token";
  json stranger = claims;
  stranger["sub"] = "mallory@example.org";
  json publicIssuer = claims;
  publicIssuer["iss"] = kPublicClient;
  // Ends in a dot with nothing after it, so the token still has three parts and gets past a check
  // that merely counts them.
  std::string unsigned_ = toBase64url(R"({"alg":"none"})") + "." + toBase64url(claims.dump()) + ".";
  // The one case that expects invalid_client has an issuer registered without a secret: such a
  // client has nothing to sign with, whatever the assertion says. The other cases name a client
  // that may use this grant, so the error is about the assertion.
  for (const Case& c : {Case{"wrong key", assertion(claims, "guess"), "invalid_grant"},
                        Case{"alg none", unsigned_, "invalid_grant"},
                        Case{"expired", assertion(expired, kServerSecret), "invalid_grant"},
                        Case{"other audience", assertion(elsewhere, kServerSecret), "invalid_grant"},
                        Case{"unknown subject", assertion(stranger, kServerSecret), "invalid_grant"},
                        Case{"client without secret", assertion(publicIssuer, ""), "invalid_client"},
                        Case{"not a JWT", "abc", "invalid_grant"}}) {
    SCOPED_TRACE(c.name);
    auto answer = postToken({{"grant_type", grant}, {"assertion", c.assertion}});
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(bodyOf(answer)["error"], c.error);
  }
}

TEST_F(ProviderTest, ManagedDeviceSwitchAnswersTokenRequestsAndTheFieldsAreNoted) {
  provider.setTokenManagedDeviceError(ManagedDeviceError::appVerificationWithURL, "devicepolicy://x");
  // The code is still issued normally while the switch is set; it is the token request that gets
  // the error.
  Fields request = exchange(code());
  request.emplace_back("emm_support", "1");
  request.emplace_back("device_os", "iOS 12.1");
  // The value contains a percent sign itself. formOf() sends it as 2%25201 and one decoding gives
  // back 2%201, so the check below would notice a provider that decodes twice.
  request.emplace_back("emm_passcode_info", "2%201");
  auto answer = postToken(request);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(bodyOf(answer)["error"], "emm_app_verification_required:devicepolicy://x");
  auto seen = provider.managedDeviceFields();
  // code() also opened the authorisation page and submitted its form, but without these fields.
  // The single entry shows that requests without them are not noted.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].endpoint, "token");
  EXPECT_EQ(seen[0].emmSupport, "1");
  EXPECT_EQ(seen[0].deviceOS, "iOS 12.1");
  EXPECT_EQ(seen[0].passcodeInfo, "2%201");

  // Without a URL the error is the bare name, with no colon after it. Each setting replaces the
  // previous one, and none brings back normal answers.
  provider.setTokenManagedDeviceError(ManagedDeviceError::passcodeRequired);
  EXPECT_EQ(bodyOf(postToken(exchange(code())))["error"], "emm_passcode_required");
  provider.setTokenManagedDeviceError(ManagedDeviceError::none);
  EXPECT_EQ(postToken(exchange(code()))->status, 200);
}

// The provider starts in the constructor of ProviderTest, so the option has to be set before that.
// options() is static because it runs while the base class is still waiting for its argument.
class NoProfileClaims : public ProviderTest {
 protected:
  static ProviderOptions options() {
    ProviderOptions o = testOptions();
    o.profileClaimsInIdToken = false;
    return o;
  }
  NoProfileClaims() : ProviderTest(options()) {}
};

TEST_F(NoProfileClaims, IdTokenCarriesIdentityButNoNames) {
  json body = bodyOf(postToken(exchange(code())));
  // Reads the middle part without checking the signature, as only the presence of the claims
  // matters in this test.
  json claims = json::parse(fromBase64url(split(body["id_token"])[1]));
  EXPECT_EQ(claims["email"], "ada@example.org");
  for (const char* name : {"name", "given_name", "family_name", "picture"}) EXPECT_FALSE(claims.contains(name)) << name;
}

}  // namespace
}  // namespace signinprovider::testing
