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

  platform::Value chapterId() const { return value("chapterId"); }
  void setChapterId(platform::Value v) { setValue("chapterId", std::move(v)); }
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
  platform::Value startPositionMillis() const { return value("startPositionMillis"); }
  void setStartPositionMillis(platform::Value v) { setValue("startPositionMillis", std::move(v)); }
  platform::Value volumeMB() const { return value("volumeMB"); }
  void setVolumeMB(platform::Value v) { setValue("volumeMB", std::move(v)); }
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
