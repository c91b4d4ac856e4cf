#include "platform/foundation/value.h"

namespace platform {
namespace {

// Never destroyed: threads still running while the process exits may look a key up after static
// destructors ran.
const Value& nil() {
  static const Value* const value = new Value();
  return *value;
}

}  // namespace

Dictionary::Dictionary(std::initializer_list<Item> items) {
  entries_.reserve(items.size());
  for (const Item& item : items) set(item.key, item.value);
}

std::ptrdiff_t Dictionary::indexOf(std::string_view key) const noexcept {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void Dictionary::rebuildIndex() {
  index_.clear();
  if (entries_.size() <= kIndexThreshold) return;
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

const Value* Dictionary::find(std::string_view key) const noexcept {
  std::ptrdiff_t i = indexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

const Value& Dictionary::get(std::string_view key) const noexcept {
  const Value* value = find(key);
  return value ? *value : nil();
}

void Dictionary::set(std::string_view key, Value value) {
  std::ptrdiff_t i = indexOf(key);
  if (i >= 0) {
    entries_[static_cast<std::size_t>(i)].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::string(key), std::move(value));
  if (!index_.empty()) {
    index_.emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() > kIndexThreshold) {
    rebuildIndex();
  }
}

bool Dictionary::remove(std::string_view key) {
  std::ptrdiff_t i = indexOf(key);
  if (i < 0) return false;
  entries_.erase(entries_.begin() + i);
  rebuildIndex();
  return true;
}

void Dictionary::clear() noexcept {
  entries_.clear();
  index_.clear();
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const Entry& entry : entries_) keys.push_back(entry.first);
  return keys;
}

std::vector<Value> Dictionary::values() const {
  std::vector<Value> values;
  values.reserve(entries_.size());
  for (const Entry& entry : entries_) values.push_back(entry.second);
  return values;
}

// Equal when both hold the same keys with equal values, whatever their order.
bool operator==(const Dictionary& a, const Dictionary& b) noexcept {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

}  // namespace platform
