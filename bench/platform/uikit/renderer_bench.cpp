// A full phone screen (navigation bar with a large title, 12 table rows with a cover, a title and a
// chevron) rendered through the renderer, next to the same rectangles, images and texts drawn by
// hand-written Cairo and Pango calls. Both sides cache alike: each makes a new picture (surface) per
// render and keeps its fonts and laid-out texts from one render to the next (the renderer in its layout
// cache, the hand-written side in layouts made once).
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/device.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/window.h"

namespace {

using namespace platform;

constexpr int kRows = 12;
constexpr double kScale = 3;
// Sizes are in points, before kScale. The rows fill the screen exactly: 140 + 12 * 56 = 812, so
// changing one of these values leaves a gap or pushes rows past the bottom.
constexpr double kWidth = 375, kHeight = 812, kRowHeight = 56, kTableTop = 140;

// The red component i * 20 runs from 0 to 220 for the twelve rows. It stays within 255 only up to
// i = 12, which matters if kRows grows.
std::shared_ptr<Image> cover(int i) {
  return ImageRenderer(Size{40, 40}, kScale).image([&](GraphicsContext& c) {
    c.setFillColor(Color::rgb255(i * 20, 100, 200));
    c.fillRoundedRect(Rect(0, 0, 40, 40), 6);
  });
}

// Drawn once and shared: the table cells and the hand-written drawing use the same bitmaps, so the
// two sides differ in how they paint covers, not in the covers themselves.
const std::vector<std::shared_ptr<Image>>& covers() {
  static const std::vector<std::shared_ptr<Image>> all = [] {
    std::vector<std::shared_ptr<Image>> out;
    for (int i = 0; i < kRows; ++i) out.push_back(cover(i));
    return out;
  }();
  return all;
}

std::string rowTitle(int i) { return "Chapter " + std::to_string(i + 1) + " of a Long Book"; }

// Supplies the table's content for the renderer side. Its title, row texts, covers and row height
// have to match what the Cairo side draws, or the two timings no longer describe the same screen.
class Screen : public TableViewController {
 public:
  void viewDidLoad() override {
    setTitle("Catalogue");
    navigationItem().largeTitleDisplayMode = LargeTitleDisplayMode::Always;
    tableView()->rowHeight = kRowHeight;
  }
  std::int64_t numberOfRowsInSection(TableView&, std::int64_t) override { return kRows; }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath path) override {
    auto cell = table.dequeueReusableCellWithIdentifier("Row");
    // No cell may be available for reuse, in which case one is made under the same identifier.
    // Text, image and accessory are then set on either path, so a reused cell shows nothing from
    // its former row.
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "Row");
    cell->textLabel()->setText(rowTitle(static_cast<int>(path.row)));
    cell->imageView()->setImage(covers()[static_cast<std::size_t>(path.row)]);
    cell->accessoryType = TableViewCellAccessoryType::DisclosureIndicator;
    return cell;
  }
};

// Sets up the window once and times only Renderer::renderView on it. The screen size is set before
// the controllers and window are created, so they are built against 375 x 812, and it stays set
// for the process afterwards.
void BM_RenderPhoneScreen(benchmark::State& state) {
  DeviceInfo info = DeviceInfo::current();
  info.screenWidth = kWidth;
  info.screenHeight = kHeight;
  DeviceInfo::setCurrent(info);
  auto nav = std::make_shared<NavigationController>(std::make_shared<Screen>());
  nav->navigationBar()->setPrefersLargeTitles(true);
  auto window = std::make_shared<Window>(Rect(0, 0, kWidth, kHeight));
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  bool settled = false;
  // The main queue runs blocks in order, so once this one has run, the blocks queued ahead of it
  // while the window was being shown have run too. The timed loop then starts without that work
  // pending.
  DispatchQueue::main()->async([&] { settled = true; });
  RunLoop::main().runUntil([&] { return settled; }, 5);
  for (auto _ : state) {
    auto image = Renderer::renderView(*window, kScale);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_RenderPhoneScreen)->Unit(benchmark::kMillisecond);

// The texts of the screen, laid out once as the renderer's layout cache keeps them: the same font
// options as the renderer's (unhinted metrics, unrounded positions), fonts described once.
struct LaidOutTexts {
  // The context and layouts are owned references, released in the destructor.
  PangoContext* context = nullptr;
  PangoLayout* title = nullptr;
  std::vector<PangoLayout*> rows;

  LaidOutTexts() {
    // The default font map belongs to Pango and is not released here; the context created from it
    // is a new reference and is.
    context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    // Pango keeps its own copy of the options, so they can be destroyed right after.
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context, FALSE);
    PangoFontDescription* big = pango_font_description_from_string("DejaVu Sans Bold");
    pango_font_description_set_absolute_size(big, 34 * PANGO_SCALE);
    PangoFontDescription* body = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(body, 17 * PANGO_SCALE);
    title = layout(big, "Catalogue", kWidth - 32);
    // The title gets 375 - 32 = 343 points, a 16-point margin on each side. A row gets 375 - 72 -
    // 40 = 263: it starts at x = 72 and ends at 335, clear of the chevron that begins at 353.
    for (int i = 0; i < kRows; ++i) rows.push_back(layout(body, rowTitle(i), kWidth - 72 - 40));
    // Each layout copied its description, so the originals can go.
    pango_font_description_free(big);
    pango_font_description_free(body);
  }
  ~LaidOutTexts() {
    g_object_unref(title);
    for (PangoLayout* row : rows) g_object_unref(row);
    g_object_unref(context);
  }
  // A copy would hold the same pointers and release them a second time.
  LaidOutTexts(const LaidOutTexts&) = delete;
  LaidOutTexts& operator=(const LaidOutTexts&) = delete;

  // Returns a new reference that the caller must release. Ellipsizing takes effect only with a
  // width set, and that width is in Pango units, hence the scaling.
  PangoLayout* layout(PangoFontDescription* font, const std::string& s, double width) const {
    PangoLayout* made = pango_layout_new(context);
    pango_layout_set_font_description(made, font);
    pango_layout_set_width(made, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_ellipsize(made, PANGO_ELLIPSIZE_END);
    pango_layout_set_text(made, s.data(), static_cast<int>(s.size()));
    pango_layout_get_line_count(made);  // lays it out now, not in the first timed render
    return made;
  }
};

// Here y is the top of the layout, not the baseline as with cairo_show_text.
void text(cairo_t* cr, PangoLayout* layout, double x, double y) {
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
}

void BM_DrawSameScreenWithCairoDirectly(benchmark::State& state) {
  // 1125 x 2436 pixels. After the cairo_scale below, coordinates are in points like those of the
  // renderer side.
  const int w = static_cast<int>(kWidth * kScale), h = static_cast<int>(kHeight * kScale);
  const LaidOutTexts texts;
  for (auto _ : state) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, kScale, kScale);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgba(cr, 0.976, 0.976, 0.976, 0.94);
    cairo_rectangle(cr, 0, 47, kWidth, 96);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, texts.title, 16, 95);
    for (int i = 0; i < kRows; ++i) {
      const double y = kTableTop + i * kRowHeight;
      const auto& image = covers()[static_cast<std::size_t>(i)];
      const Bitmap& b = *image->bitmap();
      // The surface borrows the bitmap's pixels without copying them, so the image must outlive
      // it; covers() keeps it for the process. The const_cast only satisfies Cairo's signature,
      // since the surface serves as a source and is not drawn on.
      cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<unsigned char*>(b.bytes.data()),
                                                                 CAIRO_FORMAT_ARGB32, b.width, b.height, b.stride);
      cairo_save(cr);
      // The cover sits 8 points below the row's top, (56 - 40) / 2, which centres it. The inverse
      // scale cancels kScale, so one bitmap pixel lands on one surface pixel without resampling.
      // Save and restore keep both changes from piling up row after row.
      cairo_translate(cr, 16, y + 8);
      cairo_scale(cr, 1 / kScale, 1 / kScale);
      cairo_set_source_surface(cr, src, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(src);
      cairo_set_source_rgb(cr, 0, 0, 0);
      text(cr, texts.rows[static_cast<std::size_t>(i)], 72, y + 18);
      cairo_set_source_rgba(cr, 0.235, 0.235, 0.263, 0.3);
      cairo_set_line_width(cr, 2);
      // The chevron's tip is at y + 28, the middle of the 56-point row, with arms reaching 6
      // points above and below.
      cairo_move_to(cr, kWidth - 22, y + 22);
      cairo_line_to(cr, kWidth - 16, y + 28);
      cairo_line_to(cr, kWidth - 22, y + 34);
      cairo_stroke(cr);
      cairo_set_source_rgba(cr, 0.235, 0.235, 0.263, 0.29);
      // The separator is half a point high, 1.5 pixels at this scale, and its lower edge meets the
      // next row's top. It starts at x = 16 and runs to the right edge.
      cairo_rectangle(cr, 16, y + kRowHeight - 0.5, kWidth - 16, 0.5);
      cairo_fill(cr);
    }
    cairo_destroy(cr);
    // Cairo requires a flush before the pixels are read directly, so that pending drawing has
    // reached the memory.
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    cairo_surface_destroy(surface);
  }
}
BENCHMARK(BM_DrawSameScreenWithCairoDirectly)->Unit(benchmark::kMillisecond);

}  // namespace
