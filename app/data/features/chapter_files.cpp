/*
 * Builds a chapter's path from its book's identifier and its link by work on strings alone:
 * nothing here reads the disk or creates a folder. pathForChapter joins what bookDirectory and
 * fileName give, and a step that yields nothing ends it with nothing.
 */
#include "app/data/features/chapter_files.h"

#include <filesystem>

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "platform/net/url.h"
#include "platform/system/container.h"

namespace app {

namespace chapter_files {

std::string bookDirectory(std::int64_t bookID) {
  return (std::filesystem::path(platform::Container::documentsDirectory()) / std::to_string(bookID)).string();
}

std::optional<std::string> fileName(std::string_view link) {
  auto url = platform::URL::URLWithString(link);
  if (!url) return std::nullopt;
  std::string name = url->lastPathComponent();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> pathForChapter(const PLChapter& chapter) {
  auto book = chapter.book();
  auto link = chapter.link();
  if (!book || !link) return std::nullopt;
  auto name = fileName(*link);
  if (!name) return std::nullopt;
  const std::filesystem::path folder = bookDirectory(book->bookID());
  // Normalising resolves dots in the text only, so the file need not exist. Both sides of the
  // comparison below are normalised; otherwise a documents directory written with ".." in it would
  // never match.
  std::filesystem::path path = (folder / *name).lexically_normal();
  // A single plain component cannot climb out; this holds the rule should the name rules change.
  if (path.parent_path() != folder.lexically_normal()) return std::nullopt;
  return path.string();
}

}  // namespace chapter_files

}  // namespace app
