/*
 * Checks the coordinate arithmetic that movement rests on. Points are latitude first, then
 * longitude, in degrees, and distances are in metres on a sphere. Input passes through
 * check_point, which converts and bounds it; distance, offset and the path functions then work on
 * plain numbers. The two forms of point_at, one walking the path and one using precomputed
 * lengths, are held to the same answers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>

#include "core/core.h"
#include "platform/error.h"

using nlohmann::json;
using zelvor::Point;

namespace {

// Joins the error's kind and message, so one comparison covers both; "passed" means nothing was
// thrown.
std::string failure_kind(const json& lat, const json& lon) {
  try {
    zelvor::check_point(lat, lon);
  } catch (const zelvor::Error& e) {
    return std::string(kind_text(e.kind())) + ": " + e.what();
  }
  return "passed";
}

}  // namespace

// The limits themselves are allowed, spaces around a number are ignored, and booleans count as 1
// and 0.
TEST(CheckPoint, ConvertsTextAndKeepsBounds) {
  EXPECT_EQ(zelvor::check_point(json("48.85"), json(" 2.35 ")), (Point{48.85, 2.35}));
  EXPECT_EQ(zelvor::check_point(json(90), json(-180)), (Point{90, -180}));
  EXPECT_EQ(zelvor::check_point(json(-90), json(180)), (Point{-90, 180}));
  EXPECT_EQ(zelvor::check_point(json(true), json(false)), (Point{1, 0}));
}

TEST(CheckPoint, Failures) {
  const std::string range = std::string("ValueError: ") + zelvor::RANGE_MESSAGE;
  // Latitude is converted first, so 'abc' is reported and 'xyz' is not. "nan" and "inf" do parse
  // as numbers and are then stopped by the range check, while "0x10" and "nan(1)", which C's
  // strtod would take, are refused as text.
  struct Case {
    json lat, lon;
    std::string expect;
  } cases[] = {
      {90.000001, 0, range},
      {0, -180.5, range},
      {"nan", 0, range},
      {0, "inf", range},
      {"-Infinity", 0, range},
      {"abc", 0, "ValueError: could not convert string to float: 'abc'"},
      {"abc", "xyz", "ValueError: could not convert string to float: 'abc'"},
      {"0x10", 0, "ValueError: could not convert string to float: '0x10'"},
      {"nan(1)", 0, "ValueError: could not convert string to float: 'nan(1)'"},
      {nullptr, 0, "TypeError: float() argument must be a string or a real number, not 'null'"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_kind(c.lat, c.lon), c.expect) << c.lat << " " << c.lon;
}

TEST(Geodesy, Distance) {
  EXPECT_EQ(zelvor::distance({12, 34}, {12, 34}), 0.0);
  // Half a great circle: diameter times pi, divided by 2, about 20015 km. One degree is 1/180 of
  // that, the 111194.9 m below.
  EXPECT_DOUBLE_EQ(zelvor::distance({0, 0}, {0, 180}), 12742000 * std::numbers::pi / 2);
  EXPECT_NEAR(zelvor::distance({0, 179.5}, {0, -179.5}), zelvor::distance({0, 0}, {0, 1}), 1e-6);
  EXPECT_NEAR(zelvor::distance({0, 0}, {0, 1}), 111194.9, 0.1);
}

TEST(Geodesy, Offset) {
  // Longitudes fold into a range that holds -180 but not 180, even when the step is zero.
  EXPECT_EQ(zelvor::offset({10, 180}, 33, 0), (Point{10.0, -180.0}));
  double one = zelvor::distance({0, 0}, {0, 1});
  Point east = zelvor::offset({0, 0}, 90, one);
  EXPECT_NEAR(east[0], 0, 1e-12);
  EXPECT_NEAR(east[1], 1, 1e-12);
  Point north = zelvor::offset({0, 0}, 0, one);
  EXPECT_NEAR(north[0], 1, 1e-12);
  EXPECT_NEAR(north[1], 0, 1e-12);
  // 22239 m is 0.2 degrees at the equator: 179.9 + 0.2 = 180.1, which folds to -179.9.
  Point across = zelvor::offset({0, 179.9}, 90, 22239);
  EXPECT_NEAR(across[1], -179.9, 1e-3);
}

TEST(Geodesy, PointAtAndLength) {
  zelvor::Path across{{0, 179}, {0, -179}};
  Point mid = zelvor::point_at(across, zelvor::path_length(across) / 2);
  EXPECT_NEAR(mid[0], 0, 1e-12);
  EXPECT_DOUBLE_EQ(mid[1], -180.0);
  // The first segment has no length, so a share of it cannot be worked out by division.
  EXPECT_EQ(zelvor::point_at({{0, 0}, {0, 0}, {0, 1}}, 0), (Point{0, 0}));
  zelvor::Path seg{{0, 0}, {0, 1}};
  double len = zelvor::path_length(seg);
  // The ends differ: past the last point the result stays there, but a negative distance runs on
  // backwards along the first segment, here to longitude -0.5.
  EXPECT_EQ(zelvor::point_at(seg, len + 5), (Point{0, 1}));
  Point before = zelvor::point_at(seg, -len / 2);
  EXPECT_NEAR(before[1], -0.5, 1e-12);
  EXPECT_EQ(zelvor::point_at({{3, 4}}, 100), (Point{3, 4}));
  EXPECT_THROW(zelvor::point_at({}, 0), zelvor::Error);
  EXPECT_EQ(zelvor::path_length({}), 0);
  EXPECT_EQ(zelvor::path_length({{1, 2}}), 0);
  EXPECT_DOUBLE_EQ(zelvor::path_length({{0, 0}, {0, 1}, {0, 0}}), 2 * len);
}

TEST(Geodesy, IndexedPointAtFollowsTheWalk) {
  // Paths with repeated points, a crossing of the 180th meridian and a point at the pole.
  std::vector<zelvor::Path> paths = {
      {{0, 0}, {0, 0}, {0, 1}, {0, 1}, {1, 1}},
      {{10, 179}, {10, -179}, {11, -178}},
      {{89, 0}, {90, 0}, {89, 90}},
      {{5, 5}, {5, 5}},
      {{5, 5}},
  };
  // Many short segments give the indexed lookup something to search through.
  for (int i = 0; i < 300; ++i) paths[1].push_back({10 + std::sin(i) * 0.5, -178 + i * 0.01});
  for (const auto& path : paths) {
    auto cumulative = zelvor::cumulative_lengths(path);
    ASSERT_EQ(cumulative.size(), path.size());
    EXPECT_EQ(cumulative.back(), zelvor::path_length(path));
    double total = cumulative.back();
    // NAN is included as well: EXPECT_NEAR fails on NaN, so both forms must still return real
    // coordinates for it.
    std::vector<double> distances = {-1000, -0.5, 0, 1e-9, total, total + 1e-6, total + 5000, NAN};
    for (size_t k = 0; k < path.size(); ++k) distances.push_back(cumulative[k]);  // every segment's end
    for (int j = 0; j <= 1000; ++j) distances.push_back(total * j / 1000.0);
    for (double t : distances) {
      Point walk = zelvor::point_at(path, t);
      Point fast = zelvor::point_at(path, cumulative, t);
      SCOPED_TRACE(t);
      // Equal within rounding; a longitude at the 180th meridian may fold either way.
      EXPECT_NEAR(walk[0], fast[0], 1e-9);
      double dl = std::fabs(walk[1] - fast[1]);
      // -180 and 180 are the same meridian: dl is then 360, and 360 - dl is 0.
      EXPECT_LT(std::min(dl, 360 - dl), 1e-9);
    }
  }
  // The lengths are made up: 6 is past their end of 5, though the real segment is over 111 km
  // long, so the given list decides.
  EXPECT_EQ(zelvor::point_at({{0, 0}, {0, 1}}, {0.0, 5.0}, 6), (Point{0, 1}));
  EXPECT_THROW(zelvor::point_at({}, {}, 0), zelvor::Error);
}
