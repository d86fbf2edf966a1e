#include "data/community_db.h"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/archive.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "core/netlib.h"
#include "core/secrets.h"

namespace data {

using base::logf;
using core::SettingsData;

std::string timestamp_code(std::string_view timestamp_text) {
  return fmt::sprintf("%06X", base::calTimestamp(timestamp_text));
}

// ---- the owner object ----

CommunityDb::CommunityDb(std::string path, core::Settings& settings, base::Clock& clock, CommunityHooks hooks)
    : path_(std::move(path)), settings_(settings), clock_(clock), hooks_(std::move(hooks)) {}

CommunityDb::~CommunityDb() { close(); }

std::string CommunityDb::timestamp_text() const { return base::getTimestamp(clock_.local_time()); }

int CommunityDb::open() {
  std::lock_guard lock(mutex_);
  conn_.reset();
  conn_ = community_db_open(path_);
  return conn_ ? 0 : -1;
}

void CommunityDb::close() {
  std::lock_guard lock(mutex_);
  conn_.reset();
}

bool CommunityDb::is_open() const {
  std::lock_guard lock(mutex_);
  return conn_ != nullptr;
}

int CommunityDb::with_connection(int failure_result, const std::function<int(SQLite::Database*)>& op) {
  std::lock_guard lock(mutex_);
  try {
    return op(conn_.get());
  } catch (const std::exception& e) {
    logf("[community db] %s\n", e.what());
    return failure_result;
  }
}

int CommunityDb::swap_file(const std::function<void()>& move_files) {
  std::lock_guard lock(mutex_);
  conn_.reset();
  move_files();
  conn_ = community_db_open(path_);
  if (!conn_) return -1;
  community_db_checktable(*conn_, "CallOutTel");
  return 0;
}

void CommunityDb::notify_duzidiz_db_update(const std::string& md5) const {
  if (hooks_.notify_db_update) hooks_.notify_db_update(md5);
}

void CommunityDb::broadcast_download_iptable() const {
  if (hooks_.broadcast_download_iptable) hooks_.broadcast_download_iptable();
}

void CommunityDb::arm_backup_countdown(int minutes) const {
  if (hooks_.arm_backup_countdown) hooks_.arm_backup_countdown(minutes);
}

// ---- opening and the schema ----

std::unique_ptr<SQLite::Database> community_db_open(const std::string& path) {
  // Every household's password is in the file: it is made owner-only before SQLite opens it (SQLite
  // would make it 0644, and gives its journal the file's mode), and a wider existing one is narrowed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, base::kOwnerOnly);
  if (fd >= 0) ::close(fd);
  base::narrow_to_owner(path);
  std::unique_ptr<SQLite::Database> conn;
  try {
    conn =
        std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
  } catch (const std::exception&) {
    return nullptr;
  }
  conn->tryExec(kCreateSystemUser);
  return conn;
}

namespace {

struct ColumnCensus {
  int named = 0;  // columns bearing the asked name
  bool TimeStamp = false;
  bool Mifare = false;
  bool Designated = false;
  bool VK1 = false;
};

// Reads the table's columns; false when the table information cannot be read.
bool take_census(SQLite::Database& conn, const std::string& column, ColumnCensus& census) {
  std::optional<SQLite::Statement> pragma;
  try {
    pragma.emplace(conn, "PRAGMA table_info(system_user);");
  } catch (const std::exception&) {
    return false;
  }
  while (pragma->tryExecuteStep() == SQLITE_ROW) {
    std::string name = pragma->getColumn(1).getText();
    if (name == column) ++census.named;
    if (name == "TimeStamp") census.TimeStamp = true;
    if (name == "Mifare") census.Mifare = true;
    if (name == "Designated") census.Designated = true;
    if (name == "VK1") census.VK1 = true;
  }
  return true;
}

// One ALTER statement; one that cannot be prepared is skipped without a word.
void alter_table(SQLite::Database& conn, const char* sql, const char* column) {
  std::optional<SQLite::Statement> st;
  try {
    st.emplace(conn, sql);
  } catch (const std::exception&) {
    return;
  }
  int rc = st->tryExecuteStep();
  logf("ALTER TABLE COLUMN %s return : %d\n", column, rc);
}

bool is_identifier(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A file that opens as a database whose system_user table has the CallOutTel column.
bool is_community_db_file(const std::string& path) {
  if (!base::file_exist(path)) return false;
  try {
    SQLite::Database candidate(path, SQLite::OPEN_READONLY);
    ColumnCensus census;
    return take_census(candidate, "CallOutTel", census) && census.named > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int community_db_md5(CommunityDb& db, std::string& hex) {
  int r = db.with_connection(
      -1, [&](SQLite::Database*) { return core::calculate_md5(db.path(), hex, db.settings(), &SettingsData::DBMD5); });
  if (r < 0) logf("LUMORAX Db get MD5 Error!\n");
  return r;
}

int community_db_checktable(SQLite::Database& conn, const std::string& column) {
  ColumnCensus census;
  if (!take_census(conn, column, census)) {
    logf("[community_db_checktable] sqlite3_prepare_v2 error\n");
    return 0;
  }
  if (!census.TimeStamp) alter_table(conn, "ALTER TABLE system_user ADD COLUMN TimeStamp TEXT(32);", "TimeStamp");
  if (!census.Mifare) alter_table(conn, "ALTER TABLE system_user ADD COLUMN Mifare TEXT(256);", "Mifare");
  if (!census.Designated) {
    alter_table(conn, "ALTER TABLE system_user ADD COLUMN Designated TEXT(16);", "Designated");
  }
  if (!census.VK1) {
    // Only VK1 is looked at: the four key columns always came together.
    alter_table(conn, "ALTER TABLE system_user ADD VK1 TEXT(64);", "VK1");
    alter_table(conn, "ALTER TABLE system_user ADD VK2 TEXT(64);", "VK2");
    alter_table(conn, "ALTER TABLE system_user ADD VK3 TEXT(64);", "VK3");
    alter_table(conn, "ALTER TABLE system_user ADD VK4 TEXT(64);", "VK4");
  }
  return census.named;
}

int community_db_checktable(CommunityDb& db, const std::string& column) {
  return db.with_connection(0,
                            [&](SQLite::Database* conn) { return conn ? community_db_checktable(*conn, column) : 0; });
}

int community_db_deletetable(CommunityDb& db, const std::string& table) {
  if (!is_identifier(table)) return -1;
  int r = db.with_connection(-1, [&](SQLite::Database* conn) {
    if (!conn) return -1;
    return conn->tryExec("DELETE FROM " + table + ";") == SQLITE_OK ? 0 : -1;
  });
  if (r == 0) db.lumoraxdb_change = 1;
  return r;
}

int community_db_startup_check(CommunityDb& db, const std::function<void(int)>& sleep_ms) {
  auto wait = [&](int ms) {
    if (sleep_ms) {
      sleep_ms(ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  };
  core::Settings& settings = db.settings();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (db.open() != 0) {
      logf("Cannot open Community DB [%s]\n", db.path());
      return -1;
    }
    if (settings.get(&SettingsData::DBMD5).empty()) {
      std::string hex;
      if (community_db_md5(db, hex) == 1) {
        db.notify_duzidiz_db_update(hex);
        if (db.masterflg == 1 && hex != settings.get(&SettingsData::DBBACKUPMD5)) {
          db.arm_backup_countdown(settings.get(&SettingsData::DBBackupTM));
        }
      }
    }
    if (community_db_checktable(db, "CallOutTel") != 0) return 0;

    // Too old to bring up to date: start again with an empty file.
    logf("BD Version is old, Delete DB file %s ....\n", db.path());
    db.close();
    settings.set(&SettingsData::DBMD5, "");
    wait(1000);
    base::delete_file(db.path());
    if (attempt < 4) wait(1000);
  }
  return -1;
}

// ---- the in-memory snapshot ----

std::unique_ptr<SQLite::Database> create_cache_db(SQLite::Database& main) {
  std::unique_ptr<SQLite::Database> cache;
  try {
    cache = std::make_unique<SQLite::Database>(":memory:",
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
  } catch (const std::exception&) {
    logf("################ error 3 #####################\n");
    return nullptr;
  }
  cache->tryExec("CREATE TABLE IF NOT EXISTS system_user(ID TEXT(8), DisplayName TEXT(128), Password TEXT(32));");
  cache->tryExec("CREATE INDEX IDINDEX ON system_user (ID);");
  cache->tryExec("begin;");
  try {
    std::optional<SQLite::Statement> select;
    try {
      select.emplace(main, "SELECT ID, DisplayName, Password FROM system_user WHERE SubID = 1 ORDER BY ID;");
    } catch (const std::exception&) {
      logf("################ error 2 #####################\n");
      return nullptr;
    }
    std::optional<SQLite::Statement> insert;
    try {
      insert.emplace(*cache, "INSERT INTO system_user (ID, DisplayName, Password) VALUES (?, ?, ?);");
    } catch (const std::exception&) {
      logf("################ error 1 #####################\n");
      return nullptr;
    }
    while (select->tryExecuteStep() == SQLITE_ROW) {
      for (int i = 0; i < 3; ++i) insert->bind(i + 1, select->getColumn(i).getText());
      insert->tryExecuteStep();
      insert->tryReset();
    }
  } catch (const std::exception& e) {
    logf("[create_cache_db] %s\n", e.what());
    return nullptr;
  }
  cache->tryExec("commit;");
  logf("################ create_cache_db [OK] #####################\n");
  return cache;
}

// ---- backup and restore ----

namespace {

// A fresh directory only this process can enter, beside the database file (the working directory, which
// the web service does not serve); "" when it cannot be made.
std::string make_staging_dir(const std::string& db_path) {
  std::string parent = std::filesystem::path(db_path).parent_path().string();
  std::string pattern = (parent.empty() ? std::string(".") : parent) + "/.backup-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

}  // namespace

int make_db_backup(CommunityDb& db, const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    logf("Create dir : %s\n", dir);
    if (base::CreateDir(dir) != 0) {
      logf("canno make dir : %s\n", dir);
      return -1;
    }
  }
  // The plain copy holds every household's password. The archive's directory may be served without a
  // login (./web/Download/zip), so the copy is staged in a private directory and removed once zipped.
  const std::string staging = make_staging_dir(db.path());
  if (staging.empty()) {
    logf("canno make dir : %s\n", dir);
    return -1;
  }
  const std::string sub = staging + "/localcms";
  const std::string copy = sub + "/localcms.db";
  const std::string sums = sub + "/MD5SUMS";
  int r = -1;
  if (base::CreateDir(sub) == 0) {
    // Copied under the lock: no transaction is half written while the bytes are read.
    int copied = db.with_connection(-1, [&](SQLite::Database*) { return base::copy_file(db.path(), copy); });
    std::string md5 = db.settings().get(&SettingsData::DBMD5);
    if (copied == 0 && base::write_file(sums, md5.data(), md5.size()) == 0) {
      r = base::compress_file_to_zip(core::secrets().BackupZipPassword, base::ZipPathMode::after_prefix, staging + "/",
                                     dir + "/localcms.zip", {copy, sums});
    }
  }
  std::filesystem::remove_all(staging, ec);
  // Earlier versions left their plain copy beside the archive.
  std::filesystem::remove(dir + "/localcms/localcms.db", ec);
  std::filesystem::remove(dir + "/localcms/MD5SUMS", ec);
  return r == 0 ? 0 : -1;
}

int make_db_restore(CommunityDb& db, const std::string& dir) {
  std::string source = dir + "/localcms/localcms.db";
  std::string bak = db.path() + ".bak";
  std::string bak1 = db.path() + ".bak1";
  // A missing or foreign file would leave the gateway with an empty database: keep the live one.
  if (!is_community_db_file(source)) {
    logf("Restore file %s is not a community database\n", source);
    return -1;
  }
  if (base::copy_file(source, bak1) != 0) return -1;
  if (base::file_exist(bak)) base::delete_file(bak);
  int r = db.swap_file([&] {
    base::rename_file(db.path(), bak);
    base::narrow_to_owner(bak);  // the previous file keeps its mode through the rename
    base::rename_file(bak1, db.path());
  });
  if (r != 0) {
    logf("Cannot open Community DB [%s]\n", db.path());
    return -1;
  }
  std::string hex;
  if (community_db_md5(db, hex) == 1) db.notify_duzidiz_db_update(hex);
  return 0;
}

}  // namespace data
