/*
 * Teaches the platform's keyed archives to rebuild the HTTP client's objects by pairing each class
 * name with the static function that decodes it. Serialisers and the security policy are
 * registered along with the managers because an archived HCHTTPSessionManager contains them as
 * nested objects.
 */
#include "net/httpclient/coding.h"

#include <mutex>

#include "net/httpclient/http_session_manager.h"
#include "net/httpclient/request_serialization.h"
#include "net/httpclient/response_serialization.h"
#include "net/httpclient/security_policy.h"

namespace httpclient {

void HCRegisterArchiveClasses() {
  static std::once_flag once;
  // A thread that arrives during the first call waits until every class is registered. If a
  // registration throws, the flag stays unset and the next call runs the whole list again.
  std::call_once(once, [] {
    platform::registerArchiveClass(HCHTTPRequestSerializer::kClassName, &HCHTTPRequestSerializer::initWithCoder);
    platform::registerArchiveClass(HCJSONRequestSerializer::kClassName, &HCJSONRequestSerializer::initWithCoder);
    platform::registerArchiveClass(HCPropertyListRequestSerializer::kClassName,
                                   &HCPropertyListRequestSerializer::initWithCoder);
    platform::registerArchiveClass(HCHTTPResponseSerializer::kClassName, &HCHTTPResponseSerializer::initWithCoder);
    platform::registerArchiveClass(HCJSONResponseSerializer::kClassName, &HCJSONResponseSerializer::initWithCoder);
    platform::registerArchiveClass(HCXMLParserResponseSerializer::kClassName,
                                   &HCXMLParserResponseSerializer::initWithCoder);
    platform::registerArchiveClass(HCPropertyListResponseSerializer::kClassName,
                                   &HCPropertyListResponseSerializer::initWithCoder);
    platform::registerArchiveClass(HCCompoundResponseSerializer::kClassName,
                                   &HCCompoundResponseSerializer::initWithCoder);
    platform::registerArchiveClass(HCSecurityPolicy::kClassName, &HCSecurityPolicy::initWithCoder);
    platform::registerArchiveClass(HCURLSessionManager::kClassName, &HCURLSessionManager::initWithCoder);
    // The name must stay equal to what the class returns from classNameForCoder, since that links
    // an archived object to its decoder.
    platform::registerArchiveClass(HCHTTPSessionManager::kClassName, &HCHTTPSessionManager::initWithCoder);
  });
}

}  // namespace httpclient
