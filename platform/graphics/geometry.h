// Plane geometry for drawing and layout: points, sizes, rectangles, edge insets and affine transforms,
// all in doubles (points, not pixels). Plain values: copy freely, any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

// A rectangle with its origin at the top-left corner (y grows downwards, as screens count). A rectangle
// with a negative width or height is read as its standardised form by every operation here.
struct Rect {
  Point origin;
  Size size;

  Rect() = default;
  Rect(Point o, Size s) : origin(o), size(s) {}
  Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}

  static Rect null() {
    const double inf = std::numeric_limits<double>::infinity();
    return Rect(inf, inf, 0, 0);
  }
  bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
  bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }

  Rect standardized() const;
  double minX() const { return standardized().origin.x; }
  double minY() const { return standardized().origin.y; }
  double maxX() const { const Rect r = standardized(); return r.origin.x + r.size.width; }
  double maxY() const { const Rect r = standardized(); return r.origin.y + r.size.height; }
  double midX() const { const Rect r = standardized(); return r.origin.x + r.size.width / 2; }
  double midY() const { const Rect r = standardized(); return r.origin.y + r.size.height / 2; }
  double width() const { return std::fabs(size.width); }
  double height() const { return std::fabs(size.height); }
  Point center() const { return {midX(), midY()}; }

  // Points on the right and bottom edges are outside, as on the platform.
  bool contains(Point p) const;
  bool contains(const Rect& other) const;
  bool intersects(const Rect& other) const;
  // Null when the two do not meet.
  Rect intersection(const Rect& other) const;
  // The smallest rectangle holding both; a null rectangle adds nothing.
  Rect unionWith(const Rect& other) const;
  Rect offsetBy(double dx, double dy) const;
  // Grows (negative) or shrinks (positive) each side; empty-size results become null.
  Rect insetBy(double dx, double dy) const;
  Rect inset(const EdgeInsets& insets) const;
  // Smallest rectangle of whole numbers holding this one.
  Rect integral() const;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// [a b 0; c d 0; tx ty 1] acting on row vectors, as the platform writes it: x' = a x + c y + tx.
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static AffineTransform identity() { return {}; }
  static AffineTransform translation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
  static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static AffineTransform rotation(double radians);

  bool isIdentity() const { return *this == AffineTransform{}; }
  // This transform followed by `then`.
  AffineTransform concat(const AffineTransform& then) const;
  AffineTransform translated(double x, double y) const { return translation(x, y).concat(*this); }
  AffineTransform scaled(double sx, double sy) const { return scale(sx, sy).concat(*this); }
  AffineTransform rotated(double radians) const { return rotation(radians).concat(*this); }
  // The identity's inverse when the transform cannot be inverted, as the platform answers.
  AffineTransform inverted() const;

  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  Size apply(Size s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }
  // The bounding box of the transformed corners.
  Rect apply(const Rect& r) const;

  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

}  // namespace platform
