/*
 * Builds view controllers and views from registered functions: two process-wide tables map a
 * storyboard or nib name to the code that makes its content. Looking up a storyboard makes a fresh
 * object and runs its function, which fills in scenes through addScene; a scene's builder then
 * makes a view controller when one is asked for. A segue puts its destination on screen by pushing
 * or presenting it. Nib lookups first try a tablet variant of the name.
 */
#include "platform/uikit/storyboard.h"

#include "platform/foundation/exception.h"
#include "platform/system/device.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"

namespace platform {

namespace {
constexpr const char* kInvalidArgument = "InvalidArgumentException";
constexpr const char* kTabletSuffix = "_iPad";

// A function-local static is built on first use, so registration from another file's static
// initialiser doesn't depend on initialisation order.
std::map<std::string, std::function<void(Storyboard&)>>& storyboards() {
  static std::map<std::string, std::function<void(Storyboard&)>> m;
  return m;
}
std::map<std::string, Nib::Builder>& nibs() {
  static std::map<std::string, Nib::Builder> m;
  return m;
}
}  // namespace

void Storyboard::registerStoryboard(const std::string& name, std::function<void(Storyboard&)> define) {
  requireMainThread("Storyboard::registerStoryboard");
  storyboards()[name] = std::move(define);
}

void Storyboard::unregisterAll() { storyboards().clear(); }

std::shared_ptr<Storyboard> Storyboard::storyboardWithName(const std::string& name) {
  auto it = storyboards().find(name);
  if (it == storyboards().end()) return nullptr;
  auto s = std::make_shared<Storyboard>(name);
  it->second(*s);
  return s;
}

void Storyboard::addScene(const std::string& identifier, SceneBuilder builder, bool initial) {
  scenes_[identifier] = std::move(builder);
  // The first scene added is the initial one until a scene flagged initial takes over; among
  // flagged scenes the last wins.
  if (initial || initial_.empty()) initial_ = identifier;
}

std::shared_ptr<ViewController> Storyboard::instantiateInitialViewController() {
  if (initial_.empty()) return nullptr;
  return instantiateViewControllerWithIdentifier(initial_);
}

std::shared_ptr<ViewController> Storyboard::instantiateViewControllerWithIdentifier(const std::string& identifier) {
  requireMainThread("Storyboard::instantiateViewControllerWithIdentifier");
  auto it = scenes_.find(identifier);
  if (it == scenes_.end()) {
    raise(kInvalidArgument, "Storyboard (%@) doesn't contain a view controller with identifier '%@'", name_, identifier);
  }
  // A builder may return null, which is passed on. shared_from_this needs the storyboard to be
  // held by a shared_ptr, as storyboardWithName does.
  auto controller = it->second(*this);
  if (controller) {
    controller->setStoryboard(shared_from_this());
    controller->setStoryboardIdentifier(identifier);
  }
  return controller;
}

void StoryboardSegue::perform() {
  ViewController* source = source_;
  auto dest = destination_;
  switch (kind_) {
    case SegueKind::Show:
    case SegueKind::Push:
      // A source inside a navigation controller pushes there; one that is itself a navigation
      // controller pushes onto its own stack; otherwise the destination is presented.
      if (NavigationController* nav = source->navigationController()) {
        nav->pushViewController(dest, true);
        return;
      }
      if (auto* selfNav = dynamic_cast<NavigationController*>(source)) {
        selfNav->pushViewController(dest, true);
        return;
      }
      source->presentViewController(dest, true);
      return;
    case SegueKind::Modal:
      source->presentViewController(dest, true);
      return;
    case SegueKind::FormSheet:
      dest->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
      source->presentViewController(dest, true);
      return;
    case SegueKind::Popover: {
      dest->setModalPresentationStyle(ModalPresentationStyle::Popover);
      if (auto* popover = dest->popoverPresentationController()) {
        // any_cast matches the stored type exactly: the sender must be held as a shared_ptr of
        // View, since a shared_ptr of a subclass doesn't match and falls through to the source's
        // whole view.
        if (auto* view = std::any_cast<std::shared_ptr<View>>(&sender_)) {
          popover->sourceView = *view;
          popover->sourceRect = (*view)->bounds();
        } else if (auto* item = std::any_cast<std::shared_ptr<BarButtonItem>>(&sender_)) {
          popover->barButtonItem = *item;
        } else if (source->isViewLoaded()) {
          popover->sourceView = source->view();
          popover->sourceRect = source->view()->bounds();
        }
      }
      source->presentViewController(dest, true);
      return;
    }
  }
}

void Nib::registerNib(const std::string& name, Builder builder) {
  requireMainThread("Nib::registerNib");
  nibs()[name] = std::move(builder);
}

void Nib::unregisterAll() { nibs().clear(); }

bool Nib::exists(const std::string& name) { return nibs().count(name) != 0; }

std::string Nib::resolvedName(const std::string& name) {
  const std::string suffix = kTabletSuffix;
  const bool hasSuffix = name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  // On a tablet "Cell" becomes "Cell_iPad" if that is registered; a name that carries the suffix
  // already is used as it is.
  if (!hasSuffix && DeviceInfo::current().idiom == UserInterfaceIdiom::Pad && exists(name + suffix)) return name + suffix;
  return name;
}

std::vector<std::shared_ptr<View>> Nib::instantiate(const std::string& name, Responder* owner) {
  requireMainThread("Nib::instantiate");
  auto it = nibs().find(resolvedName(name));
  // An unknown name gives an empty list, not an error.
  if (it == nibs().end()) return {};
  return it->second(owner);
}

}  // namespace platform
