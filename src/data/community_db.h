// The community database ./localcms.db (table system_user): one owner object for the shared connection
// and its lock, the start-up check with schema migration, the in-memory snapshot, backup and restore.
#pragma once

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/settings.h"

namespace data {

inline constexpr const char* kCommunityDbFile = "./localcms.db";

// The statement that makes the table; its 23 columns in this order are the table's layout.
inline constexpr const char* kCreateSystemUser =
    "CREATE TABLE IF NOT EXISTS system_user(CID TEXT(16), ID TEXT(8), PhoneName TEXT(32), JPUSH TEXT(64), "
    "UNID TEXT(64), FCM TEXT(256), PhoneType INTEGER(1), Password TEXT(32), isCheck INTEGER(1), "
    "SubID INTEGER(1), SerialNo TEXT(8), Email TEXT(64), TEL TEXT(32), PIN TEXT(16), DisplayName TEXT(32), "
    "CallOutTel TEXT(128), TimeStamp TEXT(32), Mifare TEXT(256), Designated TEXT(16), VK1 TEXT(64), "
    "VK2 TEXT(64), VK3 TEXT(64), VK4 TEXT(64));";

// The TimeStamp code of a TimeStamp text as "%06X" ("000000" for a text that is not 21 characters).
std::string timestamp_code(std::string_view timestamp_text);

// What the database tells other subsystems. Each may be left empty (then nothing is sent).
// Set before any thread uses the database.
struct CommunityHooks {
  // notify_duzidiz_db_update: the board's management application learns the new MD5 (or "????");
  // returns when that request has finished.
  std::function<void(const std::string& md5)> notify_db_update;
  // SendBroadcastDownloadIptable of the management protocol.
  std::function<void()> broadcast_download_iptable;
  // Arms the timer thread's automatic backup countdown (minutes).
  std::function<void(int minutes)> arm_backup_countdown;
};

// Owns the one connection every thread shares. Each operation runs with the lock held, and a restore
// swaps the file under the same lock, so no statement ever runs on a closed or half-replaced handle.
class CommunityDb {
 public:
  CommunityDb(std::string path, core::Settings& settings, base::Clock& clock, CommunityHooks hooks = {});
  ~CommunityDb();
  CommunityDb(const CommunityDb&) = delete;
  CommunityDb& operator=(const CommunityDb&) = delete;

  const std::string& path() const { return path_; }
  core::Settings& settings() const { return settings_; }
  // The current TimeStamp text ("YY/MM/DD hh:mm:ss.mmm", local time).
  std::string timestamp_text() const;

  // community_db_open into this object (an open connection is closed first): 0, or -1 when no
  // connection could be made.
  int open();
  // community_db_close: closes the connection if there is one.
  void close();
  bool is_open() const;

  // Runs op with the lock held; op gets the connection, or null when none is open. An exception
  // thrown inside op is logged and gives failure_result.
  int with_connection(int failure_result, const std::function<int(SQLite::Database* conn)>& op);

  // Under the lock: closes the connection, runs move_files (which may replace the file), reopens the file
  // and brings its table up to date. 0, or -1 when no connection could be made afterwards.
  int swap_file(const std::function<void()>& move_files);

  void set_hooks(CommunityHooks hooks) { hooks_ = std::move(hooks); }
  void notify_duzidiz_db_update(const std::string& md5) const;
  void broadcast_download_iptable() const;
  void arm_backup_countdown(int minutes) const;

  // Set to 1 by every change of rows; the timer thread re-hashes the file and clears it.
  std::atomic<uint8_t> lumoraxdb_change{0};
  // 1 while this gateway is the community's master: changes are then announced to other devices.
  std::atomic<uint8_t> masterflg{0};

 private:
  const std::string path_;
  core::Settings& settings_;
  base::Clock& clock_;
  CommunityHooks hooks_;
  mutable std::mutex mutex_;  // held around every statement and around a swap of the file
  std::unique_ptr<SQLite::Database> conn_;
};

// Opens (creating when missing) the file read-write in serialized threading mode and runs the CREATE
// statement. Null only when no connection could be made.
std::unique_ptr<SQLite::Database> community_db_open(const std::string& path);

// Adds the columns a table of an older version lacks (TimeStamp, Mifare, Designated, VK1-VK4, in that
// order) and returns how many columns bear the given name; 0 when the table cannot be read.
// The first form is for a caller that holds the lock.
int community_db_checktable(SQLite::Database& conn, const std::string& column);
int community_db_checktable(CommunityDb& db, const std::string& column);

// "DELETE FROM <table>;" and the change flag. The name must be a plain identifier. 0 / -1.
int community_db_deletetable(CommunityDb& db, const std::string& table);

// The start-up check, up to four attempts: open, hash the file when DBMD5 is empty, and a file whose
// table has no CallOutTel column is too old: it is deleted and made anew, empty.
// 0 with the connection open; -1 when the file cannot be opened ("Cannot open Community DB [%s]").
// sleep_ms waits between the steps of a retry (the real sleep when empty).
int community_db_startup_check(CommunityDb& db, const std::function<void(int ms)>& sleep_ms = {});

// A new in-memory database holding ID, DisplayName and Password of every household main record
// (SubID 1) of the file, indexed by ID; null on failure. The caller holds the lock of main's owner.
std::unique_ptr<SQLite::Database> create_cache_db(SQLite::Database& main);

// Hashes the file into DBMD5 (and its INI key) under the lock, so no write is half done: calculate_md5's
// result (1 changed, 0 same, -1 "LUMORAX Db get MD5 Error!"). For the timer thread's re-hash.
int community_db_md5(CommunityDb& db, std::string& hex);

// Writes the backup archive "<dir>/localcms.zip" (localcms/localcms.db and localcms/MD5SUMS, encrypted
// with the secret BackupZipPassword). The plain files are staged in a private directory beside the
// database and removed afterwards; nothing but the archive is left in dir. 0, or -1.
int make_db_backup(CommunityDb& db, const std::string& dir);

// Replaces the database file by "<dir>/localcms/localcms.db"; the previous one stays as "<file>.bak".
// 0, or -1 when the new file is missing or not a community database (nothing changed) or cannot be opened.
int make_db_restore(CommunityDb& db, const std::string& dir);

}  // namespace data
