// The listening-history operations that the account's launch step calls. The data controller's history
// component implements them; tests give their own.
#pragma once

#include <cstdint>

namespace app {

class HistorySync {
 public:
  virtual ~HistorySync() = default;

  // The history version this device holds; 0 when it has none.
  virtual std::int64_t getHistoryVersion() = 0;
  virtual void setHistoryVersion(std::int64_t version) = 0;
  // Pulls every page of history newer than `version`; blocks the calling thread.
  virtual void getHistoryFromVersion(std::int64_t version) = 0;
  // Pulls every page newer than `version` and, when the pull completed, holds `serverVersion`: one step,
  // so no other pull starts between them from the older version.
  virtual void pullHistory(std::int64_t version, std::int64_t serverVersion) {
    getHistoryFromVersion(version);
    setHistoryVersion(serverVersion);
  }
  // Posts the books whose listening changed since their last upload.
  virtual void syncBooks() = 0;
  // Another server user speaks for this device now (a sign-in, a sign-out, a registration anew): the
  // version held was the last user's, so the next pull starts from 0.
  virtual void userChanged() {}
  // Each step below answers whether the store took it; one that did not is done again by the caller.
  // An account's server user signs out here, or its session ended: what it made leaves the records
  // (while `uid` is still the device's, when it signs out itself). Not taken, the records are as they
  // were.
  [[nodiscard]] virtual bool accountSignedOut(std::int64_t /*uid*/) { return true; }
  // The switch after the last accountSignedOut of `uid` did not land: its records come back as they
  // were before it.
  [[nodiscard]] virtual bool accountSignOutUndone(std::int64_t /*uid*/) { return true; }
  // An account's server user is about to speak for the device: what it left waiting here comes back
  // onto the records before anything of it goes.
  [[nodiscard]] virtual bool accountSignedIn(std::int64_t /*uid*/) { return true; }
  // The anonymous user `uid` signed in to the account whose server user is `account`, which speaks for
  // the device now: what it made here (posted or not) becomes its changes, to be handed to the account,
  // and its listening is the account's not sent yet.
  [[nodiscard]] virtual bool anonymousSignedIn(std::int64_t /*uid*/, std::int64_t /*account*/) { return true; }
};

}  // namespace app
