// What the records ask of the car head unit's content data source: dropping a cached category.
// `PLContentDataSource` implements it and installs itself as the shared one; tests install their own.
#pragma once

#include <memory>

namespace app {

// The categories of the car browsing tree.
enum PLContentCategory : unsigned {
  PLContentCategoryRecent = 0,
  PLContentCategoryFavorites = 1,
  PLContentCategoryDownloaded = 2,
  PLContentCategoryTitles = 3,
  PLContentCategoryNew = 4,
  PLContentCategoryAuthors = 5,
  PLContentCategoryGenres = 6,
  PLContentCategoryReaders = 7,
};

class PLContentDataSourceInterface {
 public:
  virtual ~PLContentDataSourceInterface() = default;

  // Null until a data source is installed.
  static std::shared_ptr<PLContentDataSourceInterface> shared();
  static void setShared(std::shared_ptr<PLContentDataSourceInterface> dataSource);

  // Drops the category's cached items and reloads the tree, when the category is cached.
  virtual void invalidateCategoryIfNeeded(unsigned category) = 0;
};

}  // namespace app
