/*
 * Does the spherical-Earth arithmetic: great-circle distance, the point reached from a start on a
 * bearing, and the point some way along a path. Outside values go through to_number and
 * check_point, while the remaining functions take degrees as given. cumulative_lengths prepares
 * the sums that the three-argument point_at searches, so both must get the same path. The
 * functions share no state.
 */
#include "core/geo.h"

#include <cmath>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>

#include "platform/text.h"
#include "platform/error.h"

namespace zelvor {

namespace {

double radians(double d) { return d * std::numbers::pi / 180.0; }
double degrees(double r) { return r * 180.0 / std::numbers::pi; }

// Decimal text with blanks around it: the grammar of read_decimal_token (strtod alone would also take hex
// floats and "nan(...)").
double read_decimal(const std::string& text) {
  if (auto value = read_decimal_token(trim_ascii(text))) return *value;
  // The message quotes the text as it came in, blanks included.
  throw value_error("could not convert string to float: '" + text + "'");
}

}  // namespace

double to_number(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return read_decimal(v.get<std::string>());
  throw type_error(std::string("float() argument must be a string or a real number, not '") + v.type_name() +
                   "'");
}

Point check_point(double lat, double lon) {
  // The tests are negated because each comparison with not-a-number is false, so a plain
  // out-of-range test would let it through.
  if (!(lat >= -90 && lat <= 90) || !(lon >= -180 && lon <= 180)) throw value_error(RANGE_MESSAGE);
  return {lat, lon};
}

Point check_point(const nlohmann::json& lat, const nlohmann::json& lon) {
  // Both values are converted before the range test, so text that is no number is reported as that
  // and not as out of range.
  double a = to_number(lat);
  double b = to_number(lon);
  return check_point(a, b);
}

// Brings a longitude into -180 up to, but not including, 180. For 190 the sum is 730, the
// remainder 10 and the result -170; 180 itself comes out as -180.
double fold_longitude(double x) {
  double m = std::fmod(x + 540.0, 360.0);
  // fmod keeps the sign of its first argument, so inputs below -540 need one more turn.
  if (m < 0) m += 360.0;
  return m - 180.0;
}

// Haversine formula, result in metres. The longitude difference needs no folding: the squared sine
// of its half is the same after a full turn.
double distance(const Point& a, const Point& b) {
  double p1 = radians(a[0]), p2 = radians(b[0]);
  double dl = radians(b[1] - a[1]);
  double s1 = std::sin((p2 - p1) / 2), s2 = std::sin(dl / 2);
  double h = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
  // Rounding can lift h just above 1 for opposite points, where asin would return not-a-number.
  return EARTH_DIAMETER * std::asin(std::sqrt(std::min(1.0, h)));
}

// Follows a great circle from the start; bearing 0 is north and 90 is east.
Point offset(const Point& point, double bearing, double metres) {
  double d = metres / EARTH_RADIUS, t = radians(bearing);
  double p1 = radians(point[0]), l1 = radians(point[1]);
  double arg = std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(t);
  if (!(arg >= -1.0 && arg <= 1.0)) throw value_error("math domain error");
  double p2 = std::asin(arg);
  double l2 =
      l1 + std::atan2(std::sin(t) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
  return {degrees(p2), fold_longitude(degrees(l2))};
}

// Takes each segment's length off the distance until the rest fits into one, then interpolates
// linearly in degrees within it.
Point point_at(const Path& path, double travelled) {
  if (path.empty()) throw Error(Kind::IndexError, "list index out of range");
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const Point& a = path[i];
    const Point& b = path[i + 1];
    double length = distance(a, b);
    if (travelled <= length && length > 0) {
      double f = travelled / length;
      // Takes the short way over the 180 degree meridian: from 179 to -179 the raw difference is
      // -358, which folds to 2.
      double dl = fold_longitude(b[1] - a[1]);
      return {a[0] + (b[0] - a[0]) * f, fold_longitude(a[1] + dl * f)};
    }
    travelled -= length;
  }
  return path.back();
}

std::vector<double> cumulative_lengths(const Path& path) {
  std::vector<double> out;
  out.reserve(path.size());
  double total = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) total += distance(path[i - 1], path[i]);
    out.push_back(total);
  }
  return out;
}

Point point_at(const Path& path, const std::vector<double>& cumulative, double travelled) {
  if (path.empty()) throw Error(Kind::IndexError, "list index out of range");
  if (cumulative.size() != path.size()) throw value_error("cumulative lengths do not match the path");
  // No segment of positive length holds the distance: past the end, not a number, or nothing to walk.
  if (path.size() < 2 || !(cumulative.back() > 0) || !(travelled <= cumulative.back())) return path.back();
  auto first = cumulative.begin() + 1;
  // The first segment whose end lies at or beyond `travelled`; at or before the start, the first segment
  // of positive length (the walk extrapolates backwards along it).
  auto it = travelled <= 0 ? std::upper_bound(first, cumulative.end(), 0.0)
                           : std::lower_bound(first, cumulative.end(), travelled);
  // The tests above ensure that the search finds an entry, so k + 1 is a valid index. With sums 0,
  // 100, 100, 250 and 175 travelled, the entry found is 250, k is 2 and f is 75 / 150 = 0.5.
  size_t k = static_cast<size_t>(it - cumulative.begin()) - 1;
  const Point& a = path[k];
  const Point& b = path[k + 1];
  double length = distance(a, b);
  double f = (travelled - cumulative[k]) / length;
  if (f > 1.0) f = 1.0;  // rounding of the running sums never carries past the segment's end
  double dl = fold_longitude(b[1] - a[1]);
  return {a[0] + (b[0] - a[0]) * f, fold_longitude(a[1] + dl * f)};
}

double path_length(const Path& path) {
  double total = 0;
  for (size_t i = 0; i + 1 < path.size(); ++i) total += distance(path[i], path[i + 1]);
  return total;
}

}  // namespace zelvor
