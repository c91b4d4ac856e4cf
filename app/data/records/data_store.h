// The one owner of the on-device store: the SQLite file "Pelloran.sqlite" in the documents folder,
// opened once per run, and the main-queue context that every screen and the player read and write.
#pragma once

#include <memory>
#include <string>

namespace platform {
class ManagedObject;
class ManagedObjectContext;
class PersistentStoreCoordinator;
}  // namespace platform

namespace app {

class DataStore {
 public:
  static constexpr const char* kStoreFileName = "Pelloran.sqlite";

  // The documents folder of the application's container.
  static std::string applicationDocumentsDirectory();
  // A coordinator over the record model with the store file in the documents folder added, brought up
  // to the model in place; without the store (logged) when it cannot be opened.
  static std::shared_ptr<platform::PersistentStoreCoordinator> persistentStoreCoordinator();

  // Main thread only: the main context works on the main queue.
  explicit DataStore(std::shared_ptr<platform::PersistentStoreCoordinator> coordinator);

  const std::shared_ptr<platform::ManagedObjectContext>& managedObjectContext() const { return context_; }

  // Saves the main context on a later turn of the main queue; a failure is only logged and the
  // changes stay for the next save. Returns at once, from any thread.
  void saveData();
  // Saves the context now, on its queue; a failure is logged and answered false.
  [[nodiscard]] static bool save(platform::ManagedObjectContext& context);
  // Main thread only: deletes the record from the main context, then saveData.
  void deleteObject(const std::shared_ptr<platform::ManagedObject>& record);

 private:
  std::shared_ptr<platform::ManagedObjectContext> context_;
};

}  // namespace app
