/*
 * Rectangle, affine transform and colour arithmetic that returns new values and leaves its
 * operands unchanged. The Rect operations that combine, move or resize test for a null Rect first,
 * and null() is also the result when an intersection or inset leaves nothing. Transforms treat
 * points as row vectors, which fixes the operand order in concat().
 */
#include "platform/graphics/geometry.h"
#include "platform/graphics/color.h"

namespace platform {

// A negative size means the rectangle extends from its origin towards smaller coordinates. The
// origin must move before the sign flips: x 10 with width -4 becomes x 6 with width 4.
Rect Rect::standardized() const {
  Rect r = *this;
  if (r.size.width < 0) {
    r.origin.x += r.size.width;
    r.size.width = -r.size.width;
  }
  if (r.size.height < 0) {
    r.origin.y += r.size.height;
    r.size.height = -r.size.height;
  }
  return r;
}

bool Rect::contains(Point p) const {
  if (isNull()) return false;
  // Half-open on both axes, so a point on a shared edge belongs to just one of two adjoining
  // rectangles.
  return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

bool Rect::contains(const Rect& other) const {
  if (isNull() || other.isNull()) return false;
  return other.minX() >= minX() && other.maxX() <= maxX() && other.minY() >= minY() &&
         other.maxY() <= maxY();
}

bool Rect::intersects(const Rect& other) const { return !intersection(other).isNull(); }

Rect Rect::intersection(const Rect& other) const {
  if (isNull() || other.isNull()) return null();
  const double x0 = std::max(minX(), other.minX());
  const double y0 = std::max(minY(), other.minY());
  const double x1 = std::min(maxX(), other.maxX());
  const double y1 = std::min(maxY(), other.maxY());
  // The comparison is strict: x ranges 0 to 10 and 10 to 20 give x0 = x1 = 10, hence a zero-width
  // Rect and not null().
  if (x1 < x0 || y1 < y0) return null();
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Rect Rect::unionWith(const Rect& other) const {
  if (isNull()) return other.standardized();
  if (other.isNull()) return standardized();
  const double x0 = std::min(minX(), other.minX());
  const double y0 = std::min(minY(), other.minY());
  const double x1 = std::max(maxX(), other.maxX());
  const double y1 = std::max(maxY(), other.maxY());
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Rect Rect::offsetBy(double dx, double dy) const {
  if (isNull()) return *this;
  Rect r = standardized();
  r.origin.x += dx;
  r.origin.y += dy;
  return r;
}

Rect Rect::insetBy(double dx, double dy) const {
  if (isNull()) return *this;
  Rect r = standardized();
  r.origin.x += dx;
  r.origin.y += dy;
  r.size.width -= 2 * dx;
  r.size.height -= 2 * dy;
  // Insetting a width of 10 by 6 per side gives -2, which must not pass for a rectangle with
  // negative size.
  if (r.size.width < 0 || r.size.height < 0) return null();
  return r;
}

Rect Rect::inset(const EdgeInsets& in) const {
  if (isNull()) return *this;
  Rect r = standardized();
  r.origin.x += in.left;
  r.origin.y += in.top;
  r.size.width -= in.left + in.right;
  r.size.height -= in.top + in.bottom;
  if (r.size.width < 0 || r.size.height < 0) return null();
  return r;
}

Rect Rect::integral() const {
  if (isNull()) return *this;
  const double x0 = std::floor(minX());
  const double y0 = std::floor(minY());
  const double x1 = std::ceil(maxX());
  const double y1 = std::ceil(maxY());
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

AffineTransform AffineTransform::rotation(double radians) {
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  return {c, s, -s, c, 0, 0};
}

// Applies this transform first, then t: a translation by 10 followed by a scale of 2 ends with tx
// = 20.
AffineTransform AffineTransform::concat(const AffineTransform& t) const {
  return {a * t.a + b * t.c,         a * t.b + b * t.d,         c * t.a + d * t.c,
          c * t.b + d * t.d,         tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
}

AffineTransform AffineTransform::inverted() const {
  const double det = a * d - b * c;
  // A singular matrix yields identity, so callers can't tell that case from a true identity
  // inverse.
  if (det == 0 || !std::isfinite(det)) return identity();
  return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
}

// Rotation can make a different corner the extreme one, so the result is the bounding box of the
// four mapped corners.
Rect AffineTransform::apply(const Rect& r) const {
  if (r.isNull()) return r;
  const Point p[4] = {apply(Point{r.minX(), r.minY()}), apply(Point{r.maxX(), r.minY()}),
                      apply(Point{r.minX(), r.maxY()}), apply(Point{r.maxX(), r.maxY()})};
  double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
  for (const Point& q : p) {
    x0 = std::min(x0, q.x);
    x1 = std::max(x1, q.x);
    y0 = std::min(y0, q.y);
    y1 = std::max(y1, q.y);
  }
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

std::uint32_t Color::argb32() const {
  auto ch = [](double v) -> std::uint32_t {
    // Clamping keeps a channel within 8 bits, so it can't spill into its neighbour; 0.5 becomes
    // 128.
    v = std::clamp(v, 0.0, 1.0);
    return static_cast<std::uint32_t>(std::lround(v * 255));
  };
  return ch(alpha) << 24 | ch(red) << 16 | ch(green) << 8 | ch(blue);
}

}  // namespace platform
