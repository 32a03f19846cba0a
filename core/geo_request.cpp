/*
 * Puts geo requests to a GeoService and turns each kind of failure into an error with a sentence
 * for the user. road_route builds the request, sends it through ask_server and checks the shape of
 * the path that comes back. The overload for a Path converts its points to JSON and takes the same
 * way.
 */
#include "core/geo_request.h"

#include "platform/text.h"
#include "platform/error.h"

namespace zelvor {

nlohmann::ordered_json ask_server(GeoService& service, const nlohmann::ordered_json& body) {
  std::optional<nlohmann::ordered_json> reply = service.ask(body);
  if (!reply) throw runtime_error(UNREACHABLE_MESSAGE);
  if (!reply->is_object()) throw runtime_error(FAILED_MESSAGE);
  auto ok = reply->find("ok");
  // A missing "ok" counts as failure. The service's own "error" text is then preferred over the
  // general sentence.
  if (ok == reply->end() || !json_truthy(*ok)) {
    auto error = reply->find("error");
    if (error != reply->end() && json_truthy(*error)) throw runtime_error(value_text(*error));
    throw runtime_error(FAILED_MESSAGE);
  }
  return *reply;
}

namespace {

nlohmann::ordered_json route_request(const nlohmann::ordered_json& points,
                                     const nlohmann::ordered_json& profile) {
  nlohmann::ordered_json request;
  request["kind"] = "route";
  request["mode"] = profile;
  auto list = nlohmann::ordered_json::array();
  // Tested before the loop because nlohmann can also iterate over an object or a single value.
  if (!points.is_array()) throw type_error("The route's points are not a list.");
  for (const auto& point : points) {
    if (!point.is_array() || point.size() != 2) throw value_error("A route point needs exactly two values.");
    // The values are copied unconverted; only the number of values in each point is checked here.
    list.push_back(nlohmann::ordered_json::array({point[0], point[1]}));
  }
  request["points"] = std::move(list);
  return request;
}

}  // namespace

nlohmann::ordered_json road_route(GeoService& service, const nlohmann::ordered_json& points,
                                  const nlohmann::ordered_json& profile) {
  nlohmann::ordered_json reply;
  try {
    reply = ask_server(service, route_request(points, profile));
  } catch (const Error& e) {
    std::string message = e.message();
    // The case is recognised by its wording, so this phrase must stay part of UNREACHABLE_MESSAGE
    // or the hint is lost. The error keeps its kind.
    if (message.find("not reachable") != std::string::npos) throw Error(e.kind(), message + ROADS_HINT);
    throw;
  }
  auto path = reply.find("path");
  if (path == reply.end() || !path->is_array())
    throw runtime_error("The route service sent an answer without a path.");
  auto out = nlohmann::ordered_json::array();
  // One malformed point rejects the whole path. Ranges are not tested here, so a caller must check
  // the values before using them as positions.
  for (const auto& point : *path) {
    if (!point.is_array() || point.size() != 2)
      throw runtime_error("The route service sent a path point that is not a pair of values.");
    out.push_back(nlohmann::ordered_json::array({point[0], point[1]}));
  }
  return out;
}

nlohmann::ordered_json road_route(GeoService& service, const Path& points,
                                  const nlohmann::ordered_json& profile) {
  auto list = nlohmann::ordered_json::array();
  for (const Point& p : points) list.push_back({p[0], p[1]});
  return road_route(service, list, profile);
}

}  // namespace zelvor
