/*
 * Describes the items of a navigation bar or toolbar and turns each into a view when one is asked
 * for. The factories only fill in fields; view() builds the button on first use and returns the
 * same one afterwards. Later changes to the title or the enabled state are stored in the item and
 * passed on to the button if it already exists. A tap goes through the item's own sendAction, so
 * the action and the enabled state are read at that moment.
 */
#include "platform/uikit/bar_items.h"

#include "platform/uikit/control.h"
#include "platform/uikit/main_thread.h"

namespace platform {

std::string systemItemTitle(BarButtonSystemItem item) {
  switch (item) {
    case BarButtonSystemItem::Done: return "Done";
    case BarButtonSystemItem::Cancel: return "Cancel";
    case BarButtonSystemItem::Edit: return "Edit";
    case BarButtonSystemItem::Save: return "Save";
    case BarButtonSystemItem::Undo: return "Undo";
    case BarButtonSystemItem::Redo: return "Redo";
    // An empty title marks an item shown without text; view() uses that to decide whether an
    // accessibility label is needed.
    default: return {};
  }
}

namespace {
// Accessibility labels for symbol-only system items.
std::string systemItemLabel(BarButtonSystemItem item) {
  switch (item) {
    case BarButtonSystemItem::Add: return "Add";
    case BarButtonSystemItem::Compose: return "Compose";
    case BarButtonSystemItem::Reply: return "Reply";
    case BarButtonSystemItem::Action: return "Share";
    case BarButtonSystemItem::Organize: return "Organize";
    case BarButtonSystemItem::Bookmarks: return "Bookmarks";
    case BarButtonSystemItem::Search: return "Search";
    case BarButtonSystemItem::Refresh: return "Refresh";
    case BarButtonSystemItem::Stop: return "Stop";
    case BarButtonSystemItem::Camera: return "Camera";
    case BarButtonSystemItem::Trash: return "Delete";
    case BarButtonSystemItem::Play: return "Play";
    case BarButtonSystemItem::Pause: return "Pause";
    case BarButtonSystemItem::Rewind: return "Rewind";
    case BarButtonSystemItem::FastForward: return "Fast Forward";
    // Items with a visible title reuse it as their label; whatever has neither ends up with an
    // empty string.
    default: return systemItemTitle(item);
  }
}
}  // namespace

std::shared_ptr<BarButtonItem> BarButtonItem::withSystemItem(BarButtonSystemItem item, Action action) {
  auto b = std::make_shared<BarButtonItem>();
  b->systemItem_ = item;
  b->title_ = systemItemTitle(item);
  // Done is the only system item that gets the emphasised style.
  b->style_ = item == BarButtonSystemItem::Done ? BarButtonItemStyle::Done : BarButtonItemStyle::Plain;
  b->action_ = std::move(action);
  return b;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withTitle(std::string title, BarButtonItemStyle style, Action action) {
  auto b = std::make_shared<BarButtonItem>();
  b->title_ = std::move(title);
  b->style_ = style;
  b->action_ = std::move(action);
  return b;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withImage(std::shared_ptr<Object> image, BarButtonItemStyle style,
                                                        Action action) {
  auto b = std::make_shared<BarButtonItem>();
  b->image_ = std::move(image);
  b->style_ = style;
  b->action_ = std::move(action);
  return b;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withCustomView(std::shared_ptr<View> view) {
  auto b = std::make_shared<BarButtonItem>();
  b->customView_ = std::move(view);
  return b;
}

void BarButtonItem::setTitle(std::string t) {
  // The title is stored even when there is no button yet, because view() reads it when it builds
  // one.
  title_ = std::move(t);
  if (button_) button_->setTitle(title_);
}

void BarButtonItem::setEnabled(bool e) {
  enabled_ = e;
  if (button_) button_->setEnabled(e);
}

void BarButtonItem::sendAction() {
  requireMainThread("BarButtonItem::sendAction");
  // A disabled item or one without an action ignores the call, including calls that do not come
  // from the button.
  if (!enabled_ || !action_) return;
  // The action may release this item or replace its action_. Holding a reference and calling a
  // copy keeps both alive until the call returns.
  auto keep = shared_from_this();
  auto action = action_;
  action(*this);
}

std::shared_ptr<View> BarButtonItem::view() {
  // A custom view is returned as it is; none of the button set-up below touches it.
  if (customView_) return customView_;
  // Spacers have no view, so the caller must handle null and leave the gap itself.
  if (systemItem_ == BarButtonSystemItem::FlexibleSpace || systemItem_ == BarButtonSystemItem::FixedSpace) return nullptr;
  if (!button_) {
    button_ = std::make_shared<Button>(ButtonType::System);
    if (!title_.empty()) button_->setTitle(title_);
    if (image_) button_->setImage(image_);
    button_->setEnabled(enabled_);
    // Without text a screen reader would have nothing to announce, so symbol-only system items get
    // a spoken name.
    if (systemItem_ && title_.empty()) button_->setAccessibilityLabel(systemItemLabel(*systemItem_));
    button_->setAccessibilityIdentifier(accessibilityIdentifier_);
    // The item owns the button, so the button's callback refers back weakly to avoid a cycle.
    std::weak_ptr<BarButtonItem> weak = weak_from_this();
    button_->addTarget(this, [weak](Control&, const Event*) {
      if (auto self = weak.lock()) self->sendAction();
    }, TouchUpInside);
    const Size s = button_->intrinsicContentSize();
    // Measured after the title and image are set, since they determine the intrinsic size. An
    // explicit width_ wins; otherwise the width is at least 44, so 30 becomes 44 while 60 stays
    // 60.
    button_->setFrame(Rect(0, 0, width_ > 0 ? width_ : std::max(s.width, 44.0), 44));
  }
  return button_;
}

}  // namespace platform
