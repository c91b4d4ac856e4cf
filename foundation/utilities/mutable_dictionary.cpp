/*
 * Guards a dictionary by running its accesses on one serial queue through two helpers: read blocks
 * until its function has run, and write queues its function and returns. The public methods are
 * thin lambdas over these two, so the order of the queue is the only synchronisation.
 */
#include "foundation/utilities/mutable_dictionary.h"

#include <cassert>
#include <utility>

namespace utilities {

namespace {
constexpr char kQueueLabel[] = "UTLMutableDictionary";
}  // namespace

UTLMutableDictionary::UTLMutableDictionary()
    : objects_(std::make_shared<platform::Dictionary>()), queue_(platform::DispatchQueue::serial(kQueueLabel)) {}

template <class Read>
auto UTLMutableDictionary::read(Read read) const {
  // A read from a task of this queue is a caller's fault: the serial queue would wait for that task.
  assert(!queue_->isCurrent() && "UTLMutableDictionary read from its own queue");
  // Capturing by reference works because sync returns only after the lambda has run. The result is
  // returned by value, so no reference into the dictionary leaves the queue.
  return queue_->sync([&] { return read(*objects_); });
}

template <class Write>
void UTLMutableDictionary::write(Write write) {
  // The task holds its own pointer to the entries and does not touch this object.
  queue_->async([objects = objects_, write = std::move(write)] { write(*objects); });
}

platform::Value UTLMutableDictionary::objectForKey(std::string_view key) const {
  return read([key](const platform::Dictionary& objects) { return objects.get(key); });
}

platform::Value UTLMutableDictionary::objectForKeyedSubscript(std::string_view key) const { return objectForKey(key); }

std::size_t UTLMutableDictionary::count() const {
  return read([](const platform::Dictionary& objects) { return objects.size(); });
}

platform::Dictionary UTLMutableDictionary::dictionary() const {
  return read([](const platform::Dictionary& objects) { return objects; });
}

std::string UTLMutableDictionary::description() const {
  return read([](const platform::Dictionary& objects) { return objects.description(); });
}

void UTLMutableDictionary::setObjectForKey(platform::Value object, std::string key) {
  write([object = std::move(object), key = std::move(key)](platform::Dictionary& objects) { objects.set(key, object); });
}

void UTLMutableDictionary::setObjectForKeyedSubscript(platform::Value object, std::string key) {
  // Nil means removal only here; setObjectForKey hands whatever it gets to the dictionary.
  if (object.isNil()) {
    removeObjectForKey(std::move(key));
  } else {
    setObjectForKey(std::move(object), std::move(key));
  }
}

void UTLMutableDictionary::removeObjectForKey(std::string key) {
  write([key = std::move(key)](platform::Dictionary& objects) { objects.remove(key); });
}

void UTLMutableDictionary::removeAllObjects() {
  write([](platform::Dictionary& objects) { objects.clear(); });
}

}  // namespace utilities
