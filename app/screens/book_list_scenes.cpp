/*
 * Registers builders that make a screen and attach its outgoing segues before handing it over.
 * Segues name their destination by identifier and ask the storyboard for it only when they are
 * performed, so scenes may refer to one another in a circle and be registered in any order.
 */
#include "app/screens/book_list_scenes.h"

#include "app/screens/author_view_controller.h"
#include "app/screens/book_detail_view_controller.h"
#include "app/screens/category_cell.h"
#include "app/screens/property_editors.h"
#include "app/screens/review_cell.h"
#include "app/screens/genre_view_controller.h"
#include "app/screens/list_cell.h"
#include "app/screens/search_view_controller.h"
#include "platform/system/device.h"
#include "platform/uikit/navigation.h"

namespace app {

namespace {

void addSegue(platform::ViewController& controller, platform::Storyboard& storyboard, const char* segue,
              const char* scene) {
  // The storyboard must already be owned by a shared pointer. The segue keeps a strong reference
  // to it, so the lookup still works for as long as the screen holds the segue.
  std::shared_ptr<platform::Storyboard> board = storyboard.shared_from_this();
  // The scene name is captured as a bare pointer, so callers must pass a string that lives as long
  // as the segue, such as the header's constants.
  controller.addSegue(segue, platform::SegueKind::Show,
                      [board, scene] { return board->instantiateViewControllerWithIdentifier(scene); });
}

template <class Screen>
void addListScene(platform::Storyboard& storyboard, const char* identifier) {
  storyboard.addScene(identifier, [](platform::Storyboard& board) -> std::shared_ptr<platform::ViewController> {
    // Each run of the builder makes a new screen, so two screens of the same scene share no book
    // list.
    auto screen = std::make_shared<Screen>();
    addBookDetailsSegue(*screen, board);
    return screen;
  });
}

}  // namespace

void addBookDetailsSegue(platform::ViewController& controller, platform::Storyboard& storyboard) {
  addSegue(controller, storyboard, kShowBookDetailsSegue, kBookDetailScene);
}

void addPeopleSegues(platform::ViewController& controller, platform::Storyboard& storyboard) {
  addSegue(controller, storyboard, kShowGenreSegue, kGenreScene);
  addSegue(controller, storyboard, kShowAuthorSegue, kAuthorScene);
  addSegue(controller, storyboard, kShowReaderSegue, kReaderScene);
}

void addBookDetailScene(platform::Storyboard& storyboard) {
  storyboard.addScene(kBookDetailScene, [](platform::Storyboard& board) -> std::shared_ptr<platform::ViewController> {
    auto screen = std::make_shared<PLBookDetailViewController>();
    // The detail scene leads to itself as well, so one book's screen can open another's.
    addBookDetailsSegue(*screen, board);
    addPeopleSegues(*screen, board);
    std::shared_ptr<platform::Storyboard> shared = board.shared_from_this();
    const bool tablet = platform::DeviceInfo::current().idiom == platform::UserInterfaceIdiom::Pad;
    // On a tablet the editor comes as a form sheet in its own navigation controller.
    screen->addSegue(kShowReviewEditorSegue, tablet ? platform::SegueKind::FormSheet : platform::SegueKind::Show,
                     [shared, tablet]() -> std::shared_ptr<platform::ViewController> {
                       auto editor = shared->instantiateViewControllerWithIdentifier(kReviewEditorScene);
                       if (!tablet) return editor;
                       // The segue's destination is then the navigation controller, not the
                       // editor, so code that prepares this segue has to look inside it to reach
                       // the editor.
                       return std::make_shared<platform::NavigationController>(editor);
                     });
    return screen;
  });
}

void addBookListScenes(platform::Storyboard& storyboard) {
  // The interface files these scenes load.
  PLBookCell::registerNibs();
  // The people, genre and list rows of the catalogue, favourites and collections tabs.
  CategoryCell::registerNibs();
  PLListCell::registerNibs();
  PLReviewCell::registerNibs();
  PLListPropertyEditorViewController::registerNibs();
  addListScene<PLSearchViewController>(storyboard, kSearchScene);
  addListScene<PLGenreViewController>(storyboard, kGenreScene);
  addListScene<PLAuthorViewController>(storyboard, kAuthorScene);
  addListScene<PLReaderViewController>(storyboard, kReaderScene);
  addBookDetailScene(storyboard);
}

}  // namespace app
