// The window's input: the desktop's events translated as DesktopInput does (platform/uikit/desktop_input.h),
// with the keys the view tree leaves going to the remote command centre: space and the media keys play,
// pause and change track, the left and right arrows skip back and forward in what plays.
// Main thread only.
#pragma once

#include <memory>

#include "platform/uikit/desktop_input.h"
#include "platform/uikit/window.h"

namespace platform {

class InputRouter : public DesktopInput {
 public:
  explicit InputRouter(std::shared_ptr<Window> window);
};

}  // namespace platform
