/*
 * Turns typed text into a point and a name. search tries three sources in turn: a pair of
 * coordinates, the built-in place list, then the web service. The list is read from its file on
 * first use and cached for later searches. Names typed by the user are folded by plain before the
 * lookup, so case and accents do not matter in them.
 */
#include "core/places.h"

#include <array>
#include <atomic>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <utf8proc.h>

#include "core/geo_request.h"
#include "core/store.h"
#include "platform/text.h"
#include "platform/outside_json.h"
#include "platform/paths.h"

namespace zelvor {

// Maps everyday country words to the keys tried in the country table; local_place uses a word
// unchanged when it has no entry.
const std::unordered_map<std::string, std::string> ALIASES = {
    {"usa", "us"}, {"america", "us"}, {"uk", "gb"}, {"england", "gb"}, {"uae", "ae"},
};

namespace {

void append_utf8(std::string& out, utf8proc_int32_t cp) {
  // UTF-8 needs at most four bytes for a code point.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The path as UTF-8 text (path::string() fails on Windows for names outside the ANSI code page).
std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // search catches this error type and goes on to the web service, so an absent file does not end
  // a search.
  if (!in) throw PlacesFileError("Cannot open " + path_text(path) + ".");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw PlacesFileError("Cannot read " + path_text(path) + ".");
  return std::move(buffer).str();
}

// The folded text when it is printable ASCII already (most of the place list): lower-case and trim.
std::optional<std::string> plain_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  return ascii_lower(strip_space(text));
}

}  // namespace

// Lower-cases one code point at a time. Unlike plain it neither trims nor removes accents.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0, n = 0; i < text.size(); i += n)
    append_utf8(out, utf8proc_tolower(static_cast<utf8proc_int32_t>(decode_at(text, i, n))));
  return out;
}

std::filesystem::path default_places_path() {
  return platform::executable_path().parent_path() / "places.json";
}

// The file is not read here but at the first lookup, so a bad path shows only then. The service is
// held by reference and must outlive this object.
PlaceSearch::PlaceSearch(std::filesystem::path places_file, GeoService& service)
    : file_(std::move(places_file)), service_(service) {}

// Folds text for lookup: "Zürich" decomposes into letters and a separate diaeresis, the mark is
// dropped and the rest is case-folded to "zurich". Pure ASCII takes the short way, as it has
// nothing to decompose.
std::string plain(std::string_view text) {
  if (auto ascii = plain_ascii(text)) return *ascii;
  // Invalid bytes become U+FFFD first, so that the compatibility decomposition (NFKD) cannot fail.
  std::string valid;
  valid.reserve(text.size());
  for (size_t i = 0, n = 0; i < text.size(); i += n)
    append_utf8(valid, static_cast<utf8proc_int32_t>(decode_at(text, i, n)));
  utf8proc_uint8_t* decomposed = nullptr;
  auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()),
                             static_cast<utf8proc_ssize_t>(valid.size()), &decomposed,
                             static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
  // If decomposition fails, the text is still usable, though only trimmed and not folded. No
  // buffer was handed over, so there is nothing to free.
  if (length < 0) return std::string(strip_space(valid));
  std::string nfkd(reinterpret_cast<const char*>(decomposed), static_cast<size_t>(length));
  // utf8proc_map allocates its result with malloc and leaves it to the caller, hence the copy
  // first and free afterwards.
  std::free(decomposed);
  // Without combining marks and fully case-folded (one character may fold to several: ß -> ss).
  std::string out;
  out.reserve(nfkd.size());
  for (size_t i = 0; i < nfkd.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(nfkd.data() + i),
                              static_cast<utf8proc_ssize_t>(nfkd.size() - i), &cp);
    // Moves on by at least one byte, so an unreadable sequence cannot hold the loop in place.
    i += static_cast<size_t>(n > 0 ? n : 1);
    if (n <= 0) continue;
    // A nonzero combining class identifies the marks that decomposition has split from their
    // letters.
    if (utf8proc_get_property(cp)->combining_class != 0) continue;
    utf8proc_int32_t folded[8];
    int last_boundclass = 0;
    auto count = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &last_boundclass);
    // A count above 8 means the buffer was too small and its contents are incomplete, so the
    // character is kept unfolded.
    if (count < 0 || count > 8) {
      append_utf8(out, cp);
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < count; ++k) append_utf8(out, folded[k]);
  }
  return std::string(strip_space(out));
}

// The returned pointer shares ownership, so the list stays alive while a caller uses it. A failed
// read throws before the cache is set, and the next call tries the file again.
std::shared_ptr<const Places> PlaceSearch::places() {
  if (auto ready = cache_.load()) return ready;
  // No lock: two first searches may both read the file; either equal result may stay.
  auto fresh = std::make_shared<const Places>(
      parse_places(read_file(file_), [](const std::string& line) { std::cout << line << std::endl; }));
  cache_.store(fresh);
  return fresh;
}

// Reads the text as "name" or "name, where" and returns nothing when the list has no match, which
// sends search on to the web service.
std::optional<nlohmann::ordered_json> PlaceSearch::local_place(std::string_view text) {
  std::shared_ptr<const Places> places = this->places();
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view segment =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Blank segments are dropped, so "Paris," counts as one part. Three or more filled parts are
    // left to the web service.
    if (!strip_space(segment).empty()) parts.push_back(plain(segment));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  const std::string& name = parts[0];
  const std::string where = parts.size() == 2 ? parts[1] : std::string();
  auto alias_of = [](const std::string& word) -> const std::string& {
    auto it = ALIASES.find(word);
    return it == ALIASES.end() ? word : it->second;
  };
  const std::string& alias = alias_of(name);

  if (where.empty()) {
    auto country = places->countries.find(alias);
    // Two-character names are not taken as countries and go on to the city lookup; "uk" is the one
    // exception. "usa" has three characters and passes, looked up as "us".
    if (country != places->countries.end() && (code_point_count(name) > 2 || name == "uk")) {
      nlohmann::ordered_json result;
      result["point"] = country->second.point;
      result["name"] = country->second.name + " (capital area)";
      return result;
    }
  }

  auto found = places->cities.find(name);
  if (found == places->cities.end()) return std::nullopt;
  const City* best = nullptr;
  std::optional<std::string> code;
  std::string state;
  // The second part may mean a country or a US state, so both are looked up. A word unknown to the
  // state table is itself compared with the cities' state values.
  if (!where.empty()) {
    auto country = places->countries.find(alias_of(where));
    if (country != places->countries.end()) code = country->second.code;
    auto st = places->states.find(where);
    state = st == places->states.end() ? where : st->second;
  }
  for (const City& city : found->second) {
    if (!where.empty()) {
      // Either reading is enough: the city lies in the named country, or it is a US city in the
      // named state.
      bool keep = (code && city.country == *code) || (city.country == "US" && lower(city.state) == state);
      if (!keep) continue;
    }
    // The highest rank wins; on equal rank the city listed first stays.
    if (!best || city.rank > best->rank) best = &city;
  }
  if (!best) return std::nullopt;
  std::string middle = best->country == "US" ? ", " + best->state : std::string();
  auto country_name = places->names.find(best->country);
  nlohmann::ordered_json result;
  result["point"] = nlohmann::ordered_json::array({best->lat, best->lon});
  // A country code without an entry in the name table is shown as it is.
  result["name"] = best->name + middle + ", " +
                   (country_name == places->names.end() ? best->country : country_name->second);
  return result;
}

namespace {

std::optional<nlohmann::ordered_json> typed_coordinates(std::string_view text) {
  std::vector<double> numbers;
  size_t i = 0;
  auto blank = [&](char c) {
    return c == ',' || c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
  };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size()) break;
    size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    auto number = read_decimal_token(text.substr(start, i - start));
    // A third number or a word ends the attempt at once, so an address with digits in it is not
    // mistaken for coordinates.
    if (!number || numbers.size() == 2) return std::nullopt;
    numbers.push_back(*number);
  }
  if (numbers.size() != 2) return std::nullopt;
  // Two numbers out of range throw instead of returning nothing: "95, 10" ends the search with the
  // range message and is not looked up as a name.
  Point point = check_point(numbers[0], numbers[1]);
  nlohmann::ordered_json result;
  result["point"] = {point[0], point[1]};
  result["name"] = float_text(numbers[0]) + ", " + float_text(numbers[1]);
  return result;
}

// {"point", "name"} of a web reply's choice, or nothing when the choice is unusable.
std::optional<nlohmann::ordered_json> choice_of(const nlohmann::ordered_json& choice) {
  if (!choice.is_object() || !choice.contains("point") || !choice.contains("name")) return std::nullopt;
  const auto& point = choice["point"];
  if (!point.is_array() || point.size() != 2) return std::nullopt;
  nlohmann::ordered_json result;
  try {
    // check_point takes the unordered JSON type, so the ordered values are converted first.
    Point p = check_point(nlohmann::json(point[0]), nlohmann::json(point[1]));
    result["point"] = {p[0], p[1]};
  } catch (const std::exception&) {
    // Values that are no numbers or out of range cost only this choice; the others in the reply
    // stay usable.
    return std::nullopt;
  }
  // Limits a choice's name to 200 code points. The name of the main result is not cut.
  result["name"] = cut_code_points(value_text(choice["name"]), 200);
  return result;
}

}  // namespace

nlohmann::ordered_json PlaceSearch::search(std::string_view text) {
  if (auto typed = typed_coordinates(text)) return *typed;

  try {
    if (auto local = local_place(text)) return *local;
  } catch (const PlacesFileError& e) {
    // Only a failure of the list's file is handled here; it is logged and the web service is asked
    // instead.
    std::cout << "Built-in place list failed: " << e.what() << std::endl;
  }

  nlohmann::ordered_json request;
  request["kind"] = "search";
  request["text"] = std::string(text);
  // Throws when the service is out of reach or reports a failure, so the code below sees
  // successful replies only.
  nlohmann::ordered_json reply = ask_server(service_, request);
  auto point = reply.find("point");
  if (point == reply.end() || !reply.contains("name"))
    throw runtime_error("The search service sent an answer without a place.");
  if (!point->is_array() || point->size() != 2)
    throw runtime_error("The search service sent a place without a proper position.");
  // A bad main position ends the search with an error, whereas a bad choice is merely left out.
  Point p = check_point(nlohmann::json((*point)[0]), nlohmann::json((*point)[1]));
  nlohmann::ordered_json result;
  result["point"] = {p[0], p[1]};
  result["name"] = reply["name"];
  auto choices = reply.find("choices");
  if (choices != reply.end() && choices->is_array() && !choices->empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& choice : *choices)
      if (auto good = choice_of(choice)) list.push_back(std::move(*good));
    // The list is passed on only when at least two usable choices remain, since one alone offers
    // nothing to choose.
    if (list.size() > 1) result["choices"] = std::move(list);
  }
  return result;
}

}  // namespace zelvor
