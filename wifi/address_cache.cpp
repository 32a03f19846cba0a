#include "wifi/address_cache.h"

#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/outside_json.h"
#include "platform/paths.h"

namespace zelvor::wifi {

namespace {

using ojson = nlohmann::ordered_json;

// The file's object, or none when it is missing, unreadable, not UTF-8 JSON or not an object.
std::optional<ojson> read_object(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return std::nullopt;
    std::string s = text.str();
    if (s.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;  // a byte-order mark is not JSON
    // Nesting past the cap counts as not JSON: the values are written back later, level by level.
    std::optional<ojson> j = try_parse_outside_ordered_json(s);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
  } catch (...) {
    return std::nullopt;
  }
}

// One line: {"key": "value", ...}, ASCII only, no line end; objects inside (a remembered port) alike.
std::string written_form(const ojson& object) {
  auto text = [](const ojson& v) {
    return v.is_object() ? written_form(v) : v.dump(-1, ' ', true, ojson::error_handler_t::replace);
  };
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) out += ", ";
    first = false;
    out += text(ojson(key)) + ": " + text(value);
  }
  return out + "}";
}

// Writes through a temporary file, so that a reader in another worker never sees half a file.
void write_whole(const std::filesystem::path& file, const std::string& content) {
  // A name of its own per writer: workers of other phones may write at the same moment.
  auto tmp = file;
  tmp += "." + std::to_string(std::random_device{}()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << content;
    out.close();
    if (!out) return;
  }
  try {
    platform::replace_file(tmp, file);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  }
}

std::string port_key(const std::string& udid) { return udid + ":port"; }

}  // namespace

const std::filesystem::path& cache_path() {
  static const std::filesystem::path p = platform::data_folder() / "wifi_hosts.json";
  return p;
}

std::optional<std::string> remembered(const std::filesystem::path& file, const std::string& udid) {
  auto object = read_object(file);
  if (!object) return std::nullopt;
  auto it = object->find(udid);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint16_t remembered_port(const std::filesystem::path& file, const std::string& udid,
                              const std::string& host) {
  auto object = read_object(file);
  if (!object) return PORT;
  auto it = object->find(port_key(udid));
  if (it == object->end() || !it->is_object()) return PORT;
  auto h = it->find("host");
  auto p = it->find("port");
  if (h == it->end() || !h->is_string() || h->get<std::string>() != host) return PORT;
  if (p == it->end() || !p->is_number_unsigned()) return PORT;
  auto port = p->get<std::uint64_t>();
  return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : PORT;
}

void remember(const std::filesystem::path& file, const std::string& udid, const std::string& host,
              std::uint16_t port) {
  try {
    ojson object = read_object(file).value_or(ojson::object());
    object[udid] = host;
    if (port != PORT)
      object[port_key(udid)] = ojson{{"host", host}, {"port", port}};
    else
      object.erase(port_key(udid));
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    write_whole(file, written_form(object));
  } catch (...) {
    // The cache is a convenience: the search goes on without it.
  }
}

void forget(const std::filesystem::path& file, const std::string& udid) {
  try {
    auto object = read_object(file);
    if (!object) return;
    bool had_value = false;
    for (const std::string& key : {udid, port_key(udid)}) {
      auto it = object->find(key);
      if (it == object->end()) continue;
      had_value = had_value || !it->is_null();
      object->erase(it);
    }
    if (had_value) write_whole(file, written_form(*object));
  } catch (...) {
  }
}

std::optional<std::string> remembered(const std::string& udid) { return remembered(cache_path(), udid); }
std::uint16_t remembered_port(const std::string& udid, const std::string& host) {
  return remembered_port(cache_path(), udid, host);
}
void remember(const std::string& udid, const std::string& host, std::uint16_t port) {
  remember(cache_path(), udid, host, port);
}
void forget(const std::string& udid) { forget(cache_path(), udid); }

}  // namespace zelvor::wifi
