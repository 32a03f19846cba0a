#include "core/tracks.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <vector>

#include "platform/text.h"
#include "platform/error.h"

namespace zelvor {

namespace {

constexpr const char* NOT_PLAIN = "This file is not a plain GPX or KML file.";

// Whether the text holds "<!DOCTYPE" or "<!ENTITY" in any letter case, in one pass that jumps from '<'
// to '<' (the guard runs over every imported text before parsing).
bool declares_type_or_entity(std::string_view text) {
  auto is = [](const char* p, std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      char c = p[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    return true;
  };
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    const void* hit = std::memchr(p, '<', static_cast<size_t>(end - p));
    if (!hit) return false;
    p = static_cast<const char*>(hit) + 1;
    if (p == end || *p != '!') continue;
    size_t left = static_cast<size_t>(end - p - 1);
    if ((left >= 7 && is(p + 1, "DOCTYPE")) || (left >= 6 && is(p + 1, "ENTITY"))) return true;
  }
  return false;
}

// check_point of two attribute or field texts. The common case reads them directly; anything else goes
// through the general conversion for its exact failure.
Point text_point(std::string_view lat, std::string_view lon) {
  auto a = read_decimal_token(strip_space(lat));
  auto b = read_decimal_token(strip_space(lon));
  if (a && b) return check_point(*a, *b);
  return check_point(nlohmann::json(std::string(lat)), nlohmann::json(std::string(lon)));
}

void add_coordinates(std::string_view own, Path& out) {
  size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < own.size()) {
    while (i < own.size() && blank(own[i])) ++i;
    if (i == own.size()) break;
    size_t start = i;
    while (i < own.size() && !blank(own[i])) ++i;
    std::string_view tuple = own.substr(start, i - start);
    size_t first = tuple.find(',');
    if (first == std::string_view::npos)
      throw value_error("The file has coordinates without a comma: '" + std::string(tuple) + "'.");
    size_t second = tuple.find(',', first + 1);
    std::string_view lon = tuple.substr(0, first);
    std::string_view lat = tuple.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    out.push_back(text_point(lat, lon));
  }
}

// Names from expat in namespace mode are "<uri><SEPARATOR><local>", or the bare local name without a
// namespace. The separator cannot occur in XML text (a control character), so it never splits a name.
constexpr char SEPARATOR = '\x01';

std::string_view local_name(const char* name) {
  const char* cut = std::strrchr(name, SEPARATOR);
  return cut ? std::string_view(cut + 1) : std::string_view(name);
}

// The walk over expat's events, in document order. A failure of the points is kept, not thrown, so that a
// text that is not well-formed XML further on still fails as unreadable first; after the first failure
// nothing more is gathered.
class TrackReader {
 public:
  Path tracks, routes, waypoints, coordinates;
  std::exception_ptr failure;

  static void XMLCALL on_start(void* self, const char* name, const char** attributes) {
    static_cast<TrackReader*>(self)->start(name, attributes);
  }
  static void XMLCALL on_end(void* self, const char*) { static_cast<TrackReader*>(self)->end(); }
  static void XMLCALL on_text(void* self, const char* text, int length) {
    auto* reader = static_cast<TrackReader*>(self);
    if (reader->own_text_open_) reader->own_text_.append(text, static_cast<size_t>(length));
  }

 private:
  // Open elements, innermost last: whether each is a "coordinates" element whose own text is still open.
  std::vector<bool> open_;
  bool own_text_open_ = false;
  std::string own_text_;

  template <class F>
  void guarded(F&& step) {
    if (failure) return;
    try {
      step();
    } catch (...) {
      failure = std::current_exception();
    }
  }

  // The own text of a "coordinates" element ends at its first child element or at its end.
  void close_own_text() {
    if (!own_text_open_) return;
    own_text_open_ = false;
    std::string text;
    text.swap(own_text_);
    if (!text.empty()) guarded([&] { add_coordinates(text, coordinates); });
  }

  void start(const char* name, const char** attributes) {
    close_own_text();
    if (!open_.empty()) open_.back() = false;
    std::string_view local = local_name(name);
    Path* list = local == "trkpt"   ? &tracks
                 : local == "rtept" ? &routes
                 : local == "wpt"   ? &waypoints
                                    : nullptr;
    if (list) {
      // Attributes without a namespace keep their bare name.
      const char* lat = nullptr;
      const char* lon = nullptr;
      for (const char** a = attributes; *a; a += 2) {
        if (std::strcmp(a[0], "lat") == 0) lat = a[1];
        if (std::strcmp(a[0], "lon") == 0) lon = a[1];
      }
      guarded([&] {
        if (!lat || !lon) throw value_error("The file has a point without a position.");
        list->push_back(text_point(lat, lon));
      });
    }
    bool coordinates_element = local == "coordinates" && !failure;
    open_.push_back(coordinates_element);
    own_text_open_ = coordinates_element;
  }

  void end() {
    if (!open_.empty() && open_.back()) close_own_text();
    own_text_open_ = false;
    own_text_.clear();
    if (!open_.empty()) open_.pop_back();
  }
};

// Line and column (both from 1) where expat stopped.
[[noreturn]] void unreadable(XML_Parser parser) {
  throw value_error(std::string("Cannot read the file: ") + XML_ErrorString(XML_GetErrorCode(parser)) +
                    ": line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                    std::to_string(XML_GetCurrentColumnNumber(parser) + 1));
}

}  // namespace

Path parse_track(std::string_view text) {
  if (declares_type_or_entity(text)) throw value_error(NOT_PLAIN);
  std::string_view prepared = text;
  while (prepared.substr(0, 3) == "\xEF\xBB\xBF") prepared.remove_prefix(3);
  prepared = strip_space(prepared);

  // expat checks well-formedness as the XML standard has it (pugixml lets bare "&", "<" in attribute
  // values, control characters, "--" in comments and more through), and reads in one linear pass without a
  // tree. The text is decoded already: the encoding given here overrides one named in its declaration.
  // Without a document type there are no entities but the five predefined ones.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS("UTF-8", SEPARATOR), XML_ParserFree);
  if (!parser) throw std::bad_alloc();
  TrackReader reader;
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), TrackReader::on_start, TrackReader::on_end);
  XML_SetCharacterDataHandler(parser.get(), TrackReader::on_text);
  constexpr size_t CHUNK = 1 << 30;  // expat takes an int length
  do {
    size_t n = std::min(prepared.size(), CHUNK);
    bool last = n == prepared.size();
    if (XML_Parse(parser.get(), prepared.data(), static_cast<int>(n), last) != XML_STATUS_OK)
      unreadable(parser.get());
    prepared.remove_prefix(n);
  } while (!prepared.empty());

  if (reader.failure) std::rethrow_exception(reader.failure);
  for (Path* list : {&reader.tracks, &reader.routes, &reader.waypoints, &reader.coordinates})
    if (!list->empty()) return std::move(*list);
  throw value_error("No points found in the file.");
}

namespace {

std::string number_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return float_text(value.get<double>());
    default:
      throw value_error("The route has a position that is not a number.");
  }
}

}  // namespace

std::string export_track(const nlohmann::json& path, const nlohmann::json& kind) {
  if (!path.is_array()) throw value_error("The route is not a list of points.");
  std::vector<std::pair<std::string, std::string>> points;  // latitude text, longitude text
  points.reserve(path.size());
  for (const auto& point : path) {
    if (!point.is_array() || point.size() != 2)
      throw value_error("The route has a point that is not a pair of numbers.");
    points.emplace_back(number_text(point[0]), number_text(point[1]));
  }
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (kind.is_string() && kind.get_ref<const std::string&>() == "kml") {
    out += "<kml xmlns=\"";
    out += KML_NAMESPACE;
    out += "\"><Document><Placemark><name>Route</name><LineString><coordinates>";
    for (size_t i = 0; i < points.size(); ++i) {
      if (i) out += ' ';
      out += points[i].second + "," + points[i].first + ",0";
    }
    out += "</coordinates></LineString></Placemark></Document></kml>\n";
  } else {
    out += "<gpx version=\"1.1\" creator=\"Zelvor\" xmlns=\"";
    out += GPX_NAMESPACE;
    out += "\"><trk><trkseg>";
    for (const auto& [lat, lon] : points) out += "<trkpt lat=\"" + lat + "\" lon=\"" + lon + "\"/>";
    out += "</trkseg></trk></gpx>\n";
  }
  return out;
}

}  // namespace zelvor
