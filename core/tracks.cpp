#include "core/tracks.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <vector>

#include "core/text.h"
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

// Line and column (both from 1, the column in code points) of a byte offset into the text.
std::string position_of(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') ++line, line_start = i + 1;
  size_t column = code_point_count(text.substr(line_start, offset - line_start)) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

[[noreturn]] void unreadable(const std::string& what, std::string_view text, size_t offset) {
  throw value_error("Cannot read the file: " + what + ": " + position_of(text, offset));
}

// Whether `prefix` is declared on the element or one of its ancestors.
bool prefix_declared(pugi::xml_node node, std::string_view prefix) {
  if (prefix == "xml") return true;
  std::string attribute = "xmlns:" + std::string(prefix);
  for (; node && node.type() == pugi::node_element; node = node.parent())
    if (node.attribute(attribute.c_str())) return true;
  return false;
}

// What the walk needs of one element: its local name and its "lat" and "lon" attributes (no namespace).
// Checks on the way that prefixed names have their prefix declared (the reader is namespace-aware) and
// that no attribute is repeated, which pugixml lets through.
struct Element {
  std::string_view local;
  const char* lat = nullptr;
  const char* lon = nullptr;
};

Element inspect(pugi::xml_node node, std::string_view text) {
  auto fail = [&](const char* what) {
    unreadable(what, text, static_cast<size_t>(std::max<ptrdiff_t>(0, node.offset_debug())));
  };
  Element element;
  const char* name = node.name();
  if (const char* colon = std::strchr(name, ':')) {
    if (!prefix_declared(node, std::string_view(name, static_cast<size_t>(colon - name)))) fail("unbound prefix");
    element.local = colon + 1;
  } else {
    element.local = name;
  }
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const char* attribute = a.name();
    for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute())
      if (std::strcmp(attribute, b.name()) == 0) fail("duplicate attribute");
    if (std::strcmp(attribute, "lat") == 0) {
      element.lat = a.value();
    } else if (std::strcmp(attribute, "lon") == 0) {
      element.lon = a.value();
    } else if (const char* colon = std::strchr(attribute, ':')) {
      std::string_view prefix(attribute, static_cast<size_t>(colon - attribute));
      if (prefix != "xmlns" && !prefix_declared(node, prefix)) fail("unbound prefix");
    }
  }
  return element;
}

void add_coordinates(std::string_view own, Path& out) {
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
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
    std::string_view lat =
        tuple.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    out.push_back(text_point(lat, lon));
  }
}

// The character data directly inside an element before its first child element.
std::string own_text(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) break;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

}  // namespace

Path parse_track(std::string_view text) {
  if (declares_type_or_entity(text)) throw value_error(NOT_PLAIN);
  std::string_view prepared = text;
  while (prepared.substr(0, 3) == "\xEF\xBB\xBF") prepared.remove_prefix(3);
  prepared = strip_space(prepared);

  pugi::xml_document doc;
  // The text is decoded already: an encoding in its declaration is not applied again. White-space-only
  // character data is kept so that coordinates split by a comment or CDATA section keep their blanks.
  // Fragment mode keeps text outside the root element, which a document must not have (checked below).
  unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration | pugi::parse_fragment;
  pugi::xml_parse_result parsed = doc.load_buffer(prepared.data(), prepared.size(), options, pugi::encoding_utf8);
  if (!parsed) unreadable(parsed.description(), prepared, static_cast<size_t>(std::max<ptrdiff_t>(0, parsed.offset)));
  // pugixml accepts fragments; a document has exactly one root element and no text outside it.
  size_t roots = 0;
  for (pugi::xml_node top : doc.children()) {
    if (top.type() == pugi::node_declaration && top != doc.first_child()) {
      unreadable("XML or text declaration not at start of entity", prepared,
                 static_cast<size_t>(std::max<ptrdiff_t>(0, top.offset_debug())));
    } else if (top.type() == pugi::node_element) {
      if (++roots > 1) unreadable("junk after document element", prepared, static_cast<size_t>(top.offset_debug()));
    } else if (top.type() == pugi::node_pcdata || top.type() == pugi::node_cdata) {
      if (!strip_space(top.value()).empty())
        unreadable("syntax error", prepared, static_cast<size_t>(std::max<ptrdiff_t>(0, top.offset_debug())));
    }
  }
  if (roots == 0) unreadable("no element found", prepared, prepared.size());

  Path tracks, routes, waypoints, coordinates;
  // Depth first, root first, without recursion (documents may nest deeply).
  pugi::xml_node node = doc.document_element();
  pugi::xml_node root = node;
  while (node) {
    if (node.type() == pugi::node_element) {
      Element element = inspect(node, prepared);
      std::string_view name = element.local;
      Path* list = name == "trkpt" ? &tracks : name == "rtept" ? &routes : name == "wpt" ? &waypoints : nullptr;
      if (list) {
        if (!element.lat || !element.lon) throw value_error("The file has a point without a position.");
        list->push_back(text_point(element.lat, element.lon));
      } else if (name == "coordinates") {
        std::string own = own_text(node);
        if (!own.empty()) add_coordinates(own, coordinates);
      }
    }
    // Next element in document order.
    pugi::xml_node child = node.first_child();
    while (child && child.type() != pugi::node_element) child = child.next_sibling();
    if (child) {
      node = child;
      continue;
    }
    while (node && node != root) {
      pugi::xml_node sibling = node.next_sibling();
      while (sibling && sibling.type() != pugi::node_element) sibling = sibling.next_sibling();
      if (sibling) {
        node = sibling;
        break;
      }
      node = node.parent();
    }
    if (node == root) break;
  }

  for (Path* list : {&tracks, &routes, &waypoints, &coordinates})
    if (!list->empty()) return std::move(*list);
  throw value_error("No points found in the file.");
}

namespace {

std::string number_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return float_text(value.get<double>());
    default: throw value_error("The route has a position that is not a number.");
  }
}

}  // namespace

std::string export_track(const nlohmann::json& path, const nlohmann::json& kind) {
  if (!path.is_array()) throw value_error("The route is not a list of points.");
  std::vector<std::pair<std::string, std::string>> points;  // latitude text, longitude text
  points.reserve(path.size());
  for (const auto& point : path) {
    if (!point.is_array() || point.size() != 2) throw value_error("The route has a point that is not a pair of numbers.");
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
