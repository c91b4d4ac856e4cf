// Where things are in the application's phone window (375 x 812, one pixel a point), as a person finds
// them on the screen.
#pragma once

namespace phonewindow {

// The catalogue's first row (each next row 100 below), the details' LISTEN button, the mini player above
// the tab bar (its pause button at the right end) and the player's pause button.
constexpr int kFirstRowX = 200, kFirstRowY = 300, kRowHeight = 100;
constexpr int kListenX = 188, kListenY = 280;
constexpr int kMiniPlayerX = 200, kMiniPlayerY = 704, kMiniPlayerPauseX = 348;
constexpr int kPauseX = 187, kPauseY = 694;
// The player's Next button (right of play/pause), its bookmark button (right of the position slider) and
// its "Sleep" button; in a navigation bar (the bookmarks screen's) Done on the left, Add on the right; the
// sign-in card's Close.
constexpr int kNextX = 255;
constexpr int kBookmarkButtonX = 325, kBookmarkButtonY = 636;
constexpr int kBarY = 68, kDoneX = 30, kAddX = 345;
constexpr int kSleepX = 45, kSleepY = 751;
constexpr int kCardCloseX = 315, kCardCloseY = 274;
// The book page's download button (beside "Save" under LISTEN) and its confirmation's "Download".
constexpr int kDownloadX = 238, kDownloadY = 336, kConfirmX = 250, kConfirmY = 452;
// The book page's Save, and its sheet's "Add to Favorites".
constexpr int kSaveX = 173, kSaveY = 336, kAddToFavoritesX = 187, kAddToFavoritesY = 660;
// That sheet's "Add to New List" under "Add to Favorites" while the listener has no list of its own.
constexpr int kAddToNewListY = 704;
// A form of one name (the list editor's, the display name's), a sheet from under the status bar: Done in
// its bar, its field, and the list editor's Public switch.
constexpr int kFormBarY = 79, kFormDoneX = 344;
constexpr int kFormFieldX = 187, kFormFieldY = 160;
constexpr int kPublicSwitchX = 333, kPublicSwitchY = 222;

}  // namespace phonewindow
