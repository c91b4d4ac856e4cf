// The clipboard a "copy" puts its text on: one text at a time, kept in the process (so tests and the
// headless tour read it back), and handed to the desktop's own clipboard when the window shell has put
// its sink in place; a paste reads the desktop's clipboard through the shell's source, and the text kept
// in the process where there is none. Main thread only; nothing here fails.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

class Clipboard {
 public:
  using DesktopSink = std::function<void(const std::string& text)>;
  // What the desktop's clipboard holds (nothing: no text on it).
  using DesktopSource = std::function<std::optional<std::string>()>;

  // The one clipboard of the process.
  static Clipboard& general();

  // The desktop's text when a source is in place, else the one kept here.
  std::optional<std::string> text() const { return source_ ? source_() : text_; }
  // Keeps the text and hands it to the desktop sink, when there is one.
  void setText(std::string text);
  // Null removes the sink (the window shell does so when it goes).
  void setDesktopSink(DesktopSink sink) { sink_ = std::move(sink); }
  void setDesktopSource(DesktopSource source) { source_ = std::move(source); }
  // Back to empty, without a sink (tests).
  void reset();

 private:
  std::optional<std::string> text_;
  DesktopSink sink_;
  DesktopSource source_;
};

}  // namespace platform
