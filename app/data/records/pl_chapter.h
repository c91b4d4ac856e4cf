// A stored chapter: its place in the book (chapterId from 0), title, duration text, audio addresses
// and playback adjustments.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/coredata/managed_object.h"
#include "platform/net/url.h"

namespace app {

class PLBook;
class PLChapter;

// Where a chapter's downloaded file is (the data controller answers; the player asks its data source).
class ChapterFileSource {
 public:
  virtual ~ChapterFileSource() = default;
  // The path of the chapter's downloaded file when the file exists.
  virtual std::optional<std::string> fileForChapter(const std::shared_ptr<PLChapter>& chapter) = 0;
};

class PLChapter : public platform::ManagedObject {
 public:
  static constexpr const char* kEntityName = "Chapter";
  // The stored field names, as the model, the accessors and the store's queries use them.
  struct Key {
    static constexpr const char* chapterId = "chapterId";
    static constexpr const char* title = "title";
    static constexpr const char* duration = "duration";
    static constexpr const char* link = "link";
    static constexpr const char* altLink = "altLink";
    static constexpr const char* reader = "reader";
    static constexpr const char* startPositionMillis = "startPositionMillis";
    static constexpr const char* volumeMB = "volumeMB";
    static constexpr const char* book = "book";
  };

  // The chapter's index in its book, from 0; absent reads as 0.
  std::int64_t chapterId() const { return value(Key::chapterId).longLongValue(); }
  void setChapterId(std::int64_t v) { setValue(Key::chapterId, v); }
  std::optional<std::string> title() const;
  void setTitle(const std::optional<std::string>& v);
  std::optional<std::string> duration() const;
  void setDuration(const std::optional<std::string>& v);
  std::optional<std::string> link() const;
  void setLink(const std::optional<std::string>& v);
  std::optional<std::string> altLink() const;
  void setAltLink(const std::optional<std::string>& v);
  std::optional<std::string> reader() const;
  void setReader(const std::optional<std::string>& v);
  platform::Value startPositionMillis() const { return value(Key::startPositionMillis); }
  void setStartPositionMillis(platform::Value v) { setValue(Key::startPositionMillis, std::move(v)); }
  platform::Value volumeMB() const { return value(Key::volumeMB); }
  void setVolumeMB(platform::Value v) { setValue(Key::volumeMB, std::move(v)); }
  std::shared_ptr<PLBook> book() const;
  void setBook(const std::shared_ptr<PLBook>& book);

  // chapterId + 1: the number the listener sees and the server receives.
  std::int32_t chapterNumber() const;
  // The downloaded file when `files` knows one, else the address in `link`.
  std::optional<platform::URL> url(ChapterFileSource& files);
  // The duration as "m:ss" (or as stored when it already has a colon); unexpected forms are logged.
  std::string formattedDuration() const;
  // {title: {"bookID", "duration", "link", "reader", "startPositionMillis"}}
  platform::Dictionary getAsDictionary() const;
};

}  // namespace app
