#include <gtest/gtest.h>

#include "platform/text.h"

TEST(Text, TrimAsciiTakesOnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    std::string in, chars, out;
  };
  const std::string ws = " \t\n\v\f\r";
  for (const auto& c : std::vector<Case>{
           {"  adb 1.0 \r\n", ws, "adb 1.0"},
           {"\t\v\fa b\f", ws, "a b"},
           {" \r\n\t", ws, ""},
           {"", ws, ""},
           {"a\xC2\xA0", ws, "a\xC2\xA0"},  // a no-break space is not ASCII white space
           {" GET / \r\n", "\r\n", " GET / "},
           {"\f8080 ", " \t\r\n", "\f8080"},
       })
    EXPECT_EQ(zelvor::trim_ascii(c.in, c.chars), c.out) << c.in;
  EXPECT_EQ(zelvor::trim_ascii(" x\n"), "x");
}

TEST(Text, AsciiLowerChangesOnlyTheLettersAToZ) {
  EXPECT_EQ(zelvor::ascii_lower("Content-LENGTH: 5"), "content-length: 5");
  EXPECT_EQ(zelvor::ascii_lower("@[`{"), "@[`{");  // the neighbours of A-Z and a-z stay
  // Bytes of other letters stay as they are: a locale's rules would change them.
  EXPECT_EQ(zelvor::ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_EQ(zelvor::ascii_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(zelvor::ascii_lower(""), "");
}
