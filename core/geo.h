#pragma once
// Points on a spherical Earth: the range test every outside point passes, and four functions.
#include <array>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelvor {

using Point = std::array<double, 2>;  // [latitude, longitude] in degrees
using Path = std::vector<Point>;

inline constexpr double EARTH_DIAMETER = 12742000.0;
inline constexpr double EARTH_RADIUS = 6371000.0;
inline constexpr const char* RANGE_MESSAGE = "Latitude must be -90 to 90 and longitude -180 to 180.";

// Converts a JSON number, bool or decimal text to a double: ValueError for text that is not a number,
// TypeError for anything else.
double to_number(const nlohmann::json& value);
// Converts both values (latitude first) and tests the range; not-a-number and infinities fail it.
Point check_point(const nlohmann::json& lat, const nlohmann::json& lon);
Point check_point(double lat, double lon);

double fold_longitude(double x);
double distance(const Point& a, const Point& b);
Point offset(const Point& point, double bearing, double metres);
Point point_at(const Path& path, double travelled);
double path_length(const Path& path);

// Running sums of the segment lengths, summed in path order: cumulative[i] is the length of path[0..i], so
// the last value equals path_length(path).
std::vector<double> cumulative_lengths(const Path& path);
// point_at with a binary search over `cumulative` instead of a walk from the start: the same segment rule
// (zero-length segments skipped, a distance equal to a segment's end gives that end, past the end a copy of
// the last point) and the same interpolation, in O(log n).
Point point_at(const Path& path, const std::vector<double>& cumulative, double travelled);

}  // namespace zelvor
