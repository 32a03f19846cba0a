#pragma once
// Requests to the maker's web service: place searches and road routes, through a GeoService.
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/geo.h"

namespace zelvor {

// The web service's geo requests as core sees them (the application's service client; fakes in tests).
class GeoService {
 public:
  // The geo reply to `body`, or nothing when the service is out of reach.
  virtual std::optional<nlohmann::ordered_json> ask(const nlohmann::ordered_json& body) = 0;

 protected:
  ~GeoService() = default;
};

// A service that is never reachable: for runs that must not reach the network.
class NoGeoService final : public GeoService {
 public:
  std::optional<nlohmann::ordered_json> ask(const nlohmann::ordered_json&) override { return std::nullopt; }
};

inline constexpr const char* UNREACHABLE_MESSAGE =
    "Search is not reachable. Check your internet and try again.";
inline constexpr const char* FAILED_MESSAGE = "Search failed. Try again.";
inline constexpr const char* ROADS_HINT = " Or untick Follow roads.";

// Sends a geo request and returns the reply when it is a success; otherwise fails with the sentence the
// user sees (RuntimeError).
nlohmann::ordered_json ask_server(GeoService& service, const nlohmann::ordered_json& body);

// Asks for a path along roads through `points` (each a pair [lat, lon]) with the routing profile passed
// through as given. Returns the reply's path as a list of [lat, lon] lists, values as received.
nlohmann::ordered_json road_route(GeoService& service, const nlohmann::ordered_json& points,
                                  const nlohmann::ordered_json& profile);
nlohmann::ordered_json road_route(GeoService& service, const Path& points,
                                  const nlohmann::ordered_json& profile);

}  // namespace zelvor
