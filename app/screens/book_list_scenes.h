// The book-list screens as scenes of the application's storyboard: "PLSearchViewController",
// "PLGenreViewController", "PLAuthorViewController", "PLReaderViewController" and the book detail screen
// "PLBookDetailViewController", each with the segue "ShowBookDetails" to the detail scene; the detail
// screen also has "ShowAuthor", "ShowReader" and "ShowReviewEditor" (to the scene "PLReviewViewController",
// which the review editor registers). Screens that open a genre, an author or a reader add the segues "ShowGenre", "ShowAuthor" and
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

// All five scenes (the detail scene included), and the interface files they load (the book cell, the
// review view, the list editor).
void addBookListScenes(platform::Storyboard& storyboard);
void addBookDetailScene(platform::Storyboard& storyboard);
// "ShowBookDetails" to the book detail scene.
void addBookDetailsSegue(platform::ViewController& controller, platform::Storyboard& storyboard);
// "ShowGenre", "ShowAuthor" and "ShowReader" to the scenes above.
void addPeopleSegues(platform::ViewController& controller, platform::Storyboard& storyboard);

}  // namespace app
