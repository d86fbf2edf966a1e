// A community database in a temporary directory with its own settings file and a fake clock,
// plus a second plain connection to look at (or prepare) the file the way another program would.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "core/settings.h"
#include "data/community_db.h"
#include "testutil.h"

namespace datatest {

// The table's columns in their order.
inline const std::vector<std::string> kColumns = {
    "CID",       "ID",     "PhoneName",  "JPUSH", "UNID", "FCM", "PhoneType",   "Password",
    "isCheck",   "SubID",  "SerialNo",   "Email", "TEL",  "PIN", "DisplayName", "CallOutTel",
    "TimeStamp", "Mifare", "Designated", "VK1",   "VK2",  "VK3", "VK4"};

// Column names of system_user in a file.
inline std::vector<std::string> column_names(const std::string& file) {
  SQLite::Database conn(file, SQLite::OPEN_READONLY);
  SQLite::Statement st(conn, "PRAGMA table_info(system_user);");
  std::vector<std::string> names;
  while (st.executeStep()) names.push_back(st.getColumn(1).getString());
  return names;
}

// Runs SQL on a file through a connection of its own (creating the file when missing).
inline void exec_sql(const std::string& file, const std::string& sql) {
  SQLite::Database conn(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  conn.exec(sql);
}

// The first column of every row of a query, as text ("NULL" for NULL).
inline std::vector<std::string> query_column(const std::string& file, const std::string& sql) {
  SQLite::Database conn(file, SQLite::OPEN_READONLY);
  SQLite::Statement st(conn, sql);
  std::vector<std::string> values;
  while (st.executeStep()) values.push_back(st.getColumn(0).isNull() ? "NULL" : st.getColumn(0).getString());
  return values;
}

inline int count_rows(const std::string& file, const std::string& where = "1") {
  return std::stoi(query_column(file, "SELECT COUNT(*) FROM system_user WHERE " + where + ";").at(0));
}

class DbTest : public ::testing::Test {
 protected:
  DbTest() { settings.set_ini_path(dir.file("Mirevale.ini")); }

  std::string file() const { return db.path(); }
  // The TimeStamp code a write made now would carry.
  std::string code_now() const { return data::timestamp_code(db.timestamp_text()); }

  // Records what the database tells the rest of the gateway.
  void record_hooks() {
    data::CommunityHooks hooks;
    hooks.notify_db_update = [this](const std::string& md5) { notified.push_back(md5); };
    hooks.broadcast_download_iptable = [this] { ++broadcasts; };
    hooks.arm_backup_countdown = [this](int minutes) { armed.push_back(minutes); };
    db.set_hooks(hooks);
  }

  testutil::TempDir dir;
  core::Settings settings;
  base::FakeClock clock;
  data::CommunityDb db{dir.file("localcms.db"), settings, clock};
  std::vector<std::string> notified;
  int broadcasts = 0;
  std::vector<int> armed;
};

}  // namespace datatest
