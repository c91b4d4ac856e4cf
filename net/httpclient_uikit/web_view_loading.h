// The web view loading through an HTTP session manager: the request runs as a data task of the view's
// session manager (a shared one with the plain HTTP serialisers unless the view was given its own), and
// the received body is handed to the platform web view with its MIME type and text encoding. A second
// load cancels the first. The navigation delegate hears the start when the task starts and the finish
// after the data is loaded.
//
// The short form decodes the body as text in the answer's charset (UTF-8 when it names none or an
// unknown one), lets the caller's success callback change the text, and hands it on re-encoded in the
// same charset.
//
// Threads: main thread only; callbacks run on the session manager's completion queue (the main queue).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/httpclient/http_session_manager.h"
#include "net/httpclient/progress.h"
#include "platform/net/url_request.h"
#include "platform/webkit/web_view.h"

namespace httpclient {

struct HCWebViewNetworking {
  static constexpr const char* kTaskKey = "hc_URLSessionTask";
  static constexpr const char* kSessionManagerKey = "sessionManager";
  static constexpr const char* kResponseSerializerKey = "responseSerializer";

  using TextSuccess = std::function<std::string(const platform::HTTPURLResponse&, const std::string&)>;
  using DataSuccess = std::function<platform::Data(const platform::HTTPURLResponse&, const platform::Data&)>;
  using Failure = std::function<void(const platform::Error&)>;

  // The view's, else the shared one (default configuration, HTTP request and response serialisers).
  static std::shared_ptr<HCHTTPSessionManager> sessionManager(const platform::WebView& view);
  static void setSessionManager(platform::WebView& view, std::shared_ptr<HCHTTPSessionManager> manager);
  // Kept for callers; the loads do not use it.
  static std::shared_ptr<HCHTTPResponseSerializer> responseSerializer(const platform::WebView& view);
  static void setResponseSerializer(platform::WebView& view, std::shared_ptr<HCHTTPResponseSerializer> serializer);
  static std::shared_ptr<platform::URLSessionDataTask> hc_URLSessionTask(const platform::WebView& view);
  static void hc_setURLSessionTask(platform::WebView& view, std::shared_ptr<platform::URLSessionDataTask> task);

  // `progress` (may be null) receives the task's download progress.
  static void loadRequest(const std::shared_ptr<platform::WebView>& view, const platform::URLRequest& request,
                          std::shared_ptr<Progress>* progress, TextSuccess success, Failure failure);
  // No MIME type or encoding given: the answer's own (text/html and UTF-8 when it names none).
  static void loadRequest(const std::shared_ptr<platform::WebView>& view, const platform::URLRequest& request,
                          const std::optional<std::string>& MIMEType, const std::optional<std::string>& textEncodingName,
                          std::shared_ptr<Progress>* progress, DataSuccess success, Failure failure);

  // Text of the bytes in the IANA charset (UTF-8 when the name is unknown), and back.
  static std::string decodeText(const platform::Data& bytes, const std::string& charset);
  static platform::Data encodeText(const std::string& text, const std::string& charset);
};

}  // namespace httpclient
