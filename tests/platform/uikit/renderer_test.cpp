#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/graphics/image_codec.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/motion_effect.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/person.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/visual_effect_view.h"
#include "platform/uikit/window_picture.h"
#include "tests/platform/uikit/kit_fixture.h"
#include "tests/support/snapshot.h"

namespace platform {
namespace {

constexpr double kScale = 1;  // snapshots at 1x keep the references small

std::shared_ptr<Image> cover(const Color& colour) {
  return ImageRenderer(Size{40, 40}, 2).image([&](GraphicsContext& c) {
    c.setFillColor(colour);
    c.fillRoundedRect(Rect(0, 0, 40, 40), 6);
  });
}

// A screen of three rows, each a cover image and a title, under a navigation bar with a large title.
class ListScreen : public ViewController {
 public:
  void viewDidLoad() override {
    setTitle("Catalogue");
    navigationItem().largeTitleDisplayMode = LargeTitleDisplayMode::Always;
    view()->setBackgroundColor(Color::whiteColor());
    const Color colours[] = {Color::systemBlue(), Color::systemOrange(), Color::systemGreen()};
    const char* titles[] = {"The Time Machine", "Pride and Prejudice", "A Very Long Title That Will Be Cut Short"};
    for (int i = 0; i < 3; ++i) {
      auto row = View::make(Rect(0, 160 + i * 60.0, 390, 60));
      auto image = View::make<ImageView>(cover(colours[i]));
      image->setFrame(Rect(16, 10, 40, 40));
      auto label = View::make<Label>(Rect(68, 0, 300, 60));
      label->setText(titles[i]);
      auto separator = View::make(Rect(68, 59.5, 322, 0.5));
      separator->setBackgroundColor(Color::separator());
      row->addSubview(image);
      row->addSubview(label);
      row->addSubview(separator);
      view()->addSubview(row);
    }
  }
};

// A table of books: row i shows a cover whose colour encodes i, its title and a disclosure chevron.
class BooksScreen : public TableViewController {
 public:
  explicit BooksScreen(int rows) : rows_(rows) {}
  static Color colourFor(std::int64_t row) {
    return Color::rgb255(static_cast<int>(row * 7 % 256), static_cast<int>(row * 53 % 256), 200);
  }
  void viewDidLoad() override {
    setTitle("Favorites");
    navigationItem().largeTitleDisplayMode = LargeTitleDisplayMode::Always;
    tableView()->rowHeight = 50;
  }
  std::int64_t numberOfRowsInSection(TableView&, std::int64_t) override { return rows_; }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath path) override {
    auto cell = table.dequeueReusableCellWithIdentifier("Book");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "Book");
    cell->textLabel()->setText("Book " + std::to_string(path.row));
    cell->imageView()->setImage(cover(colourFor(path.row)));
    cell->accessoryType = TableViewCellAccessoryType::DisclosureIndicator;
    return cell;
  }

 private:
  int rows_;
};

class RendererTest : public kittest::KitTest {
 protected:
  void show(std::shared_ptr<ViewController> root) {
    window_ = std::make_shared<Window>(Rect(0, 0, 390, 844));
    window_->setRootViewController(root);
    window_->makeKeyAndVisible();
    drain();
  }
  void drain() { kittest::drain(); }
  std::shared_ptr<Window> window_;
};

TEST_F(RendererTest, NavigationBarWithLargeTitleOverRows) {
  auto nav = std::make_shared<NavigationController>(std::make_shared<ListScreen>());
  nav->navigationBar()->setPrefersLargeTitles(true);
  show(nav);
  auto image = Renderer::renderView(*window_, kScale);
  ASSERT_TRUE(image);
  EXPECT_EQ(390, image->pixelWidth());
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "platform/uikit/reference/large_title_rows.png",
                                           {.channel = 8, .differingPixels = 0.002}));
}

TEST_F(RendererTest, TableOfThreeBooksAndAnAlertOverIt) {
  auto books = std::make_shared<BooksScreen>(3);
  auto nav = std::make_shared<NavigationController>(books);
  nav->navigationBar()->setPrefersLargeTitles(true);
  show(nav);
  auto table = Renderer::renderView(*window_, kScale);
  ASSERT_TRUE(table);
  EXPECT_TRUE(testsupport::matchesSnapshot(*table, "platform/uikit/reference/table_three_books.png",
                                           {.channel = 8, .differingPixels = 0.002}));
  auto alert = AlertController::make("Can not load book", "Are you connected to the internet?",
                                     AlertControllerStyle::Alert);
  alert->addAction(AlertAction::make("OK", AlertActionStyle::Default));
  books->presentViewController(alert, false);
  drain();
  auto withAlert = Renderer::renderView(*window_, kScale);
  ASSERT_TRUE(withAlert);
  EXPECT_TRUE(testsupport::matchesSnapshot(*withAlert, "platform/uikit/reference/table_alert.png",
                                           {.channel = 8, .differingPixels = 0.002}));
}

TEST_F(RendererTest, ScrolledTableShowsTheRowsAtItsOffset) {
  auto books = std::make_shared<BooksScreen>(200);
  auto nav = std::make_shared<NavigationController>(books);
  show(nav);
  TableView* table = books->tableView();
  const double top = table->contentOffset().y;
  table->setContentOffset(Point{0, top + 1000});
  drain();
  auto image = Renderer::renderView(*window_, kScale);
  ASSERT_TRUE(image);
  // The row at the table's top edge is row 20 (1000 points of 50-point rows), and every cover the picture
  // shows has its own row's colour at its place on the screen.
  // The part of the table not under the bars.
  const Rect visible = table->convertRectTo(table->bounds().inset(table->adjustedContentInset()), nullptr);
  int checked = 0;
  bool sawRow20AtTop = false;
  for (const auto& cell : table->visibleCells()) {
    const std::int64_t row = std::stoll(cell->textLabel()->text().substr(5));
    const Rect cellInWindow = cell->convertRectTo(cell->bounds(), nullptr);
    if (std::abs(cellInWindow.minY() - visible.minY()) < 0.5) sawRow20AtTop = row == 20;
    const Point centre = cell->imageView()->convertPointTo(cell->imageView()->bounds().center(), nullptr);
    if (!visible.contains(centre) || centre.y >= image->pixelHeight()) continue;
    const Color c = image->colorAt(static_cast<int>(centre.x), static_cast<int>(centre.y));
    EXPECT_NEAR(BooksScreen::colourFor(row).red, c.red, 0.02) << "row " << row;
    EXPECT_NEAR(BooksScreen::colourFor(row).green, c.green, 0.02) << "row " << row;
    ++checked;
  }
  EXPECT_TRUE(sawRow20AtTop);
  EXPECT_GT(checked, 8);
  // Only the rows in view were made.
  EXPECT_LT(table->cellsCreated(), 40u);
}

// Rows scrolled up under the bar do not show in the status bar's strip above it: the bar's ground
// reaches over it.
TEST_F(RendererTest, TheBarCoversTheStatusStripOverScrolledRows) {
  auto books = std::make_shared<BooksScreen>(200);
  auto nav = std::make_shared<NavigationController>(books);
  show(nav);
  TableView* table = books->tableView();
  table->setContentOffset(Point{0, table->contentOffset().y + 1000});
  drain();
  auto image = Renderer::renderView(*window_, kScale);
  ASSERT_TRUE(image);
  const double barTop = nav->navigationBar()->frame().minY();
  ASSERT_GT(barTop, 10);
  const Color ground = nav->navigationBar()->backgroundColor().value_or(Color::clear());
  // Across the strip, where covers and titles of the rows under it would show.
  for (int x = 4; x < 390; x += 13) {
    for (int y = 1; y < static_cast<int>(barTop); y += 7) {
      const Color c = image->colorAt(x, y);
      ASSERT_NEAR(c.red, ground.red, 0.02) << x << "," << y;
      ASSERT_NEAR(c.green, ground.green, 0.02) << x << "," << y;
      ASSERT_NEAR(c.blue, ground.blue, 0.02) << x << "," << y;
    }
  }
}

// The rows of a picture that hold ink (dark pixels), top to bottom.
int inkedRows(const Image& image) {
  int rows = 0;
  for (int y = 0; y < image.pixelHeight(); ++y) {
    for (int x = 0; x < image.pixelWidth(); ++x) {
      if (image.colorAt(x, y).red < 0.5 && image.colorAt(x, y).alpha > 0.5) {
        ++rows;
        break;
      }
    }
  }
  return rows;
}

// A label of any number of lines wraps its text at its width, as far as its height allows; a label of
// one line cuts it.
TEST_F(RendererTest, LabelsWrapWhereTheyHaveLinesAndCutWhereThereIsOne) {
  auto make = [](int lines) {
    auto label = View::make<Label>(Rect(0, 0, 150, 120));
    label->setBackgroundColor(Color::whiteColor());
    label->setText("Playback failed. Are you connected to the internet?");
    label->setNumberOfLines(lines);
    return label;
  };
  auto many = make(0);
  auto one = make(1);
  auto wrapped = Renderer::renderView(*many, kScale);
  auto cut = Renderer::renderView(*one, kScale);
  ASSERT_TRUE(wrapped && cut);
  const double line = many->font().lineHeight();
  EXPECT_GT(inkedRows(*wrapped), 2.5 * line) << "several lines of text";
  EXPECT_LT(inkedRows(*cut), 1.2 * line) << "one line";
  // Too short a label for all its lines shows what fits, the last of them cut.
  auto shortLabel = make(0);
  shortLabel->setFrame(Rect(0, 0, 150, 2 * line));
  auto two = Renderer::renderView(*shortLabel, kScale);
  ASSERT_TRUE(two);
  EXPECT_GT(inkedRows(*two), 1.2 * line);
}

// A field whose text is wider than it and scrolled: select all shades the text area only, not the
// field's margin beside it.
TEST_F(RendererTest, ASelectionInAScrolledFieldStaysInItsTextArea) {
  show(std::make_shared<ViewController>());
  auto field = View::make<TextField>(Rect(20, 200, 200, 34));
  field->borderStyle = TextBorderStyle::RoundedRect;
  window_->rootViewController()->view()->addSubview(field);
  ASSERT_TRUE(field->becomeFirstResponder());
  ASSERT_TRUE(field->insertText("A title far longer than the field that holds it, scrolled to its end"));
  ASSERT_GT(field->textScroll(), 0);
  field->selectAll();
  drain();
  auto image = Renderer::renderView(*window_, 1);
  ASSERT_TRUE(image);
  const auto shaded = [&](double fromX, double toX) {
    int n = 0;
    for (int y = 210; y < 224; ++y) {
      for (int x = static_cast<int>(fromX); x < static_cast<int>(toX); ++x) {
        const Color c = image->colorAt(x, y);
        if (c.blue - c.red > 0.1) ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(shaded(21, 20 + TextField::kTextInset - 1), 0) << "the shade reached into the left margin";
  EXPECT_GT(shaded(40, 200), 0) << "the selection is shaded";
}

// A selection over three lines of a text box: shaded from its start to the line's end on the first line,
// across the whole line between, from the line's start to its end on the last; nothing before the start
// or after the end, and nothing in the box's inset and padding beside the text.
TEST_F(RendererTest, ASelectionInATextBoxIsShadedOnEachLineItCovers) {
  show(std::make_shared<ViewController>());
  auto box = View::make<TextView>(Rect(20, 200, 300, 120));
  window_->rootViewController()->view()->addSubview(box);
  ASSERT_TRUE(box->becomeFirstResponder());
  ASSERT_TRUE(box->insertText("one two\nthree four\nfive six"));
  box->setSelectedRange({4, 16});  // from "two" to the "f" of "five"
  drain();
  auto image = Renderer::renderView(*window_, 1);
  ASSERT_TRUE(image);
  const double left = 20 + box->textOrigin().x;
  const double right = left + box->textWidth();
  const double line = box->font.lineHeight();
  const auto shaded = [&](double fromX, double toX, int lineIndex) {
    int n = 0;
    const double top = 200 + box->textOrigin().y + lineIndex * line;
    for (int y = static_cast<int>(top + 3); y < static_cast<int>(top + line - 3); ++y) {
      for (int x = static_cast<int>(fromX); x < static_cast<int>(toX); ++x) {
        const Color c = image->colorAt(x, y);
        if (c.blue - c.red > 0.1) ++n;
      }
    }
    return n;
  };
  const double start = 20 + box->caretRect().minX();  // the insertion point: the selection's end
  // First line: "one " unshaded, "two" and on to the right side shaded.
  EXPECT_EQ(shaded(left + 2, left + 20, 0), 0) << "before the selection's start";
  EXPECT_GT(shaded(left + 40, right - 2, 0), 0) << "the first line from the start on";
  // The line between, side to side.
  EXPECT_GT(shaded(left + 1, left + 10, 1), 0) << "the line between at its start";
  EXPECT_GT(shaded(right - 10, right - 1, 1), 0) << "the line between at its end";
  // Last line: "f" shaded, the rest not.
  EXPECT_GT(shaded(left + 1, start - 2, 2), 0) << "the last line up to the end";
  EXPECT_EQ(shaded(start + 4, right, 2), 0) << "after the selection's end";
  // Never in the margins beside the text, on any line.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(shaded(21, left - 1, i), 0) << "the left margin, line " << i;
    EXPECT_EQ(shaded(right + 1, 319, i), 0) << "the right margin, line " << i;
  }
  EXPECT_EQ(shaded(21, 319, 3), 0) << "below the last line";
}

TEST_F(RendererTest, FormSheetOverDimmedBackdrop) {
  auto nav = std::make_shared<NavigationController>(std::make_shared<ListScreen>());
  show(nav);
  auto sheet = std::make_shared<ViewController>();
  sheet->view()->setBackgroundColor(Color::secondarySystemBackground());
  auto field = View::make<TextField>(Rect(16, 80, 358, 36));
  field->borderStyle = TextBorderStyle::RoundedRect;
  field->placeholder = "Title";
  sheet->view()->addSubview(field);
  auto toggle = View::make<Switch>(Rect(16, 140, 51, 31));
  toggle->setOn(true);
  sheet->view()->addSubview(toggle);
  auto slider = View::make<Slider>(Rect(16, 190, 358, 31));
  slider->setValue(0.3);
  sheet->view()->addSubview(slider);
  auto segments = View::make<SegmentedControl>(std::vector<std::string>{"Mine", "Public", "Genres"});
  segments->setFrame(Rect(16, 240, 358, 32));
  segments->setSelectedSegmentIndex(1);
  sheet->view()->addSubview(segments);
  auto progress = View::make<ProgressView>(Rect(16, 290, 358, 4));
  progress->setProgress(0.6);
  sheet->view()->addSubview(progress);
  sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
  nav->presentViewController(sheet, false);
  drain();
  ASSERT_TRUE(field->becomeFirstResponder());
  ASSERT_TRUE(field->insertText("Night"));
  auto image = Renderer::renderView(*window_, kScale);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "platform/uikit/reference/form_sheet.png",
                                           {.channel = 8, .differingPixels = 0.002}));
  // The backdrop dims what is behind the sheet.
  const Color top = image->colorAt(200, 20);
  EXPECT_LT(top.red, 0.7);
}

TEST_F(RendererTest, FadeIsDrawnAtItsPresentationAlpha) {
  auto root = std::make_shared<ViewController>();
  show(root);
  root->view()->setBackgroundColor(Color::whiteColor());
  auto box = View::make(Rect(100, 100, 100, 100));
  box->setBackgroundColor(Color::black());
  root->view()->addSubview(box);
  auto before = Renderer::renderView(*window_, kScale);
  EXPECT_NEAR(0.0, before->colorAt(150, 150).red, 0.01);
  View::animate(1.0, 0, AnimationCurve::Linear, [&] { box->setAlpha(0); });
  advance(0.5);
  auto halfway = Renderer::renderView(*window_, kScale);
  EXPECT_NEAR(0.5, halfway->colorAt(150, 150).red, 0.02);
  advance(0.6);
  auto after = Renderer::renderView(*window_, kScale);
  EXPECT_NEAR(1.0, after->colorAt(150, 150).red, 0.01);
}

TEST_F(RendererTest, BordersCornersMasksHiddenAndDrawRect) {
  struct Drawn : View {
    using View::View;
    bool drawsContent() const override { return true; }
    void drawRect(const Rect& r) override {
      auto* c = currentGraphicsContext();
      ASSERT_TRUE(c);
      c->setFillColor(Color::systemOrange());
      c->fillRect(Rect(r.minX(), r.minY(), r.width() / 2, r.height()));
    }
  };
  auto root = View::make(Rect(0, 0, 100, 100));
  root->setBackgroundColor(Color::whiteColor());
  auto rounded = View::make(Rect(10, 10, 40, 40));
  rounded->setBackgroundColor(Color::systemBlue());
  rounded->layer()->setCornerRadius(20);
  rounded->layer()->setBorderWidth(2);
  rounded->layer()->setBorderColor(Color::black());
  root->addSubview(rounded);
  auto clip = View::make(Rect(60, 10, 20, 20));
  clip->setClipsToBounds(true);
  auto overflowing = View::make(Rect(0, 0, 60, 60));
  overflowing->setBackgroundColor(Color::systemGreen());
  clip->addSubview(overflowing);
  root->addSubview(clip);
  auto hidden = View::make(Rect(0, 60, 40, 40));
  hidden->setBackgroundColor(Color::black());
  hidden->setHidden(true);
  root->addSubview(hidden);
  auto drawn = View::make<Drawn>(Rect(50, 60, 40, 40));
  root->addSubview(drawn);
  auto image = Renderer::renderView(*root, 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(200, image->pixelWidth());
  auto at = [&](double x, double y) { return image->colorAt(int(x * 2), int(y * 2)); };
  EXPECT_NEAR(1.0, at(30, 30).blue, 0.01);   // inside the circle
  EXPECT_NEAR(1.0, at(11, 11).red, 0.01);    // outside the rounded corner: white
  EXPECT_NEAR(0.0, at(30, 10.5).red, 0.05);  // the border at the top
  EXPECT_NEAR(199 / 255.0, at(70, 20).green, 0.01);
  EXPECT_NEAR(1.0, at(85, 20).red, 0.01);    // clipped: white beside the clip view
  EXPECT_NEAR(1.0, at(20, 80).red, 0.01);    // hidden: white
  EXPECT_NEAR(149 / 255.0, at(55, 80).green, 0.01);  // drawRect output, left half
  EXPECT_NEAR(1.0, at(85, 80).blue, 0.01);            // right half untouched
}

// A strip sliding under still labels, inside a clipping band: the areas the slide covers are found, and
// painting only them again over the last picture gives the picture a whole repaint gives, while a blur
// near them asks for the whole picture.
TEST_F(RendererTest, PaintingOnlyTheAnimatedAreasGivesTheWholePicture) {
  auto root = std::make_shared<ViewController>();
  show(root);
  root->view()->setBackgroundColor(Color::whiteColor());
  auto title = View::make<Label>(Rect(20, 100, 350, 40));
  title->setText("A title that stays where it is");
  root->view()->addSubview(title);
  auto band = View::make(Rect(0, 300, 390, 60));
  band->setClipsToBounds(true);
  root->view()->addSubview(band);
  auto strip = View::make(Rect(-390, 10, 1170, 40));
  for (int i = 0; i < 60; ++i) {
    auto bar = View::make(Rect(i * 19.5 + 3, 5, 8, 30));
    bar->setBackgroundColor(i % 5 == 0 ? Color::systemOrange() : Color::systemBlue());
    bar->layer()->setCornerRadius(4);
    strip->addSubview(bar);
  }
  band->addSubview(strip);
  auto caption = View::make<Label>(Rect(20, 500, 350, 40));
  caption->setText("00:12");
  root->view()->addSubview(caption);
  drain();

  BasicAnimation slide;
  slide.keyPath = "position.x";
  slide.toValue = strip->layer()->position().x - 60;
  slide.duration = 2;
  strip->layer()->addAnimation(std::move(slide), "slide");
  auto first = Renderer::renderView(*window_, 2);
  ASSERT_TRUE(first);
  auto kept = std::make_shared<Bitmap>(*first->bitmap());
  const auto before = Renderer::animationAreas(*window_, 2);
  ASSERT_EQ(before.size(), 1u);
  // The band clips the strip to the window's width: in pixels at scale 2.
  EXPECT_EQ(before[0], Rect(0, 620, 780, 80));

  advance(0.37);
  const auto after = Renderer::animationAreas(*window_, 2);
  ASSERT_EQ(after.size(), 1u);
  ASSERT_TRUE(Renderer::repaintRegion(*window_, *kept, 2, before[0].unionWith(after[0]).insetBy(-2, -2).integral()));
  auto whole = Renderer::renderView(*window_, 2);
  ASSERT_TRUE(whole);
  int differing = 0;
  for (int y = 0; y < kept->height; ++y) {
    for (int x = 0; x < kept->width; ++x) differing += kept->pixel(x, y) != whole->bitmap()->pixel(x, y) ? 1 : 0;
  }
  EXPECT_EQ(differing, 0);

  // A blurring view next to the strip: its blur reads around it, so the whole picture is painted.
  auto blur = View::make<VisualEffectView>(BlurEffectStyle::Light);
  blur->setFrame(Rect(0, 370, 390, 40));
  root->view()->addSubview(blur);
  drain();
  EXPECT_FALSE(Renderer::repaintRegion(*window_, *kept, 2, after[0]));
}

// Pixels of the kept picture that differ from a whole picture of the tree as it is now.
int differingPixels(const Bitmap& kept, View& window, double scale) {
  auto whole = Renderer::renderView(window, scale);
  if (!whole || whole->bitmap()->width != kept.width || whole->bitmap()->height != kept.height) return -1;
  int differing = 0;
  for (int y = 0; y < kept.height; ++y) {
    for (int x = 0; x < kept.width; ++x) differing += kept.pixel(x, y) != whole->bitmap()->pixel(x, y) ? 1 : 0;
  }
  return differing;
}

double paintedShare(const WindowPicture::Painted& painted, const Bitmap& picture) {
  if (painted.whole) return 1;
  double pixels = 0;
  for (const Rect& r : painted.areas) pixels += r.width() * r.height();
  return pixels / (static_cast<double>(picture.width) * picture.height);
}

// A kept picture brought up to date after each change paints only around what changed (a label's text,
// a row scrolled, a view hidden, moved, recoloured, removed or added, a slide under way), and the whole
// picture only after a change that cannot say where or a new window size; each time it is the picture a
// whole paint gives, pixel for pixel. A fractional scale puts edges between pixels.
TEST_F(RendererTest, PaintingOnlyWhereTheTreeChangedGivesTheWholePicture) {
  constexpr double kPictureScale = 1.5;
  auto books = std::make_shared<BooksScreen>(40);
  auto nav = std::make_shared<NavigationController>(books);
  nav->navigationBar()->setPrefersLargeTitles(true);
  show(nav);
  WindowPicture picture(window_);
  ASSERT_TRUE(picture.update(kPictureScale).whole) << "the first picture is whole";
  ASSERT_TRUE(picture.bitmap());
  EXPECT_EQ(0, differingPixels(*picture.bitmap(), *window_, kPictureScale));
  const auto nothing = picture.update(kPictureScale);
  EXPECT_FALSE(nothing.whole);
  EXPECT_TRUE(nothing.areas.empty()) << "nothing changed, nothing painted";

  auto table = books->tableView();
  auto badge = View::make(Rect(300, 400, 60, 30));
  badge->setBackgroundColor(Color::systemRed());
  badge->layer()->setCornerRadius(8);
  auto slide = View::make(Rect(20, 700, 80, 20));
  slide->setBackgroundColor(Color::systemGreen());
  struct Step {
    const char* what;
    std::function<void()> change;
    bool whole;
    double mostShare;  // of the picture painted again
  };
  const auto firstLabel = [&] { return table->cellForRowAtIndexPath(IndexPath{0, 2})->textLabel(); };
  const std::vector<Step> steps = {
      {"a label's text", [&] { firstLabel()->setText("Another title"); }, false, 0.05},
      {"a label's colour", [&] { firstLabel()->setTextColor(Color::systemOrange()); }, false, 0.05},
      {"a view added", [&] { window_->addSubview(badge); }, false, 0.05},
      {"a view moved", [&] { badge->setFrame(Rect(200, 500, 60, 30)); }, false, 0.05},
      {"a view recoloured", [&] { badge->setBackgroundColor(Color::rgb255(120, 60, 200)); }, false, 0.05},
      {"a view hidden", [&] { badge->setHidden(true); }, false, 0.05},
      {"a view shown", [&] { badge->setHidden(false); }, false, 0.05},
      {"a view faded", [&] { badge->setAlpha(0.4); }, false, 0.05},
      {"a view removed", [&] { badge->removeFromSuperview(); }, false, 0.05},
      {"rows scrolled a little", [&] { table->setContentOffset(Point{0, table->contentOffset().y + 13}); }, false, 1},
      {"rows scrolled on", [&] { table->setContentOffset(Point{0, table->contentOffset().y + 170}); }, false, 1},
      {"rows scrolled back", [&] { table->setContentOffset(Point{0, table->contentOffset().y - 91}); }, false, 1},
      {"a slide starts", [&] {
         window_->addSubview(slide);
         View::animate(1, [&] { slide->setCenter(Point{300, 700}); });
         advance(0.3);
       }, false, 0.2},
      {"a slide goes on", [&] { advance(0.25); }, false, 0.2},
      {"a slide ends", [&] { advance(1); }, false, 0.2},
      {"a tilt (cannot say where)", [&] { setDeviceTilt({0.5, 0}); }, true, 1},
      {"a new window size", [&] { window_->setFrame(Rect(0, 0, 390, 600)); }, true, 1},
  };
  for (const Step& step : steps) {
    step.change();
    const WindowPicture::Painted painted = picture.update(kPictureScale);
    ASSERT_TRUE(picture.bitmap()) << step.what;
    EXPECT_EQ(painted.whole, step.whole) << step.what;
    EXPECT_LE(paintedShare(painted, *picture.bitmap()), step.mostShare) << step.what;
    if (!step.whole) {
      EXPECT_FALSE(painted.areas.empty()) << step.what << " painted nothing";
    }
    EXPECT_EQ(0, differingPixels(*picture.bitmap(), *window_, kPictureScale)) << step.what;
  }
  setDeviceTilt({0, 0});
}

TEST_F(RendererTest, WritesPNGFiles) {
  auto root = View::make(Rect(0, 0, 30, 20));
  root->setBackgroundColor(Color::systemBlue());
  const auto path = std::filesystem::temp_directory_path() / ("renderer-" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(Renderer::writePNG(*root, path.string(), 2));
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = decodeImage(bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(60, image->pixelWidth());
  EXPECT_EQ(40, image->pixelHeight());
  std::filesystem::remove(path);
  EXPECT_FALSE(Renderer::writePNG(*root, "/nonexistent-folder/x.png"));

  // The person's screenshot is the window's picture.
  auto screen = std::make_shared<ViewController>();
  show(screen);
  screen->view()->setBackgroundColor(Color::systemOrange());
  Person person(window_, clock_);
  ASSERT_TRUE(person.saveScreenshot(path.string(), 1));
  std::ifstream shot(path, std::ios::binary);
  const std::vector<std::uint8_t> shotBytes((std::istreambuf_iterator<char>(shot)), std::istreambuf_iterator<char>());
  auto picture = decodeImage(shotBytes);
  ASSERT_TRUE(picture);
  EXPECT_EQ(390, picture->pixelWidth());
  EXPECT_NEAR(149 / 255.0, picture->colorAt(200, 400).green, 0.01);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace platform
