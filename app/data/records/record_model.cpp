#include "app/data/records/record_model.h"

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_review.h"

namespace app {

using platform::AttributeType;
using platform::DeleteRule;
using platform::EntityDescription;

namespace {

EntityDescription bookEntity() {
  EntityDescription e(PLBook::kEntityName,
                      {{"bookID", AttributeType::Integer},
                       {"title", AttributeType::String},
                       {"author", AttributeType::String},
                       {"reader", AttributeType::String},
                       {"coverURL", AttributeType::String},
                       {"bookDescription", AttributeType::String},
                       {"stars", AttributeType::Float},
                       {"starred", AttributeType::Boolean},
                       {"genres", AttributeType::Transformable},
                       {"currentChapter", AttributeType::Integer},
                       {"currentPosition", AttributeType::Double},
                       {"lastAccessMillis", AttributeType::Double},
                       {"downloadStatus", AttributeType::Integer},
                       {"listenTime", AttributeType::Double},
                       {"listenTimeSynced", AttributeType::Boolean},
                       {"lastLoadTime", AttributeType::Date}},
                      {{"chapters", PLChapter::kEntityName, "book", true, DeleteRule::Cascade},
                       {"bookmarks", PLBookmark::kEntityName, "book", true, DeleteRule::Cascade},
                       {"reviews", PLReview::kEntityName, "book", true, DeleteRule::Cascade}});
  // The local lists (recent, downloaded, unsynced) select on these; a stored file gains the indexes
  // when it is next opened.
  e.setClass<PLBook>()
      .addIndex("bookID")
      .addIndex("lastAccessMillis")
      .addIndex("downloadStatus")
      .addIndex("listenTimeSynced")
      .addUniquenessConstraint({"bookID"});
  return e;
}

EntityDescription chapterEntity() {
  EntityDescription e(PLChapter::kEntityName,
                      {{"chapterId", AttributeType::Integer},
                       {"title", AttributeType::String},
                       {"duration", AttributeType::String},
                       {"link", AttributeType::String},
                       {"altLink", AttributeType::String},
                       {"reader", AttributeType::String},
                       {"startPositionMillis", AttributeType::Integer},
                       {"volumeMB", AttributeType::Double}},
                      {{"book", PLBook::kEntityName, "chapters", false, DeleteRule::Nullify}});
  e.setClass<PLChapter>().addIndex("link").addUniquenessConstraint({"book", "chapterId"});
  return e;
}

EntityDescription bookmarkEntity() {
  EntityDescription e(PLBookmark::kEntityName, {{"name", AttributeType::String}, {"position", AttributeType::Double}},
                      {{"book", PLBook::kEntityName, "bookmarks", false, DeleteRule::Nullify},
                       {"chapter", PLChapter::kEntityName, "", false, DeleteRule::Nullify}});
  e.setClass<PLBookmark>();
  return e;
}

EntityDescription favoriteEntity() {
  EntityDescription e(PLFavorite::kEntityName, {{"type", AttributeType::Integer},
                                                {"token", AttributeType::String},
                                                {"name", AttributeType::String},
                                                {"gender", AttributeType::Integer},
                                                {"imageUrl", AttributeType::String},
                                                {"lastAccess", AttributeType::Date}});
  e.setClass<PLFavorite>().addIndex("token");
  return e;
}

EntityDescription bookListEntity() {
  EntityDescription e(PLBookList::kEntityName, {{"key", AttributeType::String},
                                                {"name", AttributeType::String},
                                                {"owner", AttributeType::String},
                                                {"version", AttributeType::Integer},
                                                {"isOwned", AttributeType::Boolean},
                                                {"isPublic", AttributeType::Boolean},
                                                {"bookIds", AttributeType::Transformable},
                                                {"flags", AttributeType::Integer},
                                                {"userDeleted", AttributeType::Boolean},
                                                {"serverUpdate", AttributeType::Boolean},
                                                {"pendingUpload", AttributeType::Boolean}});
  e.setClass<PLBookList>().addIndex("key").addUniquenessConstraint({"key"});
  return e;
}

EntityDescription reviewEntity() {
  EntityDescription e(PLReview::kEntityName,
                      {{"token", AttributeType::String},
                       {"title", AttributeType::String},
                       {"reviewerName", AttributeType::String},
                       {"date", AttributeType::Date},
                       {"text", AttributeType::String},
                       {"rating", AttributeType::Float}},
                      {{"book", PLBook::kEntityName, "reviews", false, DeleteRule::Nullify}});
  e.setClass<PLReview>().addIndex("token").addUniquenessConstraint({"token"});
  return e;
}

}  // namespace

std::shared_ptr<const platform::ManagedObjectModel> recordModel() {
  static const auto model = std::make_shared<const platform::ManagedObjectModel>(
      kRecordModelVersion, std::vector<EntityDescription>{bookEntity(), chapterEntity(), bookmarkEntity(),
                                                          favoriteEntity(), bookListEntity(), reviewEntity()});
  return model;
}

}  // namespace app
