// Place search: folding, number text, typed coordinates, the place list and the web stage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/core.h"

namespace zelvor {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A small place list whose rows make each rule visible.
const char* TEST_PLACES = R"({
 "countries": [
  ["France", "FR", "FRA", 48.85341, 2.3488],
  ["United States", "US", "USA", 38.89511, -77.03637],
  ["United Kingdom", "GB", "GBR", 51.50853, -0.12574],
  ["United Arab Emirates", "AE", "ARE", 24.45118, 54.39696],
  ["Mexico", "MX", "MEX", 19.42847, -99.12766],
  ["Brazil", "BR", "BRA", -15.77972, -47.92972],
  ["Canada", "CA", "CAN", 45.41117, -75.69812]
 ],
 "cities": [
  ["Paris", "FR", "", 48.85341, 2.3488, 2138551],
  ["Paris", "US", "TX", 33.66094, -95.55551, 24782],
  ["Paris", "CA", "", 43.2, -80.38333, 11177],
  ["Springfield", "US", "MO", 37.21533, -93.29824, 166810],
  ["Springfield", "US", "IL", 39.80172, -89.64371, 116565],
  ["Springfield", "US", "ma", 42.10148, -72.58981, 154341],
  ["Mexico City", "MX", "", 19.42847, -99.12766, 12294193],
  ["Mexico", "US", "MO", 39.16976, -91.88295, 11660],
  ["São Paulo", "BR", "", -23.5475, -46.63611, 10021295],
  ["Twin", "FR", "", 1, 2, 500],
  ["Twin", "FR", "", 3, 4, 500],
  ["Georgia", "ZZ", "", 5, 6, 10, "extra field", 7],
  ["Nowhere", "XX", "", 7, 8, 100]
 ],
 "us_states": {"Illinois": "IL", "Missouri": "MO", "Massachusetts": "MA", "Texas": "TX"}
})";

// A web service that answers with an injected function (none: out of reach).
struct FakeGeo : GeoService {
  std::function<std::optional<ordered_json>(const ordered_json&)> answer;
  // Calling an empty std::function would throw std::bad_function_call, so the test for one comes
  // first. A set function may also return nullopt, which the search sees in the same way as no
  // service.
  std::optional<ordered_json> ask(const ordered_json& body) override {
    return answer ? answer(body) : std::nullopt;
  }
};

// The search over one places.json, made again whenever the file is named anew (which forgets its cache).
struct SearchRig {
  // Stands before search_ on purpose: members are destroyed in reverse order, and the search keeps
  // using this object. The answer can therefore be swapped after the search is built, as SetUp
  // does.
  FakeGeo geo_;
  // Empty until set_places_path runs. The calls below dereference it unchecked, so a path must be
  // set first.
  std::optional<PlaceSearch> search_;
  // emplace destroys the old search before building the new one. Lists already handed out by
  // load_places stay alive through their shared_ptr.
  void set_places_path(const fs::path& file) { search_.emplace(file, geo_); }
  void set_remote(std::function<std::optional<ordered_json>(const ordered_json&)> f) {
    geo_.answer = std::move(f);
  }
  ordered_json search_place(std::string_view text) { return search_->search(text); }
  // Gives nullopt where the list has no answer, so a test can check the list's own result without
  // a web reply covering up a miss.
  std::optional<ordered_json> local_place(std::string_view text) { return search_->local_place(text); }
  std::shared_ptr<const Places> load_places() { return search_->places(); }
};

// GoogleTest builds a new fixture object for each test, so the folder, the recorded requests and
// the reply never carry over from one test to the next.
class PlacesTest : public ::testing::Test, public SearchRig {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random draws in the name keep test processes that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("zelvor-places-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    write(TEST_PLACES);
    set_places_path(dir_ / "places.json");
    // Reads reply_ at the moment of the call, so a test can set or change it at any point before
    // searching. While reply_ is unset, the request is still recorded but the service counts as
    // out of reach.
    set_remote([this](const ordered_json& body) -> std::optional<ordered_json> {
      requests_.push_back(body);
      return reply_;
    });
  }
  void TearDown() override {
    // The function captured this fixture, whose own members are destroyed before the SearchRig
    // base that holds the function. Dropping it here leaves no callback pointing at dead members.
    set_remote(nullptr);
    // With an error_code, remove_all reports failure through ec instead of throwing, so a leftover
    // file cannot fail a test during clean-up.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Replaces the whole file, and the stream closes on return, so the next read sees complete
  // content. A search that has already loaded its list does not notice; call set_places_path again
  // to have the new content read.
  void write(const std::string& text) {
    // Binary mode keeps the bytes exactly as given, which the cases with a byte-order mark or
    // invalid UTF-8 depend on.
    std::ofstream out(dir_ / "places.json", std::ios::binary);
    out << text;
  }
  // Runs a search and returns what it printed.
  std::string search_printing(const std::string& text, ordered_json* result = nullptr) {
    ::testing::internal::CaptureStdout();
    // GoogleTest allows one stdout capture at a time, so the capture has to end on the throwing
    // path too, or the next call here would abort the run. The error then goes on to the caller.
    try {
      ordered_json r = search_place(text);
      if (result) *result = r;
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path dir_;
  // Each body sent to the web service, in order. Tests that loop over cases clear it per case, so
  // that a count belongs to one text.
  std::vector<ordered_json> requests_;
  std::optional<ordered_json> reply_;
};

TEST(Plain, FoldsAccentsCaseCompatibilityFormsAndTrims) {
  // The rows show that folding is more than lower-casing: one letter may become two (ß to ss), so
  // the result can be longer than the input, and accents are dropped in Greek as well as in Latin
  // text.
  struct Case {
    const char* text;
    const char* folded;
  } cases[] = {
      {"São Paulo", "sao paulo"},
      {"SAO PAULO", "sao paulo"},
      {"  Zürich \t", "zurich"},
      {"Straße", "strasse"},
      {"ﬁnland", "finland"},     // ligature
      {"ＴＯＫＹＯ", "tokyo"},   // full-width forms
      {"İstanbul", "istanbul"},  // the dot above is a combining mark after decomposition
      {"Ελλάδα", "ελλαδα"},
      {"\xC2\xA0Kraków\xE3\x80\x80", "krakow"},  // no-break space and ideographic space trimmed
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.text), c.folded) << c.text;
}

TEST(Plain, InvalidUtf8DoesNotFail) {
  std::string folded;
  // 0xFF can't occur in UTF-8, and 0xC3 opens a two-byte sequence that is cut off here. The check
  // covers the valid letters before them and leaves open what the bad bytes turn into.
  EXPECT_NO_THROW(folded = plain("Ab\xFF\xC3"));
  EXPECT_EQ(folded.substr(0, 2), "ab");
}

TEST(FloatText, ShortestRoundTripInTheProgramsLayout) {
  // Plain digits run from 0.0001 up to below 1e16; outside that range an exponent of at least two
  // digits is used, so 1e15 is written out and 0.00001 becomes 1e-05. Whole numbers keep a ".0",
  // and negative zero keeps its sign.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {48, "48.0"},
      {2.35, "2.35"},
      {48.8584, "48.8584"},
      {-0.5, "-0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {-0.00001, "-1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(ReadDecimalToken, ExactGrammar) {
  // The whole token has to match, so "1e" and "1_0" fail instead of reading as 1. A number too
  // large for a double is not a failure: 1e999 reads as infinity, and the coordinate range check
  // is what turns it down.
  struct Case {
    const char* token;
    std::optional<double> value;
  } cases[] = {
      {"48", 48.0},
      {"-2.5", -2.5},
      {"+3", 3.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"1_0", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"--1", std::nullopt},
      {"nan(1)", std::nullopt},
      {"1e999", HUGE_VAL},
      {"paris", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_decimal_token(c.token), c.value) << c.token;
  auto inf = read_decimal_token("-Infinity");
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(*inf) && *inf < 0);
  // NaN is not equal to itself, so it can't stand in the table, where values are compared with ==.
  auto nan = read_decimal_token("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST_F(PlacesTest, TypedCoordinatesGiveTheNumbersAsName) {
  // Commas and white space separate alike, in runs of any mix, and empty pieces are dropped.
  // "48,85" is thus two numbers, 48 and 85, not a decimal comma. The limits 90 and 180 are
  // themselves accepted. The name is built from the values read, so "48 2" becomes "48.0, 2.0".
  struct Case {
    const char* text;
    double lat, lon;
    const char* name;
  } cases[] = {
      {"48.8584, 2.2945", 48.8584, 2.2945, "48.8584, 2.2945"},
      {"48.8584 2.2945", 48.8584, 2.2945, "48.8584, 2.2945"},
      {"48 2", 48, 2, "48.0, 2.0"},
      {"48,85", 48, 85, "48.0, 85.0"},
      {"  -33.9\t151.2 ", -33.9, 151.2, "-33.9, 151.2"},
      {"0.00001,-180", 0.00001, -180, "1e-05, -180.0"},
      {",,90,,,180,", 90, 180, "90.0, 180.0"},
      {"+1e1 -1E1", 10, -10, "10.0, -10.0"},
  };
  for (const auto& c : cases) {
    ordered_json result = search_place(c.text);
    // Compares the dumped text because JSON equality treats 48 and 48.0 as the same. The dump also
    // pins the order of the members.
    EXPECT_EQ(result.dump(), ordered_json({{"point", {c.lat, c.lon}}, {"name", c.name}}).dump()) << c.text;
  }
  EXPECT_TRUE(requests_.empty());
}

TEST_F(PlacesTest, TypedCoordinatesOutOfRangeFailAndConsultNothing) {
  write("not json");  // the place list would log a line if it were read
  // Each text is two readable numbers, so it fails with the range message instead of being looked
  // up as a place name. nan, inf and 1e999, which reads as infinity, count as numbers here and
  // fall outside the range.
  for (const char* text : {"100 200", "91, 0", "0 -180.5", "nan 0", "inf, 1", "1e999 0"}) {
    std::string printed;
    try {
      printed = search_printing(text);
      // Reached only when no error was thrown; without it an accepted text would pass unnoticed.
      ADD_FAILURE() << text << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), RANGE_MESSAGE) << text;
    }
    EXPECT_EQ(printed, "") << text;
  }
  EXPECT_TRUE(requests_.empty());
}

TEST_F(PlacesTest, TextsThatAreNotTwoNumbersGoOnToTheListThenTheWeb) {
  reply_ = ordered_json{{"ok", true}, {"point", {1.5, 2.5}}, {"name", "From the web"}};
  // One number, three numbers, or a pair with one token outside the number grammar is treated as a
  // place name. None of these is in the list, so each leads to exactly one web request. Empty text
  // takes the same way.
  for (const char* text : {"1 2 3", "48.1 2.3 x", "48", "0x10 1", "1_0 2", ""}) {
    requests_.clear();
    ordered_json result = search_place(text);
    EXPECT_EQ(result["name"], "From the web") << text;
    ASSERT_EQ(requests_.size(), 1u) << text;
    // The request carries the text as it was typed, not a folded or split form.
    EXPECT_EQ(requests_[0].dump(), ordered_json({{"kind", "search"}, {"text", text}}).dump());
  }
}

TEST_F(PlacesTest, LocalPlaces) {
  struct Case {
    const char* text;
    std::optional<ordered_json> result;
  };
  // Points are given as stored: integers in the file stay integers.
  auto named = [](ordered_json lat, ordered_json lon, const char* name) {
    return ordered_json{{"point", {lat, lon}}, {"name", name}};
  };
  // Narrowing comes before ranking. "Paris" alone takes the highest of its three ranks, 2138551 in
  // France; "Paris, usa" leaves only the Texas row and gives that, though its rank is 24782. A
  // second part that matches no country or state gives no result instead of falling back to the
  // best "Paris".
  const Case cases[] = {
      // Countries by name, three-letter code and alias; two-letter codes only as "uk".
      {"france", named(48.85341, 2.3488, "France (capital area)")},
      {"FRA", named(48.85341, 2.3488, "France (capital area)")},
      {"usa", named(38.89511, -77.03637, "United States (capital area)")},
      {"America", named(38.89511, -77.03637, "United States (capital area)")},
      {"uk", named(51.50853, -0.12574, "United Kingdom (capital area)")},
      {"England", named(51.50853, -0.12574, "United Kingdom (capital area)")},
      {"uae", named(24.45118, 54.39696, "United Arab Emirates (capital area)")},
      {"fr", std::nullopt},
      {"us", std::nullopt},
      {"  Mexico ", named(19.42847, -99.12766, "Mexico (capital area)")},
      // Cities: the highest rank, narrowed by a country or a US state (name or code, any case).
      {"Paris", named(48.85341, 2.3488, "Paris, France")},
      {"Paris, France", named(48.85341, 2.3488, "Paris, France")},
      {"paris,, france", named(48.85341, 2.3488, "Paris, France")},
      {"Paris, fra", named(48.85341, 2.3488, "Paris, France")},
      {"Paris, TX", named(33.66094, -95.55551, "Paris, TX, United States")},
      {"Paris, Canada", named(43.2, -80.38333, "Paris, Canada")},
      {"Paris, usa", named(33.66094, -95.55551, "Paris, TX, United States")},
      {"Springfield, Illinois", named(39.80172, -89.64371, "Springfield, IL, United States")},
      {"Springfield, IL", named(39.80172, -89.64371, "Springfield, IL, United States")},
      {"springfield, il", named(39.80172, -89.64371, "Springfield, IL, United States")},
      {"Springfield, MA", named(42.10148, -72.58981, "Springfield, ma, United States")},
      {"Springfield, USA", named(37.21533, -93.29824, "Springfield, MO, United States")},
      {"Springfield", named(37.21533, -93.29824, "Springfield, MO, United States")},
      // "x city" is also filed under x; a lone country name still wins over it.
      {"Mexico, Mexico", named(19.42847, -99.12766, "Mexico City, Mexico")},
      {"Mexico City", named(19.42847, -99.12766, "Mexico City, Mexico")},
      {"Mexico, Missouri", named(39.16976, -91.88295, "Mexico, MO, United States")},
      // Accents and case ignored; the stored name is shown.
      {"SAO PAULO", named(-23.5475, -46.63611, "São Paulo, Brazil")},
      {"são paulo", named(-23.5475, -46.63611, "São Paulo, Brazil")},
      {"São Paulo, BR", named(-23.5475, -46.63611, "São Paulo, Brazil")},
      // Equal ranks: the first row in file order.
      {"Twin", named(1, 2, "Twin, France")},
      // Extra fields are ignored; an unknown country code is shown as it is.
      {"Georgia", named(5, 6, "Georgia, ZZ")},
      {"Nowhere", named(7, 8, "Nowhere, XX")},
      // No result.
      {"France, Europe", std::nullopt},
      {"a, b, c", std::nullopt},
      {"Paris, Germany", std::nullopt},
      {"Atlantis", std::nullopt},
      {",, ,", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<ordered_json> result = local_place(c.text);
    // ASSERT, not EXPECT, since the lines below dereference both optionals. A mismatch here ends
    // the whole test, while a wrong value further down lets the other cases run.
    ASSERT_EQ(result.has_value(), c.result.has_value())
        << c.text << " gave " << (result ? result->dump() : "nothing");
    if (result) {
      EXPECT_EQ(result->dump(), c.result->dump()) << c.text;
    }
  }
}

TEST_F(PlacesTest, LoadBuildsTheFourLookups) {
  std::shared_ptr<const Places> places = load_places();
  // One country row is filed under three folded keys: its name and both codes. The "fr" key serves
  // to narrow cities, as in "São Paulo, BR", although "fr" typed alone finds nothing.
  EXPECT_EQ(places->countries.at("france").code, "FR");
  EXPECT_EQ(places->countries.at("fr").name, "France");
  EXPECT_EQ(places->countries.at("fra").point.dump(), "[48.85341,2.3488]");
  // Unlike the other three lookups, this one is keyed by the code as stored, with no folding.
  EXPECT_EQ(places->names.at("MX"), "Mexico");
  // Two rows meet under this key: Mexico City, filed again without its "city", and the Mexico in
  // Missouri.
  ASSERT_EQ(places->cities.at("mexico").size(), 2u);
  EXPECT_EQ(places->cities.at("mexico")[0].name, "Mexico City");  // file order
  EXPECT_EQ(places->cities.at("mexico")[1].name, "Mexico");
  EXPECT_EQ(places->cities.at("mexico city").size(), 1u);
  EXPECT_EQ(places->cities.at("sao paulo").size(), 1u);
  // Both the state's name and its code are folded, so a code typed in any case compares equal to
  // the "ma" or "IL" of a city row once that is folded as well.
  EXPECT_EQ(places->states.at("illinois"), "il");
  // Compares pointers, so it proves that the second call returned the same object and not an equal
  // copy.
  EXPECT_EQ(load_places(), places);  // cached
}

TEST_F(PlacesTest, ACountryKeyOfALaterRowReplacesAnEarlierOne) {
  write(
      R"({"countries": [["Aland", "AX", "ALA", 1, 2], ["Other", "ax", "OTH", 3, 4]], "cities": [], "us_states": {}})");
  set_places_path(dir_ / "places.json");
  auto places = load_places();
  // "AX" and "ax" fold to one key, and the later row takes it over. The earlier row stays
  // reachable under its own name, "aland".
  EXPECT_EQ(places->countries.at("ax").name, "Other");
  EXPECT_EQ(places->countries.at("aland").name, "Aland");
  EXPECT_EQ(places->names.size(), 2u);  // codes are kept as stored
}

TEST_F(PlacesTest, MemberOrderOtherMembersRepeatsAndExtraFields) {
  // Members in any order; a repeated member counts as its last occurrence; members and fields that
  // nobody reads may hold anything.
  write(R"({"note": {"deep": [[1, {"x": [2]}], "y"]},
            "us_states": {"Old": "OL"},
            "cities": [["Gone", "FR", "", 1, 2, 3]],
            "countries": [["France", "FR", "FRA", 48.85, 2.35]],
            "cities": [["Lyon", "FR", "", 45.75, 4.85, 500, {"extra": [1, 2]}, [3, [4]]],
                       ["Odd", "FR", "", {"as": "stored"}, [1, 2], 5]],
            "us_states": {"Texas": "TX"}})");
  set_places_path(dir_ / "places.json");
  auto places = load_places();
  // The first "cities" member is dropped as a whole, not merged with the second. The same goes for
  // "us_states", which leaves one state instead of two.
  EXPECT_FALSE(places->cities.count("gone"));
  ASSERT_TRUE(places->cities.count("lyon"));
  EXPECT_EQ(places->cities.at("lyon")[0].rank, 500);
  EXPECT_EQ(places->states.size(), 1u);
  EXPECT_EQ(places->states.at("texas"), "tx");
  auto odd = local_place("odd");
  ASSERT_TRUE(odd);
  // The two point fields of a city row are passed on exactly as stored, whatever their type.
  // Loading checks the name, the country code and the rank, but not these.
  EXPECT_EQ(odd->dump(), R"({"point":[{"as":"stored"},[1,2]],"name":"Odd, France"})");
  EXPECT_EQ(local_place("Lyon, France")->dump(), R"({"point":[45.75,4.85],"name":"Lyon, France"})");
}

TEST_F(PlacesTest, TheCacheIsKeptAfterTheFileChanges) {
  // This first search loads the list. The ones below then answer from memory, first with an
  // emptied file and then with none.
  ASSERT_TRUE(local_place("Paris"));
  write(R"({"countries": [], "cities": [], "us_states": {}})");
  EXPECT_TRUE(local_place("Paris"));
  fs::remove(dir_ / "places.json");
  EXPECT_TRUE(local_place("Paris"));
}

TEST_F(PlacesTest, DefectsTheSearchGetsPastAreLoggedThenTheWebAnswers) {
  reply_ = ordered_json{{"ok", true}, {"point", {1, 2}}, {"name", "Web"}};
  // These defects leave the list unusable but not the search: one line is printed and the web is
  // asked. Compare OtherDefectsFailTheSearch, where the search itself fails; moving a case between
  // the two tables changes what the user sees.
  struct Case {
    const char* what;
    std::string content;  // empty: no file
  } cases[] = {
      {"missing file", ""},
      {"byte-order mark", std::string("\xEF\xBB\xBF") + TEST_PLACES},
      {"not JSON", "{\"countries\": ["},
      {"invalid UTF-8",
       "{\"countries\": [[\"Fr\xFF\", \"FR\", \"FRA\", 1, 2]], \"cities\": [], \"us_states\": {}}"},
      {"country row of four",
       R"({"countries": [["France", "FR", "FRA", 1]], "cities": [], "us_states": {}})"},
      {"country row of six",
       R"({"countries": [["France", "FR", "FRA", 1, 2, 3]], "cities": [], "us_states": {}})"},
      {"no countries", R"({"cities": [], "us_states": {}})"},
      {"no cities", R"({"countries": [], "us_states": {}})"},
      {"no us_states", R"({"countries": [], "cities": []})"},
      {"country row that is not a list", R"({"countries": ["France"], "cities": [], "us_states": {}})"},
      {"cut short", R"({"countries": [], "cities": [["Paris", "FR", "", 1, 2, 3])"},
      {"empty file", " "},
  };
  for (const auto& c : cases) {
    // Removes what SetUp or the previous case wrote, so that the missing-file case really has
    // none. Empty content stands for "no file", which is why the empty-file case holds one space.
    fs::remove(dir_ / "places.json");
    if (!c.content.empty()) write(c.content);
    set_places_path(dir_ / "places.json");
    requests_.clear();
    for (int round = 0; round < 2; ++round) {  // nothing is cached: every search tries again and logs again
      ordered_json result;
      std::string printed = search_printing("Paris, France", &result);
      EXPECT_THAT(printed, ::testing::StartsWith("Built-in place list failed: ")) << c.what;
      // Exactly one line per search, so a long parser message must not bring line breaks of its
      // own.
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << c.what;
      EXPECT_EQ(result["name"], "Web") << c.what;
    }
    // One request from each of the two rounds.
    EXPECT_EQ(requests_.size(), 2u) << c.what;
    // Typed coordinates do not need the list.
    EXPECT_EQ(search_printing("48 2"), "") << c.what;
  }
}

TEST_F(PlacesTest, OtherDefectsFailTheSearch) {
  // The JSON here is well formed, but a value has the wrong type: the top level is no object, a
  // section has the wrong shape, or a country name or state code is no text. Such a file throws,
  // and the web is not asked in its place.
  const char* cases[] = {
      R"([])",
      R"({"countries": [[1, "FR", "FRA", 1, 2]], "cities": [], "us_states": {}})",
      R"({"countries": [], "cities": [], "us_states": ["Illinois"]})",
      R"({"countries": [], "cities": [], "us_states": {"Illinois": 5}})",
      R"(5)",
      R"("places")",
      R"({"countries": 5, "cities": [], "us_states": {}})",
      R"({"countries": [], "cities": {"Paris": 1}, "us_states": {}})",
  };
  for (const char* content : cases) {
    write(content);
    set_places_path(dir_ / "places.json");
    requests_.clear();
    EXPECT_THROW(search_printing("Paris"), Error) << content;
    EXPECT_TRUE(requests_.empty()) << content;
  }
}

TEST_F(PlacesTest, UnusableCityRowsAreLeftOutWithOneLineAndTheRestServes) {
  // City rows are judged one by one, while a single country row of the wrong length makes the
  // whole list fail. A row that is no list, such as "Paris", is reported as having too few fields,
  // just like an empty one.
  struct Case {
    const char* row;
    const char* why;
  } cases[] = {
      {R"(["Paris", "FR", "", 1, 2])", "places.json has a city row with fewer than six fields."},
      {R"(["Paris", "FR", "", 1, 2, "big"])", "places.json has a city whose rank is not a number."},
      {R"([null, "FR", "", 1, 2, 3])", "places.json has a city name that is not text."},
      {R"(["Paris", 7, "", 1, 2, 3])", "places.json has a city's country code that is not text."},
      {R"("Paris")", "places.json has a city row with fewer than six fields."},
      {R"([])", "places.json has a city row with fewer than six fields."},
  };
  for (const auto& c : cases) {
    // The bad row stands twice between good ones; only it is lost.
    write(std::string(R"({"countries": [["France", "FR", "FRA", 48.85, 2.35]], "cities": [)") +
          R"(["Lyon", "FR", "", 45.75, 4.85, 500], )" + c.row + R"(, ["Nice", "FR", "", 43.7, 7.27, 300], )" +
          c.row + R"(], "us_states": {}})");
    set_places_path(dir_ / "places.json");
    requests_.clear();
    ordered_json lyon, nice;
    // The two bad rows share one line that gives their count and the reason for the first.
    EXPECT_EQ(search_printing("Lyon", &lyon),
              std::string("Built-in place list: left out 2 city rows that cannot be used; the first: ") +
                  c.why + "\n")
        << c.row;
    EXPECT_EQ(lyon.dump(), R"({"point":[45.75,4.85],"name":"Lyon, France"})") << c.row;
    // The list was loaded once: later searches say nothing more.
    EXPECT_EQ(search_printing("Nice", &nice), "") << c.row;
    EXPECT_EQ(nice["name"], "Nice, France") << c.row;
    EXPECT_TRUE(requests_.empty()) << c.row;
  }
}

TEST_F(PlacesTest, DeepNestingIsRefusedLikeTextThatIsNotJson) {
  reply_ = ordered_json{{"ok", true}, {"point", {1, 2}}, {"name", "Web"}};
  // Deep values where a field, a skipped member and the states object stand.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& content :
       {R"({"countries": [], "cities": [["Paris", "FR", "", )" + deep + R"(, 2, 3]], "us_states": {}})",
        R"({"zoom": )" + deep + R"(, "countries": [], "cities": [], "us_states": {}})",
        R"({"countries": [], "cities": [], "us_states": {"a": )" + deep + "}}"}) {
    write(content);
    set_places_path(dir_ / "places.json");
    ordered_json result;
    EXPECT_EQ(search_printing("Paris", &result),
              "Built-in place list failed: places.json nests deeper than 64 levels.\n");
    EXPECT_EQ(result["name"], "Web");
  }
  // 64 levels are read.
  std::string at_cap = std::string(60, '[') + "1" + std::string(60, ']');
  // Counts up to the limit exactly: 1 for the outer object, 3 for the brackets written here and 60
  // from at_cap make 64.
  write(R"({"countries": [], "cities": [], "us_states": {}, "zoom": [[[)" + at_cap + "]]]}");
  set_places_path(dir_ / "places.json");
  EXPECT_EQ(search_printing("48 2"), "");
  EXPECT_NO_THROW(load_places());
}

TEST_F(PlacesTest, WebReplies) {
  std::string long_name(250, 'x');
  // Two letters give way to one two-byte character, so the name stays 250 bytes long but has 249
  // code points. A cut that counted bytes would give a different length from one that counts code
  // points.
  long_name.replace(0, 2, "é");  // one code point of two bytes
  // A reply's own point must be usable or the search fails, while a bad entry in choices is just
  // dropped. If fewer than two choices remain, the result has no "choices" member at all. Number
  // text such as "48.5" is read as a number, and points come out as doubles. The main name passes
  // through untouched, but a choice's name becomes text, 7 turning into "7", and is cut to 200
  // code points.
  struct Case {
    const char* what;
    ordered_json reply;
    std::string expected;  // dump of the result, or the failure text
    bool fails;
  } cases[] = {
      {"plain",
       {{"ok", true}, {"point", {"48.5", 2}}, {"name", "Somewhere"}},
       R"({"point":[48.5,2.0],"name":"Somewhere"})",
       false},
      {"name as it comes",
       {{"ok", 1}, {"point", {1, 2}}, {"name", {{"odd", true}}}},
       R"({"point":[1.0,2.0],"name":{"odd":true}})",
       false},
      {"one good one bad choice",
       {{"ok", true},
        {"point", {1, 2}},
        {"name", "A"},
        {"choices", {{{"point", {1, 2}}, {"name", "B"}}, {{"point", {100, 2}}, {"name", "C"}}}}},
       R"({"point":[1.0,2.0],"name":"A"})",
       false},
      {"three choices",
       {{"ok", true},
        {"point", {1, 2}},
        {"name", "A"},
        {"choices",
         {{{"point", {1, 2}}, {"name", long_name}},
          {{"point", {3, 4}}, {"name", 7}},
          {{"point", {5, 6}}, {"name", "D"}},
          {{"point", {5}}, {"name", "no pair"}},
          {{"name", "no point"}},
          {{"point", {"x", 6}}, {"name", "not a number"}},
          "not an object"}}},
       R"({"point":[1.0,2.0],"name":"A","choices":[{"point":[1.0,2.0],"name":")" +
           cut_code_points(long_name, 200) +
           R"("},{"point":[3.0,4.0],"name":"7"},{"point":[5.0,6.0],"name":"D"}]})",
       false},
      {"empty choices",
       {{"ok", true}, {"point", {1, 2}}, {"name", "A"}, {"choices", ordered_json::array()}},
       R"({"point":[1.0,2.0],"name":"A"})",
       false},
      {"point out of range", {{"ok", true}, {"point", {91, 2}}, {"name", "A"}}, RANGE_MESSAGE, true},
      {"service's own failure", {{"ok", false}, {"error", "Nothing found."}}, "Nothing found.", true},
  };
  for (const auto& c : cases) {
    reply_ = c.reply;
    if (c.fails) {
      try {
        search_place("somewhere");
        ADD_FAILURE() << c.what;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), c.expected) << c.what;
      }
    } else {
      EXPECT_EQ(search_place("somewhere").dump(), c.expected) << c.what;
    }
  }
  EXPECT_EQ(cut_code_points(long_name, 200).size(), 201u);  // 199 ASCII letters and one of two bytes
}

TEST_F(PlacesTest, MalformedWebRepliesFailTheSearch) {
  // The point is missing, the name is missing, the point has three numbers, or the point is text
  // instead of a pair. All of them end in Error, so callers need to catch just that one type.
  ordered_json replies[] = {
      {{"ok", true}, {"name", "A"}},
      {{"ok", true}, {"point", {1, 2}}},
      {{"ok", true}, {"point", {1, 2, 3}}, {"name", "A"}},
      {{"ok", true}, {"point", "1,2"}, {"name", "A"}},
  };
  for (const auto& reply : replies) {
    reply_ = reply;
    EXPECT_THROW(search_place("somewhere"), Error) << reply.dump();
  }
}

TEST_F(PlacesTest, WithoutTheWebServiceAnUnknownPlaceIsUnreachable) {
  // With no function set, ask returns nullopt. "Atlantis" is not in the list, so the search does
  // get as far as asking.
  set_remote(nullptr);
  try {
    search_place("Atlantis");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), UNREACHABLE_MESSAGE);
  }
}

TEST_F(PlacesTest, ConcurrentFirstSearchesAllSeeAWholeList) {
  // Counted from eight threads at once, hence atomic. Nothing has loaded the list before they
  // start, so their first searches compete to load it.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // An exception leaving a thread's function would end the whole process. Swallowed here, it
      // still shows as a missing count at the end.
      try {
        // The list answers this text, so no thread reaches the fake service, whose push_back to
        // requests_ has no lock.
        for (int k = 0; k < 50; ++k)
          if (search_place("Springfield, IL")["name"] == "Springfield, IL, United States") ++good;
      } catch (...) {
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads times 50 searches. The threads are joined first, so no count is still on its way.
  EXPECT_EQ(good.load(), 400);
}

// The list that ships with the program answers the common examples.
TEST(ShippedPlaces, AnswersTheExamples) {
  // A plain TEST has no fixture, so it brings its own rig. No web function is set, and the answers
  // have to come from the shipped file.
  SearchRig rig;
  auto set_places_path = [&](const fs::path& f) { rig.set_places_path(f); };
  auto local_place = [&](std::string_view t) { return rig.local_place(t); };
  auto load_places = [&] { return rig.load_places(); };
  fs::path shipped = fs::path(ZELVOR_SOURCE_DIR) / "resources" / "places.json";
  set_places_path(shipped);
  struct Case {
    const char* text;
    const char* name;
    double lat, lon;  // roughly
  } cases[] = {
      {"Paris, France", "Paris, France", 48.85, 2.35},
      {"Springfield, IL", "Springfield, IL, United States", 39.80, -89.64},
      {"Springfield, Illinois", "Springfield, IL, United States", 39.80, -89.64},
      {"Mexico", "Mexico (capital area)", 19.43, -99.13},
      {"Mexico, Mexico", "Mexico City, Mexico", 19.43, -99.13},
      {"São Paulo", "São Paulo, Brazil", -23.55, -46.64},
      {"sao paulo", "São Paulo, Brazil", -23.55, -46.64},
      {"Tokyo", "Tokyo, Japan", 35.69, 139.69},
      {"uk", "United Kingdom (capital area)", 51.51, -0.13},
      {"New York, NY", "New York City, NY, United States", 40.71, -74.01},
  };
  for (const auto& c : cases) {
    auto result = local_place(c.text);
    ASSERT_TRUE(result) << c.text;
    EXPECT_EQ((*result)["name"], c.name) << c.text;
    // 0.05 degrees of latitude is about 5.5 km, so a small shift in the data passes but another
    // town of the same name, such as Springfield in Missouri, does not.
    EXPECT_NEAR((*result)["point"][0].get<double>(), c.lat, 0.05) << c.text;
    EXPECT_NEAR((*result)["point"][1].get<double>(), c.lon, 0.05) << c.text;
  }
  auto places = load_places();
  // Counts distinct folded names, not rows: cities that share a name share one entry, and "x city"
  // adds a second one.
  EXPECT_GT(places->cities.size(), 20000u);
  // The generated file keeps the layout the reader relies on.
  std::ifstream in(shipped, std::ios::binary);
  // Parses the file again with the JSON library alone, so rows the loader would leave out or
  // fields it would ignore are still checked.
  nlohmann::json data = nlohmann::json::parse(in);
  std::set<std::string> codes, state_codes;
  for (const auto& row : data["countries"]) {
    ASSERT_EQ(row.size(), 5u) << row.dump();
    EXPECT_TRUE(row[0].is_string() && row[1].is_string() && row[2].is_string()) << row.dump();
    EXPECT_TRUE(row[3].is_number() && row[4].is_number()) << row.dump();
    // Gathered before the city loop, which checks each city's country code against this set. An
    // unknown code would not fail at run time; it would be shown raw, as in "Georgia, ZZ".
    codes.insert(row[1].get<std::string>());
  }
  for (const auto& [name, code] : data["us_states"].items()) state_codes.insert(code.get<std::string>());
  size_t us = 0;
  for (const auto& row : data["cities"]) {
    // Stricter than the loader, which accepts extra fields. The ASSERT also guards the fixed
    // indexes used below.
    ASSERT_EQ(row.size(), 6u) << row.dump();
    EXPECT_TRUE(row[5].is_number() && row[5].get<double>() >= 0) << row.dump();
    EXPECT_TRUE(codes.count(row[1].get<std::string>())) << row.dump();
    if (row[1] == "US") {
      ++us;
      // The state code is part of a US city's shown name and is what "Springfield, IL" is narrowed
      // by, so each has to match a known state.
      EXPECT_TRUE(state_codes.count(row[2].get<std::string>())) << row.dump();
    }
  }
  // Without a lower bound, the state check above would pass even if no row were marked "US".
  EXPECT_GT(us, 1000u);
  // Counts keys, not countries: each country brings up to three from its row, its name and two
  // codes.
  EXPECT_GT(places->countries.size(), 600u);
  EXPECT_EQ(places->states.size(), 51u);
}

}  // namespace
}  // namespace zelvor
