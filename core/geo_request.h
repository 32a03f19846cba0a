#pragma once
// Requests to the maker's web service: place searches and road routes, through one replaceable hook.
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/geo.h"

namespace zelvor {

// Takes a geo request and gives the geo reply, or nothing when the service is out of reach.
using RemoteHook = std::function<std::optional<nlohmann::ordered_json>(const nlohmann::ordered_json&)>;

inline constexpr const char* UNREACHABLE_MESSAGE = "Search is not reachable. Check your internet and try again.";
inline constexpr const char* FAILED_MESSAGE = "Search failed. Try again.";
inline constexpr const char* ROADS_HINT = " Or untick Follow roads.";

// Calls the current hook. The default gives no reply for every request.
std::optional<nlohmann::ordered_json> remote(const nlohmann::ordered_json& body);
// Replaces the hook (the application installs its relay at start; tests install fakes). An empty
// function restores the default. Safe while other threads are asking.
void set_remote(RemoteHook hook);

// Sends a geo request and returns the reply when it is a success; otherwise fails with the sentence the
// user sees (RuntimeError).
nlohmann::ordered_json ask_server(const nlohmann::ordered_json& body);

// Asks for a path along roads through `points` (each a pair [lat, lon]) with the routing profile passed
// through as given. Returns the reply's path as a list of [lat, lon] lists, values as received.
nlohmann::ordered_json road_route(const nlohmann::ordered_json& points, const nlohmann::ordered_json& profile);
nlohmann::ordered_json road_route(const Path& points, const nlohmann::ordered_json& profile);

}  // namespace zelvor
