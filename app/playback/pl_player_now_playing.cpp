// The system's now-playing information, rebuilt whole after every player notification.
#include <string>

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/playback/pl_player.h"
#include "platform/media/now_playing_info_center.h"

namespace app {

using platform::Dictionary;
using platform::Value;

namespace {

// One slot for each of the 21 keys nowPlayingInfo() can set, so filling the dictionary need not
// grow it.
constexpr std::size_t kNowPlayingCapacity = 21;
// Makes room for the chapter's number below the book's: book 42, chapter 7 gives 42007.
// Identifiers stay distinct only while chapter numbers are under 1000.
constexpr std::int64_t kChaptersPerBookID = 1000;

// Leaves the key out altogether when there is no value, so the system gets no empty entry for it.
void setIfPresent(Dictionary& info, std::string_view key, const Value& value) {
  if (!value.isNil()) info.set(std::string(key), value);
}

}  // namespace

// Only the started and paused notifications change the playback state; any other name leaves it as
// it was. The information is rebuilt for every name, since a position or a chapter may have
// changed too.
void PLPlayer::updateNowPlayingInfoCenter(const std::string& name) {
  auto& center = platform::NowPlayingInfoCenter::defaultCenter();
  if (name == kPLPlayerPlaybackStarted) {
    center.setPlaybackState(platform::NowPlayingPlaybackState::Playing);
  } else if (name == kPLPlayerPlaybackPaused) {
    center.setPlaybackState(platform::NowPlayingPlaybackState::Paused);
  }
  center.setNowPlayingInfo(nowPlayingInfo());
}

Dictionary PLPlayer::nowPlayingInfo() const {
  // These stay nil without a book, and the chapter's values below stay nil without a chapter, so
  // their keys drop out when the dictionary is filled.
  Value author, bookID, title, chapterCount, genre, stars, artwork;
  if (book_) {
    const auto genres = book_->genres();
    author = Value(book_->author());
    bookID = book_->bookID();
    title = Value(book_->title());
    chapterCount = Value(static_cast<std::int64_t>(book_->chapters().size()));
    // A book may have no genre, and front() of an empty list is undefined.
    genre = Value(genres.empty() ? std::string() : genres.front());
    stars = book_->stars();
    artwork = Value(book_->mediaItemArtwork());
  }
  Value chapterId, reader, chapterTitle, persistentID;
  if (choice_.chapter) {
    chapterId = choice_.chapter->chapterId();
    reader = Value(choice_.chapter->reader());
    chapterTitle = Value(choice_.chapter->title());
    // Identifiers are 64-bit; one so large that the product overflows has no persistent identifier.
    std::int64_t product = 0;
    std::int64_t sum = 0;
    // The builtins return true on overflow. The sum is tried only after the product has fitted,
    // and the identifier is set only when both fit. It needs the book as well as the chapter.
    if (book_ && !__builtin_mul_overflow(bookID.integerValue(), kChaptersPerBookID, &product) &&
        !__builtin_add_overflow(product, chapterId.integerValue(), &sum)) {
      persistentID = Value(sum);
    }
  }
  const platform::MediaTime duration = currentChapterDuration();
  // A duration not yet known is not numeric; its key is left out instead of showing a length of 0.
  const Value durationSeconds = duration.isNumeric() ? Value(static_cast<float>(duration.seconds())) : Value();
  // Without a platform player (none yet, or dropped after an error) there is no elapsed time to give.
  const platform::MediaTime elapsed = player_ ? player_->currentTime() : platform::MediaTime::invalid();
  // The invalid time used without a player is not numeric either, so it ends as a missing key.
  const Value elapsedSeconds = elapsed.isNumeric() ? Value(static_cast<float>(elapsed.seconds())) : Value();

  Dictionary info;
  info.reserve(kNowPlayingCapacity);
  setIfPresent(info, platform::MPMediaItemPropertyAlbumArtist, author);
  setIfPresent(info, platform::MPMediaItemPropertyAlbumPersistentID, bookID);
  setIfPresent(info, platform::MPMediaItemPropertyAlbumTitle, title);
  setIfPresent(info, platform::MPMediaItemPropertyAlbumTrackCount, chapterCount);
  // The chapter's identifier also serves below as the chapter number and the queue index, and the
  // count of chapters as the track, chapter and queue counts.
  setIfPresent(info, platform::MPMediaItemPropertyAlbumTrackNumber, chapterId);
  setIfPresent(info, platform::MPMediaItemPropertyArtist, reader);
  setIfPresent(info, platform::MPMediaItemPropertyGenre, genre);
  setIfPresent(info, platform::MPMediaItemPropertyPersistentID, persistentID);
  setIfPresent(info, platform::MPMediaItemPropertyPlaybackDuration, durationSeconds);
  setIfPresent(info, platform::MPMediaItemPropertyRating, stars);
  setIfPresent(info, platform::MPMediaItemPropertyTitle, chapterTitle);
  setIfPresent(info, platform::MPNowPlayingInfoPropertyChapterCount, chapterCount);
  setIfPresent(info, platform::MPNowPlayingInfoPropertyChapterNumber, chapterId);
  setIfPresent(info, platform::MPNowPlayingInfoPropertyElapsedPlaybackTime, elapsedSeconds);
  setIfPresent(info, platform::MPNowPlayingInfoPropertyPlaybackQueueCount, chapterCount);
  setIfPresent(info, platform::MPNowPlayingInfoPropertyPlaybackQueueIndex, chapterId);
  // The system moves the elapsed time on by itself at this rate. Paused, the rate is 0 and the
  // shown time stands still.
  setIfPresent(info, platform::MPNowPlayingInfoPropertyPlaybackRate, Value(rate()));
  setIfPresent(info, platform::MPNowPlayingInfoCollectionIdentifier, bookID);
  setIfPresent(info, platform::MPNowPlayingInfoPropertyMediaType, Value(platform::NowPlayingInfoMediaTypeAudio));
  setIfPresent(info, platform::MPNowPlayingInfoPropertyPlaybackProgress, Value(progress()));
  setIfPresent(info, platform::MPMediaItemPropertyArtwork, artwork);
  return info;
}

}  // namespace app
