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

}  // namespace zelvor
