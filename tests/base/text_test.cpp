/*
 * Tests the base text helpers: fixed-width timestamps and the seconds-of-month code read back from
 * them, reading numbers with clamping, counted string replacement capped at 1343 output
 * characters, splitting, id and case-insensitive comparison, and JSON string escaping. Most tests
 * run a table of cases and stream the input into the failure message, so a failing row names
 * itself.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "testutil.h"

namespace base {
namespace {

// The database stamp is yy/mm/dd hh:mm:ss.mmm with milliseconds padded to three digits (6 becomes
// .006). The file stamp is just yymmdd from the same fields.
TEST(TimestampTest, FormatsDatabaseAndFileStamps) {
  struct Case {
    LocalTime t;
    const char* stamp;
    const char* file_stamp;
  };
  const Case cases[] = {
      {{2020, 6, 24, 16, 0, 24, 123}, "20/06/24 16:00:24.123", "200624"},
      {{2009, 1, 2, 3, 4, 5, 6}, "09/01/02 03:04:05.006", "090102"},
      {{2031, 12, 31, 23, 59, 59, 999}, "31/12/31 23:59:59.999", "311231"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getTimestamp(c.t), c.stamp);
    // The fixed width matters because calTimestamp below gives 0 for any stamp that is not exactly
    // 21 characters.
    EXPECT_EQ(getTimestamp(c.t).size(), 21u);
    EXPECT_EQ(getFileTimestamp(c.t), c.file_stamp);
  }
}

// Only day, hour, minute and second count, as seconds since day zero of the month; year, month and
// milliseconds are ignored. For the first row: 24*86400 + 16*3600 + 0*60 + 24 = 2131224.
TEST(TimestampTest, CalTimestampCountsSecondsOfTheMonth) {
  struct Case {
    std::string stamp;
    uint32_t code;
  };
  const Case cases[] = {
      {"20/06/24 16:00:24.123", 24 * 86400 + 16 * 3600 + 24},  // 2131224
      {"20/01/31 23:59:59.999", 2764799},                      // the largest a valid stamp gives
      {"00/00/00 00:00:00.000", 0},
      {"20/06/24 16:00:24.12", 0},    // 20 characters
      {"20/06/24 16:00:24.1234", 0},  // 22 characters
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(calTimestamp(c.stamp), c.code) << c.stamp;
  EXPECT_EQ(calTimestamp("20/06/24 16:00:24.123"), 2131224u);
  // Any 21 characters give a code below the modulo, never a crash.
  EXPECT_LT(calTimestamp("zzzzzzzzzzzzzzzzzzzzz"), 16777215u);
  EXPECT_LT(calTimestamp("!!!!!!!!!!!!!!!!!!!!!"), 16777215u);
}

// TZ is forced to UTC so local time maps to a fixed epoch value. It is put back afterwards (unset
// if it was unset), and tzset makes each change take effect for later tests.
TEST(TimestampTest, TimestampToSecondsReadsLocalTime) {
  const char* old_tz = getenv("TZ");
  std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  setenv("TZ", "UTC0", 1);
  tzset();

  testutil::LogCapture log;
  int64_t seconds = -1;
  // 2020-06-24 16:00:24 UTC is 1593014424 seconds since the epoch. The call also logs the source,
  // the result and the broken-down fields, which the capture matches verbatim.
  EXPECT_EQ(timestamp2sec("2020-06-24 16:00:24", seconds), 0);
  EXPECT_EQ(seconds, 1593014424);
  EXPECT_TRUE(log.contains("[timestamp2sec] src:2020-06-24 16:00:24, dest:1593014424\n"));
  EXPECT_TRUE(log.contains("2020 / 6 /24  16 : 0 : 24\n"));

  // Unreadable input also returns 0 and overwrites seconds with 0.
  EXPECT_EQ(timestamp2sec("not a time", seconds), 0);
  EXPECT_EQ(seconds, 0);

  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TextTest, ToUpper) {
  EXPECT_EQ(str_toupper("abc-Def_09z"), "ABC-DEF_09Z");
  EXPECT_EQ(str_toupper(""), "");
}

// strtoint32 reads only leading digits, with no sign or blanks, and clamps at INT32_MAX.
// text_to_int skips leading whitespace, takes a sign and clamps at both ends. A sign followed by a
// blank gives 0.
TEST(TextTest, NumberParsing) {
  struct Case {
    const char* text;
    int32_t strtoint32_value;
    int32_t text_to_int_value;
  };
  const Case cases[] = {
      {"123abc", 123, 123},
      {"007", 7, 7},
      {"", 0, 0},
      {"abc", 0, 0},
      {"-5", 0, -5},  // strtoint32 takes no sign
      {"+8", 0, 8},
      {"  42", 0, 42},  // only text_to_int skips leading blanks
      {"\t\n-17x", 0, -17},
      {"- 3", 0, 0},
      {"2147483647", INT32_MAX, INT32_MAX},
      {"99999999999", INT32_MAX, INT32_MAX},  // clamped, never wrapped
      {"-99999999999", 0, INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strtoint32(c.text), c.strtoint32_value) << c.text;
    EXPECT_EQ(text_to_int(c.text), c.text_to_int_value) << c.text;
  }
}

// str_replace scans src left to right and resumes after each match, so matches never overlap and
// inserted text is never rescanned. It returns the number of matches.
TEST(TextTest, StrReplaceReplacesEveryOccurrence) {
  struct Case {
    std::string src, from, to, result;
    int count;
  };
  const Case cases[] = {
      {"c=IN IP4 10.0.0.1\r\no=- IP4 10.0.0.1", "10.0.0.1", "192.168.0.100",
       "c=IN IP4 192.168.0.100\r\no=- IP4 192.168.0.100", 2},
      {"abc", "x", "y", "abc", 0},
      {"aaa", "a", "", "", 3},
      {"aaaa", "aa", "b", "bb", 2},   // occurrences do not overlap
      {"xay", "a", "aa", "xaay", 1},  // the replacement is not searched again
      {"", "a", "b", "", 0},
      {"abc", "", "z", "abc", 0},  // an empty pattern matches nothing
  };
  for (const Case& c : cases) {
    // dst starts non-empty to show that the result replaces its contents rather than being
    // appended.
    std::string dst = "left over";
    EXPECT_EQ(str_replace(dst, c.src, c.from, c.to), c.count) << c.src;
    EXPECT_EQ(dst, c.result) << c.src;
  }
}

// Output never exceeds 1343 characters. A piece (unchanged text or replacement) that would reach
// 1344 is not written, and copying stops there. With 1340 a's, "1234" would reach 1344 and is
// dropped, while "123" reaches exactly 1343 and stays, but then the tail "bb" cannot fit.
TEST(TextTest, StrReplaceStopsBeforeTheBufferFills) {
  const std::string a1340(1340, 'a');
  struct Case {
    std::string name, src, from, to, result;
    int count;
  };
  const Case cases[] = {
      {"1343 characters fit", std::string(1343, 'a'), "x", "y", std::string(1343, 'a'), 0},
      {"1344 characters do not", std::string(1344, 'a'), "x", "y", "", 0},
      {"replacement reaching 1344 is dropped", a1340 + "XYbb", "XY", "1234", a1340, 1},
      {"replacement reaching 1343 fits, tail dropped", a1340 + "XYbb", "XY", "123", a1340 + "123", 1},
      {"tail fitting exactly", a1340 + "XYb", "XY", "12", a1340 + "12b", 1},
      {"the occurrence that stops the copy is counted", "XY" + std::string(1345, 'a') + "XY", "XY", "1", "1", 2},
  };
  for (const Case& c : cases) {
    std::string dst;
    EXPECT_EQ(str_replace(dst, c.src, c.from, c.to), c.count) << c.name;
    EXPECT_EQ(dst, c.result) << c.name;
    EXPECT_LE(dst.size(), 1343u) << c.name;
  }
}

// src and dst may be the same string; the result matches replacing in a copy.
TEST(TextTest, StrReplaceMayReadFromItsOwnOutput) {
  std::string msg = "To: <sip:1001@10.0.0.1>";
  EXPECT_EQ(str_replace(msg, msg, "10.0.0.1", "10.0.0.2"), 1);
  EXPECT_EQ(msg, "To: <sip:1001@10.0.0.2>");
}

// Empty pieces before, between and after separators are kept, and separators may be longer than
// one character. Empty text or an empty separator gives no pieces.
TEST(TextTest, SplitAtEverySeparator) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text, sep;
    V pieces;
  };
  const Case cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a,", ",", {"", "a", ""}},
      {"abc", ",", {"abc"}},
      {"k1::k2::", "::", {"k1", "k2", ""}},
      {"", ",", {}},
      {"abc", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(utstring_splitlen(c.text, c.sep), c.pieces) << c.text;
}

// idcmp compares byte by byte, so a shorter prefix sorts first and "1002" beats "1001_9" at the
// fourth byte. equals_ignore_case also requires equal lengths.
TEST(TextTest, Comparisons) {
  EXPECT_EQ(idcmp("1001_1", "1001_1"), 0);
  EXPECT_LT(idcmp("1001_1", "1001_2"), 0);
  EXPECT_GT(idcmp("1002", "1001_9"), 0);
  EXPECT_LT(idcmp("100", "1001"), 0);
  EXPECT_GT(idcmp("\xff", "a"), 0);  // bytes compare unsigned, as strcmp does

  EXPECT_TRUE(equals_ignore_case("AbC12", "aBc12"));
  EXPECT_FALSE(equals_ignore_case("abc", "abd"));
  EXPECT_FALSE(equals_ignore_case("abc", "abcd"));
  EXPECT_TRUE(equals_ignore_case("", ""));
}

}  // namespace
}  // namespace base

TEST(JsonEscape, StringValuesStayValidJson) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"line\nbreak\ttab", "line\\nbreak\\ttab"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1f", "\\u001f"},
      {"對講呼叫", "對講呼叫"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json_escape(c.in), c.want) << c.in;
    // And the result reads back as the original string.
    EXPECT_EQ(nlohmann::json::parse("\"" + base::json_escape(c.in) + "\"").get<std::string>(), c.in) << c.in;
  }
}
