// Items shown in navigation bars, toolbars and tab bars. A bar button item is a system item (Done,
// Cancel, Add, ...), a title, an image or a custom view, with one action; its `view` is what the bar shows
// for it (the custom view, else a button made for it), so a popover can point at it. A tab bar item has a
// title, images and a badge. Plain objects held by std::shared_ptr; main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/uikit/layer.h"

namespace platform {

class View;
class Button;

enum class BarButtonSystemItem {
  Done, Cancel, Edit, Save, Add, FlexibleSpace, FixedSpace, Compose, Reply, Action, Organize, Bookmarks,
  Search, Refresh, Stop, Camera, Trash, Play, Pause, Rewind, FastForward, Undo, Redo
};
enum class BarButtonItemStyle { Plain, Done };

// The title the platform shows for a system item ("Done", "Cancel", ...); empty for symbol-only items.
std::string systemItemTitle(BarButtonSystemItem item);

class BarButtonItem : public std::enable_shared_from_this<BarButtonItem> {
 public:
  using Action = std::function<void(BarButtonItem&)>;

  static std::shared_ptr<BarButtonItem> withSystemItem(BarButtonSystemItem item, Action action = {});
  static std::shared_ptr<BarButtonItem> withTitle(std::string title, BarButtonItemStyle style, Action action = {});
  static std::shared_ptr<BarButtonItem> withImage(std::shared_ptr<Object> image, BarButtonItemStyle style,
                                                  Action action = {});
  static std::shared_ptr<BarButtonItem> withCustomView(std::shared_ptr<View> view);

  std::optional<BarButtonSystemItem> systemItem() const { return systemItem_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string t);
  std::shared_ptr<Object> image() const { return image_; }
  void setImage(std::shared_ptr<Object> i) { image_ = std::move(i); TreeChanges::note(); }
  BarButtonItemStyle style() const { return style_; }
  void setStyle(BarButtonItemStyle s) { style_ = s; TreeChanges::note(); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e);
  std::optional<Color> tintColor() const { return tint_; }
  void setTintColor(std::optional<Color> c) { tint_ = c; TreeChanges::note(); }
  double width() const { return width_; }
  void setWidth(double w) { width_ = w; TreeChanges::note(); }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t t) { tag_ = t; }
  const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }
  void setAccessibilityIdentifier(std::string id) { accessibilityIdentifier_ = std::move(id); }

  void setAction(Action action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }
  // Runs the action as a tap on the item does (nothing when disabled).
  void sendAction();

  std::shared_ptr<View> customView() const { return customView_; }
  // What a bar shows: the custom view, else a button for the item, made on first use. Spaces have none.
  std::shared_ptr<View> view();

 private:
  std::optional<BarButtonSystemItem> systemItem_;
  std::string title_;
  std::shared_ptr<Object> image_;
  BarButtonItemStyle style_ = BarButtonItemStyle::Plain;
  bool enabled_ = true;
  std::optional<Color> tint_;
  double width_ = 0;
  std::int64_t tag_ = 0;
  std::string accessibilityIdentifier_;
  Action action_;
  std::shared_ptr<View> customView_;
  std::shared_ptr<Button> button_;
};

struct TabBarItem {
  std::string title;
  std::shared_ptr<Object> image;
  std::shared_ptr<Object> selectedImage;
  std::int64_t tag = 0;
  std::optional<std::string> badgeValue;
  std::string accessibilityIdentifier;
};

}  // namespace platform
