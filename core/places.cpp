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
#include "core/text.h"
#include "platform/outside_json.h"
#include "platform/paths.h"

namespace zelvor {

const std::unordered_map<std::string, std::string> ALIASES = {
    {"usa", "us"}, {"america", "us"}, {"uk", "gb"}, {"england", "gb"}, {"uae", "ae"},
};

namespace {

std::mutex path_mutex;
std::optional<std::filesystem::path> configured_path;  // guarded by path_mutex
// The published lookups; written whole, read without a lock.
std::atomic<std::shared_ptr<const Places>> cache;

void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Simple per-character lower-casing, as codes are compared.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    append_utf8(out, utf8proc_tolower(cp));
    i += static_cast<size_t>(n);
  }
  return out;
}

const std::string& text_field(const nlohmann::json& value, const char* what) {
  if (!value.is_string()) throw type_error(std::string("places.json has a ") + what + " that is not text.");
  return value.get_ref<const std::string&>();
}

// The path as UTF-8 text (path::string() fails on Windows for names outside the ANSI code page).
std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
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
  std::string out(strip_space(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::filesystem::path places_path() {
  std::lock_guard lock(path_mutex);
  if (configured_path) return *configured_path;
  return platform::executable_path().parent_path() / "places.json";
}

void set_places_path(const std::filesystem::path& path) {
  std::lock_guard lock(path_mutex);
  configured_path = path;
  cache.store(nullptr);
}

std::string plain(std::string_view text) {
  if (auto ascii = plain_ascii(text)) return *ascii;
  // Invalid bytes become U+FFFD first, so that the compatibility decomposition (NFKD) cannot fail.
  std::string valid;
  valid.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    append_utf8(valid, cp);
    i += static_cast<size_t>(n);
  }
  utf8proc_uint8_t* decomposed = nullptr;
  auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()),
                             static_cast<utf8proc_ssize_t>(valid.size()), &decomposed,
                             static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
  if (length < 0) return std::string(strip_space(valid));
  std::string nfkd(reinterpret_cast<const char*>(decomposed), static_cast<size_t>(length));
  std::free(decomposed);
  // Without combining marks and fully case-folded (one character may fold to several: ß -> ss).
  std::string out;
  out.reserve(nfkd.size());
  for (size_t i = 0; i < nfkd.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(nfkd.data() + i),
                              static_cast<utf8proc_ssize_t>(nfkd.size() - i), &cp);
    i += static_cast<size_t>(n > 0 ? n : 1);
    if (n <= 0) continue;
    if (utf8proc_get_property(cp)->combining_class != 0) continue;
    utf8proc_int32_t folded[8];
    int last_boundclass = 0;
    auto count = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &last_boundclass);
    if (count < 0 || count > 8) {
      append_utf8(out, cp);
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < count; ++k) append_utf8(out, folded[k]);
  }
  return std::string(strip_space(out));
}

namespace {

// Reads places.json as a stream of parse events and files each row as it completes, so the whole file
// never stands as a document in memory (the list is tens of thousands of rows). Defects are noted per
// member and raised after the parse in the order countries, cities, us_states.
class PlacesReader {
 public:
  using json = nlohmann::json;
  explicit PlacesReader(Places& out) : out_(out) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return scalar(json(value)); }
  bool binary(json::binary_t&) { return scalar(json()); }
  bool string(std::string& value) {
    if (skip_ || !capture_.empty() || state_ != State::row) return scalar(json(std::move(value)));
    if (field_ < fields_.size()) {
      fields_[field_].is_text = true;
      fields_[field_].text = std::move(value);
    }
    ++field_;
    return true;
  }
  bool key(std::string& name) {
    if (skip_) return true;
    if (!capture_.empty()) {
      capture_key_ = std::move(name);
      return true;
    }
    key_ = std::move(name);
    return true;
  }
  bool start_object(std::size_t) { return deeper() && open(json::object()); }
  bool start_array(std::size_t) { return deeper() && open(json::array()); }
  bool end_object() {
    --depth_;
    return close();
  }
  bool end_array() {
    --depth_;
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    parse_failure_ = e.what();
    return false;
  }

  // City rows left out so far, and why the first of them was.
  std::size_t left_out() const { return left_out_; }
  const std::string& first_left_out() const { return first_left_out_; }

  // Raises the first defect in file-format order; fills "us_states" last.
  void finish() {
    if (!parse_failure_.empty()) throw PlacesFileError(parse_failure_);
    if (!top_is_object_) throw type_error("places.json does not hold an object.");
    for (Member m : {Member::countries, Member::cities}) {
      const char* name = m == Member::countries ? "countries" : "cities";
      if (!present_[m]) throw PlacesFileError(std::string("places.json has no member \"") + name + "\".");
      if (errors_[m]) std::rethrow_exception(errors_[m]);
    }
    if (!present_[Member::us_states]) throw PlacesFileError("places.json has no member \"us_states\".");
    if (!states_.is_object()) throw type_error("places.json: \"us_states\" is not an object.");
    for (const auto& [name, code] : states_.items()) out_.states[plain(name)] = lower(text_field(code, "state code"));
  }

 private:
  enum Member { countries = 0, cities = 1, us_states = 2, other = 3 };

  // Values nested deeper than any row are refused like text that is not JSON: captured fields are copied
  // and written later, which recurses once per level.
  bool deeper() {
    if (++depth_ <= JSON_DEPTH_LIMIT) return true;
    parse_failure_ = "places.json nests deeper than " + std::to_string(JSON_DEPTH_LIMIT) + " levels.";
    return false;
  }
  enum class State { start, top, rows, row, done };
  struct Field {
    bool is_text = false;
    std::string text;
    json value;
  };

  // A whole value (scalar or finished container) arrived in the current state.
  void value_done(json&& value, bool was_container) {
    switch (state_) {
      case State::start:
        top_is_object_ = false;
        state_ = State::done;
        break;
      case State::top:
        if (key_ == "us_states") {
          present_[Member::us_states] = true;
          states_ = std::move(value);
        } else if (key_ == "countries" || key_ == "cities") {
          Member m = key_ == "countries" ? Member::countries : Member::cities;
          reset(m);
          errors_[m] = std::make_exception_ptr(type_error("places.json: \"" + key_ + "\" is not a list."));
        }
        break;
      case State::rows:
        (void)was_container;
        row_failed(member_, not_a_row(member_));
        break;
      case State::row:
        if (field_ < fields_.size()) {
          fields_[field_].is_text = false;
          fields_[field_].value = std::move(value);
        }
        ++field_;
        break;
      case State::done: break;
    }
  }

  bool scalar(json&& value) {
    if (skip_) return true;
    if (!capture_.empty()) {
      add_to_capture(std::move(value));
      return true;
    }
    value_done(std::move(value), false);
    return true;
  }

  bool open(json&& container) {
    if (skip_) {
      ++skip_;
      return true;
    }
    if (!capture_.empty()) {
      json* added = add_to_capture(std::move(container));
      capture_.push_back(added);
      return true;
    }
    bool is_array = container.is_array();
    switch (state_) {
      case State::start:
        if (!is_array) {
          state_ = State::top;
          return true;
        }
        break;
      case State::top:
        if (is_array && (key_ == "countries" || key_ == "cities")) {
          member_ = key_ == "countries" ? Member::countries : Member::cities;
          reset(member_);
          state_ = State::rows;
          return true;
        }
        if (key_ != "us_states" && key_ != "countries" && key_ != "cities") {
          skip_ = 1;  // a member nobody reads
          return true;
        }
        break;
      case State::rows:
        if (is_array) {
          state_ = State::row;
          field_ = 0;
          return true;
        }
        break;
      case State::row:
        if (field_ >= fields_.size()) {
          ++field_;
          skip_ = 1;  // fields past the sixth are ignored
          return true;
        }
        break;
      case State::done: skip_ = 1; return true;
    }
    // Keep this value whole: it is a field, the states object or a defect to report.
    captured_ = std::move(container);
    capture_.push_back(&captured_);
    return true;
  }

  bool close() {
    if (skip_) {
      --skip_;
      return true;
    }
    if (!capture_.empty()) {
      capture_.pop_back();
      if (capture_.empty()) value_done(std::move(captured_), true);
      return true;
    }
    switch (state_) {
      case State::top: state_ = State::done; break;
      case State::rows: state_ = State::top; break;
      case State::row:
        state_ = State::rows;
        finish_row();
        break;
      default: break;
    }
    return true;
  }

  json* add_to_capture(json&& value) {
    json& top = *capture_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json& slot = top[capture_key_];
    slot = std::move(value);
    return &slot;
  }

  void reset(Member m) {
    present_[m] = true;
    errors_[m] = nullptr;
    if (m == Member::countries) {
      out_.countries.clear();
      out_.names.clear();
    } else if (m == Member::cities) {
      out_.cities.clear();
    }
  }

  static std::exception_ptr not_a_row(Member m) {
    if (m == Member::countries)
      return std::make_exception_ptr(PlacesFileError("places.json has a country row without exactly five fields."));
    return std::make_exception_ptr(Error(Kind::IndexError, "places.json has a city row with fewer than six fields."));
  }

  // A bad country row fails the list (its rows are few, and each one stands for a whole country); a bad
  // city row is left out and the rest of the list serves, so one short row does not fail every search.
  void row_failed(Member m, std::exception_ptr failure) {
    if (m == Member::cities) {
      if (left_out_++ == 0) first_left_out_ = message_of(failure);
      return;
    }
    if (!errors_[m]) errors_[m] = std::move(failure);
  }

  std::string& text_of(size_t i, const char* what) {
    if (!fields_[i].is_text) throw type_error(std::string("places.json has a ") + what + " that is not text.");
    return fields_[i].text;
  }
  json value_of(size_t i) { return fields_[i].is_text ? json(fields_[i].text) : fields_[i].value; }

  void finish_row() {
    if (errors_[member_]) return;  // the first defect of a member is the one reported
    try {
      if (member_ == Member::countries) {
        if (field_ != 5) throw PlacesFileError("places.json has a country row without exactly five fields.");
        const std::string& name = text_of(0, "country name");
        const std::string& code = text_of(1, "country code");
        const std::string& iso3 = text_of(2, "country code");
        out_.names[code] = name;
        Country country{code, name, nlohmann::ordered_json::array({value_of(3), value_of(4)})};
        for (const std::string& key : {plain(name), lower(code), lower(iso3)}) out_.countries[key] = country;
      } else {
        if (field_ < 6) throw Error(Kind::IndexError, "places.json has a city row with fewer than six fields.");
        if (fields_[5].is_text || !fields_[5].value.is_number())
          throw type_error("places.json has a city whose rank is not a number.");
        City city{std::move(text_of(0, "city name")), std::move(text_of(1, "city's country code")),
                  std::move(text_of(2, "city's state code")), value_of(3), value_of(4),
                  fields_[5].value.get<double>()};
        std::string key = plain(city.name);
        constexpr std::string_view suffix = " city";
        if (key.size() >= suffix.size() && std::string_view(key).substr(key.size() - suffix.size()) == suffix) {
          std::string shorter = key.substr(0, key.size() - suffix.size());
          out_.cities[std::move(key)].push_back(city);
          out_.cities[std::move(shorter)].push_back(std::move(city));
        } else {
          out_.cities[std::move(key)].push_back(std::move(city));
        }
      }
    } catch (...) {
      row_failed(member_, std::current_exception());
    }
  }

  Places& out_;
  State state_ = State::start;
  bool top_is_object_ = true;
  std::string key_;
  Member member_ = Member::other;
  std::array<Field, 6> fields_;
  size_t field_ = 0;
  int skip_ = 0;
  std::vector<json*> capture_;
  json captured_;
  std::string capture_key_;
  bool present_[3] = {false, false, false};
  std::exception_ptr errors_[2];
  json states_;
  std::string parse_failure_;
  std::size_t depth_ = 0;
  std::size_t left_out_ = 0;
  std::string first_left_out_;
};

}  // namespace

Places parse_places(std::string_view text, const std::function<void(const std::string&)>& log) {
  // The JSON reader would skip a byte-order mark silently; the file format does not allow one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw PlacesFileError("places.json starts with a byte-order mark.");
  Places places;
  places.cities.reserve(text.size() / 40);
  PlacesReader reader(places);
  nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader);
  reader.finish();
  if (reader.left_out() > 0 && log)
    log("Built-in place list: left out " + std::to_string(reader.left_out()) +
        (reader.left_out() == 1 ? " city row" : " city rows") + " that cannot be used; the first: " +
        reader.first_left_out());
  return places;
}

std::shared_ptr<const Places> load_places() {
  if (auto ready = cache.load()) return ready;
  // No lock: two first searches may both read the file; either equal result may stay.
  auto fresh = std::make_shared<const Places>(
      parse_places(read_file(places_path()), [](const std::string& line) { std::cout << line << std::endl; }));
  cache.store(fresh);
  return fresh;
}

std::optional<nlohmann::ordered_json> local_place(std::string_view text) {
  std::shared_ptr<const Places> places = load_places();
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view segment = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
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
  if (!where.empty()) {
    auto country = places->countries.find(alias_of(where));
    if (country != places->countries.end()) code = country->second.code;
    auto st = places->states.find(where);
    state = st == places->states.end() ? where : st->second;
  }
  for (const City& city : found->second) {
    if (!where.empty()) {
      bool keep = (code && city.country == *code) || (city.country == "US" && lower(city.state) == state);
      if (!keep) continue;
    }
    if (!best || city.rank > best->rank) best = &city;
  }
  if (!best) return std::nullopt;
  std::string middle = best->country == "US" ? ", " + best->state : std::string();
  auto country_name = places->names.find(best->country);
  nlohmann::ordered_json result;
  result["point"] = nlohmann::ordered_json::array({best->lat, best->lon});
  result["name"] = best->name + middle + ", " +
                   (country_name == places->names.end() ? best->country : country_name->second);
  return result;
}

namespace {

std::optional<nlohmann::ordered_json> typed_coordinates(std::string_view text) {
  std::vector<double> numbers;
  size_t i = 0;
  auto blank = [&](char c) { return c == ',' || c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size()) break;
    size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    auto number = read_decimal_token(text.substr(start, i - start));
    if (!number || numbers.size() == 2) return std::nullopt;
    numbers.push_back(*number);
  }
  if (numbers.size() != 2) return std::nullopt;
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
    Point p = check_point(nlohmann::json(point[0]), nlohmann::json(point[1]));
    result["point"] = {p[0], p[1]};
  } catch (const std::exception&) {
    return std::nullopt;
  }
  result["name"] = cut_code_points(value_text(choice["name"]), 200);
  return result;
}

}  // namespace

nlohmann::ordered_json search_place(std::string_view text) {
  if (auto typed = typed_coordinates(text)) return *typed;

  try {
    if (auto local = local_place(text)) return *local;
  } catch (const PlacesFileError& e) {
    std::cout << "Built-in place list failed: " << e.what() << std::endl;
  }

  nlohmann::ordered_json request;
  request["kind"] = "search";
  request["text"] = std::string(text);
  nlohmann::ordered_json reply = ask_server(request);
  auto point = reply.find("point");
  if (point == reply.end() || !reply.contains("name"))
    throw runtime_error("The search service sent an answer without a place.");
  if (!point->is_array() || point->size() != 2)
    throw runtime_error("The search service sent a place without a proper position.");
  Point p = check_point(nlohmann::json((*point)[0]), nlohmann::json((*point)[1]));
  nlohmann::ordered_json result;
  result["point"] = {p[0], p[1]};
  result["name"] = reply["name"];
  auto choices = reply.find("choices");
  if (choices != reply.end() && choices->is_array() && !choices->empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& choice : *choices)
      if (auto good = choice_of(choice)) list.push_back(std::move(*good));
    if (list.size() > 1) result["choices"] = std::move(list);
  }
  return result;
}

}  // namespace zelvor
