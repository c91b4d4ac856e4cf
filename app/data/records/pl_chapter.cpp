/*
 * Reads and writes a chapter's stored fields and derives from them an address to play, a duration
 * to show and a dictionary form. Each accessor goes to the managed object under its Key name, so
 * no value is cached here and a derived method sees the latest stored value. The address prefers a
 * downloaded file, which the caller's ChapterFileSource looks up, over the stored link.
 */
#include "app/data/records/pl_chapter.h"

#include "app/data/records/crash_log.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/src/record_fields.h"
#include "platform/foundation/utf16.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kUnexpectedDuration = "Unexpected format for duration string: %@";
constexpr const char* kMinutesPrefix = "0:";
constexpr const char* kMinutesAndTensPrefix = "0:0";

constexpr const char* kBookIDKey = "bookID";
constexpr const char* kDurationKey = "duration";
constexpr const char* kLinkKey = "link";
constexpr const char* kReaderKey = "reader";
constexpr const char* kStartPositionMillisKey = "startPositionMillis";

}  // namespace

std::optional<std::string> PLChapter::title() const { return record_fields::text(*this, Key::title); }
void PLChapter::setTitle(const std::optional<std::string>& v) { record_fields::setText(*this, Key::title, v); }
std::optional<std::string> PLChapter::duration() const { return record_fields::text(*this, Key::duration); }
void PLChapter::setDuration(const std::optional<std::string>& v) { record_fields::setText(*this, Key::duration, v); }
std::optional<std::string> PLChapter::link() const { return record_fields::text(*this, Key::link); }
void PLChapter::setLink(const std::optional<std::string>& v) { record_fields::setText(*this, Key::link, v); }
std::optional<std::string> PLChapter::altLink() const { return record_fields::text(*this, Key::altLink); }
void PLChapter::setAltLink(const std::optional<std::string>& v) { record_fields::setText(*this, Key::altLink, v); }
std::optional<std::string> PLChapter::reader() const { return record_fields::text(*this, Key::reader); }
void PLChapter::setReader(const std::optional<std::string>& v) { record_fields::setText(*this, Key::reader, v); }
std::shared_ptr<PLBook> PLChapter::book() const { return objectAs<PLBook>(Key::book); }
void PLChapter::setBook(const std::shared_ptr<PLBook>& book) { setObject(Key::book, book); }

// An absent chapterId reads as 0, so such a chapter is numbered 1, the same as the first one.
std::int32_t PLChapter::chapterNumber() const { return static_cast<std::int32_t>(chapterId()) + 1; }

// The chapter must already be owned by a shared_ptr, since shared_from_this throws otherwise.
std::optional<platform::URL> PLChapter::url(ChapterFileSource& files) {
  if (auto path = files.fileForChapter(std::static_pointer_cast<PLChapter>(shared_from_this()))) {
    return platform::URL::fileURLWithPath(*path);
  }
  auto address = link();
  // Without a file and a link there is no address; altLink is not tried here.
  if (!address) return std::nullopt;
  return platform::URL::URLWithString(*address);
}

std::string PLChapter::formattedDuration() const {
  auto text = duration();
  if (!text) return {};
  if (text->find(':') != std::string::npos) return *text;
  // Only the length picks the form: "45" becomes "0:45" and "7" becomes "0:07". Other lengths,
  // such as "125" or an empty text, are logged and returned unchanged, while an absent duration
  // returned empty above without a log entry.
  switch (platform::utf16Length(*text)) {
    case 2:
      return kMinutesPrefix + *text;
    case 1:
      return kMinutesAndTensPrefix + *text;
    default:
      logLine(__func__, __LINE__, kUnexpectedDuration, *text);
      return *text;
  }
}

// The title is the only outer key, so chapters that share a title would replace each other if
// their dictionaries were merged. Absent texts are written as "", which keeps all five inner keys
// present.
platform::Dictionary PLChapter::getAsDictionary() const {
  auto owner = book();
  auto textOrEmpty = [](const std::optional<std::string>& t) { return platform::Value(t.value_or("")); };
  // Kept as a Value so that an absent position can be told from a stored one; absent is written as
  // 0 below.
  const platform::Value start = startPositionMillis();
  platform::Dictionary fields{
      {kBookIDKey, owner ? owner->bookID() : 0},
      {kDurationKey, textOrEmpty(duration())},
      {kLinkKey, textOrEmpty(link())},
      {kReaderKey, textOrEmpty(reader())},
      {kStartPositionMillisKey, start.isNil() ? platform::Value(0) : start},
  };
  platform::Dictionary out;
  out.set(title().value_or(""), platform::Value(std::move(fields)));
  return out;
}

}  // namespace app
