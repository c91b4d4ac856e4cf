// A generic slot for values that other layers attach to views and controllers (a screen-view reporter's
// bookkeeping, a widget's state) without the kit naming their types. Keys are plain texts chosen by the
// attaching layer; values are shared and type-erased. Main thread, like the objects that carry them.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace platform {

class AssociatedValues {
 public:
  std::shared_ptr<void> associatedValue(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second;
  }
  template <typename T>
  std::shared_ptr<T> associatedValueAs(const std::string& key) const {
    return std::static_pointer_cast<T>(associatedValue(key));
  }
  // A null value removes the key.
  void setAssociatedValue(const std::string& key, std::shared_ptr<void> value) {
    if (value) values_[key] = std::move(value);
    else values_.erase(key);
  }

 private:
  std::map<std::string, std::shared_ptr<void>> values_;
};

}  // namespace platform
