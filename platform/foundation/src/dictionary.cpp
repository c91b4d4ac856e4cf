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

Dictionary::Dictionary(std::vector<Entry> entries) : entries_(std::move(entries)) {
  rebuildIndex();
  // A key found at another position than its own has an earlier duplicate: then the entries are set
  // one by one, which folds them the way repeated `set` calls do.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (indexOf(entries_[i].first) == static_cast<std::ptrdiff_t>(i)) continue;
    std::vector<Entry> all = std::move(entries_);
    clear();
    for (Entry& entry : all) set(entry.first, std::move(entry.second));
    return;
  }
}

namespace {

std::size_t hashOf(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

}  // namespace

std::ptrdiff_t Dictionary::indexOf(std::string_view key) const noexcept {
  if (!index_.empty()) {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
      std::uint32_t slot = index_[i];
      if (slot == 0) return -1;
      if (entries_[slot - 1].first == key) return static_cast<std::ptrdiff_t>(slot - 1);
    }
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// The table is never full (at most half its slots are used), so the probe always ends.
void Dictionary::indexInsert(std::size_t position) noexcept {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = hashOf(entries_[position].first) & mask;
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = static_cast<std::uint32_t>(position + 1);
}

void Dictionary::rebuildIndex() {
  index_.clear();
  if (entries_.size() <= kIndexThreshold) return;
  std::size_t slots = 32;
  while (slots < entries_.size() * 2) slots *= 2;
  index_.assign(slots, 0);
  // With duplicate keys (only while the entries constructor folds them) the first position is found
  // first, because it is inserted first.
  for (std::size_t i = 0; i < entries_.size(); ++i) indexInsert(i);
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
  if (entries_.size() <= kIndexThreshold) return;
  if (index_.empty() || entries_.size() * 2 > index_.size()) {
    rebuildIndex();
  } else {
    indexInsert(entries_.size() - 1);
  }
}

bool Dictionary::remove(std::string_view key) {
  std::ptrdiff_t i = indexOf(key);
  if (i < 0) return false;
  const auto position = static_cast<std::uint32_t>(i + 1);
  if (!index_.empty()) {
    // Empty the key's slot and close the gap behind it (each later slot of the probe run moves back
    // when its home is not between the gap and itself), so no key is hashed but those of that run.
    const std::size_t mask = index_.size() - 1;
    std::size_t gap = hashOf(key) & mask;
    while (index_[gap] != position) gap = (gap + 1) & mask;
    for (std::size_t next = (gap + 1) & mask; index_[next] != 0; next = (next + 1) & mask) {
      const std::size_t home = hashOf(entries_[index_[next] - 1].first) & mask;
      if (((next - home) & mask) >= ((next - gap) & mask)) {
        index_[gap] = index_[next];
        gap = next;
      }
    }
    index_[gap] = 0;
  }
  entries_.erase(entries_.begin() + i);
  if (entries_.size() <= kIndexThreshold) {
    index_.clear();
    return true;
  }
  // The entries after the removed one moved up by one.
  for (std::uint32_t& slot : index_) {
    if (slot > position) --slot;
  }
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
