/*
 * The operations the request handlers run on the system_user table: registering, modifying,
 * replacing and deleting household rows, reading them back as JSON text or JSON files, checking
 * TimeStamp codes and passwords, and loading whole call lists. Each public operation does all of
 * its statements inside one db.with_connection call, so it holds the connection lock from first to
 * last statement; the helpers in the anonymous namespace assume that lock is already held. Replies
 * are appended to the caller's string, never replacing what it holds. A successful write raises
 * lumoraxdb_change, and register and batch update also call announce_change after with_connection
 * has returned, so a master tells the others without holding the lock.
 */
#include "data/community_ops.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "data/call_list_text.h"
#include "data/form_vars.h"

namespace data {

using base::logf;

namespace {

// Reply texts appended to the caller's string; each carries its own JSON quotes, so it can stand
// as a JSON string value.
constexpr const char* kParameterError = "\"Parameter error\"";
constexpr const char* kDatabaseFailed = "\"SQLite DataBase failed\"";
constexpr const char* kPrepareFailed = "\"Sqlite prepare failed\"";
constexpr const char* kUpdateFailed = "\"Update failed\"";
constexpr const char* kInsertFailed = "\"Insert failed\"";
constexpr const char* kDeleteFailed = "\"Delete failed\"";
constexpr const char* kDeleted = "\"successfully deleted\"";
constexpr const char* kFormatError = "\"calllist file format error\"";
constexpr const char* kBatchInsertFailed = "\"batch insert failed, nothing changed\"";
constexpr const char* kBatchUpdateFailed = "\"batch update failed, nothing changed\"";
// The Designated flags read when a household's main row has a NULL Designated: the flag of SubID n
// sits at index 2n-2, so SubIDs 1 to 4 are called and 5 to 8 are not.
constexpr const char* kDefaultDesignated = "1,1,1,1,0,0,0,0";

// ---- statements ----

using Stmt = std::optional<SQLite::Statement>;

// The prepared statement, or nothing when there is no connection or SQLite refuses the text.
Stmt prepare(SQLite::Database* conn, const std::string& sql) {
  // with_connection hands over null when no connection is open, so every caller's prepare-failed
  // branch also covers a closed database.
  if (conn == nullptr) return std::nullopt;
  try {
    // The statement is built inside the optional; SQLiteCpp's constructor throws on text SQLite
    // rejects, which is caught below.
    return Stmt(std::in_place, *conn, sql);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A write counts only when its step ends "done" and it changed at least one row (so an insert whose
// WHERE NOT EXISTS guard found the row reports failure).
bool write_step(SQLite::Statement& st) { return st.tryExecuteStep() == SQLITE_DONE && st.getChanges() > 0; }

// Binds values to the positional parameters in order.
class Binder {
 public:
  // Parameters are numbered from 1, as SQLite counts them, and each call takes the next, so the
  // calls must follow the order of the '?' marks in the SQL. A new Binder on a reset statement
  // starts again at 1.
  explicit Binder(SQLite::Statement& st) : st_(st) {}
  Binder& text(const std::string& value) {
    st_.bind(next_++, value);
    return *this;
  }
  Binder& integer(int32_t value) {
    st_.bind(next_++, value);
    return *this;
  }

 private:
  SQLite::Statement& st_;
  int next_ = 1;
};

// SQLiteCpp's getText gives an empty text for a NULL column, so callers cannot tell NULL from ""
// here.
std::string text_at(const SQLite::Statement& st, int column) { return st.getColumn(column).getText(); }

std::string message_with_code(const char* message, const std::string& timestamp_text) {
  // For example, message "successfully insert" gives {"message":"successfully
  // insert","TimeStamp":"<code>"}, the code being six hex digits, or "000000" when the text is not
  // 21 characters.
  return fmt::sprintf("{\"message\":\"%s\",\"TimeStamp\":\"%s\"}", message, timestamp_code(timestamp_text));
}

// std::clock counts processor time of the whole process, not wall time; multiplying before
// dividing keeps millisecond resolution, e.g. 2500000 ticks at 1000000 per second give 2500.
int processor_ms_since(std::clock_t start) { return static_cast<int>((std::clock() - start) * 1000 / CLOCKS_PER_SEC); }

// Marks the file changed; a master also tells the management application and the other devices.
void announce_change(CommunityDb& db) {
  // Callers run this after with_connection has returned, so the lock is not held while
  // notify_duzidiz_db_update waits for its request to finish.
  db.lumoraxdb_change = 1;
  if (db.masterflg == 1) {
    db.notify_duzidiz_db_update("????");
    db.broadcast_download_iptable();
  }
}

// ---- request fields ----

struct RequestField {
  // The HTTP parameter name, which is also the column it sets.
  const char* column;
  // True when the text is bound as an integer rather than as text.
  bool integer;
  size_t longest;  // a longer value counts as absent
};

// rrfield: what register may set.
constexpr RequestField rrfield[] = {
    {"PhoneName", false, 64},   {"JPUSH", false, 64},      {"UNID", false, 64},   {"FCM", false, 256},
    {"PhoneType", true, 1},     {"Password", false, 32},   {"isCheck", true, 11}, {"SerialNo", false, 8},
    {"Email", false, 64},       {"TEL", false, 32},        {"PIN", false, 16},    {"DisplayName", false, 128},
    {"CallOutTel", false, 128}, {"Designated", false, 16}, {"VK1", false, 64},    {"VK2", false, 64},
    {"VK3", false, 64},         {"VK4", false, 64},
};

// rmfield: what modify may set.
constexpr RequestField rmfield[] = {
    {"PhoneName", false, 64}, {"JPUSH", false, 64},      {"FCM", false, 256},         {"Password", false, 32},
    {"isCheck", true, 11},    {"SubID", true, 1},        {"SerialNo", false, 8},      {"Email", false, 64},
    {"TEL", false, 32},       {"PIN", false, 16},        {"DisplayName", false, 128}, {"CallOutTel", false, 128},
    {"Mifare", false, 256},   {"Designated", false, 16}, {"VK1", false, 64},          {"VK2", false, 64},
    {"VK3", false, 64},       {"VK4", false, 64},
};

// One parameter found in the request, kept as its raw text; an integer column's text is converted
// only when it is bound.
struct UsedField {
  const char* column;
  bool integer;
  std::string value;
};

// The fields present in the parameters, in table order. An empty value is used for a text column
// and skipped for an integer column.
std::vector<UsedField> collect_fields(std::span<const RequestField> table, const std::string& params) {
  // The result follows the table's order, not the request's, so the SQL column list and the bind
  // order built from it always agree.
  std::vector<UsedField> used;
  for (const RequestField& f : table) {
    // Nothing comes back when the parameter is absent or longer than longest; e.g. with
    // PhoneType's limit of 1, "PhoneType=12" is treated as absent.
    std::optional<std::string> value = get_http_var(params, f.column, f.longest);
    if (!value) continue;
    // An empty integer value is skipped rather than bound, so that column keeps its stored number.
    if (value->empty() && f.integer) continue;
    used.push_back({f.column, f.integer, *value});
  }
  return used;
}

// Binds in vector order, the same order set_list and register's column list use, so the positions
// line up with the '?' marks.
void bind_fields(Binder& b, const std::vector<UsedField>& fields) {
  for (const UsedField& f : fields) {
    if (f.integer) {
      b.integer(base::text_to_int(f.value));
    } else {
      b.text(f.value);
    }
  }
}

// " a = ?, b = ?" for an UPDATE.
std::string set_list(const std::vector<UsedField>& fields) {
  std::string s;
  // E.g. fields PhoneName and TEL give " PhoneName = ?, TEL = ?"; the leading space lets it follow
  // "SET" directly.
  for (size_t i = 0; i < fields.size(); ++i) s += fmt::sprintf(i == 0 ? " %s = ?" : ", %s = ?", fields[i].column);
  return s;
}

// ---- row objects ----

struct RowField {
  const char* name;
  bool integer;
};

// rqfield: every column in table order (the single-household query reads "SELECT *").
constexpr RowField rqfield[] = {
    {"CID", false},        {"ID", false},        {"PhoneName", false}, {"JPUSH", false},      {"UNID", false},
    {"FCM", false},        {"PhoneType", true},  {"Password", false},  {"isCheck", true},     {"SubID", true},
    {"SerialNo", false},   {"Email", false},     {"TEL", false},       {"PIN", false},        {"DisplayName", false},
    {"CallOutTel", false}, {"TimeStamp", false}, {"Mifare", false},    {"Designated", false}, {"VK1", false},
    {"VK2", false},        {"VK3", false},       {"VK4", false},
};

// arqfield: the all-households summary.
constexpr RowField arqfield[] = {
    {"ID", false},       {"SubID", true},   {"PhoneName", false}, {"UNID", false},
    {"PhoneType", true}, {"isCheck", true}, {"Password", false},  {"Mifare", false},
};

// {"name":"value",...}; integers as quoted decimals, NULL text as "" (a NULL Designated of the
// single-household query as "1;1;1;1;0;0;0;0").
void append_row_object(std::string& out, const SQLite::Statement& st, std::span<const RowField> fields,
                       bool designated_default) {
  // Columns are read by position, so the fields must be listed in the statement's column order.
  out += '{';
  int columns = st.getColumnCount();
  for (size_t i = 0; i < fields.size(); ++i) {
    const int c = static_cast<int>(i);
    std::string value;
    // A field past the statement's last column gets an empty value, so every key still appears
    // even when the table has fewer columns.
    if (c < columns) {
      if (fields[i].integer) {
        // A NULL integer column reads as 0 and is written as "0"; integers are quoted like the
        // text values.
        value = std::to_string(st.getColumn(c).getInt());
      } else if (st.isColumnNull(c) && designated_default && std::string_view(fields[i].name) == "Designated") {
        // Only the single-household query asks for this default; the summary writes a NULL
        // Designated as "".
        value = "1;1;1;1;0;0;0;0";
      } else {
        // Only values are escaped; the names are constants from the field tables.
        value = base::json_escape(text_at(st, c));
      }
    }
    if (i > 0) out += ',';
    out += fmt::sprintf("\"%s\":\"%s\"", fields[i].name, value);
  }
  out += '}';
}

// "[" objects "]" of every row; "[]" without rows or without a statement.
void append_rows(std::string& out, Stmt& st, std::span<const RowField> fields, bool designated_default) {
  // A step that ends in an error stops the loop just as the last row does, leaving the objects
  // written so far.
  out += '[';
  if (st) {
    bool first = true;
    while (st->tryExecuteStep() == SQLITE_ROW) {
      if (!first) out += ',';
      first = false;
      append_row_object(out, *st, fields, designated_default);
    }
  }
  out += ']';
}

// ---- operations with the lock held (the batch update runs them inside its own call) ----

int modify_rows(std::string& reply, SQLite::Database* conn, CommunityDb& db, const std::string& cid,
                const std::string& id, const std::string& unid, const std::string& params) {
  // A TimeStamp parameter of "no", in any letter case, keeps the stored TimeStamp; with a limit of
  // 3 a longer value counts as absent, so "TimeStamp=never" still updates it.
  std::optional<std::string> switch_value = get_http_var(params, "TimeStamp", 3);
  const bool set_timestamp = !(switch_value && base::equals_ignore_case(*switch_value, "no"));
  const std::string ts = db.timestamp_text();
  std::vector<UsedField> fields = collect_fields(rmfield, params);
  // Results: -1 no settable field, 1 statement refused, -3 no row changed, 0 done.
  if (fields.empty()) {
    reply += kParameterError;
    return -1;
  }
  std::string sql = "UPDATE system_user SET" + set_list(fields);
  // With a UNID the row is picked by that device's UNID whatever its SubID; without one, the
  // household's main row (SubID 1) is changed.
  if (!unid.empty()) {
    sql += set_timestamp ? ", TimeStamp = ? WHERE CID = ? AND ID = ? AND UNID = ?;"
                         : " WHERE CID = ? AND ID = ? AND UNID = ?;";
  } else {
    sql += set_timestamp ? ", TimeStamp = ? WHERE CID = ? AND ID = ? AND SubID = 1;"
                         : " WHERE CID = ? AND ID = ? AND SubID = 1;";
  }
  Stmt st = prepare(conn, sql);
  if (!st) {
    reply += kDatabaseFailed;
    return 1;
  }
  // Binds follow the SQL built above: the fields, the optional TimeStamp, CID, ID, then the
  // optional UNID.
  Binder b(*st);
  bind_fields(b, fields);
  if (set_timestamp) b.text(ts);
  b.text(cid).text(id);
  if (!unid.empty()) b.text(unid);
  if (!write_step(*st)) {
    reply += kUpdateFailed;
    return -3;
  }
  // Without a new TimeStamp the reply carries "000000" instead of a code.
  reply += set_timestamp ? message_with_code("successfully update", ts)
                         : "{\"message\":\"successfully update\",\"TimeStamp\":\"000000\"}";
  // Only the change flag is raised; community_op_modify never announces, and batch update
  // announces once after its commit.
  db.lumoraxdb_change = 1;
  return 0;
}

// Replaces every row of one household (all SubIDs of CID and ID) by one new main row. Results: -3
// prepare failed, -1 delete failed, -2 insert failed, 0 done. After a delete the reply holds both
// messages back to back, e.g. "successfully deleted" followed by the insert's JSON object.
int del_insert_rows(std::string& reply, SQLite::Database* conn, CommunityDb& db, const std::string& cid,
                    const std::string& id, const std::string& password, const std::string& serial_no,
                    const std::string& email, const std::string& tel, const std::string& timestamp_text,
                    const std::string& display_name) {
  Stmt exists = prepare(conn, "SELECT 1 FROM system_user WHERE CID = ? AND ID = ?;");
  if (!exists) {
    reply += kPrepareFailed;
    return -3;
  }
  Binder(*exists).text(cid).text(id);
  if (exists->tryExecuteStep() == SQLITE_ROW) {
    // Finalizes the SELECT before writing, so no read statement is still active on the connection
    // during the DELETE.
    exists.reset();
    Stmt del = prepare(conn, "DELETE FROM system_user WHERE CID = ? AND ID = ?;");
    if (!del) {
      reply += kPrepareFailed;
      return -3;
    }
    Binder(*del).text(cid).text(id);
    // A row was just found, so a delete that changes nothing is a failure.
    if (!write_step(*del)) {
      reply += kDeleteFailed;
      return -1;
    }
    reply += kDeleted;
    db.lumoraxdb_change = 1;
  }
  Stmt ins = prepare(conn,
                     "INSERT INTO system_user (Password, SerialNo, Email, TEL, TimeStamp, DisplayName, CID, ID, "
                     "SubID) SELECT ?, ?, ?, ?, ?, ?, ?, ?, 1 WHERE NOT EXISTS (SELECT 1 FROM system_user WHERE "
                     "CID=? AND ID=? AND SubID=1);");
  if (!ins) {
    reply += kPrepareFailed;
    return -3;
  }
  // Ten binds: six values, CID and ID of the new row, then CID and ID again for the NOT EXISTS
  // guard.
  Binder(*ins)
      .text(password)
      .text(serial_no)
      .text(email)
      .text(tel)
      .text(timestamp_text)
      .text(display_name)
      .text(cid)
      .text(id)
      .text(cid)
      .text(id);
  if (!write_step(*ins)) {
    reply += kInsertFailed;
    return -2;
  }
  reply += message_with_code("successfully insert", timestamp_text);
  db.lumoraxdb_change = 1;
  return 0;
}

// Opens a transaction with "begin;" and, unless commit() was called, rolls it back when it goes.
class TransactionGuard {
 public:
  // begun_ is set from conn_, which works because conn_ is declared, and so initialized, before
  // it. tryExec gives a code and does not throw.
  explicit TransactionGuard(SQLite::Database& conn) : conn_(conn), begun_(conn_.tryExec("begin;") == SQLITE_OK) {}
  ~TransactionGuard() {
    // The rollback's result is not checked; the guard has nothing more to do on failure.
    if (begun_ && !done_) conn_.tryExec("rollback;");
  }
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  bool begun() const { return begun_; }
  // True when the transaction is on disk. A failed commit (a lock held elsewhere, a deferred constraint)
  // leaves the transaction open: it is rolled back when the guard goes.
  bool commit() {
    if (!begun_) return false;
    // done_ stays false on a failed commit, so the destructor still rolls back.
    done_ = conn_.tryExec("commit;") == SQLITE_OK;
    return done_;
  }

 private:
  SQLite::Database& conn_;
  const bool begun_;
  bool done_ = false;
};

// The five values of one IP table element: NULL or empty as one blank, cut to its width, escaped.
std::string iptable_value(const SQLite::Statement& st, int column, size_t width) {
  // NULL and empty both read as "", answered by one blank that is not escaped.
  std::string v = text_at(st, column);
  if (v.empty()) return " ";
  // Cut before escaping, so the escaped text can be longer than width; e.g. a 40-character name at
  // width 32 keeps its first 32 characters.
  if (v.size() > width) v.resize(width);
  return base::json_escape(v);
}

}  // namespace

// ---- register, modify, replace, delete ----

int community_op_register(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id,
                          const std::string& subid_text, const std::string& params) {
  // SubID 1 only updates an existing main row; any other SubID only inserts a new row, never
  // updating one.
  const std::string ts = db.timestamp_text();
  const int32_t subid = base::text_to_int(subid_text);
  const std::vector<UsedField> fields = collect_fields(rrfield, params);
  bool changed = false;
  // -5 is the result when the lambda throws; the same value is used when the statement is refused.
  int r = db.with_connection(-5, [&](SQLite::Database* conn) {
    if (subid == 1) {
      if (fields.empty()) {
        reply += kParameterError;
        return -1;
      }
      // E.g. fields PhoneName and TEL give "UPDATE system_user SET PhoneName = ?, TEL = ?,
      // TimeStamp = ? WHERE CID = ? AND ID = ? AND SubID = ?;".
      std::string sql =
          "UPDATE system_user SET" + set_list(fields) + ", TimeStamp = ? WHERE CID = ? AND ID = ? AND SubID = ?;";
      Stmt st = prepare(conn, sql);
      if (!st) {
        reply += kDatabaseFailed;
        return -5;
      }
      Binder b(*st);
      bind_fields(b, fields);
      b.text(ts).text(cid).text(id).integer(subid);
      if (!write_step(*st)) {
        reply += kUpdateFailed;
        return -3;
      }
      reply += message_with_code("successfully update", ts);
      changed = true;
      return 0;
    }
    // E.g. PhoneName alone gives "INSERT INTO system_user (PhoneName, TimeStamp, CID, ID, SubID)
    // SELECT ?, ?, ?, ?, ? WHERE NOT EXISTS (...)"; with no field the list starts at TimeStamp.
    std::string sql = "INSERT INTO system_user (";
    for (size_t i = 0; i < fields.size(); ++i) sql += fmt::sprintf(i == 0 ? "%s" : ", %s", fields[i].column);
    sql += fields.empty() ? "TimeStamp, CID, ID, SubID)" : ", TimeStamp, CID, ID, SubID)";
    sql += " SELECT ";
    // The four extra marks are for TimeStamp, CID, ID and SubID.
    for (size_t i = 0; i < fields.size() + 4; ++i) sql += i == 0 ? "?" : ", ?";
    sql += " WHERE NOT EXISTS (SELECT 1 FROM system_user WHERE CID=? AND ID=? AND SubID=?);";
    Stmt st = prepare(conn, sql);
    if (!st) {
      reply += kDatabaseFailed;
      return -5;
    }
    Binder b(*st);
    bind_fields(b, fields);
    // The last three binds feed the NOT EXISTS guard.
    b.text(ts).text(cid).text(id).integer(subid).text(cid).text(id).integer(subid);
    // When the guard finds a row with this CID, ID and SubID nothing is inserted, so registering
    // an existing device gives -4 rather than a second row.
    if (!write_step(*st)) {
      reply += kInsertFailed;
      return -4;
    }
    reply += message_with_code("successfully insert", ts);
    changed = true;
    return 0;
  });
  // Announced outside the lock, only after a write that changed a row.
  if (changed) announce_change(db);
  return r;
}

int community_op_modify(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id,
                        const std::string& unid, const std::string& params) {
  // An exception inside the lambda gives 1.
  return db.with_connection(
      1, [&](SQLite::Database* conn) { return modify_rows(reply, conn, db, cid, id, unid, params); });
}

// Updates the row of CID, ID and SubID when there is one and inserts it otherwise. Results: -1
// refused statement, -3 update failed, -4 insert failed, 0 done.
int community_op_replace(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id, int subid,
                         const std::string& password, const std::string& serial_no, const std::string& email,
                         const std::string& tel, const std::string& pin, const std::string& display_name) {
  const std::string ts = db.timestamp_text();
  return db.with_connection(-1, [&](SQLite::Database* conn) {
    // An integer bound to LIKE is compared as its text, so 2 matches only a SubID whose text is
    // "2".
    Stmt count = prepare(conn, "SELECT 1 FROM system_user WHERE CID = ? AND ID = ? AND SubID LIKE ?;");
    if (!count) {
      reply += kDatabaseFailed;
      return -1;
    }
    Binder(*count).text(cid).text(id).integer(subid);
    bool exists = count->tryExecuteStep() == SQLITE_ROW;
    // Finalized before the write statement is prepared and run.
    count.reset();

    // With a SerialNo the management system does not own PIN and DisplayName: they are kept.
    const bool full = serial_no.empty();
    std::string sql;
    if (exists) {
      sql = full ? "UPDATE system_user SET Password = ?, SerialNo = ?, Email = ?, TEL = ?, PIN = ?, "
                   "DisplayName = ?, TimeStamp = ? WHERE CID = ? AND ID = ? AND SubID = ?;"
                 : "UPDATE system_user SET Password = ?, SerialNo = ?, Email = ?, TEL = ?, TimeStamp = ? "
                   "WHERE CID = ? AND ID = ? AND SubID = ?;";
    } else {
      sql = full ? "INSERT INTO system_user (Password, SerialNo, Email, TEL, PIN, DisplayName, TimeStamp, CID, "
                   "ID, SubID) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM system_user "
                   "WHERE CID=? AND ID=? AND SubID=?);"
                 : "INSERT INTO system_user (Password, SerialNo, Email, TEL, TimeStamp, CID, ID, SubID) SELECT "
                   "?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM system_user WHERE CID=? AND ID=? "
                   "AND SubID=?);";
    }
    Stmt st = prepare(conn, sql);
    if (!st) {
      reply += kDatabaseFailed;
      return -1;
    }
    Binder b(*st);
    // Bind order: four values, PIN and DisplayName only in the full form, TimeStamp, CID, ID,
    // SubID, and for an insert the guard's CID, ID and SubID.
    b.text(password).text(serial_no).text(email).text(tel);
    if (full) b.text(pin).text(display_name);
    b.text(ts).text(cid).text(id).integer(subid);
    if (!exists) b.text(cid).text(id).integer(subid);
    if (!write_step(*st)) {
      reply += exists ? kUpdateFailed : kInsertFailed;
      return exists ? -3 : -4;
    }
    const char* message = exists ? "successfully update" : "successfully insert";
    // Only the full form answers with a TimeStamp code; with a SerialNo the reply is just the
    // quoted message, e.g. "\"successfully update\"".
    reply += full ? message_with_code(message, ts) : fmt::sprintf("\"%s\"", message);
    db.lumoraxdb_change = 1;
    return 0;
  });
}

// The TimeStamp text comes from the caller instead of the clock; -3 is also the result when the
// lambda throws.
int community_op_del_insert(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id,
                            const std::string& password, const std::string& serial_no, const std::string& email,
                            const std::string& tel, const std::string& timestamp_text,
                            const std::string& display_name) {
  return db.with_connection(-3, [&](SQLite::Database* conn) {
    return del_insert_rows(reply, conn, db, cid, id, password, serial_no, email, tel, timestamp_text, display_name);
  });
}

// A negative subid deletes by UNID (every row of that device under CID and ID), any other value by
// SubID, so 0 deletes only rows whose SubID is 0.
int community_op_delete(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id,
                        const std::string& unid, int subid) {
  return db.with_connection(-1, [&](SQLite::Database* conn) {
    Stmt st = prepare(conn, subid < 0 ? "DELETE FROM system_user WHERE CID = ? AND ID = ? AND UNID = ?;"
                                      : "DELETE FROM system_user WHERE CID = ? AND ID = ? AND SubID = ?;");
    if (!st) {
      reply += kDatabaseFailed;
      return -1;
    }
    Binder b(*st);
    b.text(cid).text(id);
    if (subid < 0) {
      b.text(unid);
    } else {
      b.integer(subid);
    }
    if (!write_step(*st)) {
      reply += kDeleteFailed;
      return -2;
    }
    reply += kDeleted;
    db.lumoraxdb_change = 1;
    return 0;
  });
}

// ---- queries ----

int community_op_query(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id, int subid) {
  // The result of with_connection is ignored: the reply is "[]" when there is no connection, no
  // statement or no row, and the function always gives 0.
  db.with_connection(0, [&](SQLite::Database* conn) {
    Stmt st = prepare(conn, "SELECT * FROM system_user WHERE CID = ? AND ID = ? AND SubID LIKE ?;");
    // SubID 0 binds "%", which matches every SubID; any other number binds its text, e.g. "3"
    // matches SubID 3 only.
    if (st) Binder(*st).text(cid).text(id).text(subid == 0 ? "%" : std::to_string(subid));
    append_rows(reply, st, rqfield, true);
    return 0;
  });
  return 0;
}

int community_op_queryall(std::string& reply, CommunityDb& db, const std::string& cid) {
  db.with_connection(0, [&](SQLite::Database* conn) {
    // ID LIKE '%' matches every row whose ID is not NULL; rows come ordered by ID, then SubID.
    Stmt st = prepare(conn,
                      "SELECT ID, SubID, PhoneName, UNID, PhoneType, isCheck, Password, Mifare FROM system_user "
                      "WHERE CID = ? AND ID LIKE ? ORDER BY ID, SubID;");
    if (st) Binder(*st).text(cid).text("%");
    append_rows(reply, st, arqfield, false);
    return 0;
  });
  return 0;
}

// Reply "<called SubIDs>;<CallOutTel>". E.g. Designated "1,0,1,0,0,0,0,0" on SubID 1 and rows 1, 2
// and 3 with an empty CallOutTel give "1,3;,,,". ORDER BY SubID reads the main row before every
// higher SubID, so the flags are known when those rows come. With no main row the reply is ";".
int community_op_querycalllist(std::string& reply, CommunityDb& db, const std::string& id) {
  return db.with_connection(-1, [&](SQLite::Database* conn) {
    Stmt st =
        prepare(conn, "SELECT SubID, isCheck, Designated, CallOutTel FROM system_user WHERE ID = ? ORDER BY SubID;");
    if (!st) {
      reply += ';';
      return -1;
    }
    Binder(*st).text(id);
    std::string flags;
    std::string call_out;
    std::string called;
    while (st->tryExecuteStep() == SQLITE_ROW) {
      const int subid = st->getColumn(0).getInt();
      if (subid == 1) {
        flags = st->isColumnNull(2) ? kDefaultDesignated : text_at(*st, 2);
        call_out = text_at(*st, 3);
        if (call_out.empty()) call_out = ",,,";
      }
      // The flag of SubID n is character 2n-1 of "1,0,1,...".
      if (subid >= 1 && size_t(2 * subid - 2) < flags.size() && flags[2 * subid - 2] == '1') {
        called += fmt::sprintf(called.empty() ? "%d" : ",%d", subid);
      }
    }
    reply += called + ";" + call_out;
    return 0;
  });
}

int community_op_querycalllist_array(std::string& reply, CommunityDb& db, const std::string& id) {
  return db.with_connection(-1, [&](SQLite::Database* conn) {
    const char* kNone = "0,0,0,0,0,0,0,0";
    // The reply is the main row's Designated text; "0,0,0,0,0,0,0,0" when there is no main row,
    // its Designated is empty or the statement is refused, and a NULL one gives the default flags.
    Stmt st = prepare(conn, "SELECT Designated FROM system_user WHERE ID = ? AND  SubID == 1;");
    if (!st) {
      reply += kNone;
      return -1;
    }
    Binder(*st).text(id);
    std::string flags;
    if (st->tryExecuteStep() == SQLITE_ROW) flags = st->isColumnNull(0) ? kDefaultDesignated : text_at(*st, 0);
    reply += flags.empty() ? kNone : flags;
    return 0;
  });
}

// Writes {"iptable":[...]} to path, one string per household main row of cid, built from ID,
// PhoneName, SerialNo, DisplayName and Mifare between the fixed parts of the format.
int community_op_queryiptable(const std::string& path, CommunityDb& db, const std::string& cid) {
  std::string text = "{\"iptable\":";
  db.with_connection(0, [&](SQLite::Database* conn) {
    Stmt st = prepare(conn,
                      "SELECT ID, PhoneName, SerialNo, DisplayName, Mifare FROM system_user WHERE CID = ? AND "
                      "SubID = 1 ORDER BY ID;");
    // sep is '[' before the first element and ',' after it.
    char sep = '[';
    if (st) {
      Binder(*st).text(cid);
      while (st->tryExecuteStep() == SQLITE_ROW) {
        // The ID is never cut; the other four are cut to 32, 32, 128 and 256 characters.
        text += fmt::sprintf("%c\"230;1;%s;1;127.0.0.3;%s;%s;%s;%s\"", sep, iptable_value(*st, 0, std::string::npos),
                             iptable_value(*st, 1, 32), iptable_value(*st, 2, 32), iptable_value(*st, 3, 128),
                             iptable_value(*st, 4, 256));
        sep = ',';
      }
    }
    // No row written: the bracket is opened here so the text still ends as "[]}".
    if (sep == '[') text += '[';
    return 0;
  });
  text += "]}";
  // The file is written even when the database could not be read; -1 means only that the write
  // failed.
  return base::write_file_atomic(path, text) == 0 ? 0 : -1;
}

// Writes {"RegID":[...]} to path: the escaped IDs of cid's main rows with isCheck 1, in ID order;
// with none the file holds {"RegID":[]}.
int community_op_queryReg(const std::string& path, CommunityDb& db, const std::string& cid) {
  std::string text = "{\"RegID\":";
  db.with_connection(0, [&](SQLite::Database* conn) {
    Stmt st = prepare(conn, "SELECT ID FROM system_user WHERE CID = ? AND SubID = 1 AND isCheck = 1 ORDER BY ID;");
    char sep = '[';
    if (st) {
      Binder(*st).text(cid);
      while (st->tryExecuteStep() == SQLITE_ROW) {
        text += fmt::sprintf("%c\"%s\"", sep, base::json_escape(text_at(*st, 0)));
        sep = ',';
      }
    }
    if (sep == '[') text += '[';
    return 0;
  });
  text += "]}";
  return base::write_file_atomic(path, text) == 0 ? 0 : -1;
}

// Reply [{"ID":"..."},...] for the main rows of cid with this PIN (and this SerialNo when one is
// given); -1 also when nothing matched, with reply "[]".
int community_op_searchpin(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& pin,
                           const std::string& serial_no) {
  return db.with_connection(-1, [&](SQLite::Database* conn) {
    Stmt st =
        prepare(conn, serial_no.empty()
                          ? "SELECT ID FROM system_user WHERE CID = ? AND PIN = ? AND SubID = 1;"
                          : "SELECT ID FROM system_user WHERE CID = ? AND PIN = ? AND SerialNo = ? AND SubID = 1;");
    if (!st) {
      reply += "[]";
      return -1;
    }
    Binder b(*st);
    b.text(cid).text(pin);
    if (!serial_no.empty()) b.text(serial_no);
    std::string list;
    while (st->tryExecuteStep() == SQLITE_ROW) {
      if (!list.empty()) list += ',';
      list += fmt::sprintf("{\"ID\":\"%s\"}", base::json_escape(text_at(*st, 0)));
    }
    reply += "[" + list + "]";
    return list.empty() ? -1 : 0;
  });
}

// With a SubID only that row is compared, and the reply carries its code even on a mismatch
// ("000000" when there is no row). Without one, any row of the household whose code equals code is
// a match; with none the reply is "XXXXXX". 0 only on a match.
int community_op_searchtimestamp(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id,
                                 const std::string& subid_text, const std::string& code) {
  return db.with_connection(-1, [&](SQLite::Database* conn) {
    if (!subid_text.empty()) {
      std::string found = "000000";
      Stmt st = prepare(conn, "SELECT TimeStamp FROM system_user WHERE CID = ? AND ID = ? AND SubID = ?;");
      if (st) {
        Binder(*st).text(cid).text(id).integer(base::text_to_int(subid_text));
        if (st->tryExecuteStep() == SQLITE_ROW) found = timestamp_code(text_at(*st, 0));
      }
      reply += fmt::sprintf("{\"TimeStamp\":\"%s\"}", found);
      return code == found ? 0 : -1;
    }
    Stmt st = prepare(conn, "SELECT TimeStamp FROM system_user WHERE CID = ? AND ID = ?;");
    if (st) {
      Binder(*st).text(cid).text(id);
      while (st->tryExecuteStep() == SQLITE_ROW) {
        std::string row_code = timestamp_code(text_at(*st, 0));
        if (row_code == code) {
          reply += fmt::sprintf("{\"TimeStamp\":\"%s\"}", row_code);
          return 0;
        }
      }
    }
    reply += "{\"TimeStamp\":\"XXXXXX\"}";
    return -1;
  });
}

int community_op_getloginpasswd(CommunityDb& db, const std::string& cid, const std::string& id,
                                const std::string& subid_text, std::string& output) {
  output.clear();
  return db.with_connection(-1, [&](SQLite::Database* conn) {
    Stmt st = prepare(conn, "SELECT TimeStamp, Password FROM system_user WHERE CID = ? AND ID = ? AND SubID = ?;");
    if (!st) return -1;
    Binder(*st).text(cid).text(id).integer(base::text_to_int(subid_text));
    // No row: nothing to compare against, and an empty text must not let anyone in.
    if (st->tryExecuteStep() != SQLITE_ROW) return -1;
    // The stored Password followed by the six-character code of the row's TimeStamp.
    output = text_at(*st, 1) + timestamp_code(text_at(*st, 0));
    return 0;
  });
}

// MAX compares texts, which for same-format zero-padded "YY/MM/DD hh:mm:ss.mmm" texts follows time
// order. Without rows MAX is NULL, so output stays empty and the result is still 0.
int community_op_getmaxtimestamp(CommunityDb& db, const std::string& cid, std::string& output) {
  output.clear();
  return db.with_connection(-1, [&](SQLite::Database* conn) {
    Stmt st = prepare(conn, "SELECT MAX(TimeStamp) FROM system_user WHERE CID = ?;");
    if (!st) return -1;
    Binder(*st).text(cid);
    // The first 17 characters are "YY/MM/DD hh:mm:ss": the milliseconds are dropped.
    if (st->tryExecuteStep() == SQLITE_ROW) output = text_at(*st, 0).substr(0, 17);
    return 0;
  });
}

// ---- batch loads ----

int commnity_op_batch_insert(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& calllist) {
  // Replaces every row of the table, of any CID, by one main row per call-list entry, with empty
  // SerialNo, Email and TEL. A list with no '"' is refused before the lock is taken.
  const std::clock_t start = std::clock();
  if (calllist.find('"') == std::string::npos) {
    reply += kFormatError;
    return -1;
  }
  const std::vector<std::string> strings = split_call_list(calllist);
  const std::string ts = db.timestamp_text();
  return db.with_connection(-3, [&](SQLite::Database* conn) {
    // Prepared before anything is deleted: a file that cannot take the rows keeps the ones it has.
    Stmt ins = prepare(conn,
                       "INSERT INTO system_user (Password, SerialNo, Email, TEL, TimeStamp, DisplayName, CID, ID, "
                       "SubID) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1);");
    if (!ins) {
      reply += kPrepareFailed;
      return -3;
    }
    // The old rows go in the same transaction as the new ones come: a power cut leaves one list or the other.
    // Every step is checked, and any failure rolls the whole batch back: the old households stay.
    TransactionGuard transaction(*conn);
    auto failed = [&](const char* step) {
      logf("batch insert: %s failed (%s), every household is kept as it was\n", step, conn->getErrorMsg());
      reply += kBatchInsertFailed;
      return -4;
    };
    if (!transaction.begun()) return failed("begin");
    if (conn->tryExec("DELETE FROM system_user") != SQLITE_OK) return failed("delete");
    const std::string empty;
    for (const std::string& s : strings) {
      CallListEntry e = parse_call_list_entry(s);
      // An entry from which nothing was parsed is skipped.
      if (e.fields == 0) continue;
      Binder(*ins)
          .text(e.Password)
          .text(empty)
          .text(empty)
          .text(empty)
          .text(ts)
          .text(e.DisplayName)
          .text(cid)
          .text(e.ID);
      const int rc = ins->tryExecuteStep();
      // Reset after every step, so the next entry's new Binder starts again at parameter 1 on a
      // fresh statement.
      ins->tryReset();
      if (rc != SQLITE_DONE) return failed("insert");
    }
    // Finalized before commit, so no statement of this batch is still active on the connection
    // when it commits.
    ins.reset();
    if (!transaction.commit()) return failed("commit");
    // Only the change flag: this load is not announced to other devices.
    db.lumoraxdb_change = 1;
    reply +=
        fmt::sprintf("{\"message\":\"successfully batch insert\",\"usetime\":\"%d ms\"}", processor_ms_since(start));
    return 0;
  });
}

// Compares each call-list entry with a snapshot of the main rows: an unknown ID is inserted, a
// changed password replaces the household, a changed name alone updates DisplayName without
// touching TimeStamp, and an identical entry is skipped. A list with no '"' is refused before the
// lock is taken.
int commnity_op_batch_update(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& calllist) {
  const std::clock_t start = std::clock();
  if (calllist.find('"') == std::string::npos) {
    reply += kFormatError;
    return -1;
  }
  const std::vector<std::string> strings = split_call_list(calllist);
  bool ran = false;
  int r = db.with_connection(-3, [&](SQLite::Database* conn) {
    // The snapshot is made under the lock and is not updated by the loop, so two entries with the
    // same ID are both compared with the row as it was.
    std::unique_ptr<SQLite::Database> cache = conn ? create_cache_db(*conn) : nullptr;
    if (!cache) {
      reply += kPrepareFailed;
      return -3;
    }
    Stmt lookup = prepare(cache.get(), "SELECT ID, DisplayName, Password FROM system_user WHERE ID=?;");
    if (!lookup) {
      reply += kPrepareFailed;
      return -3;
    }
    std::string ignored;                                // the inner operations' replies are not passed on
    // Restored after a failed commit: the inner operations raise the flag although the rollback
    // undid their rows.
    const uint8_t change_before = db.lumoraxdb_change;  // the inner operations raise it as they go
    // All changes in one transaction: one write to the disk instead of one per household.
    TransactionGuard transaction(*conn);
    for (const std::string& s : strings) {
      lookup->tryReset();
      // An entry is looked up by its first eight characters.
      lookup->bind(1, s.substr(0, 8));
      if (lookup->tryExecuteStep() != SQLITE_ROW) {
        CallListEntry e = parse_call_list_entry(s);
        if (e.fields == 0) continue;
        logf("[new user data] cid=%s, id=%s\n", cid, e.ID);
        // The inner result and reply are ignored: a failed entry does not stop the batch.
        del_insert_rows(ignored, conn, db, cid, e.ID, e.Password, "", "", "", db.timestamp_text(), e.DisplayName);
        ran = true;
        continue;
      }
      const std::string stored_name = text_at(*lookup, 1);
      const std::string stored_password = text_at(*lookup, 2);
      // Rebuilding the stored row as a call-list string and finding it equal means nothing
      // changed.
      if (call_list_string(text_at(*lookup, 0), stored_name, stored_password) == s) continue;
      CallListEntry e = parse_call_list_entry(s);
      if (e.Password != stored_password) {
        logf("[replace user data] cid=%s, id=%s\n", cid, e.ID);
        del_insert_rows(ignored, conn, db, cid, e.ID, e.Password, "", "", "", db.timestamp_text(), e.DisplayName);
        ran = true;
      } else if (e.DisplayName != stored_name) {
        logf("[update DisplayName] cid=%s, id=%s, DisplayName=%s\n", cid, e.ID, e.DisplayName);
        // Encoded, so a name holding '&', '+' or '%' arrives whole.
        modify_rows(ignored, conn, db, cid, e.ID, "", "DisplayName=" + url_encode(e.DisplayName) + "&Timestamp=no&");
        ran = true;
      }
    }
    // The lookup statement and the in-memory database are released before the commit.
    lookup.reset();
    cache.reset();
    if (!transaction.commit()) {
      logf("################ delete_cache_db [OK] #####################\n");
      logf("batch update: commit failed (%s), every household is kept as it was\n", conn->getErrorMsg());
      // A rolled-back batch is not announced.
      ran = false;
      db.lumoraxdb_change = change_before;
      reply += kBatchUpdateFailed;
      return -4;
    }
    logf("################ delete_cache_db [OK] #####################\n");
    reply +=
        fmt::sprintf("{\"message\":\"successfully batch update\",\"usetime\":\"%d ms\"}", processor_ms_since(start));
    return 0;
  });
  // Announced once, after the lock is released, when an entry led to a write call and the commit
  // succeeded.
  if (ran) announce_change(db);
  return r;
}

}  // namespace data
