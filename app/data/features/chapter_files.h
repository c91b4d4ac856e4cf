// Where downloaded chapters live: <documents>/<book identifier>/<file name from the chapter's link>.
// The file name is the link's last path component with its escapes decoded. A name that could leave
// the book's folder ("", ".", "..", or one holding "/" or NUL) is refused: such a chapter has no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

class PLChapter;

namespace chapter_files {

// <documents>/<book identifier in decimal>
std::string bookDirectory(std::int64_t bookID);
// The safe file name of a link, or nothing when the link gives none.
std::optional<std::string> fileName(std::string_view link);
// The chapter's file path, whether or not the file exists; nothing when the chapter has no book or no
// link, or its link gives no safe name.
std::optional<std::string> pathForChapter(const PLChapter& chapter);

}  // namespace chapter_files

}  // namespace app
