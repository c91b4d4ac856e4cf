/*
 * Turns an Error into text and reads entries of its user information. Lookups made through
 * Dictionary::get yield nil for a missing key, so an absent or non-string entry falls to the next
 * choice without a null check. Domain and code are the last resort of the localized text, while
 * description() always prints them.
 */
#include "platform/foundation/error.h"

namespace platform {
namespace {

constexpr std::string_view kCouldNotComplete = "The operation couldn’t be completed.";

}  // namespace

std::string Error::localizedDescription() const {
  // An empty string counts as present and is returned as it is.
  if (const Value& text = userInfo.get(NSLocalizedDescriptionKey); text.isString()) return text.asString();
  std::string reason = localizedFailureReason();
  if (!reason.empty()) return std::string(kCouldNotComplete) + " " + reason;
  return std::string(kCouldNotComplete) + " (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::localizedFailureReason() const {
  const Value& reason = userInfo.get(NSLocalizedFailureReasonErrorKey);
  return reason.isString() ? reason.asString() : std::string();
}

const Error* Error::underlyingError() const noexcept { return userInfo.get(NSUnderlyingErrorKey).asError(); }

std::string Error::description() const {
  std::string out = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"";
  const Value* text = userInfo.find(NSLocalizedDescriptionKey);
  if (!text) text = userInfo.find(NSDebugDescriptionErrorKey);
  // Prints an entry of any kind, so a description that is not a string still shows here, though
  // localizedDescription passes it over.
  out += text ? text->description() : "(null)";
  out += '"';
  if (!userInfo.empty()) {
    out += " UserInfo={";
    bool first = true;
    for (const auto& [key, value] : userInfo) {
      if (!first) out += ", ";
      first = false;
      out += key + "=" + value.description();
    }
    out += '}';
  }
  return out;
}

bool operator==(const Error& a, const Error& b) noexcept {
  return a.code == b.code && a.domain == b.domain && a.userInfo == b.userInfo;
}

}  // namespace platform
