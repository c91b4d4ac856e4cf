/*
 * Describes the stored entities to the platform's object store: their attributes, relationships,
 * indexes, uniqueness constraints and merge groups. One function builds each entity, and
 * recordModel gathers them into a single model that is made once and shared. Attribute names come
 * from the same Key constants the accessors use, so a renamed constant changes both sides
 * together. Relationships refer to entities and inverse fields by name, so the two ends, in two
 * functions, must be changed as a pair.
 */
#include "app/data/records/record_model.h"

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_favorite_change.h"
#include "app/data/records/pl_pending_change.h"
#include "app/data/records/pl_review.h"

namespace app {

using platform::AttributeType;
using platform::DeleteRule;
using platform::EntityDescription;

namespace {

// A book owns its chapters, bookmarks and reviews: these are to-many relationships with a cascade
// rule, so deleting the book deletes them too. The merge group moves chapter and position as one
// unit. If one copy has lastAccessMillis 2000, chapter 3 and position 50, and the other 1000,
// chapter 7 and position 10, the result is chapter 3 at 50, not a mix such as chapter 3 at 10.
EntityDescription bookEntity() {
  EntityDescription e(PLBook::kEntityName,
                      {{PLBook::Key::bookID, AttributeType::Integer},
                       {PLBook::Key::title, AttributeType::String},
                       {PLBook::Key::author, AttributeType::String},
                       {PLBook::Key::reader, AttributeType::String},
                       {PLBook::Key::coverURL, AttributeType::String},
                       {PLBook::Key::bookDescription, AttributeType::String},
                       {PLBook::Key::stars, AttributeType::Float},
                       {PLBook::Key::starred, AttributeType::Boolean},
                       {PLBook::Key::genres, AttributeType::Transformable},
                       {PLBook::Key::currentChapter, AttributeType::Integer},
                       {PLBook::Key::currentPosition, AttributeType::Double},
                       {PLBook::Key::lastAccessMillis, AttributeType::Double},
                       {PLBook::Key::downloadStatus, AttributeType::Integer},
                       {PLBook::Key::listenTime, AttributeType::Double},
                       {PLBook::Key::listenTimeSynced, AttributeType::Boolean},
                       {PLBook::Key::lastLoadTime, AttributeType::Date},
                       {PLBook::Key::bookmarksPendingUpload, AttributeType::Boolean},
                       {PLBook::Key::serverPlaces, AttributeType::Transformable}},
                      {{PLBook::Key::chapters, PLChapter::kEntityName, PLChapter::Key::book, true, DeleteRule::Cascade},
                       {PLBook::Key::bookmarks, PLBookmark::kEntityName, PLBookmark::Key::book, true, DeleteRule::Cascade},
                       {PLBook::Key::reviews, PLReview::kEntityName, PLReview::Key::book, true, DeleteRule::Cascade}});
  // The local lists (recent, downloaded, unsynced) select on these; a stored file gains the indexes
  // when it is next opened.
  e.setClass<PLBook>()
      .addIndex(PLBook::Key::bookID)
      .addIndex(PLBook::Key::lastAccessMillis)
      .addIndex(PLBook::Key::downloadStatus)
      .addIndex(PLBook::Key::listenTimeSynced)
      .addUniquenessConstraint({PLBook::Key::bookID})
      // A file with a book twice keeps the place of the copy the listener played last.
      .addMergeGroup(PLBook::Key::lastAccessMillis, {PLBook::Key::currentChapter, PLBook::Key::currentPosition});
  return e;
}

// The to-one side of the book's chapters. Nullify means that deleting a chapter only detaches it
// from its book, which stays. The duration is a String because it is kept as it arrives, as "45"
// or "12:34", and given its display form by PLChapter::formattedDuration.
EntityDescription chapterEntity() {
  EntityDescription e(PLChapter::kEntityName,
                      {{PLChapter::Key::chapterId, AttributeType::Integer},
                       {PLChapter::Key::title, AttributeType::String},
                       {PLChapter::Key::duration, AttributeType::String},
                       {PLChapter::Key::link, AttributeType::String},
                       {PLChapter::Key::altLink, AttributeType::String},
                       {PLChapter::Key::reader, AttributeType::String},
                       {PLChapter::Key::startPositionMillis, AttributeType::Integer},
                       {PLChapter::Key::volumeMB, AttributeType::Double}},
                      {{PLChapter::Key::book, PLBook::kEntityName, PLBook::Key::chapters, false, DeleteRule::Nullify}});
  // Uniqueness is on the pair: two books can each have a chapter 0, but one book cannot have two.
  // The index on link serves lookups by address.
  e.setClass<PLChapter>().addIndex(PLChapter::Key::link).addUniquenessConstraint({PLChapter::Key::book, PLChapter::Key::chapterId});
  return e;
}

// A bookmark points to its book and to a chapter. The book has a matching bookmarks field, but the
// chapter entity has no relationship back, so a chapter's bookmarks cannot be reached from the
// chapter.
EntityDescription bookmarkEntity() {
  EntityDescription e(PLBookmark::kEntityName, {{PLBookmark::Key::name, AttributeType::String}, {PLBookmark::Key::position, AttributeType::Double}},
                      {{PLBookmark::Key::book, PLBook::kEntityName, PLBook::Key::bookmarks, false, DeleteRule::Nullify},
                       {PLBookmark::Key::chapter, PLChapter::kEntityName, "", false, DeleteRule::Nullify}});
  // With no uniqueness constraint, one book can hold several bookmarks, even with equal names or
  // positions.
  e.setClass<PLBookmark>();
  return e;
}

// A favourite has no relationship to the book or list it marks, only the token, which
// PLFavorite::getObject resolves when asked. Deleting a book therefore does not cascade to its
// favourite, and a favourite can exist for a book that is not stored.
EntityDescription favoriteEntity() {
  EntityDescription e(PLFavorite::kEntityName, {{PLFavorite::Key::type, AttributeType::Integer},
                                                {PLFavorite::Key::token, AttributeType::String},
                                                {PLFavorite::Key::name, AttributeType::String},
                                                {PLFavorite::Key::gender, AttributeType::Integer},
                                                {PLFavorite::Key::imageUrl, AttributeType::String},
                                                {PLFavorite::Key::lastAccess, AttributeType::Date}});
  // The token is indexed but not unique, because it only has meaning together with the type: a
  // book and a list could both have the token "12". Queries by token need to check the type as
  // well.
  e.setClass<PLFavorite>().addIndex(PLFavorite::Key::token);
  return e;
}

// The model sets no uniqueness on the token, so keeping one change per token is up to the code
// that adds these records.
EntityDescription favoriteChangeEntity() {
  EntityDescription e(PLFavoriteChange::kEntityName, {{PLFavoriteChange::Key::token, AttributeType::String},
                                                      {PLFavoriteChange::Key::starred, AttributeType::Boolean}});
  e.setClass<PLFavoriteChange>().addIndex(PLFavoriteChange::Key::token);
  return e;
}

// The value is Transformable because its form depends on the kind: a star for a favourite, a text
// for the display name. The Integer columns need no default, since their accessors read an absent
// value as 0, which stands for the device's own change, no hand-over, not refused or not told.
EntityDescription pendingChangeEntity() {
  EntityDescription e(PLPendingChange::kEntityName, {{PLPendingChange::Key::kind, AttributeType::String},
                                                     {PLPendingChange::Key::key, AttributeType::String},
                                                     {PLPendingChange::Key::generation, AttributeType::Integer},
                                                     {PLPendingChange::Key::value, AttributeType::Transformable},
                                                     {PLPendingChange::Key::owner, AttributeType::Integer},
                                                     {PLPendingChange::Key::handedTo, AttributeType::Integer},
                                                     {PLPendingChange::Key::refused, AttributeType::Integer},
                                                     {PLPendingChange::Key::refusalTold, AttributeType::Integer}});
  // A record is identified by kind and key together. The index covers the key alone, so a lookup
  // still has to compare the kind.
  e.setClass<PLPendingChange>().addIndex(PLPendingChange::Key::key);
  return e;
}

// The book identifiers are stored as one Transformable value instead of a relationship, so a list
// can name books that have no stored record. In the merge group pendingUpload ranks the copies: an
// unsent edit at version 3 wins over a synced copy at version 5. Its six fields move together, so
// the name of one copy is not combined with the identifiers of another. A new field that is part
// of a listener's edit belongs in that group too.
EntityDescription bookListEntity() {
  EntityDescription e(PLBookList::kEntityName, {{PLBookList::Key::key, AttributeType::String},
                                                {PLBookList::Key::name, AttributeType::String},
                                                {PLBookList::Key::owner, AttributeType::String},
                                                {PLBookList::Key::version, AttributeType::Integer},
                                                {PLBookList::Key::isOwned, AttributeType::Boolean},
                                                {PLBookList::Key::isPublic, AttributeType::Boolean},
                                                {PLBookList::Key::bookIds, AttributeType::Transformable},
                                                {PLBookList::Key::flags, AttributeType::Integer},
                                                {PLBookList::Key::userDeleted, AttributeType::Boolean},
                                                {PLBookList::Key::serverUpdate, AttributeType::Boolean},
                                                {PLBookList::Key::pendingUpload, AttributeType::Boolean}});
  // A file with a list twice keeps the listener's edit that was not sent yet over an older synced copy.
  e.setClass<PLBookList>()
      .addIndex(PLBookList::Key::key)
      .addUniquenessConstraint({PLBookList::Key::key})
      .addMergeGroup(PLBookList::Key::pendingUpload,
                     {PLBookList::Key::name, PLBookList::Key::version, PLBookList::Key::bookIds,
                      PLBookList::Key::isPublic, PLBookList::Key::userDeleted, PLBookList::Key::serverUpdate});
  return e;
}

// The to-one side of the book's reviews; deleting a review leaves the book in place.
EntityDescription reviewEntity() {
  EntityDescription e(PLReview::kEntityName,
                      {{PLReview::Key::token, AttributeType::String},
                       {PLReview::Key::title, AttributeType::String},
                       {PLReview::Key::reviewerName, AttributeType::String},
                       {PLReview::Key::date, AttributeType::Date},
                       {PLReview::Key::text, AttributeType::String},
                       {PLReview::Key::rating, AttributeType::Float}},
                      {{PLReview::Key::book, PLBook::kEntityName, PLBook::Key::reviews, false, DeleteRule::Nullify}});
  // The token alone is unique, without the book, so the same token cannot be stored once for each
  // of two books.
  e.setClass<PLReview>().addIndex(PLReview::Key::token).addUniquenessConstraint({PLReview::Key::token});
  return e;
}

}  // namespace

// The static local is built on the first call, once even when several threads call together, and
// later calls return the same read-only model. A new entity function has no effect until it is
// added to this list, and an entity named in a relationship must be in it as well.
std::shared_ptr<const platform::ManagedObjectModel> recordModel() {
  static const auto model = std::make_shared<const platform::ManagedObjectModel>(
      kRecordModelVersion, std::vector<EntityDescription>{bookEntity(), chapterEntity(), bookmarkEntity(),
                                                          favoriteEntity(), bookListEntity(), reviewEntity(),
                                                          favoriteChangeEntity(), pendingChangeEntity()});
  return model;
}

}  // namespace app
