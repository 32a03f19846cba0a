// Outside JSON: read as nlohmann reads it, but never deeper than the cap.
#include <gtest/gtest.h>

#include <string>

#include "platform/outside_json.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(depth, '}');
}

// The failure text of nlohmann's own parser for `text` (a parse error, or a number out of range), or ""
// when it reads it.
std::string nlohmann_failure(const std::string& text) {
  try {
    json value = json::parse(text);
    return "";
  } catch (const json::exception& e) {
    return e.what();
  }
}

}  // namespace

TEST(OutsideJson, ReadsWhatNlohmannReadsAndFailsWithItsTexts) {
  const std::string cases[] = {
      R"({"b": [1, 2.5, "x", null, true], "a": {}})",
      "  [1]  ",
      "7",
      "\"text\"",
      "",
      "{\"a\": ",
      "[1] x",
      "{\"a\": 1,}",
      "\"\xff\"",
      "nan",
      "[1e400]",
  };
  for (const auto& text : cases) {
    std::string expected_failure = nlohmann_failure(text);
    try {
      json value = zelvor::parse_outside_json(text);
      EXPECT_EQ(expected_failure, "") << text;
      EXPECT_EQ(value, json::parse(text)) << text;
      EXPECT_EQ(zelvor::parse_outside_ordered_json(text).dump(), ordered_json::parse(text).dump()) << text;
      EXPECT_EQ(zelvor::try_parse_outside_json(text), json::parse(text)) << text;
    } catch (const json::exception& e) {
      EXPECT_EQ(e.what(), expected_failure) << text;
      EXPECT_EQ(zelvor::try_parse_outside_json(text), std::nullopt) << text;
      EXPECT_EQ(zelvor::try_parse_outside_ordered_json(text), std::nullopt) << text;
    }
  }
  // Member order stays as written in the ordered form.
  EXPECT_EQ(zelvor::parse_outside_ordered_json(R"({"z": 1, "a": 2})").begin().key(), "z");
}

TEST(OutsideJson, NestingIsCappedAtSixtyFourLevels) {
  EXPECT_EQ(zelvor::JSON_DEPTH_LIMIT, 64u);
  for (const std::string& ok :
       {arrays(64), objects(64), "{\"a\": " + arrays(63) + "}", "[1, " + arrays(63) + "]"}) {
    EXPECT_NO_THROW((void)zelvor::parse_outside_json(ok)) << ok;
    EXPECT_TRUE(zelvor::try_parse_outside_ordered_json(ok)) << ok;
  }
  // ~48,000 levels of arrays and 200,000 of objects: refused at the 65th, long before the end of the text.
  for (const std::string& deep : {arrays(65), objects(65), "{\"a\": " + arrays(64) + "}", arrays(48000),
                                  objects(200000), std::string(10'000'000, '[')}) {
    try {
      (void)zelvor::parse_outside_json(deep);
      ADD_FAILURE() << "accepted " << deep.size() << " bytes";
    } catch (const zelvor::JsonTooDeep& e) {
      EXPECT_EQ(e.kind(), zelvor::Kind::ValueError);
      EXPECT_STREQ(e.what(), "The JSON text nests deeper than 64 levels.");
    }
    EXPECT_THROW((void)zelvor::parse_outside_ordered_json(deep), zelvor::JsonTooDeep);
    EXPECT_EQ(zelvor::try_parse_outside_json(deep), std::nullopt);
  }
  // Deep, but not JSON before the cap is reached: the parser's own failure.
  EXPECT_THROW((void)zelvor::parse_outside_json("[[[x" + arrays(100)), json::parse_error);
}
