/*
 * Runs a request as a data task and hands the received body to the web view, after a callback has
 * had the chance to rewrite it. The short load wraps its text callback in a byte callback that
 * decodes and re-encodes through ICU, then calls the long load, which does the networking. The
 * current task and a view's own manager and serializer are stored on the view itself. A load
 * replaces the stored task before starting the new one, and its completion reaches the view
 * through a weak pointer.
 */
#include "net/httpclient_uikit/web_view_loading.h"

#include <unicode/ucnv.h>

#include <mutex>

#include "platform/uikit/main_thread.h"

namespace httpclient {
namespace {

constexpr const char* kDefaultMIMEType = "text/html";
constexpr const char* kUTF8 = "UTF-8";

// The converter's name for the charset, or UTF-8 when ICU does not know it.
std::string knownCharset(const std::string& charset) {
  if (charset.empty()) return kUTF8;
  UErrorCode status = U_ZERO_ERROR;
  // The converter is opened just to test the name. ucnv_convert later opens its own by name, so
  // this one is closed at once and the name is returned as the caller spelled it.
  UConverter* converter = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || !converter) return kUTF8;
  ucnv_close(converter);
  return charset;
}

std::string convert(const char* to, const char* from, const char* bytes, std::size_t length) {
  if (length == 0) return {};
  UErrorCode status = U_ZERO_ERROR;
  // The first guess is four bytes for each input byte plus 16, so 100 bytes of input get a
  // 416-byte buffer.
  std::string out(length * 4 + 16, '\0');
  const int32_t written = ucnv_convert(to, from, out.data(), static_cast<int32_t>(out.size()), bytes,
                                       static_cast<int32_t>(length), &status);
  // On overflow ICU still returns the full length needed, so the second call gets a buffer of
  // exactly that size. The status must be reset first, because ICU functions do nothing when
  // handed a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(written));
    status = U_ZERO_ERROR;
    (void)ucnv_convert(to, from, out.data(), static_cast<int32_t>(out.size()), bytes, static_cast<int32_t>(length), &status);
  }
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::shared_ptr<HCHTTPSessionManager> sharedManager() {
  static std::once_flag once;
  static std::shared_ptr<HCHTTPSessionManager>* manager = nullptr;
  // call_once gives concurrent first callers the same manager. It is never deleted, so it stays
  // usable while other static objects are destroyed at exit.
  std::call_once(once, [] {
    auto made = HCHTTPSessionManager::initWithSessionConfiguration(platform::URLSessionConfiguration::defaultSessionConfiguration());
    made->setRequestSerializer(HCHTTPRequestSerializer::serializer());
    made->setResponseSerializer(HCHTTPResponseSerializer::serializer());
    manager = new std::shared_ptr<HCHTTPSessionManager>(std::move(made));
  });
  return *manager;
}

std::shared_ptr<HCHTTPResponseSerializer> sharedResponseSerializer() {
  static auto* serializer = new std::shared_ptr<HCHTTPResponseSerializer>(HCHTTPResponseSerializer::serializer());
  return *serializer;
}

}  // namespace

std::string HCWebViewNetworking::decodeText(const platform::Data& bytes, const std::string& charset) {
  return convert(kUTF8, knownCharset(charset).c_str(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

platform::Data HCWebViewNetworking::encodeText(const std::string& text, const std::string& charset) {
  const std::string out = convert(knownCharset(charset).c_str(), kUTF8, text.data(), text.size());
  return platform::Data(out.begin(), out.end());
}

std::shared_ptr<HCHTTPSessionManager> HCWebViewNetworking::sessionManager(const platform::WebView& view) {
  auto manager = view.associatedValueAs<HCHTTPSessionManager>(kSessionManagerKey);
  return manager ? manager : sharedManager();
}

void HCWebViewNetworking::setSessionManager(platform::WebView& view, std::shared_ptr<HCHTTPSessionManager> manager) {
  view.setAssociatedValue(kSessionManagerKey, std::move(manager));
}

std::shared_ptr<HCHTTPResponseSerializer> HCWebViewNetworking::responseSerializer(const platform::WebView& view) {
  auto serializer = view.associatedValueAs<HCHTTPResponseSerializer>(kResponseSerializerKey);
  return serializer ? serializer : sharedResponseSerializer();
}

void HCWebViewNetworking::setResponseSerializer(platform::WebView& view, std::shared_ptr<HCHTTPResponseSerializer> serializer) {
  view.setAssociatedValue(kResponseSerializerKey, std::move(serializer));
}

std::shared_ptr<platform::URLSessionDataTask> HCWebViewNetworking::hc_URLSessionTask(const platform::WebView& view) {
  return view.associatedValueAs<platform::URLSessionDataTask>(kTaskKey);
}

void HCWebViewNetworking::hc_setURLSessionTask(platform::WebView& view, std::shared_ptr<platform::URLSessionDataTask> task) {
  view.setAssociatedValue(kTaskKey, std::move(task));
}

void HCWebViewNetworking::loadRequest(const std::shared_ptr<platform::WebView>& view, const platform::URLRequest& request,
                                      std::shared_ptr<Progress>* progress, TextSuccess success, Failure failure) {
  // This wrapper is passed on even when the caller gave no text callback, so the body is still
  // decoded and re-encoded. An answer without a charset gives an empty name here, which both
  // conversions take as UTF-8, the same name the long form then gives the web view.
  DataSuccess bytes = [success](const platform::HTTPURLResponse& response, const platform::Data& data) {
    const std::string charset = response.textEncodingName().value_or("");
    std::string text = decodeText(data, charset);
    if (success) text = success(response, text);
    return encodeText(text, charset);
  };
  loadRequest(view, request, std::nullopt, std::nullopt, progress, std::move(bytes), std::move(failure));
}

void HCWebViewNetworking::loadRequest(const std::shared_ptr<platform::WebView>& view, const platform::URLRequest& request,
                                      const std::optional<std::string>& MIMEType,
                                      const std::optional<std::string>& textEncodingName,
                                      std::shared_ptr<Progress>* progress, DataSuccess success, Failure failure) {
  platform::requireMainThread("HCWebViewNetworking::loadRequest");
  if (!view) return;
  if (auto running = hc_URLSessionTask(*view)) {
    const auto state = running->state();
    if (state == platform::URLSessionTaskState::Running || state == platform::URLSessionTaskState::Suspended) running->cancel();
  }
  hc_setURLSessionTask(*view, nullptr);

  // Read once, so the delegate set at this moment hears both start and finish, even if the view's
  // delegate changes meanwhile.
  auto delegate = view->navigationDelegate();
  auto manager = sessionManager(*view);
  std::weak_ptr<platform::WebView> weak = view;
  std::shared_ptr<platform::URLSessionDataTask> task;
  // The completion handler needs the task but is created before it, so it captures a shared slot
  // that is filled below. The slot is weak so that the handler does not keep its own task alive.
  auto taskHolder = std::make_shared<std::weak_ptr<platform::URLSessionDataTask>>();
  task = manager->dataTaskWithRequest(
      request, nullptr, nullptr,
      [weak, delegate, taskHolder, MIMEType, textEncodingName, success, failure](
          const std::optional<platform::HTTPURLResponse>& response, const platform::Value& responseObject,
          const std::optional<platform::Error>& error) {
        // An error ends the load here: the delegate hears no finish. The failure callback runs
        // even if the view is gone, whereas the success callback needs a living view.
        if (error) {
          if (failure) failure(*error);
          return;
        }
        auto strong = weak.lock();
        if (!strong) return;
        // A manager whose response serializer yields something other than raw data leads to an
        // empty body.
        platform::Data data = responseObject.isData() ? responseObject.asData() : platform::Data();
        if (success && response) data = success(*response, data);
        // The answer's own type and charset unless the caller named them.
        const std::string type = MIMEType.value_or(response && response->MIMEType() ? *response->MIMEType() : kDefaultMIMEType);
        const std::string charset =
            textEncodingName.value_or(response && response->textEncodingName() ? *response->textEncodingName() : kUTF8);
        // The base for relative links comes from the task's current request, which after a
        // redirect differs from the one passed in. It stays empty if the task is already gone.
        std::optional<platform::URL> baseURL;
        if (auto t = taskHolder->lock()) {
          if (auto current = t->currentRequest()) baseURL = current->URL();
        }
        strong->loadData(data, type, charset, baseURL);
        if (delegate) delegate->didFinishNavigation(*strong);
      });
  *taskHolder = task;
  hc_setURLSessionTask(*view, task);
  if (progress) *progress = manager->downloadProgressForTask(task);
  // Resuming waits until the slot, the stored task and the caller's progress are in place, since
  // the handler and a later load rely on them.
  task->resume();
  if (delegate) delegate->didStartProvisionalNavigation(*view);
}

}  // namespace httpclient
