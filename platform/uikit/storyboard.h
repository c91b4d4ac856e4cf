// Storyboards and interface files as C++ builders registered by name. A storyboard holds scenes: each
// scene identifier maps to a builder that makes its controller, sets its view builder (views with tags,
// outlets and actions) and registers the controller's segues. An interface file ("nib") builder makes
// views for an owner (a controller or a view, which connects its outlets from what the builder made);
// on a tablet the "_iPad" variant of a name is used when one is registered.
// Registration is process-wide and done at start-up on the main thread; unknown names answer null
// (instantiating an unknown scene raises "InvalidArgumentException", as the platform does).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/view_controller.h"

namespace platform {

class Storyboard : public std::enable_shared_from_this<Storyboard> {
 public:
  using SceneBuilder = std::function<std::shared_ptr<ViewController>(Storyboard&)>;

  explicit Storyboard(std::string name) : name_(std::move(name)) {}

  // Registers (or replaces) the storyboard `name`; `define` adds its scenes when it is first opened.
  static void registerStoryboard(const std::string& name, std::function<void(Storyboard&)> define);
  static void unregisterAll();
  // Null for an unregistered name.
  static std::shared_ptr<Storyboard> storyboardWithName(const std::string& name);

  const std::string& name() const { return name_; }
  void addScene(const std::string& identifier, SceneBuilder builder, bool initial = false);
  std::shared_ptr<ViewController> instantiateInitialViewController();
  std::shared_ptr<ViewController> instantiateViewControllerWithIdentifier(const std::string& identifier);

 private:
  std::string name_;
  std::string initial_;
  std::map<std::string, SceneBuilder> scenes_;
};

class StoryboardSegue {
 public:
  StoryboardSegue(std::string identifier, ViewController* source, std::shared_ptr<ViewController> destination,
                  SegueKind kind, std::any sender)
      : identifier_(std::move(identifier)), source_(source), destination_(std::move(destination)), kind_(kind),
        sender_(std::move(sender)) {}
  const std::string& identifier() const { return identifier_; }
  ViewController* sourceViewController() const { return source_; }
  const std::shared_ptr<ViewController>& destinationViewController() const { return destination_; }
  SegueKind kind() const { return kind_; }
  // Shows the destination as the kind says (animated).
  void perform();

 private:
  std::string identifier_;
  ViewController* source_;
  std::shared_ptr<ViewController> destination_;
  SegueKind kind_;
  std::any sender_;
};

class Nib {
 public:
  using Builder = std::function<std::vector<std::shared_ptr<View>>(Responder* owner)>;
  static void registerNib(const std::string& name, Builder builder);
  static void unregisterAll();
  static bool exists(const std::string& name);
  // The name used on this device: `name` + "_iPad" on a tablet when that variant is registered.
  static std::string resolvedName(const std::string& name);
  // The top-level views, built for `owner` (may be null); empty for an unknown name.
  static std::vector<std::shared_ptr<View>> instantiate(const std::string& name, Responder* owner);
};

}  // namespace platform
