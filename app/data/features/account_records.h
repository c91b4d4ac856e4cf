// What an account made on this device, while another server user speaks for it.
//
// At an account's sign-out its listening (each book's place, listening time and bookmarks), its book
// favourites and its own lists leave the device's records, so that the next user neither sees nor
// sends them: what the server holds of them comes back with the account's next sign-in here (its
// history is pulled from the start, its favourites and lists come with the launch data), and what the
// server has not taken yet stays in the pending changes as that account's, with what it says (a place
// with its listening time included). At the account's sign-in those waiting changes come back onto the
// records (a place where it has more listening time than the record's, bookmark changes laid over the
// book's list, a star or an unstar, an own list, the display name the device then shows), and then go.
// Another user's pending changes stay with their owner throughout.
//
// At a sign-in from the anonymous user its own lists become the account's anew (a new key, the same
// name, books and order: the server keeps a key as its first poster's, so the old one stays the
// anonymous user's there), and so does its display name, the one the listener set last here (a
// sign-out takes an account's name along).
//
// When each book was last played here (its "Resume" mark and its place in Recent) leaves with the rest,
// kept for the account in the user defaults (written to the file before the records change) and laid
// back at its return.
//
// Threads: any thread; the records change on the main context's queue and are saved at once. A set-aside
// whose save fails is undone on the spot (the records are as they were, on the screens too) and answers
// false; the others answer false with the records changed for this run, and are done again by their
// caller. The context and the ledger are shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class ManagedObjectContext;
class UserDefaults;
}  // namespace platform

namespace app {

class PendingChanges;

class AccountRecords {
 public:
  // The set-aside play times live in `defaults` under kSetAsideAccessKey.
  static constexpr const char* kSetAsideAccessKey = "SET_ASIDE_LAST_ACCESS";

  AccountRecords(std::shared_ptr<platform::ManagedObjectContext> mainContext, std::shared_ptr<PendingChanges> pending,
                 std::shared_ptr<platform::UserDefaults> defaults);

  // The account whose records and changes `owner` owns (the number the device issued it, see
  // Identity::owner) signs out: its records leave the device, its unsent listening is kept for it.
  // False when the store did not take it: the records are then as they were.
  [[nodiscard]] bool setAside(std::int64_t owner);
  // The switch that followed the last set-aside of `owner` did not land: its records come back as they
  // were before it (what the server holds of them too, which no waiting change brings back). False when
  // the store did not take it (the records are back for this run).
  [[nodiscard]] bool undoSetAside(std::int64_t owner);
  // `owner`'s account signed in: its waiting changes come back onto the records (merged before with what
  // the anonymous user and the device without a user left, so the newer of two changes of a record shows).
  // False when the store did not take it.
  [[nodiscard]] bool bringBack(std::int64_t owner);
  // The anonymous user whose owner is `owner` signs in to the account owned by `accountOwner`: what the
  // records hold of it (each book's bookmarks and place, the book favourites, the own lists), posted already or not,
  // becomes its waiting changes, to be handed to the account and sent under it. The server keeps no way
  // to move a user's records to another, so they go again. Each book's listening on the record is
  // noted as the account's not sent yet (its server holds none of it), so the account's pull adds it
  // to the account's, and the place heard here last stands where the account's place is one this
  // device had seen (history_places.h).
  [[nodiscard]] bool adoptAnonymous(std::int64_t owner, std::int64_t accountOwner);

 private:
  // What a set-aside took off the records, to lay back when the step it belongs to does not land.
  struct Snapshot;
  // The play times set aside for `owner` come back onto the books.
  [[nodiscard]] bool bringBackAccess(std::int64_t owner);
  // Lays `taken` back onto the records (main context's queue).
  static void restore(const Snapshot& taken, platform::ManagedObjectContext& context);

  // The last set-aside's, touched only on the main context's queue.
  std::shared_ptr<Snapshot> lastSetAside_;

  std::shared_ptr<platform::ManagedObjectContext> context_;
  std::shared_ptr<PendingChanges> pending_;
  std::shared_ptr<platform::UserDefaults> defaults_;
};

}  // namespace app
