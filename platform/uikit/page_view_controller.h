// A page controller: a container that shows one page (a child controller) at a time, filling its view.
// Setting new pages replaces the shown one, with the appearance calls when the container is on screen.
// Paging gestures and the data source that supplies neighbouring pages are not part of this kit.
// Owned like any controller; main thread only.
#pragma once

#include <memory>
#include <vector>

#include "platform/uikit/view_controller.h"

namespace platform {

class PageViewController : public ViewController {
 public:
  // The pages shown (one); empty before the first `setViewControllers`.
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return children_; }
  // Shows the first of `controllers` (the others are ignored, as a one-page spread shows one).
  void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated = false);

  void loadView() override;
};

}  // namespace platform
