// What the device knows of each book's place besides the place itself, for a history answer meeting a
// place the device moved: the server's place it last saw on each server user's history (applied from a
// pull, or taken from one of its posts) with how much of the book's listening time that server place
// holds, and the book whose sound plays now. The seen places are kept on the book's record, one entry
// per server user, so they hold across launches and across other users' sign-ins; the listening the
// device has not sent yet is the record's listening time beyond what the seen place holds. The
// listening history keeps the rest; the answer parser reads and writes the entries.
//
// Threads: the record functions run on the queue of the record's context; HistoryPlaces on any thread
// (implementations guard their state); nothing blocks.
#pragma once

#include <cstdint>
#include <optional>

namespace app {

class PLBook;

// A book's place as the server holds it: total listening time (ms), chapter index (-1 when only the
// time is known), position (s).
struct ServerPlace {
  double timeMillis = 0;
  std::int64_t chapter = 0;
  double position = 0;

  // The same place and listening time, within the millisecond a value loses on the wire.
  bool sameAs(const ServerPlace& other) const;
};

// Seconds as the wire's whole milliseconds, truncated toward zero; a value that came from whole
// milliseconds goes as the same number. Out of 64 bits: the nearest end of the range; NaN: 0.
std::int64_t wireMillis(double seconds);

// The server place a device last saw of a book for one server user, and the part of the record's
// listening time (ms) that server place holds: the record's listening beyond it is this device's, not
// sent yet. `listenedMillis` is the place's time, except when the record's listening came from another
// user (the anonymous user the account signed in from), none of which that server holds.
struct SeenPlace {
  ServerPlace place;
  double listenedMillis = 0;
  // The anonymous user whose listening on the record was handed to this one at a sign-in (0: none), so
  // that the hand-over done again after a kill does not count it twice.
  std::int64_t adoptedFrom = 0;
  // In this run: the generation at which the device learned it (an answer's when it was asked, a
  // post's when the server took it); 0 when not known (read from the record). Not kept on the record.
  std::int64_t seenAt = 0;
};

// The entry of `user` on the book's record, when one was noted.
std::optional<SeenPlace> seenPlaceOf(const PLBook& book, std::int64_t user);
// Notes it on the record (saved with the record's context); `user` 0 notes nothing.
void noteSeenPlace(PLBook& book, std::int64_t user, const SeenPlace& seen);

class HistoryPlaces {
 public:
  virtual ~HistoryPlaces() = default;

  // The server user whose history the device applies now (0: none).
  virtual std::int64_t placesUser() const = 0;
  // What this run saw of the book for `user` since that user became the device's, ahead of the
  // record's note (a post's answer is known before its note reaches the record); nothing when the run
  // saw nothing, and the record's note holds.
  virtual std::optional<SeenPlace> seenInThisRun(std::int64_t user, std::int64_t bookID) const = 0;
  virtual void sawInThisRun(std::int64_t user, std::int64_t bookID, const SeenPlace& seen) = 0;
  // Whether the book's sound plays on the device now.
  virtual bool playing(std::int64_t bookID) const = 0;
  // Another device's place came while the book plays here: the place played here stays the book's,
  // and the listener may go to this one.
  virtual void otherPlaceWhilePlaying(std::int64_t bookID, const ServerPlace& place) = 0;
};

}  // namespace app
