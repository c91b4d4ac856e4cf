// The store model of the application's records: "Book", "Chapter", "Bookmark", "Favorite", "BookList"
// and "Review", with their fields, relations, delete rules (a book owns its chapters, bookmarks and
// reviews), lookup indexes and uniqueness rules (one book per `bookID`, one list per `key`, one review
// per `token`, one chapter per book and `chapterId`).
#pragma once

#include <memory>

#include "platform/coredata/model.h"

namespace app {

// Raised whenever an entity or field is added; older files are brought up to it in place.
inline constexpr int kRecordModelVersion = 2;

std::shared_ptr<const platform::ManagedObjectModel> recordModel();

}  // namespace app
