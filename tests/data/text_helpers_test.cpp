// The pure text pieces under the community database: request parameters, call list texts
// and the TimeStamp code.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/call_list_text.h"
#include "data/community_db.h"
#include "data/form_vars.h"

namespace {

TEST(GetHttpVar, FindsDecodesAndLimitsValues) {
  struct Case {
    const char* params;
    const char* name;
    size_t longest;
    std::optional<std::string> want;
  } cases[] = {
      {"PhoneName=Tom&Email=", "PhoneName", 64, "Tom"},
      {"PhoneName=Tom&Email=", "Email", 64, ""},          // present and empty
      {"phonename=Tom", "PhoneName", 64, "Tom"},          // names without regard to case
      {"xPhoneName=Tom", "PhoneName", 64, std::nullopt},  // only whole names
      {"a=1&PhoneName=John+Smith%21", "PhoneName", 64, "John Smith!"},
      {"PhoneName=%zz", "PhoneName", 64, std::nullopt},  // malformed encoding counts as absent
      {"PhoneName=ab%4", "PhoneName", 64, std::nullopt},
      {"PhoneName=abcd", "PhoneName", 4, "abcd"},
      {"PhoneName=abcde", "PhoneName", 4, std::nullopt},   // longer than the field takes
      {"PhoneName=%41%42%43%44", "PhoneName", 4, "ABCD"},  // the decoded length counts
      {"A=1&A=2", "A", 4, "1"},                            // the first one wins
      {"PhoneName", "PhoneName", 64, std::nullopt},
      {"", "PhoneName", 64, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data::get_http_var(c.params, c.name, c.longest), c.want) << c.params << " / " << c.name;
  }
}

TEST(UrlEncode, RoundTripsThroughTheParameterLookup) {
  for (std::string value : {"Smith & Jones", "100%", "a+b=c", "Zoë", "plain"}) {
    std::string params = "DisplayName=" + data::url_encode(value) + "&Timestamp=no&";
    EXPECT_EQ(data::get_http_var(params, "DisplayName", 128), value);
  }
}

TEST(CallListText, SplitsTheStringsOfTheList) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["00010101;1;;;Smith;;;1234","00010102;1;;;Jones;;;5678"])",
       {"00010101;1;;;Smith;;;1234", "00010102;1;;;Jones;;;5678"}},
      {R"([ "a" , "b" ])", {"a", "b"}},
      {R"(["a""b"])", {"a", "b"}},    // a quote right after a string starts the next
      {R"(["a"] "ignored")", {"a"}},  // the closing bracket ends the list
      {R"(["a","b)", {"a"}},          // a string left open is dropped
      {R"([""])", {""}},
      {"[]", {}},
      {"no quotes at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(data::split_call_list(c.text), c.want) << c.text;
}

TEST(CallListText, TakesFieldsOneFiveAndEight) {
  struct Case {
    const char* text;
    const char* id;
    const char* name;
    const char* password;
    size_t fields;
  } cases[] = {
      {"00010101;1;;;Smith;;;1234", "00010101", "Smith", "1234", 8},
      {"00010101;1;;;Smith", "00010101", "Smith", "", 5},  // a missing field is empty
      {"00010101", "00010101", "", "", 1},
      {"", "", "", "", 0},
      {"1;2;3;4;5;6;7;8;9;10;11", "1", "5", "8", 11},
  };
  for (const auto& c : cases) {
    data::CallListEntry e = data::parse_call_list_entry(c.text);
    EXPECT_EQ(e.ID, c.id) << c.text;
    EXPECT_EQ(e.DisplayName, c.name) << c.text;
    EXPECT_EQ(e.Password, c.password) << c.text;
    EXPECT_EQ(e.fields, c.fields) << c.text;
  }
  EXPECT_EQ(data::call_list_string("00010101", "Smith", "1234"), "00010101;1;;;Smith;;;1234");
}

TEST(TimestampCode, SecondsSinceTheMonthBeganInSixHexDigits) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"20/06/24 16:00:24.123", "208518"},  // 24*86400 + 16*3600 + 24 = 2131224
      {"20/06/01 00:00:00.000", "015180"},  // day 1 counts a whole day
      {"20/06/31 23:59:59.999", "2A2FFF"},  // the largest: 2764799
      {"20/06/24 16:00:24", "000000"},      // 19 characters
      {"", "000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(data::timestamp_code(c.text), c.want) << c.text;
}

}  // namespace
