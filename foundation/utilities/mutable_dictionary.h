// UTLMutableDictionary: a dictionary shared between threads without locks at the call sites. Every
// access runs on the dictionary's own serial queue: reads synchronously, writes asynchronously, so a
// read issued after a write call has returned sees that write.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"

namespace utilities {

class UTLMutableDictionary final : public platform::Object {
 public:
  UTLMutableDictionary();

  // Reads. Never call them from a task running on this dictionary's queue.
  platform::Value objectForKey(std::string_view key) const;
  platform::Value objectForKeyedSubscript(std::string_view key) const;
  std::size_t count() const;
  // A copy of all entries at this moment.
  platform::Dictionary dictionary() const;
  std::string description() const override;

  // Writes: they return at once and apply in the order they were made.
  void setObjectForKey(platform::Value object, std::string key);
  // A nil object removes the key.
  void setObjectForKeyedSubscript(platform::Value object, std::string key);
  void removeObjectForKey(std::string key);
  void removeAllObjects();

 private:
  template <class Read>
  auto read(Read read) const;
  template <class Write>
  void write(Write write);

  // Shared with pending writes, which may outlive the dictionary.
  std::shared_ptr<platform::Dictionary> objects_;
  std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace utilities
