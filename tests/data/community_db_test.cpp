// The community database file: creation, the start-up check and migration, the snapshot, backup and restore.
#include "data/community_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/archive.h"
#include "base/files.h"
#include "core/secrets.h"
#include "data/community_ops.h"
#include "db_fixture.h"

namespace {

using datatest::column_names;
using datatest::count_rows;
using datatest::exec_sql;
using datatest::kColumns;
using datatest::query_column;

// The first n columns of the current table, as an older version of the gateway made it.
std::string old_create(size_t n) {
  std::string sql = "CREATE TABLE system_user(";
  const char* types[] = {"TEXT(16)", "TEXT(8)",    "TEXT(32)",   "TEXT(64)",  "TEXT(64)", "TEXT(256)", "INTEGER(1)",
                         "TEXT(32)", "INTEGER(1)", "INTEGER(1)", "TEXT(8)",   "TEXT(64)", "TEXT(32)",  "TEXT(16)",
                         "TEXT(32)", "TEXT(128)",  "TEXT(32)",   "TEXT(256)", "TEXT(16)"};
  // The first column has no leading comma, so n = 2 gives "CREATE TABLE system_user(" followed by
  // the first two names of kColumns typed TEXT(16) and TEXT(8), then ");". The types array has 19
  // entries, so n must not exceed 19.
  for (size_t i = 0; i < n; ++i) sql += (i ? ", " : "") + kColumns[i] + " " + types[i];
  return sql + ");";
}

class CommunityDbTest : public datatest::DbTest {
 protected:
  // The check gets a callback that records each requested wait in sleeps instead of sleeping, so
  // tests can assert the waits without being delayed by them.
  int startup() {
    return data::community_db_startup_check(db, [this](int ms) { sleeps.push_back(ms); });
  }
  // Milliseconds passed to the sleep callback, in call order; a test reads it only after its own
  // startup().
  std::vector<int> sleeps;
};

TEST_F(CommunityDbTest, NewFileHasEveryColumnInOrder) {
  record_hooks();
  ASSERT_EQ(startup(), 0);
  EXPECT_TRUE(db.is_open());
  EXPECT_EQ(column_names(file()), kColumns);
  // A freshly created file needs no waits.
  EXPECT_TRUE(sleeps.empty());
  // DBMD5 was empty: the file is hashed, the INI key written and the management application told.
  std::string md5 = base::md5_of_file(file()).value();
  EXPECT_EQ(settings.get(&core::SettingsData::DBMD5), md5);
  EXPECT_NE(dir.read("Mirevale.ini").find(md5), std::string::npos);
  EXPECT_EQ(notified, std::vector<std::string>{md5});
}

TEST_F(CommunityDbTest, OlderTablesGainTheMissingColumnsAndKeepTheirRows) {
  // A table of 16 columns ends at CallOutTel, 19 ends just before VK1, and 23 is the whole current
  // table; missing columns must be added by ALTER without touching rows.
  struct Case {
    const char* name;
    size_t columns;                  // how many of today's columns the old table has
    std::vector<std::string> added;  // the ALTER lines expected
  } cases[] = {
      {"before TimeStamp", 16, {"TimeStamp", "Mifare", "Designated", "VK1", "VK2", "VK3", "VK4"}},
      {"before the keys", 19, {"VK1", "VK2", "VK3", "VK4"}},
      {"current", 23, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no file and an empty DBMD5, so earlier cases cannot leak into it.
    db.close();
    std::filesystem::remove(file());
    settings.set(&core::SettingsData::DBMD5, "");
    // The current case uses the gateway's own CREATE statement rather than old_create, since types
    // holds only 19 column types.
    exec_sql(file(), c.columns == 23 ? std::string(data::kCreateSystemUser) : old_create(c.columns));
    // The second row carries NULLs, to show that the added columns leave existing NULL values as
    // they were.
    exec_sql(file(),
             "INSERT INTO system_user (CID, ID, SubID, DisplayName, CallOutTel) VALUES "
             "('C1', '00010101', 1, 'Smith', '111'), ('C1', '00010101', 2, NULL, NULL);");
    testutil::LogCapture log;
    ASSERT_EQ(startup(), 0);
    EXPECT_EQ(column_names(file()), kColumns);
    // query_column reports a NULL value as the text "NULL".
    EXPECT_EQ(query_column(file(), "SELECT DisplayName FROM system_user ORDER BY SubID;"),
              (std::vector<std::string>{"Smith", "NULL"}));
    EXPECT_EQ(query_column(file(), "SELECT CallOutTel FROM system_user WHERE SubID = 1;").at(0), "111");
    // For each of the seven later columns, the ALTER log line must appear exactly when that column
    // was among those expected to be added.
    for (const char* column : {"TimeStamp", "Mifare", "Designated", "VK1", "VK2", "VK3", "VK4"}) {
      bool expected = std::find(c.added.begin(), c.added.end(), column) != c.added.end();
      EXPECT_EQ(log.contains(std::string("ALTER TABLE COLUMN ") + column + " return : 101\n"), expected) << column;
    }
    // Every case here still has CallOutTel, so the file is never dropped.
    EXPECT_FALSE(log.contains("BD Version is old"));
  }
}

// With 15 columns CallOutTel is absent, which makes the check delete the file and create an empty
// current one, losing the row.
TEST_F(CommunityDbTest, TableWithoutCallOutTelIsReplacedByAnEmptyOne) {
  exec_sql(file(), old_create(15));
  exec_sql(file(), "INSERT INTO system_user (CID, ID, SubID) VALUES ('C1', '00010101', 1);");
  // A non-empty digest would normally skip hashing; this shows that dropping the file also
  // discards it.
  settings.set(&core::SettingsData::DBMD5, "0123456789abcdef0123456789abcdef");
  testutil::LogCapture log;
  ASSERT_EQ(startup(), 0);
  EXPECT_TRUE(log.contains("BD Version is old, Delete DB file " + file() + " ....\n"));
  EXPECT_EQ(column_names(file()), kColumns);
  EXPECT_EQ(count_rows(file()), 0);
  // Two waits of 1000 ms each are requested around the replacement.
  EXPECT_EQ(sleeps, (std::vector<int>{1000, 1000}));
  // The stored digest was dropped with the old file, so the new file is hashed.
  EXPECT_EQ(settings.get(&core::SettingsData::DBMD5), base::md5_of_file(file()).value());
}

TEST_F(CommunityDbTest, FileThatCannotBeOpenedEndsTheCheck) {
  // The "missing" subdirectory is never created, so the file cannot be opened there.
  data::CommunityDb nowhere(dir.file("missing/localcms.db"), settings, clock);
  testutil::LogCapture log;
  // The check returns -1 and leaves the object closed.
  EXPECT_EQ(data::community_db_startup_check(nowhere, [](int) {}), -1);
  EXPECT_TRUE(log.contains("Cannot open Community DB [" + dir.file("missing/localcms.db") + "]\n"));
  EXPECT_FALSE(nowhere.is_open());
}

TEST_F(CommunityDbTest, MasterArmsTheBackupWhenTheDigestDiffersFromTheBackedUpOne) {
  // Arming happens only when the gateway is master, the digest was computed in this check, and it
  // differs from DBBACKUPMD5. The armed value is the DBBackupTM setting, here 30.
  struct Case {
    const char* name;
    uint8_t master;
    bool backup_matches;
    std::string stored_md5;  // DBMD5 before the check: not empty means no hashing
    std::vector<int> armed;
    size_t notifications;
  } cases[] = {
      {"master, new contents", 1, false, "", {30}, 1},
      {"master, already backed up", 1, true, "", {}, 1},
      {"not master", 0, false, "", {}, 1},
      {"digest already known", 1, false, "0123456789abcdef0123456789abcdef", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.close();
    std::filesystem::remove(file());
    exec_sql(file(), data::kCreateSystemUser);
    // Hooks and their recorders are reset for each case, so armed and notified hold only this
    // check's calls.
    record_hooks();
    notified.clear();
    armed.clear();
    db.masterflg = c.master;
    settings.set(&core::SettingsData::DBBackupTM, int16_t(30));
    settings.set(&core::SettingsData::DBMD5, c.stored_md5);
    // When backup_matches is set, DBBACKUPMD5 is set to the digest of the file just created;
    // otherwise it is left empty.
    settings.set(&core::SettingsData::DBBACKUPMD5, c.backup_matches ? base::md5_of_file(file()).value() : "");
    ASSERT_EQ(startup(), 0);
    EXPECT_EQ(armed, c.armed);
    EXPECT_EQ(notified.size(), c.notifications);
  }
}

TEST_F(CommunityDbTest, CheckTableCountsTheNamedColumn) {
  ASSERT_EQ(db.open(), 0);
  // Returns 1 when the column exists and 0 when it does not; a closed database also gives 0.
  EXPECT_EQ(data::community_db_checktable(db, "CallOutTel"), 1);
  EXPECT_EQ(data::community_db_checktable(db, "VK4"), 1);
  EXPECT_EQ(data::community_db_checktable(db, "Nothing"), 0);
  db.close();
  EXPECT_EQ(data::community_db_checktable(db, "CallOutTel"), 0);
}

TEST_F(CommunityDbTest, DeleteTableEmptiesItAndSetsTheChangeFlag) {
  ASSERT_EQ(db.open(), 0);
  exec_sql(file(), "INSERT INTO system_user (CID, ID, SubID) VALUES ('C1', '1', 1), ('C2', '2', 1);");
  // A name carrying extra SQL is refused with -1, so both rows stay and the change flag is left
  // unset.
  EXPECT_EQ(data::community_db_deletetable(db, "system_user; DROP TABLE system_user"), -1);
  EXPECT_EQ(count_rows(file()), 2);
  EXPECT_EQ(db.lumoraxdb_change, 0);
  // A plain table name empties the table and sets lumoraxdb_change to 1.
  EXPECT_EQ(data::community_db_deletetable(db, "system_user"), 0);
  EXPECT_EQ(count_rows(file()), 0);
  EXPECT_EQ(db.lumoraxdb_change, 1);
}

TEST_F(CommunityDbTest, SnapshotHoldsTheMainRecordsOfEveryCommunity) {
  ASSERT_EQ(db.open(), 0);
  // C1 has two IDs with SubID 1 and one SubID 2 row, and C2 has one row, so the snapshot should
  // hold three rows drawn from both CIDs.
  exec_sql(file(),
           "INSERT INTO system_user (CID, ID, SubID, DisplayName, Password) VALUES "
           "('C1', '00010102', 1, 'Jones', 'p2'), ('C1', '00010101', 1, NULL, 'p1'), "
           "('C1', '00010101', 2, 'phone', 'x'), ('C2', '00020101', 1, 'Other', 'p3');");
  testutil::LogCapture log;
  // The lambda returns 3 when all checks pass, and -1, -2 or -3 to tell which check failed; its
  // value comes back as the value of with_connection here.
  int rows = db.with_connection(-1, [](SQLite::Database* conn) {
    std::unique_ptr<SQLite::Database> cache = data::create_cache_db(*conn);
    if (!cache) return -1;
    SQLite::Statement index(*cache, "SELECT name FROM sqlite_master WHERE type = 'index';");
    // Only the first index row is read, and its name must be IDINDEX.
    if (!index.executeStep() || index.getColumn(0).getString() != "IDINDEX") return -2;
    SQLite::Statement st(*cache,
                         "SELECT ID || '|' || IFNULL(DisplayName, 'NULL') || '|' || Password "
                         "FROM system_user ORDER BY ID;");
    std::string all;
    while (st.executeStep()) all += st.getColumn(0).getString() + " ";
    // The ordered IDs show the SubID 2 row was skipped, and the empty middle field for 00010101
    // shows NULL became empty text, because IFNULL would otherwise have yielded "NULL".
    return all == "00010101||p1 00010102|Jones|p2 00020101|Other|p3 " ? 3 : -3;
  });
  EXPECT_EQ(rows, 3);  // a NULL DisplayName is copied as empty text, phones are left out
  EXPECT_TRUE(log.contains("################ create_cache_db [OK] #####################\n"));
}

class BackupTest : public CommunityDbTest {
 protected:
  // The zip password is set before startup so every backup made in these tests is encrypted with a
  // known key; TearDown puts back empty secrets.
  void SetUp() override {
    core::Secrets s;
    s.BackupZipPassword = "k3y-for-tests";
    core::set_secrets(s);
    ASSERT_EQ(startup(), 0);
    // One known row, used to tell a restored file from a changed live one.
    exec_sql(file(), "INSERT INTO system_user (CID, ID, SubID, DisplayName) VALUES ('C1', '00010101', 1, 'Smith');");
  }
  void TearDown() override { core::set_secrets(core::Secrets{}); }
};

// The names in a directory, sorted.
std::vector<std::string> listing(const std::string& path) {
  std::vector<std::string> names;
  // Only file names are kept, and they are sorted so that a comparison does not depend on
  // directory order.
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  // Only the permission bits are returned; a failed stat gives 01000, which no value masked with
  // 0777 can equal, so a missing file never passes as 0600.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

// The database, its journal, its backups and the settings file hold every household's password: they are
// made owner-only, and one found with a wider mode is narrowed when the gateway next opens or writes it.
TEST_F(BackupTest, DatabaseSettingsAndTheirBackupsAreOwnerOnly) {
  const std::string zipdir = dir.file("zip");
  const std::string unzipdir = dir.file("unzip");
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> write;
  };
  // Each case pairs a path with an action that creates or rewrites it; the journal case has an
  // empty path because its file exists only inside the transaction.
  const Case cases[] = {
      {"database", file(), [&] { ASSERT_EQ(db.open(), 0); }},
      {"journal of a write in progress", "",
       [&] {
         db.with_connection(-1, [&](SQLite::Database* conn) {
           // An open write transaction keeps the journal file in place long enough for its mode to
           // be read before the rollback.
           conn->exec("BEGIN; INSERT INTO system_user (CID, ID, SubID) VALUES ('C1', '00010109', 1);");
           EXPECT_EQ(mode_of(file() + "-journal"), 0600u);
           conn->exec("ROLLBACK;");
           return 0;
         });
       }},
      {"backup archive", zipdir + "/localcms.zip", [&] { ASSERT_EQ(data::make_db_backup(db, zipdir), 0); }},
      {"database restored", file(),
       [&] {
         ASSERT_EQ(data::make_db_backup(db, zipdir), 0);
         ASSERT_EQ(base::uncompress_zip_to_file("k3y-for-tests", zipdir + "/localcms.zip", unzipdir), 0);
         // The candidate is widened to 0644 so that the restore itself must narrow the installed
         // file.
         ASSERT_EQ(chmod((unzipdir + "/localcms/localcms.db").c_str(), 0644), 0);
         ASSERT_EQ(data::make_db_restore(db, unzipdir), 0);
         // The previous live file, kept as .bak, must also be owner-only.
         EXPECT_EQ(mode_of(file() + ".bak"), 0600u);
       }},
      {"settings file", dir.file("Mirevale.ini"), [&] { settings.update(&core::SettingsData::CID, "C9"); }},
      {"settings backup", dir.file("Mirevale.ini.bak"),
       [&] {
         settings.update(&core::SettingsData::CID, "C8");
         settings.update(&core::SettingsData::CID, "C7");
       }},
  };
  // Each action runs twice, once creating the file and once after it was widened to 0644, to show
  // that the mode is narrowed on a later write.
  for (const Case& c : cases) {
    // Once as the gateway makes the file, once over a copy that is readable by everyone.
    c.write();
    if (c.path.empty()) continue;  // the journal is looked at while it exists
    EXPECT_EQ(mode_of(c.path), 0600u) << c.name;
    ASSERT_EQ(chmod(c.path.c_str(), 0644), 0) << c.name;
    c.write();
    EXPECT_EQ(mode_of(c.path), 0600u) << c.name << " (was 0644)";
  }
}

TEST_F(BackupTest, ArchiveHoldsTheFileAndItsDigestUnderThePassword) {
  // make_db_backup must create the missing directory chain and log that it did.
  std::string zipdir = dir.file("web/Download/zip");  // does not exist yet
  testutil::LogCapture log;
  ASSERT_EQ(data::make_db_backup(db, zipdir), 0);
  EXPECT_TRUE(log.contains("Create dir : " + zipdir + "\n"));
  std::string archive = zipdir + "/localcms.zip";
  // The archive's directory may be served without a login: no plain copy stays there, nor in a staging
  // directory, and a copy an earlier version left is removed.
  EXPECT_EQ(listing(zipdir), std::vector<std::string>{"localcms.zip"});
  // No staging file starting with ".backup-" may remain next to the database.
  for (const std::string& name : listing(std::filesystem::path(file()).parent_path())) {
    EXPECT_NE(name.rfind(".backup-", 0), 0u) << name;
  }
  // A plain copy planted where an earlier layout stored it must be removed by the next backup.
  dir.write("web/Download/zip/localcms/localcms.db", "an earlier plain copy");
  ASSERT_EQ(data::make_db_backup(db, zipdir), 0);
  EXPECT_FALSE(std::filesystem::exists(zipdir + "/localcms/localcms.db"));

  // Exactly two entries, stored below localcms/.
  std::string list = dir.file("names.txt");
  // unzip -Z1 lists one entry name per line, in stored order.
  ASSERT_EQ(testutil::shell("unzip -Z1 '" + archive + "' > '" + list + "'"), 0);
  EXPECT_EQ(dir.read("names.txt"), "localcms/localcms.db\nlocalcms/MD5SUMS\n");

  // The unzip tool opens it with the password, and not without it.
  std::string out = dir.file("out");
  // Extraction with a wrong password must fail; its error output is discarded.
  EXPECT_NE(testutil::shell("unzip -qq -P wrong '" + archive + "' -d '" + out + "-bad' 2>/dev/null"), 0);
  ASSERT_EQ(testutil::shell("unzip -qq -P k3y-for-tests '" + archive + "' -d '" + out + "'"), 0);
  EXPECT_EQ(base::read_file(out + "/localcms/localcms.db"), base::read_file(file()));
  // MD5SUMS holds exactly the DBMD5 setting, which the next line checks is 32 characters long.
  EXPECT_EQ(base::read_file(out + "/localcms/MD5SUMS"), settings.get(&core::SettingsData::DBMD5));
  EXPECT_EQ(settings.get(&core::SettingsData::DBMD5).size(), 32u);
}

TEST_F(BackupTest, RestoreSwapsTheFileAndKeepsThePreviousOne) {
  record_hooks();
  std::string zipdir = dir.file("zip");
  std::string unzipdir = dir.file("unzip");
  ASSERT_EQ(data::make_db_backup(db, zipdir), 0);
  ASSERT_EQ(base::uncompress_zip_to_file("k3y-for-tests", zipdir + "/localcms.zip", unzipdir), 0);
  // Changed after the backup: the restore brings back the backed-up rows.
  exec_sql(file(), "INSERT INTO system_user (CID, ID, SubID) VALUES ('C1', '00010102', 1);");
  notified.clear();

  // The live file is replaced by the candidate, the old one is kept as .bak, no .bak1 is left
  // behind, and the new digest is stored and announced once.
  ASSERT_EQ(data::make_db_restore(db, unzipdir), 0);
  EXPECT_EQ(query_column(file(), "SELECT ID FROM system_user;"), std::vector<std::string>{"00010101"});
  EXPECT_EQ(query_column(file() + ".bak", "SELECT ID FROM system_user ORDER BY ID;"),
            (std::vector<std::string>{"00010101", "00010102"}));
  EXPECT_FALSE(std::filesystem::exists(file() + ".bak1"));
  std::string md5 = base::md5_of_file(file()).value();
  EXPECT_EQ(settings.get(&core::SettingsData::DBMD5), md5);
  EXPECT_EQ(notified, std::vector<std::string>{md5});
  // The shared connection works on the new file.
  std::string reply;
  // A query through db reads the restored file, showing that the shared connection was reopened on
  // it.
  data::community_op_query(reply, db, "C1", "00010101", 0);
  EXPECT_NE(reply.find("\"DisplayName\":\"Smith\""), std::string::npos) << reply;

  // A second restore replaces the kept copy.
  ASSERT_EQ(data::make_db_restore(db, unzipdir), 0);
  // After the second restore, .bak holds the first restore's one-row file.
  EXPECT_EQ(count_rows(file() + ".bak"), 1);
  EXPECT_FALSE(std::filesystem::exists(file() + ".bak1"));
}

TEST_F(BackupTest, RestoreOfABadFileLeavesTheLiveDatabaseAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;  // writes the candidate file
  } cases[] = {
      {"missing", [](const std::string&) {}},
      {"not a database", [](const std::string& path) { std::ofstream(path) << "PK\x03\x04 garbage"; }},
      {"too old", [](const std::string& path) { exec_sql(path, old_create(15)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, numbered by its position in cases (0, 1, 2).
    std::string unzipdir = dir.file(std::string("unzip-") + std::to_string(&c - cases));
    std::filesystem::create_directories(unzipdir + "/localcms");
    c.make(unzipdir + "/localcms/localcms.db");
    std::optional<std::string> before = base::read_file(file());
    // Each bad candidate gives -1, and the live file must be byte-for-byte unchanged with neither
    // .bak nor .bak1 created.
    EXPECT_EQ(data::make_db_restore(db, unzipdir), -1);
    EXPECT_EQ(base::read_file(file()), before);
    EXPECT_FALSE(std::filesystem::exists(file() + ".bak1"));
    EXPECT_FALSE(std::filesystem::exists(file() + ".bak"));
    std::string reply;
    // The shared connection still answers queries from the untouched file.
    data::community_op_query(reply, db, "C1", "00010101", 1);
    EXPECT_NE(reply.find("Smith"), std::string::npos) << reply;
  }
}

TEST_F(BackupTest, RestoredFileOfAnOlderVersionIsBroughtUpToDate) {
  std::string unzipdir = dir.file("unzip");
  std::filesystem::create_directories(unzipdir + "/localcms");
  // A 16-column file with a password row stands in as the restored candidate.
  exec_sql(unzipdir + "/localcms/localcms.db", old_create(16));
  exec_sql(unzipdir + "/localcms/localcms.db",
           "INSERT INTO system_user (CID, ID, SubID, Password) VALUES ('C1', '00030101', 1, 'pw');");
  ASSERT_EQ(data::make_db_restore(db, unzipdir), 0);
  // The restore migrates the candidate to the full column list.
  EXPECT_EQ(column_names(file()), kColumns);
  std::string login;
  // The password survives migration, since the login string is built from it.
  EXPECT_EQ(data::community_op_getloginpasswd(db, "C1", "00030101", "1", login), 0);
  EXPECT_EQ(login, "pw000000");
}

TEST_F(BackupTest, OperationsOnOtherThreadsRunSafelyAcrossRestores) {
  std::string zipdir = dir.file("zip");
  std::string unzipdir = dir.file("unzip");
  ASSERT_EQ(data::make_db_backup(db, zipdir), 0);
  ASSERT_EQ(base::uncompress_zip_to_file("k3y-for-tests", zipdir + "/localcms.zip", unzipdir), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> bad_replies{0};
  // Each worker registers on its own SubID (2 or 3) with a changing phone name, and queries SubID
  // 0 each round; a reply that is not valid JSON is counted as bad.
  auto worker = [&](int n) {
    int i = 0;
    while (!stop) {
      std::string reply;
      data::community_op_query(reply, db, "C1", "00010101", 0);
      if (!nlohmann::json::accept(reply)) ++bad_replies;
      std::string r2;
      data::community_op_register(r2, db, "C1", "00010101", std::to_string(2 + n), "PhoneName=p" + std::to_string(i++));
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  int restored = 0;
  // The main thread restores 20 times while both workers keep running.
  for (int i = 0; i < 20; ++i) restored += data::make_db_restore(db, unzipdir) == 0;
  stop = true;
  a.join();
  b.join();
  // Every restore succeeded, no reply was malformed, and the connection is still open afterwards.
  EXPECT_EQ(restored, 20);
  EXPECT_EQ(bad_replies, 0);
  EXPECT_TRUE(db.is_open());
}

}  // namespace
