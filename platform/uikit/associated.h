// A generic slot for values that other layers attach to views and controllers (a screen-view reporter's
// bookkeeping, a widget's state) without the kit naming their types. Keys are plain texts chosen by the
// attaching layer; values are shared and type-erased, and remember the type they were stored with, so a
// reader can refuse a value of another type stored under its key. Main thread, like the objects that
// carry them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace platform {

class AssociatedValues {
 public:
  std::shared_ptr<void> associatedValue(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second.value;
  }
  // The value cast to T without a check: for keys only the caller writes.
  template <typename T>
  std::shared_ptr<T> associatedValueAs(const std::string& key) const {
    return std::static_pointer_cast<T>(associatedValue(key));
  }
  // The value when it was stored as a T; null when absent or stored with another type.
  template <typename T>
  std::shared_ptr<T> checkedAssociatedValue(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }
  // The type a value was stored with (typeid(void) for untyped stores); false when absent.
  bool associatedValueType(const std::string& key, std::type_index* type) const {
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    if (type) *type = it->second.type;
    return true;
  }
  // A null value removes the key.
  template <typename T>
  void setAssociatedValue(const std::string& key, std::shared_ptr<T> value) {
    if (value) values_.insert_or_assign(key, Entry{std::move(value), std::type_index(typeid(T))});
    else values_.erase(key);
  }
  void setAssociatedValue(const std::string& key, std::nullptr_t) { values_.erase(key); }

 private:
  struct Entry {
    std::shared_ptr<void> value;
    std::type_index type;
  };
  std::map<std::string, Entry> values_;
};

}  // namespace platform
