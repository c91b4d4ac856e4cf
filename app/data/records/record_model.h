// The store model of the application's records: "Book", "Chapter", "Bookmark", "Favorite", "BookList",
// "Review", "PendingChange" (a change of the device's that the server has not taken yet) and
// "FavoriteChange" (the form older builds kept a favourite change in; read once), with their fields,
// relations, delete rules (a book owns its chapters, bookmarks and reviews), lookup indexes and
// uniqueness rules (one book per `bookID`, one list per `key`, one review per `token`, one chapter per
// book and `chapterId`).
#pragma once

#include <memory>

#include "platform/coredata/model.h"

namespace app {

// Raised only when older builds could no longer read a file of this model. An added entity or field
// keeps it: older files gain the table or column in place when opened, and older builds, which name
// the columns they read, still open newer files.
inline constexpr int kRecordModelVersion = 2;

std::shared_ptr<const platform::ManagedObjectModel> recordModel();

}  // namespace app
