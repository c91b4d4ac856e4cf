/*
 * Keeps the clipboard text in one shared object and passes each new text on to sink_ when one is
 * set.
 */
#include "platform/uikit/clipboard.h"

#include "platform/uikit/main_thread.h"

namespace platform {

Clipboard& Clipboard::general() {
  static Clipboard clipboard;
  return clipboard;
}

void Clipboard::setText(std::string text) {
  requireMainThread("Clipboard::setText");
  text_ = std::move(text);
  if (sink_) sink_(*text_);
}

void Clipboard::reset() {
  text_.reset();
  sink_ = nullptr;
  source_ = nullptr;
}

}  // namespace platform
