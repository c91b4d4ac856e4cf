// Graphics contexts: what a view's drawing pass and an image renderer draw into. A context draws into a
// Cairo surface, keeps a record of every command (kind, geometry, colour, alpha) for tests, or both; a
// record can be replayed into any Cairo target. Coordinates are points with the origin at the top left.
// The current context is a per-thread stack: drawing passes and renderers push theirs and pop it after.
// A context belongs to the thread that made it. Drawing never fails; drawing with nothing to draw (no
// path, no image) does nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/graphics/attributed_string.h"
#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"
#include "platform/graphics/text_layout.h"

typedef struct _cairo cairo_t;

namespace platform {

enum class LineCap { Butt, Round, Square };
enum class LineJoin { Miter, Round, Bevel };

// Gradient options: keep painting the end colours before the start and after the end.
namespace GradientDrawing {
inline constexpr int DrawsBeforeStartLocation = 1;
inline constexpr int DrawsAfterEndLocation = 2;
}  // namespace GradientDrawing

// How drawing combines with what is already there; the numbers are the platform's.
enum class BlendMode {
  Normal = 0, Multiply = 1, Screen = 2, Overlay = 3, Darken = 4, Lighten = 5, Clear = 16, Copy = 17,
  SourceIn = 18, SourceOut = 19, SourceAtop = 20, DestinationOver = 21, DestinationIn = 22,
  DestinationOut = 23, DestinationAtop = 24, XOR = 25,
};

// A drop shadow under fills: `offset` and `blur` are in the context's base space (points, y down), not
// moved or scaled by transforms set on the context; the blur is about twice the standard deviation.
struct Shadow {
  Size offset;
  double blur = 0;
  Color color;
};

struct Gradient {
  std::vector<Color> colors;
  std::vector<double> locations;  // 0...1, one per colour; empty spreads them evenly
};

enum class DrawCommandKind {
  Save, Restore, ConcatTransform, SetFillColor, SetStrokeColor, SetLineWidth, SetAlpha, SetLineCap,
  SetLineJoin, BeginPath, MoveTo, LineTo, AddRect, AddRoundedRect, AddEllipse, AddArc, AddCurve,
  ClosePath, FillPath, StrokePath, ClipToPath, ClipToRect, FillRect, StrokeRect, ClearRect,
  DrawLinearGradient, DrawRadialGradient, DrawImage, DrawText, SetShadow, SetBlendMode, ClipToMask,
};

// One recorded command. Members not used by a kind stay at their defaults. Drawing commands (fills,
// strokes, gradients, images, text) also carry the state they drew with: colour, alpha, line width, the
// transform, and the bounds they cover in the user space of that transform.
struct DrawCommand {
  DrawCommandKind kind;
  Rect rect;
  Point point, control1, control2;
  double radius = 0, startAngle = 0, endAngle = 0, value = 0;
  bool clockwise = true;
  int options = 0;
  Color color;
  AffineTransform transform;
  Gradient gradient;
  Point endPoint;
  double endRadius = 0;
  std::shared_ptr<const Image> image;
  std::optional<Color> tint;
  std::shared_ptr<const AttributedString> text;
  TextLayoutOptions textOptions;
  // State at drawing time.
  double alpha = 1;
  double lineWidth = 1;
  std::optional<Shadow> shadow;
  BlendMode blendMode = BlendMode::Normal;
  Rect bounds;
};

class GraphicsContext {
 public:
  // Draws into the Cairo context (not owned; it must outlive this context). With `record`, also keeps
  // the commands.
  explicit GraphicsContext(cairo_t* cairo, bool record = false);
  // A recording context: keeps the commands, draws nothing.
  static std::unique_ptr<GraphicsContext> recording();
  ~GraphicsContext();
  GraphicsContext(const GraphicsContext&) = delete;
  GraphicsContext& operator=(const GraphicsContext&) = delete;

  void saveGState();
  void restoreGState();
  void concatTransform(const AffineTransform& t);
  void translate(double tx, double ty) { concatTransform(AffineTransform::translation(tx, ty)); }
  void scale(double sx, double sy) { concatTransform(AffineTransform::scale(sx, sy)); }
  void rotate(double radians) { concatTransform(AffineTransform::rotation(radians)); }
  AffineTransform currentTransform() const;

  void setFillColor(const Color& c);
  void setStrokeColor(const Color& c);
  void setLineWidth(double width);
  void setAlpha(double alpha);
  void setLineCap(LineCap cap);
  void setLineJoin(LineJoin join);
  // Fills (paths and rectangles) cast this shadow until it is cleared (nullopt) or the state restored.
  void setShadow(std::optional<Shadow> shadow);
  void setBlendMode(BlendMode mode);
  std::optional<Shadow> shadow() const;
  BlendMode blendMode() const;
  Color fillColor() const;
  Color strokeColor() const;
  double alpha() const;

  // Paths.
  void beginPath();
  void moveTo(Point p);
  void lineTo(Point p);
  void addRect(const Rect& r);
  void addRoundedRect(const Rect& r, double cornerRadius);
  void addEllipse(const Rect& r);
  // Clockwise as seen on the screen (y grows downwards).
  void addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);
  void addCurve(Point control1, Point control2, Point end);
  void closePath();
  void fillPath();
  void strokePath();
  void clip();
  void clipToRect(const Rect& r);
  // Until the state is restored, drawing shows only where the image (scaled into `r`) is opaque, in
  // proportion to its alpha; nothing outside `r`.
  void clipToMask(const Rect& r, const std::shared_ptr<const Image>& mask);

  void fillRect(const Rect& r);
  void strokeRect(const Rect& r);
  // Makes the rectangle transparent.
  void clearRect(const Rect& r);
  void fillRoundedRect(const Rect& r, double cornerRadius) { beginPath(); addRoundedRect(r, cornerRadius); fillPath(); }
  void strokeLine(Point from, Point to) { beginPath(); moveTo(from); lineTo(to); strokePath(); }

  void drawLinearGradient(const Gradient& g, Point start, Point end, int options = 0);
  void drawRadialGradient(const Gradient& g, Point startCenter, double startRadius, Point endCenter,
                          double endRadius, int options = 0);

  // The image scaled into the rectangle; a template image (or any image when `tint` is given and the
  // image is in template mode) is painted in the tint colour; cap insets stretch only the middle.
  void drawImage(const std::shared_ptr<const Image>& image, const Rect& r,
                 std::optional<Color> tint = std::nullopt);
  // The text laid out in the rectangle (top-aligned, wrapped at its width, clipped to it).
  void drawText(const AttributedString& text, const Rect& r, const TextLayoutOptions& options = {});

  const std::vector<DrawCommand>& commands() const { return commands_; }
  void clearCommands() { commands_.clear(); }
  // Replays recorded commands into a Cairo context.
  static void replay(const std::vector<DrawCommand>& commands, cairo_t* cairo);

  cairo_t* cairo() const { return cairo_; }

 private:
  struct State;
  struct MaskClip;
  void perform(DrawCommand command);
  void execute(DrawCommand& command);
  // Applies and drops the masks set at `depth` of the state stack or deeper, newest first.
  void finishMasks(std::size_t depth);

  cairo_t* cairo_ = nullptr;
  bool record_ = false;
  std::vector<DrawCommand> commands_;
  std::vector<State> states_;
  std::vector<Point> pathPoints_;
  std::vector<std::unique_ptr<MaskClip>> masks_;
  // The Cairo transform the context started with: where shadow offsets and blurs are measured.
  AffineTransform base_;
};

// The per-thread current-context stack.
GraphicsContext* currentGraphicsContext();
void pushGraphicsContext(GraphicsContext& context);
void popGraphicsContext();

// Draws into a new image of a size in points at a scale (pixels per point); transparent unless opaque.
class ImageRenderer {
 public:
  ImageRenderer(Size size, double scale = 1, bool opaque = false);
  // Runs `draw` with a context pushed as current, then answers the image. Sizes of no pixels or over the
  // image limits answer null.
  std::shared_ptr<Image> image(const std::function<void(GraphicsContext&)>& draw) const;

 private:
  Size size_;
  double scale_;
  bool opaque_;
};

}  // namespace platform
