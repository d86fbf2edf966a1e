// The operations on the rows: result codes and reply texts, the queries' JSON, call lists, the list files,
// searches, the login password and the batch loads.
#include "data/community_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

#include "base/text.h"
#include "db_fixture.h"

namespace {

using datatest::count_rows;
using datatest::exec_sql;
using datatest::kColumns;
using datatest::query_column;
using ::testing::MatchesRegex;

// Fixture for every test here; the helpers read the table through file() with their own queries,
// so the checks see what the operations committed, not what they report.
class OpsTest : public datatest::DbTest {
 protected:
  // ASSERT in SetUp stops the test before its body runs if the open call does not return 0, so no
  // case runs against an unopened handle.
  void SetUp() override { ASSERT_EQ(db.open(), 0); }

  // One column of the row(s) that match, "NULL" for NULL.
  std::string value(const std::string& column, const std::string& where) {
    // column and where are pasted into the SQL as raw text, so callers can pass expressions such
    // as "TimeStamp || CID || ID" or "typeof(PhoneType)" as well as plain names.
    std::vector<std::string> v = query_column(file(), "SELECT " + column + " FROM system_user WHERE " + where + ";");
    // Without an ORDER BY, only the first row SQLite returns is used; "(no row)" keeps a missing
    // row apart from a NULL value.
    return v.empty() ? "(no row)" : v.at(0);
  }
  // Every row of the table as text, to see that nothing changed.
  std::vector<std::string> all_rows() {
    std::string concat = "CID";
    // The loop starts at index 1, so kColumns' first entry is not added again; IFNULL is needed
    // because in SQLite a NULL operand makes the whole || chain NULL.
    for (size_t i = 1; i < kColumns.size(); ++i) concat += " || '|' || IFNULL(" + kColumns[i] + ", 'NULL')";
    // Ordering by ID and SubID makes two snapshots comparable whatever order the rows are stored
    // in.
    return query_column(file(), "SELECT " + concat + " FROM system_user ORDER BY ID, SubID;");
  }
  // Replaces {code} by the TimeStamp code of a write made now.
  std::string with_code(std::string text) {
    size_t at = text.find("{code}");
    // Only the first placeholder is replaced; 6 is the length of "{code}".
    if (at != std::string::npos) text.replace(at, 6, code_now());
    return text;
  }
};

// ---- register ----

TEST_F(OpsTest, RegisterRepliesAndResultsFollowTheTable) {
  // Only the main record of the household is seeded. Register updates it for SubID 1, so an empty
  // field list is a parameter error there, while any other SubID inserts a row even with no
  // fields. Steps run in order on one table: the second SubID 3 call fails because the first one
  // inserted it. In the update, '+' and '%26' decode to a space and '&'. In the last step, '%3B'
  // decodes to ';' and the text is stored literally.
  exec_sql(file(), "INSERT INTO system_user (CID, ID, SubID) VALUES ('C1', '00010101', 1);");
  // 64 characters is the longest PhoneName that is stored; the 65-character one is left NULL while
  // the same call's other fields still go in.
  const std::string name64(64, 'n');
  const std::string name65(65, 'n');
  struct Step {
    const char* name;
    const char* id;
    const char* subid;
    std::string params;
    std::string reply;
    int result;
  } steps[] = {
      {"main record without a field", "00010101", "1", "", "\"Parameter error\"", -1},
      {"main record without a row", "00019999", "1", "DisplayName=X", "\"Update failed\"", -3},
      {"main record update", "00010101", "1", "DisplayName=Smith+%26+Co&Designated=1,0,1,0,0,0,0,0",
       R"({"message":"successfully update","TimeStamp":"{code}"})", 0},
      {"phone without a field", "00010101", "3", "", R"({"message":"successfully insert","TimeStamp":"{code}"})", 0},
      {"same phone again", "00010101", "3", "PhoneName=x", "\"Insert failed\"", -4},
      {"65-character name, empty isCheck and Email", "00010101", "2",
       "PhoneName=" + name65 + "&UNID=u2&isCheck=&Email=&JPUSH=jp",
       R"({"message":"successfully insert","TimeStamp":"{code}"})", 0},
      {"64-character name, too long PhoneType", "00010101", "4", "PhoneName=" + name64 + "&isCheck=1&PhoneType=12",
       R"({"message":"successfully insert","TimeStamp":"{code}"})", 0},
      {"SQL in a value", "00010101", "5", "PhoneName=x')%3B DROP TABLE system_user%3B --&PhoneType=2",
       R"({"message":"successfully insert","TimeStamp":"{code}"})", 0},
  };
  // The steps share the table, so each expectation depends on the steps before it.
  for (const auto& s : steps) {
    // The reply starts non-empty so the comparison shows the operation appends its message instead
    // of overwriting the string.
    std::string reply = "prefix:";
    EXPECT_EQ(data::community_op_register(reply, db, "C1", s.id, s.subid, s.params), s.result) << s.name;
    EXPECT_EQ(reply, "prefix:" + with_code(s.reply)) << s.name;  // replies are appended
  }
  // Checked after all steps, since later steps add rows but never touch the ones checked here.
  struct Check {
    const char* where;
    const char* column;
    std::string want;
  } checks[] = {
      {"SubID = 1", "DisplayName", "Smith & Co"},
      {"SubID = 1", "Designated", "1,0,1,0,0,0,0,0"},
      {"SubID = 1", "TimeStamp", db.timestamp_text()},
      {"SubID = 3", "PhoneName", "NULL"},  // only TimeStamp, CID, ID and SubID
      {"SubID = 3", "TimeStamp || CID || ID", db.timestamp_text() + "C100010101"},
      {"SubID = 2", "PhoneName", "NULL"},  // 65 characters do not fit
      {"SubID = 2", "UNID", "u2"},
      {"SubID = 2", "JPUSH", "jp"},
      {"SubID = 2", "isCheck", "NULL"},  // an empty integer is left out
      {"SubID = 2", "Email", ""},        // an empty text is stored
      {"SubID = 4", "PhoneName", name64},
      {"SubID = 4", "isCheck", "1"},
      {"SubID = 4", "PhoneType", "NULL"},
      {"SubID = 5", "PhoneName", "x'); DROP TABLE system_user; --"},
      {"SubID = 5", "typeof(PhoneType)", "integer"},
  };
  for (const auto& c : checks) EXPECT_EQ(value(c.column, c.where), c.want) << c.where << " " << c.column;
  // Five rows are the seeded main record plus phones 2, 3, 4 and 5. The duplicate added none, and
  // the injected text did not drop the table.
  EXPECT_EQ(count_rows(file()), 5);
}

// The cases share one table, and their order matters: the first inserts SubID 2, so the third,
// which repeats it, is the failed insert that must leave the change flag, the notification list
// and the broadcast count untouched.
TEST_F(OpsTest, RegisterMarksTheChangeAndAMasterAnnouncesIt) {
  struct Case {
    const char* name;
    uint8_t master;
    const char* subid;
    uint8_t flag;
    std::vector<std::string> notified;
    int broadcasts;
  } cases[] = {
      {"master", 1, "2", 1, {"????"}, 1},
      {"not master", 0, "3", 1, {}, 0},
      {"failed insert", 1, "2", 0, {}, 0},  // SubID 2 is there already
  };
  for (const auto& c : cases) {
    // All recorded effects and the flag are reset before each case, so every expectation counts
    // only this call.
    record_hooks();
    notified.clear();
    broadcasts = 0;
    db.lumoraxdb_change = 0;
    db.masterflg = c.master;
    std::string reply;
    data::community_op_register(reply, db, "C1", "00010101", c.subid, "PhoneName=p");
    EXPECT_EQ(db.lumoraxdb_change, c.flag) << c.name;
    EXPECT_EQ(notified, c.notified) << c.name;
    EXPECT_EQ(broadcasts, c.broadcasts) << c.name;
  }
}

// ---- modify, replace, delete ----

TEST_F(OpsTest, ModifyRepliesAndResultsFollowTheTable) {
  // Both rows carry the TimeStamp 'old', so a step can tell whether modify rewrote the stamp. The
  // row with a NULL UNID is reached with an empty unid, the other through 'u2'.
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, UNID, TimeStamp) VALUES "
           "('C1', '00010101', 1, NULL, 'old'), ('C1', '00010101', 2, 'u2', 'old');");
  struct Step {
    const char* name;
    const char* unid;
    const char* params;
    std::string reply;
    int result;
    const char* where;  // the row to look at afterwards
    const char* column;
    const char* want;
    const char* timestamp;  // "now" or the text the row keeps
  } steps[] = {
      {"no field", "u2", "", "\"Parameter error\"", -1, "SubID = 2", "PhoneName", "NULL", "old"},
      {"UNID is not modifiable", "u2", "UNID=x", "\"Parameter error\"", -1, "SubID = 2", "UNID", "u2", "old"},
      {"time stamp left alone", "", "DisplayName=Flat&TimeStamp=NO",
       R"({"message":"successfully update","TimeStamp":"000000"})", 0, "SubID = 1", "DisplayName", "Flat", "old"},
      {"switch in any case", "", "DisplayName=Flat2&timestamp=No",
       R"({"message":"successfully update","TimeStamp":"000000"})", 0, "SubID = 1", "DisplayName", "Flat2", "old"},
      {"switch value too long", "", "DisplayName=Flat3&TimeStamp=nope",
       R"({"message":"successfully update","TimeStamp":"{code}"})", 0, "SubID = 1", "DisplayName", "Flat3", "now"},
      {"phone by UNID", "u2", "PhoneName=Tom&isCheck=1", R"({"message":"successfully update","TimeStamp":"{code}"})", 0,
       "UNID = 'u2'", "PhoneName", "Tom", "now"},
      {"SubID can move", "u2", "SubID=6", R"({"message":"successfully update","TimeStamp":"{code}"})", 0, "UNID = 'u2'",
       "SubID", "6", "now"},
      {"unknown UNID", "zz", "PhoneName=x", "\"Update failed\"", -3, "UNID = 'u2'", "PhoneName", "Tom", "now"},
  };
  // Steps are cumulative. The last one expects "Tom" and a fresh stamp left by the successful
  // phone step, because the unknown UNID changes no row.
  for (const auto& s : steps) {
    // Reset per step so the check below ties the flag to this call alone: 1 only when it returns
    // 0.
    db.lumoraxdb_change = 0;
    std::string reply;
    EXPECT_EQ(data::community_op_modify(reply, db, "C1", "00010101", s.unid, s.params), s.result) << s.name;
    EXPECT_EQ(reply, with_code(s.reply)) << s.name;
    EXPECT_EQ(value(s.column, s.where), s.want) << s.name;
    // "now" compares against the fixture's current stamp text; any other value must be the exact
    // text kept in the row.
    std::string ts = std::string(s.timestamp) == "now" ? db.timestamp_text() : s.timestamp;
    EXPECT_EQ(value("TimeStamp", s.where), ts) << s.name;
    EXPECT_EQ(db.lumoraxdb_change, s.result == 0 ? 1 : 0) << s.name;
  }
}

// With a SerialNo, replace keeps the existing PIN and DisplayName on update, leaves them NULL on
// insert, and replies with a bare message. Without one, it writes both and the reply carries the
// time stamp code. Password, SerialNo, Email, TEL and TimeStamp are written in every step.
TEST_F(OpsTest, ReplaceKeepsPinAndNameWhenASerialNumberIsGiven) {
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, PIN, DisplayName, Password) VALUES "
           "('C1', '00010101', 1, '1111', 'Keep', 'old');");
  struct Step {
    const char* name;
    const char* id;
    const char* serial;
    std::string reply;
    const char* pin;    // PIN afterwards
    const char* shown;  // DisplayName afterwards
  } steps[] = {
      {"update with SerialNo", "00010101", "SN1", "\"successfully update\"", "1111", "Keep"},
      {"update without SerialNo", "00010101", "", R"({"message":"successfully update","TimeStamp":"{code}"})", "2222",
       "New"},
      {"insert with SerialNo", "00010102", "SN2", "\"successfully insert\"", "NULL", "NULL"},
      {"insert without SerialNo", "00010103", "", R"({"message":"successfully insert","TimeStamp":"{code}"})", "2222",
       "New"},
  };
  for (const auto& s : steps) {
    std::string reply;
    EXPECT_EQ(data::community_op_replace(reply, db, "C1", s.id, 1, "pw", s.serial, "e@x", "123", "2222", "New"), 0)
        << s.name;
    EXPECT_EQ(reply, with_code(s.reply)) << s.name;
    std::string where = std::string("ID = '") + s.id + "'";
    EXPECT_EQ(value("PIN", where), s.pin) << s.name;
    EXPECT_EQ(value("DisplayName", where), s.shown) << s.name;
    // An empty serial must be stored as empty text: a NULL SerialNo would turn the whole
    // concatenation into "NULL" and fail the check.
    EXPECT_EQ(value("Password || SerialNo || Email || TEL || TimeStamp", where),
              "pw" + std::string(s.serial) + "e@x123" + db.timestamp_text())
        << s.name;
  }
  // Three rows: the two updates reuse 00010101, and each insert adds its own ID.
  EXPECT_EQ(count_rows(file()), 3);
}

// subid -1 selects deletion by UNID, an empty unid deletion by SubID. The C2 row with the same ID
// and SubID survives the SubID delete, showing the community bounds it. A repeat delete finds
// nothing and returns -2 without removing rows.
TEST_F(OpsTest, DeleteByUnidOrBySubId) {
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, UNID) VALUES "
           "('C1', '00010101', 1, NULL), ('C1', '00010101', 2, 'u2'), ('C2', '00010101', 1, NULL);");
  struct Step {
    const char* unid;
    int subid;
    const char* reply;
    int result;
    int rows_left;
  } steps[] = {
      {"u2", -1, "\"successfully deleted\"", 0, 2},
      {"u2", -1, "\"Delete failed\"", -2, 2},
      {"", 1, "\"successfully deleted\"", 0, 1},  // only community C1's row
      {"", 1, "\"Delete failed\"", -2, 1},
  };
  for (const auto& s : steps) {
    db.lumoraxdb_change = 0;
    std::string reply;
    EXPECT_EQ(data::community_op_delete(reply, db, "C1", "00010101", s.unid, s.subid), s.result) << s.reply;
    EXPECT_EQ(reply, s.reply);
    EXPECT_EQ(count_rows(file()), s.rows_left);
    EXPECT_EQ(db.lumoraxdb_change, s.result == 0 ? 1 : 0);
  }
}

// All three rows of the first household are removed and replaced by one SubID 1 row, so its reply
// joins the delete and insert messages. A household with no rows gets only the insert message. The
// given stamp is stored verbatim, and the reply carries the same code that TimeStampSearch expects
// for this stamp text.
TEST_F(OpsTest, DeleteAndInsertReplacesTheWholeHousehold) {
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, UNID) VALUES "
           "('C1', '00010101', 1, NULL), ('C1', '00010101', 2, 'u2'), ('C1', '00010101', 3, 'u3');");
  const std::string ts = "20/06/24 16:00:24.123";
  struct Step {
    const char* id;
    std::string reply;
  } steps[] = {
      {"00010101", R"("successfully deleted"{"message":"successfully insert","TimeStamp":"208518"})"},
      {"00010102", R"({"message":"successfully insert","TimeStamp":"208518"})"},
  };
  for (const auto& s : steps) {
    std::string reply;
    EXPECT_EQ(data::community_op_del_insert(reply, db, "C1", s.id, "pw", "", "", "", ts, "Smith"), 0);
    EXPECT_EQ(reply, s.reply);
    std::string where = std::string("ID = '") + s.id + "'";
    EXPECT_EQ(count_rows(file(), where), 1);
    EXPECT_EQ(value("SubID || Password || DisplayName || TimeStamp", where), "1pwSmith" + ts);
  }
}

// ---- queries ----

TEST_F(OpsTest, QueryListsRowsAsObjectsWithEveryColumn) {
  // The first DisplayName holds double quotes and a backslash (the C++ "\\" is one backslash in
  // SQL) to exercise JSON escaping.
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, isCheck, DisplayName, Password) VALUES "
           "('C1', '00010101', 1, 1, 'He said \"hi\" \\o/', 'pw');"
           "INSERT INTO system_user (CID, ID, SubID, PhoneType, PhoneName, Designated) VALUES "
           "('C1', '00010101', 2, 2, 'Tom', '0,1,0,0,0,0,0,0');");
  struct Case {
    int subid;
    std::vector<std::string> subids;
  } cases[] = {{0, {"1", "2"}}, {2, {"2"}}, {7, {}}};
  for (const auto& c : cases) {
    std::string reply;
    EXPECT_EQ(data::community_op_query(reply, db, "C1", "00010101", c.subid), 0);
    // accept runs before parse so a malformed reply fails the test with the text printed instead
    // of throwing.
    ASSERT_TRUE(nlohmann::json::accept(reply)) << reply;
    // ordered_json keeps keys in reply order, so each object's key sequence can be compared with
    // kColumns.
    nlohmann::ordered_json rows = nlohmann::ordered_json::parse(reply);
    ASSERT_EQ(rows.size(), c.subids.size()) << reply;
    for (size_t i = 0; i < rows.size(); ++i) {
      std::vector<std::string> keys;
      for (const auto& item : rows[i].items()) keys.push_back(item.key());
      EXPECT_EQ(keys, kColumns);
      // SubID comes back as a JSON string, not a number.
      EXPECT_EQ(rows[i]["SubID"], c.subids[i]);
    }
  }
  std::string reply;
  data::community_op_query(reply, db, "C1", "00010101", 0);
  nlohmann::json rows = nlohmann::json::parse(reply);
  EXPECT_EQ(rows[0]["DisplayName"], "He said \"hi\" \\o/");  // escaped, and reads back unchanged
  // A NULL Designated is reported with semicolons, while a stored value comes back unchanged with
  // its commas, as the second row shows.
  EXPECT_EQ(rows[0]["Designated"], "1;1;1;1;0;0;0;0");       // NULL Designated
  EXPECT_EQ(rows[0]["PhoneType"], "0");                      // NULL integer
  EXPECT_EQ(rows[0]["PhoneName"], "");                       // NULL text
  EXPECT_EQ(rows[1]["Designated"], "0,1,0,0,0,0,0,0");
  EXPECT_EQ(rows[1]["PhoneType"], "2");
}

// Only C1 rows appear, ordered by ID rather than by insertion order, each with the same eight
// keys. NULL texts become "" and a NULL PhoneType "0". The quote in the PhoneName is escaped.
TEST_F(OpsTest, QueryAllGivesTheSummaryOfACommunity) {
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, isCheck, Password, UNID, PhoneType, PhoneName) VALUES "
           "('C1', '00010102', 1, 1, 'pw', NULL, NULL, NULL), ('C1', '00010101', 2, 0, NULL, 'u', 1, 'T\"'),"
           "('C2', '00010101', 1, 1, 'other', NULL, NULL, NULL);");
  std::string reply;
  EXPECT_EQ(data::community_op_queryall(reply, db, "C1"), 0);
  EXPECT_EQ(reply,
            R"([{"ID":"00010101","SubID":"2","PhoneName":"T\"","UNID":"u","PhoneType":"1","isCheck":"0",)"
            R"("Password":"","Mifare":""},{"ID":"00010102","SubID":"1","PhoneName":"","UNID":"","PhoneType":"0",)"
            R"("isCheck":"1","Password":"pw","Mifare":""}])");
  reply.clear();
  // An unknown community yields an empty array.
  data::community_op_queryall(reply, db, "C9");
  EXPECT_EQ(reply, "[]");
}

// The reply is "<designated SubIDs>;<call-out numbers>". Flag k of the main record's Designated
// refers to SubID k, and only SubIDs that have a row are listed. For "1,0,1,0,0,0,0,0" with SubIDs
// 1, 2, 3 this gives "1,3". A NULL Designated acts as "1,1,1,1,0,0,0,0", so SubID 5 is dropped. A
// NULL or empty CallOutTel prints ",,,". With no main record both parts are empty.
TEST_F(OpsTest, CallListNamesTheDesignatedSubIdsAndTheCallOutNumbers) {
  struct Case {
    const char* designated;  // nullptr: NULL
    std::vector<int> subids;
    const char* call_out;  // nullptr: NULL
    const char* want;
  } cases[] = {
      {"1,0,1,0,0,0,0,0", {1, 2, 3}, "", "1,3;,,,"},
      {nullptr, {1, 2, 3, 5}, nullptr, "1,2,3;,,,"},
      {"1,1,1,1,0,0,0,0", {1, 2, 5}, "123,456,,", "1,2;123,456,,"},
      {"0,1,0,0,0,0,0,0", {1, 2}, "", "2;,,,"},
      {"0,0,0,0,0,0,0,0", {1}, "", ";,,,"},
      {"1,1,1,1,1,1,1,1", {2, 3}, "", ";"},  // no main record: nothing is designated
      {"1,1,1,1,1,1,1,1", {}, "", ";"},
  };
  for (const auto& c : cases) {
    // The table is cleared per case, so each case sees only its own rows.
    exec_sql(file(), "DELETE FROM system_user;");
    for (int subid : c.subids) {
      SQLite::Database conn(file(), SQLite::OPEN_READWRITE);
      SQLite::Statement st(conn,
                           "INSERT INTO system_user (CID, ID, SubID, Designated, CallOutTel) VALUES "
                           "('C1', '00010101', ?, ?, ?);");
      st.bind(1, subid);
      // Unbound parameters are NULL in SQLite, so only the main record gets Designated and
      // CallOutTel; the other rows keep them NULL.
      if (subid == 1 && c.designated) st.bind(2, c.designated);
      if (subid == 1 && c.call_out) st.bind(3, c.call_out);
      st.exec();
    }
    std::string reply;
    EXPECT_EQ(data::community_op_querycalllist(reply, db, "00010101"), 0);
    EXPECT_EQ(reply, c.want) << (c.designated ? c.designated : "NULL");
  }
}

// The flags come from the SubID 1 row only. A NULL value gives "1,1,1,1,0,0,0,0", while an empty
// string or a missing main record gives all zeros.
TEST_F(OpsTest, CallFlagsOfTheMainRecord) {
  struct Case {
    const char* insert;  // the main record, or empty for none
    const char* want;
  } cases[] = {
      {"('C1', '00010101', 1, '1,0,1,0,0,0,0,0')", "1,0,1,0,0,0,0,0"},
      {"('C1', '00010101', 1, NULL)", "1,1,1,1,0,0,0,0"},
      {"('C1', '00010101', 1, '')", "0,0,0,0,0,0,0,0"},
      {"('C1', '00010101', 2, '1,1,1,1,1,1,1,1')", "0,0,0,0,0,0,0,0"},  // a phone's row does not count
  };
  for (const auto& c : cases) {
    exec_sql(file(), std::string("DELETE FROM system_user; INSERT INTO system_user (CID, ID, SubID, Designated) "
                                 "VALUES ") +
                         c.insert + ";");
    std::string reply;
    EXPECT_EQ(data::community_op_querycalllist_array(reply, db, "00010101"), 0);
    EXPECT_EQ(reply, c.want) << c.insert;
  }
}

// The fixture mixes a 40-character PhoneName, empty and NULL fields, an isCheck of 0, a phone row
// and another community to cover each rule of the two files.
TEST_F(OpsTest, IpTableAndRegisteredHouseholdFiles) {
  const std::string long_name(40, 'p');
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, isCheck, PhoneName, SerialNo, DisplayName, Mifare) VALUES "
           "('C1', '00010102', 1, 1, '" +
               long_name +
               "', 'SN', 'A \"B\"', 'M1'),"
               "('C1', '00010101', 1, 1, NULL, '', 'Smith', NULL),"
               "('C1', '00010103', 1, 0, NULL, NULL, NULL, NULL),"
               "('C1', '00010101', 2, 1, 'phone', NULL, NULL, NULL),"
               "('C2', '00020101', 1, 1, NULL, NULL, 'Other', NULL);");
  // The iptable lists every main record of C1 by ID, even with isCheck 0. Phone rows and C2 are
  // left out, PhoneName is cut to 32 characters, NULL or empty fields become a single space, and
  // the quotes are escaped so the file parses as JSON.
  ASSERT_EQ(data::community_op_queryiptable(dir.file("iptable.txt"), db, "C1"), 0);
  EXPECT_EQ(dir.read("iptable.txt"),
            "{\"iptable\":[\"230;1;00010101;1;127.0.0.3; ; ;Smith; \",\"230;1;00010102;1;127.0.0.3;" +
                std::string(32, 'p') + ";SN;A \\\"B\\\";M1\",\"230;1;00010103;1;127.0.0.3; ; ; ; \"]}");
  EXPECT_TRUE(nlohmann::json::accept(dir.read("iptable.txt")));

  ASSERT_EQ(data::community_op_queryReg(dir.file("reglist.txt"), db, "C1"), 0);
  // The registered list keeps only main records with isCheck 1, so 00010103 is absent.
  EXPECT_EQ(dir.read("reglist.txt"), R"({"RegID":["00010101","00010102"]})");

  ASSERT_EQ(data::community_op_queryiptable(dir.file("empty.txt"), db, "C9"), 0);
  EXPECT_EQ(dir.read("empty.txt"), R"({"iptable":[]})");
  ASSERT_EQ(data::community_op_queryReg(dir.file("empty.txt"), db, "C9"), 0);
  EXPECT_EQ(dir.read("empty.txt"), R"({"RegID":[]})");

  // A path in a directory that does not exist cannot be written, and both functions return -1.
  EXPECT_EQ(data::community_op_queryiptable(dir.file("missing/iptable.txt"), db, "C1"), -1);
  EXPECT_EQ(data::community_op_queryReg(dir.file("missing/reglist.txt"), db, "C1"), -1);
}

// ---- searches and the login password ----

TEST_F(OpsTest, PinSearch) {
  // Only SubID 1 rows of C1 are searched, so the SubID 2 row and the C2 row with the same PIN
  // never match. A non-empty serial narrows the result further.
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, PIN, SerialNo) VALUES "
           "('C1', '00010101', 1, '1234', 'SN1'), ('C1', '00010102', 1, '1234', 'SN2'),"
           "('C1', '00010103', 2, '1234', 'SN1'), ('C2', '00020101', 1, '1234', 'SN1');");
  struct Case {
    const char* pin;
    const char* serial;
    const char* reply;
    int result;
  } cases[] = {
      {"1234", "", R"([{"ID":"00010101"},{"ID":"00010102"}])", 0},
      {"1234", "SN2", R"([{"ID":"00010102"}])", 0},
      {"9999", "", "[]", -1},
  };
  for (const auto& c : cases) {
    std::string reply;
    EXPECT_EQ(data::community_op_searchpin(reply, db, "C1", c.pin, c.serial), c.result) << c.pin << c.serial;
    EXPECT_EQ(reply, c.reply);
  }
}

// The reply always carries the code of the stored stamp, and the result is 0 only when it equals
// the code given. A NULL stamp or a missing row counts as "000000". With an empty subid, every row
// of the household is tried, so the NULL row matches "000000". When nothing matches, the reply is
// "XXXXXX".
TEST_F(OpsTest, TimeStampSearch) {
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, TimeStamp) VALUES "
           "('C1', '00010101', 1, '20/06/24 16:00:24.123'), ('C1', '00010101', 2, NULL);");
  struct Case {
    const char* subid;
    const char* code;
    const char* reply;
    int result;
  } cases[] = {
      {"1", "208518", R"({"TimeStamp":"208518"})", 0},  {"1", "000001", R"({"TimeStamp":"208518"})", -1},
      {"2", "000000", R"({"TimeStamp":"000000"})", 0},  // NULL TimeStamp
      {"7", "000000", R"({"TimeStamp":"000000"})", 0},  // no row
      {"7", "208518", R"({"TimeStamp":"000000"})", -1}, {"", "208518", R"({"TimeStamp":"208518"})", 0},
      {"", "000000", R"({"TimeStamp":"000000"})", 0},  // the NULL row matches
      {"", "111111", R"({"TimeStamp":"XXXXXX"})", -1},
  };
  for (const auto& c : cases) {
    std::string reply;
    EXPECT_EQ(data::community_op_searchtimestamp(reply, db, "C1", "00010101", c.subid, c.code), c.result)
        << c.subid << "/" << c.code;
    EXPECT_EQ(reply, c.reply) << c.subid << "/" << c.code;
  }
}

// The output string is reused across calls, so the failing cases show it is cleared, not left with
// the previous value. A NULL password and a NULL stamp give just "000000". A SubID with no row, or
// a non-numeric one, returns -1.
TEST_F(OpsTest, LoginPasswordIsThePasswordFollowedByTheTimeStampCode) {
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, Password, TimeStamp) VALUES "
           "('C1', '00010101', 1, 'secret', '20/06/24 16:00:24.123'), ('C1', '00010101', 2, NULL, NULL);");
  struct Case {
    const char* subid;
    const char* want;
    int result;
  } cases[] = {
      {"1", "secret208518", 0}, {"2", "000000", 0}, {"3", "", -1},  // no row: nothing left of the previous call
      {"1", "secret208518", 0}, {"x", "", -1},
  };
  std::string output;
  for (const auto& c : cases) {
    EXPECT_EQ(data::community_op_getloginpasswd(db, "C1", "00010101", c.subid, output), c.result) << c.subid;
    EXPECT_EQ(output, c.want) << c.subid;
  }
}

// An empty table still returns 0 and clears the output. Afterwards the newest C1 stamp wins over
// the NULL row and ignores C2's later stamp, and the milliseconds are dropped: ".456" disappears.
TEST_F(OpsTest, NewestTimeStampOfACommunity) {
  std::string output = "stale";
  EXPECT_EQ(data::community_op_getmaxtimestamp(db, "C1", output), 0);
  EXPECT_EQ(output, "");
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, TimeStamp) VALUES "
           "('C1', '1', 1, '20/06/24 16:00:24.123'), ('C1', '2', 1, '20/06/25 08:00:00.456'),"
           "('C1', '3', 1, NULL), ('C2', '4', 1, '21/01/01 00:00:00.000');");
  EXPECT_EQ(data::community_op_getmaxtimestamp(db, "C1", output), 0);
  EXPECT_EQ(output, "20/06/25 08:00:00");
}

// ---- failures of the statement itself ----

TEST_F(OpsTest, EveryOperationAnswersWhenItsStatementCannotBePrepared) {
  using Op = std::function<int(std::string&)>;
  // Each operation is paired with the reply and result it must produce when its SQL cannot run.
  // Several query operations still return 0 with an empty result.
  struct Case {
    const char* name;
    Op op;
    const char* reply;
    int result;
  } cases[] = {
      {"register main record",
       [&](std::string& r) { return data::community_op_register(r, db, "C1", "1", "1", "PIN=1"); },
       "\"SQLite DataBase failed\"", -5},
      {"register phone", [&](std::string& r) { return data::community_op_register(r, db, "C1", "1", "2", ""); },
       "\"SQLite DataBase failed\"", -5},
      {"modify", [&](std::string& r) { return data::community_op_modify(r, db, "C1", "1", "", "PIN=1"); },
       "\"SQLite DataBase failed\"", 1},
      {"replace",
       [&](std::string& r) { return data::community_op_replace(r, db, "C1", "1", 1, "", "", "", "", "", ""); },
       "\"SQLite DataBase failed\"", -1},
      {"delete", [&](std::string& r) { return data::community_op_delete(r, db, "C1", "1", "u", -1); },
       "\"SQLite DataBase failed\"", -1},
      {"delete and insert",
       [&](std::string& r) { return data::community_op_del_insert(r, db, "C1", "1", "", "", "", "", "", ""); },
       "\"Sqlite prepare failed\"", -3},
      {"batch insert",
       [&](std::string& r) { return data::commnity_op_batch_insert(r, db, "C1", R"(["1;1;;;a;;;b"])"); },
       "\"Sqlite prepare failed\"", -3},
      {"batch update",
       [&](std::string& r) { return data::commnity_op_batch_update(r, db, "C1", R"(["1;1;;;a;;;b"])"); },
       "\"Sqlite prepare failed\"", -3},
      {"query", [&](std::string& r) { return data::community_op_query(r, db, "C1", "1", 0); }, "[]", 0},
      {"query all", [&](std::string& r) { return data::community_op_queryall(r, db, "C1"); }, "[]", 0},
      {"call list", [&](std::string& r) { return data::community_op_querycalllist(r, db, "1"); }, ";", -1},
      {"call flags", [&](std::string& r) { return data::community_op_querycalllist_array(r, db, "1"); },
       "0,0,0,0,0,0,0,0", -1},
      {"pin search", [&](std::string& r) { return data::community_op_searchpin(r, db, "C1", "1", ""); }, "[]", -1},
      {"time stamp search",
       [&](std::string& r) { return data::community_op_searchtimestamp(r, db, "C1", "1", "1", "000000"); },
       R"({"TimeStamp":"000000"})", 0},
      {"login password",
       [&](std::string& r) {
         // Preset so the empty expectation proves these two operations clear their output on
         // failure.
         r = "stale";
         return data::community_op_getloginpasswd(db, "C1", "1", "1", r);
       },
       "", -1},
      {"newest time stamp",
       [&](std::string& r) {
         r = "stale";
         return data::community_op_getmaxtimestamp(db, "C1", r);
       },
       "", -1},
  };
  // The breakages are applied in order and never undone, so the second runs on top of the first:
  // the table is already gone when the closed-connection case starts.
  struct Breakage {
    const char* name;
    std::function<void()> apply;
  } breakages[] = {
      {"no table",
       [&] { db.with_connection(-1, [](SQLite::Database* conn) { return conn->exec("DROP TABLE system_user;"); }); }},
      {"closed connection", [&] { db.close(); }},
  };
  for (const auto& b : breakages) {
    b.apply();
    for (const auto& c : cases) {
      std::string reply;
      EXPECT_EQ(c.op(reply), c.result) << b.name << ": " << c.name;
      EXPECT_EQ(reply, c.reply) << b.name << ": " << c.name;
    }
  }
  // None of the failed calls, in either breakage, may set the change flag.
  EXPECT_EQ(db.lumoraxdb_change, 0);
  // queryiptable still returns 0 here and writes an empty list.
  EXPECT_EQ(data::community_op_queryiptable(dir.file("ip.txt"), db, "C1"), 0);
  EXPECT_EQ(dir.read("ip.txt"), R"({"iptable":[]})");
}

// ---- batch loads ----

const char* kTwoHouseholds = R"(["00010101;1;;;Smith;;;1234","00010102;1;;;Jones;;;5678"])";

// Each list entry is "ID;SubID;;;DisplayName;;;Password". After the call the table holds only the
// two listed rows: the 00019999 rows and the C2 row are all gone.
TEST_F(OpsTest, BatchInsertLeavesExactlyTheListedHouseholds) {
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID) VALUES ('C1', '00019999', 1), ('C1', '00019999', 2),"
           "('C2', '00020101', 1);");
  std::string reply;
  EXPECT_EQ(data::commnity_op_batch_insert(reply, db, "C1", kTwoHouseholds), 0);
  // The reply includes the elapsed milliseconds, so it is matched by pattern.
  EXPECT_THAT(reply, MatchesRegex(R"(\{"message":"successfully batch insert","usetime":"[0-9]+ ms"\})"));
  const std::string ts = db.timestamp_text();
  // Blank list fields are stored as empty text, while columns the list does not carry stay NULL.
  // Both rows get the same current stamp.
  EXPECT_EQ(all_rows(), (std::vector<std::string>{
                            "C1|00010101|NULL|NULL|NULL|NULL|NULL|1234|NULL|1||||NULL|Smith|NULL|" + ts +
                                "|NULL|NULL|NULL|NULL|NULL|NULL",
                            "C1|00010102|NULL|NULL|NULL|NULL|NULL|5678|NULL|1||||NULL|Jones|NULL|" + ts +
                                "|NULL|NULL|NULL|NULL|NULL|NULL",
                        }));
  EXPECT_EQ(db.lumoraxdb_change, 1);
}

// A batch that fails at any step (the delete, an insert, the commit) is rolled back whole: the old
// households stay, the reply says it failed, and the connection takes the next batch.
TEST_F(OpsTest, FailedBatchKeepsTheOldHouseholdsAndSaysSo) {
  // optional lets a lambda open the reader and another close it. The statement is reset before the
  // database it reads from.
  std::optional<SQLite::Database> reader;
  std::optional<SQLite::Statement> reading;
  auto sql_on_db = [&](const std::string& sql) {
    db.with_connection(-1, [&](SQLite::Database* conn) { return conn->exec(sql); });
  };
  // The trigger adds a child row that references no parent. Because the key is deferred, the
  // violation only surfaces at COMMIT, after every delete and insert has succeeded.
  const char* kDeferredOrphan =
      "CREATE TABLE parent(id TEXT PRIMARY KEY);"
      "CREATE TABLE child(p TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER orphan AFTER INSERT ON system_user BEGIN INSERT INTO child VALUES ('nobody'); END;";
  struct Case {
    const char* name;
    bool insert;  // batch insert, else batch update
    std::function<void()> break_it;
    std::function<void()> mend_it;
  };
  const Case cases[] = {
      {"the delete is refused", true,
       [&] {
         // A BEFORE DELETE trigger that raises ABORT makes the batch fail at its first step.
         exec_sql(file(), "CREATE TRIGGER keep BEFORE DELETE ON system_user BEGIN SELECT RAISE(ABORT, 'kept'); END;");
       },
       [&] { exec_sql(file(), "DROP TRIGGER keep;"); }},
      {"the second insert is refused", true,
       [&] {
         // Only the second household is refused, so the failure comes after the first insert has
         // already gone in.
         exec_sql(file(),
                  "CREATE TRIGGER refuse BEFORE INSERT ON system_user WHEN NEW.ID = '00010102' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
       },
       [&] { exec_sql(file(), "DROP TRIGGER refuse;"); }},
      {"the commit meets a deferred constraint", true,
       [&] {
         exec_sql(file(), kDeferredOrphan);
         sql_on_db("PRAGMA foreign_keys = ON;");
       },
       [&] { sql_on_db("PRAGMA foreign_keys = OFF;"); }},
      {"the commit meets a reader on another connection", true,
       [&] {
         reader.emplace(file(), SQLite::OPEN_READONLY);
         reading.emplace(*reader, "SELECT ID FROM system_user;");
         // The stepped, unfinished SELECT keeps a shared lock on the file, so the batch's commit
         // cannot get the exclusive lock it needs and fails.
         ASSERT_TRUE(reading->executeStep());  // holds the file's shared lock
       },
       [&] {
         reading.reset();
         reader.reset();
       }},
      {"update: the commit meets a deferred constraint", false,
       [&] {
         exec_sql(file(), kDeferredOrphan);
         sql_on_db("PRAGMA foreign_keys = ON;");
       },
       [&] { sql_on_db("PRAGMA foreign_keys = OFF;"); }},
      {"update: the commit meets a reader on another connection", false,
       [&] {
         reader.emplace(file(), SQLite::OPEN_READONLY);
         reading.emplace(*reader, "SELECT ID FROM system_user;");
         ASSERT_TRUE(reading->executeStep());
       },
       [&] {
         reading.reset();
         reader.reset();
       }},
  };
  // Three households, where the old table has one: finding 00010103 afterwards proves that the new
  // list was applied.
  const char* kNewList = R"(["00010101;1;;;Smith;;;9999","00010102;1;;;Jones;;;5678","00010103;1;;;Brown;;;0000"])";
  for (const Case& c : cases) {
    // Leftovers of the previous case are dropped and the table reseeded, including a C2 row, so
    // every case starts from the same snapshot.
    exec_sql(file(),
             "DROP TABLE IF EXISTS child; DROP TABLE IF EXISTS parent; DROP TRIGGER IF EXISTS orphan;"
             "DELETE FROM system_user; INSERT INTO system_user (CID, ID, SubID, Password) VALUES "
             "('C1', '00010101', 1, '1234'), ('C1', '00010101', 2, NULL), ('C2', '00020101', 1, 'x');");
    const std::vector<std::string> before = all_rows();
    db.lumoraxdb_change = 0;
    auto run = [&](std::string& reply) {
      return c.insert ? data::commnity_op_batch_insert(reply, db, "C1", kNewList)
                      : data::commnity_op_batch_update(reply, db, "C1", kNewList);
    };
    // mend_it runs right after the batch and before any expectation, so the lock and triggers are
    // gone even if a check fails.
    c.break_it();
    std::string reply;
    testutil::LogCapture log;
    // -4 is expected for every step that fails, whether the delete, an insert or the commit.
    EXPECT_EQ(run(reply), -4) << c.name;
    c.mend_it();
    EXPECT_EQ(reply, c.insert ? "\"batch insert failed, nothing changed\"" : "\"batch update failed, nothing changed\"")
        << c.name;
    EXPECT_TRUE(log.contains("every household is kept as it was")) << c.name;
    EXPECT_EQ(all_rows(), before) << c.name;
    EXPECT_EQ(db.lumoraxdb_change, 0) << c.name;

    // Rolled back, not left open: the next batch goes through.
    exec_sql(file(), "DROP TRIGGER IF EXISTS orphan;");
    reply.clear();
    // Only a connection whose failed transaction was rolled back can commit this second batch.
    EXPECT_EQ(run(reply), 0) << c.name << ": " << reply;
    EXPECT_EQ(count_rows(file(), "ID = '00010103'"), 1) << c.name;
  }
}

// List entries must be quoted strings. Without quotes both loads return -1 and leave the single
// seeded row alone.
TEST_F(OpsTest, BatchTextWithoutQuotesIsAFormatError) {
  exec_sql(file(), "INSERT INTO system_user (CID, ID, SubID) VALUES ('C1', '00019999', 1);");
  // Both functions have the same signature, so the initializer list deduces one function-pointer
  // type.
  for (auto op : {data::commnity_op_batch_insert, data::commnity_op_batch_update}) {
    std::string reply;
    EXPECT_EQ(op(reply, db, "C1", "[00010101;1;;;Smith;;;1234]"), -1);
    EXPECT_EQ(reply, "\"calllist file format error\"");
    EXPECT_EQ(count_rows(file()), 1);
  }
}

class BatchUpdateTest : public OpsTest {
 protected:
  // Setup builds three households by batch insert, adds a phone to each and overwrites every stamp
  // with 'earlier', so any rewrite shows. masterflg is 1 so that a changed batch must notify and
  // broadcast.
  void SetUp() override {
    OpsTest::SetUp();
    std::string reply;
    ASSERT_EQ(data::commnity_op_batch_insert(reply, db, "C1", kList), 0);
    // Each household has a phone, and every row an earlier time stamp.
    exec_sql(file(),
             "INSERT INTO system_user (CID, ID, SubID, UNID) VALUES ('C1', '00010101', 2, 'u1'),"
             "('C1', '00010102', 2, 'u2'), ('C1', '00010103', 2, 'u3');"
             "UPDATE system_user SET TimeStamp = 'earlier';");
    db.lumoraxdb_change = 0;
    db.masterflg = 1;
    record_hooks();
  }
  // Setup loads this list, so passing it again to batch update is a list with no differences.
  static constexpr const char* kList =
      R"(["00010101;1;;;Smith;;;1111","00010102;1;;;Jones;;;2222","00010103;1;;;Brown;;;3333"])";
};

// An identical list must leave every row, stamp and phone as it was, with no flag, notification or
// broadcast. The log still shows the cache being created and removed.
TEST_F(BatchUpdateTest, UnchangedListChangesNothing) {
  std::vector<std::string> before = all_rows();
  std::string reply;
  testutil::LogCapture log;
  EXPECT_EQ(data::commnity_op_batch_update(reply, db, "C1", kList), 0);
  EXPECT_THAT(reply, MatchesRegex(R"(\{"message":"successfully batch update","usetime":"[0-9]+ ms"\})"));
  EXPECT_EQ(all_rows(), before);
  EXPECT_EQ(db.lumoraxdb_change, 0);
  EXPECT_TRUE(notified.empty());
  EXPECT_EQ(broadcasts, 0);
  EXPECT_TRUE(log.contains("################ create_cache_db [OK] #####################\n"));
  EXPECT_TRUE(log.contains("################ delete_cache_db [OK] #####################\n"));
}

// Unlike batch insert, batch update keeps households that are missing from the list. A name-only
// change is applied in place, while a new password rewrites the household with a fresh stamp and
// drops its phone.
TEST_F(BatchUpdateTest, ChangedHouseholdsAreUpdatedReplacedOrAdded) {
  // Smith's name changes, Jones's password changes, 00010104 is new, Brown is not in the list.
  const char* list = R"(["00010101;1;;;Smith & Co 100%;;;1111","00010102;1;;;Jones;;;9999","00010104;1;;;New;;;4444"])";
  std::string reply;
  testutil::LogCapture log;
  EXPECT_EQ(data::commnity_op_batch_update(reply, db, "C1", list), 0);
  // The '&' and '%' in the list reach the table as they are, without the URL decoding register
  // applies.
  EXPECT_TRUE(log.contains("[update DisplayName] cid=C1, id=00010101, DisplayName=Smith & Co 100%\n"));
  const std::string now = db.timestamp_text();
  struct Check {
    const char* where;
    const char* column;
    std::string want;
  } checks[] = {
      // The name changes in place; the time stamp and the phone stay.
      {"ID = '00010101' AND SubID = 1", "DisplayName || '|' || TimeStamp", "Smith & Co 100%|earlier"},
      {"ID = '00010101' AND SubID = 2", "UNID", "u1"},
      // A new password replaces the household: its phone is gone.
      {"ID = '00010102' AND SubID = 1", "Password || '|' || DisplayName || '|' || TimeStamp", "9999|Jones|" + now},
      {"ID = '00010102' AND SubID = 2", "UNID", "(no row)"},
      // Absent from the list: left as it was.
      {"ID = '00010103' AND SubID = 1", "Password || '|' || TimeStamp", "3333|earlier"},
      {"ID = '00010103' AND SubID = 2", "UNID", "u3"},
      // New.
      {"ID = '00010104'", "CID || '|' || SubID || '|' || Password || '|' || DisplayName", "C1|1|4444|New"},
  };
  for (const auto& c : checks) EXPECT_EQ(value(c.column, c.where), c.want) << c.where;
  EXPECT_EQ(db.lumoraxdb_change, 1);
  EXPECT_EQ(notified, std::vector<std::string>{"????"});
  EXPECT_EQ(broadcasts, 1);

  // Applying the same list again changes nothing more.
  std::vector<std::string> after = all_rows();
  // Reset so the repeat is judged on its own: applying the same list twice must change nothing
  // more.
  db.lumoraxdb_change = 0;
  reply.clear();
  EXPECT_EQ(data::commnity_op_batch_update(reply, db, "C1", list), 0);
  EXPECT_EQ(all_rows(), after);
  EXPECT_EQ(db.lumoraxdb_change, 0);
}

}  // namespace
