/*
 * Pins the JSON writers byte for byte. json_text writes doubles in the number_text form and
 * escapes non-ASCII text, while compact_json_text must equal nlohmann's own dump. Fixed examples
 * settle number forms, layout and member order, then deep nesting and random input cover what
 * examples miss. The random test takes number_text as its reference for doubles, so the table of
 * numbers is what anchors that form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "platform/json_text.h"

using nlohmann::ordered_json;

// The values sit on both sides of each change of form: 0.0001 stays plain but 1e-05 takes an
// exponent, and 1e15 is spelled out but 1e16 is not. 1234567890123456.7 is stored as ...456.75,
// where one decimal is enough to identify the double, and .8 is the expected choice.
TEST(JsonText, NumbersLikeShortestRepr) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {48.8566, "48.8566"},
      {-122.4194, "-122.4194"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1.5e-07, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1.2345e+20, "1.2345e+20"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123.0, "123.0"},
      {NAN, "null"},
      {INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelvor::number_text(c.value), c.text) << c.text;
}

TEST(JsonText, LayoutAndOrder) {
  ordered_json v = {{"b", 1},
                    {"a", ordered_json::array({1.5, "x"})},
                    {"e", ordered_json::object()},
                    {"l", ordered_json::array()}};
  EXPECT_EQ(zelvor::json_text(v), R"({"b": 1, "a": [1.5, "x"], "e": {}, "l": []})");
  // Empty containers stay closed up as {} and [] even when indenting; a break inside them would
  // change the text.
  EXPECT_EQ(
      zelvor::json_text(v, 2, "\r\n"),
      "{\r\n  \"b\": 1,\r\n  \"a\": [\r\n    1.5,\r\n    \"x\"\r\n  ],\r\n  \"e\": {},\r\n  \"l\": []\r\n}");
  // The first two bytes are one UTF-8 character, U+00E9. The byte 0xff can never occur in UTF-8
  // and becomes U+FFFD instead of raising an error.
  EXPECT_EQ(zelvor::json_text(nlohmann::json{{"k", "\xc3\xa9\xff"}}), "{\"k\": \"\\u00e9\\ufffd\"}");
  EXPECT_EQ(zelvor::json_text(ordered_json{{"\xc3\xa9", nullptr}}), "{\"\\u00e9\": null}");
}

namespace {

// A value nested `depth` arrays deep around 1, built (and later freed) without recursion.
template <class J>
J nested(std::size_t depth) {
  J v = 1;
  // The move keeps this linear and flat: a copy would walk all levels built so far, recursively,
  // on each pass.
  for (std::size_t i = 0; i < depth; ++i) v = J::array({std::move(v)});
  return v;
}

}  // namespace

TEST(JsonText, DeepValuesAreWrittenWithoutRecursion) {
  // Far beyond what a thread's stack holds when each level is a call.
  constexpr std::size_t depth = 300000;
  std::string text = zelvor::json_text(nested<ordered_json>(depth));
  EXPECT_EQ(text, std::string(depth, '[') + "1" + std::string(depth, ']'));
  std::string lines = zelvor::json_text(nested<nlohmann::json>(3), 1);
  EXPECT_EQ(lines, "[\n [\n  [\n   1\n  ]\n ]\n]");
  // The text of the other writer serves here too: single-element arrays hold no comma or colon, so
  // spaced and compact forms agree.
  EXPECT_EQ(zelvor::compact_json_text(nested<nlohmann::json>(depth)), text);
}

TEST(JsonText, CompactTextIsNlohmannsOwnDump) {
  const char* cases[] = {
      R"([1, 2.5, 1e+15, 0.1, -0.0, "x", true, null, {}, []])",
      R"({"b": {"c": [1, {"d": "\u00e9"}]}, "a": 2})",
      R"({"k": "line\nbreak \"q\" \\ \u0001"})",
      R"([[[]], [{}], {"": ""}])",
  };
  for (const char* c : cases) {
    // Each case is parsed into both value types because json sorts its keys and ordered_json keeps
    // them as written, as with "b" before "a" in the second case.
    auto v = nlohmann::json::parse(c);
    EXPECT_EQ(zelvor::compact_json_text(v), v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << c;
    auto o = ordered_json::parse(c);
    EXPECT_EQ(zelvor::compact_json_text(o), o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << c;
  }
  EXPECT_EQ(zelvor::compact_json_text(nlohmann::json::array({"\xff"})), "[\"\xef\xbf\xbd\"]");
}

TEST(JsonText, EveryDoubleAndEveryTextAsNumberTextAndNlohmannWriteThem) {
  // The writer takes short cuts for plain text and numbers; they must never change a byte of the result.
  std::mt19937_64 random(20261218);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // Raw bit patterns seldom give short decimals, so odd passes make values from -100 to 100 with
    // at most five decimals: a remainder of 14885660 gives 4885660 / 100000 = 48.8566.
    if (i % 2) value = static_cast<double>(static_cast<std::int64_t>(bits % 20000001) - 10000000) / 100000.0;
    ASSERT_EQ(zelvor::json_text(ordered_json(value)), zelvor::number_text(value)) << bits;
  }
  // The bytes combine into valid sequences of two, three and four bytes, but also into broken
  // ones: cut short, overlong (0xc0), surrogates (0xed 0xa0) or past U+10FFFF (0xf4 0x90).
  const char alphabet[] = {'a',    ' ',    '"',    '\\',   '\x01', '\x1f', '\x7f', '\xc3',
                           '\xa9', '\xe2', '\x82', '\xac', '\xf0', '\x9f', '\x98', '\x80',
                           '\xff', '\n',   '~',    '\b',   '\t',   '\r',   '\f',   '/',
                           '\0',   '\xed', '\xa0', '\xf4', '\x90', '\xc0', '\xe0', '\xbf'};
  for (int i = 0; i < 300000; ++i) {
    std::string text;
    for (std::size_t n = random() % 9; n > 0; --n) text += alphabet[random() % sizeof alphabet];
    auto expected = [](const ordered_json& v, bool ascii) {
      return v.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
    };
    ordered_json value(text);
    ASSERT_EQ(zelvor::json_text(value), expected(value, true)) << i;
    ASSERT_EQ(zelvor::compact_json_text(value), expected(value, false)) << i;
    ordered_json object{{text, 1}};
    // A key must be escaped like the same text as a value. The rest is added by hand because
    // nlohmann's one-line dump puts no blank after the colon.
    ASSERT_EQ(zelvor::json_text(object), "{" + expected(value, true) + ": 1}") << i;
  }
}

TEST(JsonText, FragmentsAreCopiedAsTheyAre) {
  ordered_json list = ordered_json::array({ordered_json{{"name", "Caf\xc3\xa9"}, {"point", {48.5, 2.0}}}});
  ordered_json reply{{"a", 1}, {"list", zelvor::json_fragment(zelvor::json_text(list))}, {"z", "x"}};
  // The fragment's text is already escaped; escaping it again would double its backslashes and
  // break this equality.
  EXPECT_EQ(zelvor::json_text(reply), zelvor::json_text(ordered_json{{"a", 1}, {"list", list}, {"z", "x"}}));
  EXPECT_EQ(zelvor::json_text(zelvor::json_fragment("[]")), "[]");
  // Other binary values are not fragments.
  EXPECT_NE(zelvor::json_text(ordered_json::binary({'[', ']'})), "[]");
}
