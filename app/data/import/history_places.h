// What the device knows of each book's place besides its record, for a history answer meeting a place
// the device moved: the server's place it last saw (applied from a pull, or taken from one of its
// posts) and the book whose sound plays now. The listening history keeps it; the answer parser reads it
// and tells it what it saw.
//
// Threads: any thread (implementations guard their state); nothing blocks.
#pragma once

#include <cstdint>
#include <optional>

namespace app {

// A book's place as the server holds it: total listening time (ms), chapter index, position (s).
struct ServerPlace {
  double timeMillis = 0;
  std::int64_t chapter = 0;
  double position = 0;

  // The same place and listening time, within the millisecond a value loses on the wire.
  bool sameAs(const ServerPlace& other) const;
};

class HistoryPlaces {
 public:
  virtual ~HistoryPlaces() = default;

  // The server's place of the book the device last saw, when it saw one in this run.
  virtual std::optional<ServerPlace> seen(std::int64_t bookID) const = 0;
  virtual void saw(std::int64_t bookID, const ServerPlace& place) = 0;
  // Whether the book's sound plays on the device now.
  virtual bool playing(std::int64_t bookID) const = 0;
  // Another device's place came while the book plays here: the place played here stays the book's,
  // and the listener may go to this one.
  virtual void otherPlaceWhilePlaying(std::int64_t bookID, const ServerPlace& place) = 0;
};

}  // namespace app
