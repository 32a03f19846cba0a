#pragma once
// GPX and KML track text: reading into points, writing a path.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/geo.h"

namespace zelvor {

inline constexpr const char* GPX_NAMESPACE = "http://www.topografix.com/GPX/1/1";
inline constexpr const char* KML_NAMESPACE = "http://www.opengis.net/kml/2.2";

// The points of a GPX (track points, else route points, else waypoints) or KML (every coordinates
// element) text. Refuses document types and entities; every point passes check_point. Fails with a
// ValueError (or the failure of check_point) whose text the page shows.
Path parse_track(std::string_view text);

// GPX 1.1 text of the path, or KML 2.2 text when kind is exactly "kml". Path values are written as the
// JSON reader gave them (an integer literal stays an integer); a value that is not a number, or an element
// that is not a pair, is refused with a ValueError rather than written into the document.
std::string export_track(const nlohmann::json& path, const nlohmann::json& kind);

}  // namespace zelvor
