#pragma once
// Place search: typed coordinates, the built-in place list (places.json beside the executable), then the
// web service.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/geo.h"
#include "platform/error.h"

namespace zelvor {

// A defect of places.json that the search gets past (unreadable file, invalid UTF-8 or JSON, a leading
// byte-order mark, a country row without exactly five fields, a missing member): the search logs it and
// asks the web service instead. Every other defect of the file's content is an ordinary Error.
class PlacesFileError : public Error {
 public:
  explicit PlacesFileError(const std::string& message) : Error(Kind::RuntimeError, message) {}
};

// "places.json" beside the running executable.
std::filesystem::path default_places_path();

// Folding that makes names insensitive to accents and letter case: NFKD, combining marks dropped, full
// case folding, white space trimmed. Never fails; invalid UTF-8 bytes become U+FFFD.
std::string plain(std::string_view text);

// Simple per-character lower-casing, as country and state codes are compared.
std::string lower(std::string_view text);

struct Country {
  std::string code;
  std::string name;
  nlohmann::ordered_json point;  // [lat, lon] as stored
};

struct City {
  std::string name;
  std::string country;              // compared exactly with the country codes
  std::string state;                // as stored; meaningful for US rows
  nlohmann::ordered_json lat, lon;  // as stored
  double rank = 0;
};

// The four lookups of the place list.
struct Places {
  std::unordered_map<std::string, Country> countries;         // plain name, lower code, lower iso3
  std::unordered_map<std::string, std::string> names;         // code -> country name
  std::unordered_map<std::string, std::vector<City>> cities;  // plain name (and "x" for "x city")
  std::unordered_map<std::string, std::string> states;        // plain state name -> lower code
};

// Country words that stand for a key of `countries`.
extern const std::unordered_map<std::string, std::string> ALIASES;

// Builds the lookups from the text of a places.json; no cache. A city row that cannot be used (fewer than
// six fields, a name or code that is not text, a rank that is not a number, not a list at all) is left out,
// and `log` gets one line naming how many were and why the first was.
Places parse_places(std::string_view text, const std::function<void(const std::string&)>& log = {});
class GeoService;

// The place search over one places.json and the web service.
class PlaceSearch {
 public:
  PlaceSearch(std::filesystem::path places_file, GeoService& service);

  // The lookups, read from the file on first success. Published in one step; never changed afterwards.
  std::shared_ptr<const Places> places();
  // A city or country from the place list, or nothing.
  std::optional<nlohmann::ordered_json> local_place(std::string_view text);
  // Typed coordinates, then the place list, then the web service (ask_server). Returns {"point", "name"}
  // and maybe "choices".
  nlohmann::ordered_json search(std::string_view text);

 private:
  std::filesystem::path file_;
  GeoService& service_;
  std::atomic<std::shared_ptr<const Places>> cache_;
};

}  // namespace zelvor
