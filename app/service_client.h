#pragma once
// The client of the maker's web service: one JSON request operation, the PC identifier, and the relay that
// the movement engine's place searches and road routes go through.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/geo_request.h"

namespace zelvor {

// Where the service is: the build's base address unless the test-only environment entries
// ZELVOR_SERVICE_URL (base address) and ZELVOR_SERVICE_CA (trust anchors file) say otherwise.
struct ServiceTarget {
  std::string base;
  std::string ca_file;  // empty: the system's trust store
};
ServiceTarget service_target();
// The base address compiled into this build.
const char* built_in_server();

// Sends a JSON request to base + path: GET without a body, POST with one. Returns the decoded answer, the
// decoded body of an HTTP error answer (or {"ok": false, "code": "http", "error": "Server error N."} when
// that body is no JSON), or nothing when the service is out of reach or a successful answer is no JSON
// (or is JSON null).
std::optional<nlohmann::ordered_json> call(const std::string& path,
                                           const std::optional<nlohmann::ordered_json>& body = std::nullopt,
                                           double limit_seconds = 10);
std::optional<nlohmann::ordered_json> call_at(const ServiceTarget& target, const std::string& path,
                                              const std::optional<nlohmann::ordered_json>& body,
                                              double limit_seconds);

// The first readable of: the registry's MachineGuid (Windows), the machine-id files (trimmed, even when
// that leaves nothing), the hardware address in decimal.
std::string machine_guid();
std::string machine_guid_from(const std::vector<std::filesystem::path>& id_files);
// SHA-256 of the UTF-8 bytes, 64 lowercase hex digits.
std::string sha(const std::string& text);
inline constexpr const char* PC_ID_PREFIX = "Zelvor-PC1";
// sha(PC_ID_PREFIX + machine_guid()), computed afresh on every call.
std::string pc_id();

// A geo request with "pc" set (in place when present, else last), POSTed to
// "/api/geo" with a 20 s limit.
std::optional<nlohmann::ordered_json> geo_relay(const nlohmann::ordered_json& body);
nlohmann::ordered_json with_pc(const nlohmann::ordered_json& body, const std::string& pc);

// The web service as place searches and road routes reach it: geo_relay.
class ServiceClient final : public GeoService {
 public:
  std::optional<nlohmann::ordered_json> ask(const nlohmann::ordered_json& body) override;
};

}  // namespace zelvor
