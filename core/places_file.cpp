// The reader of places.json: one pass over the file's parse events into the four lookups.
#include <string>
#include <string_view>

#include "core/places.h"
#include "platform/error.h"
#include "platform/outside_json.h"

namespace zelvor {

namespace {

const std::string& text_field(const nlohmann::json& value, const char* what) {
  if (!value.is_string()) throw type_error(std::string("places.json has a ") + what + " that is not text.");
  return value.get_ref<const std::string&>();
}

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
    for (const auto& [name, code] : states_.items())
      out_.states[plain(name)] = lower(text_field(code, "state code"));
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
      case State::done:
        break;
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
      case State::done:
        skip_ = 1;
        return true;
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
      case State::top:
        state_ = State::done;
        break;
      case State::rows:
        state_ = State::top;
        break;
      case State::row:
        state_ = State::rows;
        finish_row();
        break;
      default:
        break;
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
      return std::make_exception_ptr(
          PlacesFileError("places.json has a country row without exactly five fields."));
    return std::make_exception_ptr(
        Error(Kind::IndexError, "places.json has a city row with fewer than six fields."));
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
    if (!fields_[i].is_text)
      throw type_error(std::string("places.json has a ") + what + " that is not text.");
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
        if (field_ < 6)
          throw Error(Kind::IndexError, "places.json has a city row with fewer than six fields.");
        if (fields_[5].is_text || !fields_[5].value.is_number())
          throw type_error("places.json has a city whose rank is not a number.");
        City city{std::move(text_of(0, "city name")),
                  std::move(text_of(1, "city's country code")),
                  std::move(text_of(2, "city's state code")),
                  value_of(3),
                  value_of(4),
                  fields_[5].value.get<double>()};
        std::string key = plain(city.name);
        constexpr std::string_view suffix = " city";
        if (key.size() >= suffix.size() &&
            std::string_view(key).substr(key.size() - suffix.size()) == suffix) {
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
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    throw PlacesFileError("places.json starts with a byte-order mark.");
  Places places;
  places.cities.reserve(text.size() / 40);
  PlacesReader reader(places);
  nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader);
  reader.finish();
  if (reader.left_out() > 0 && log)
    log("Built-in place list: left out " + std::to_string(reader.left_out()) +
        (reader.left_out() == 1 ? " city row" : " city rows") +
        " that cannot be used; the first: " + reader.first_left_out());
  return places;
}

}  // namespace zelvor
