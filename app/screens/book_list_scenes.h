// The book-list screens as scenes of the application's storyboard: "PLSearchViewController",
// "PLGenreViewController", "PLAuthorViewController" and "PLReaderViewController", each with the segue
// "ShowBookDetails" to the scene "PLBookDetailViewController" (the book detail screen registers that
// scene). Screens that open a genre, an author or a reader add the segues "ShowGenre", "ShowAuthor" and
// "ShowReader" with `addPeopleSegues`. The application's storyboard definition calls these at start-up;
// main thread only. A missing destination scene raises when the segue is performed, as the platform does.
#pragma once

#include "platform/uikit/storyboard.h"

namespace app {

inline constexpr const char* kSearchScene = "PLSearchViewController";
inline constexpr const char* kGenreScene = "PLGenreViewController";
inline constexpr const char* kAuthorScene = "PLAuthorViewController";
inline constexpr const char* kReaderScene = "PLReaderViewController";
inline constexpr const char* kBookDetailScene = "PLBookDetailViewController";
inline constexpr const char* kShowGenreSegue = "ShowGenre";
inline constexpr const char* kShowAuthorSegue = "ShowAuthor";
inline constexpr const char* kShowReaderSegue = "ShowReader";

void addBookListScenes(platform::Storyboard& storyboard);
// "ShowBookDetails" to the book detail scene.
void addBookDetailsSegue(platform::ViewController& controller, platform::Storyboard& storyboard);
// "ShowGenre", "ShowAuthor" and "ShowReader" to the scenes above.
void addPeopleSegues(platform::ViewController& controller, platform::Storyboard& storyboard);

}  // namespace app
