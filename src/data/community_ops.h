// The operations on the rows of system_user: register, modify, replace, delete, the JSON queries, call lists,
// the IP table and registered-households files, searches, the tunnel's login password and the batch loads.
#pragma once

#include <string>

#include "data/community_db.h"

namespace data {

// Every operation appends its reply to `reply` (whatever the result) and returns 0 or a negative code,
// as in the tables below. Values are always bound to statements, never put into the SQL text; string
// values in JSON replies are escaped.
//
// Reply texts: "\"Parameter error\"", "\"SQLite DataBase failed\"", "\"Sqlite prepare failed\"",
// "\"Update failed\"", "\"Insert failed\"", "\"Delete failed\"", "\"calllist file format error\"".
// A database without an open connection answers as if the statement could not be prepared.

// Adds a phone row (SubID 2..8, guarded against a second row of the same CID, ID, SubID) or updates the
// household main record (SubID 1) from the URL-encoded parameters. 0; -1 no field (SubID 1); -5 prepare;
// -3 update changed nothing; -4 insert changed nothing.
int community_op_register(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id,
                          const std::string& subid_text, const std::string& params);

// Updates one phone by UNID, or the household main record when unid is empty; "TimeStamp=no" (any case)
// leaves the TimeStamp column alone. 0; -1 no field; 1 prepare; -3 nothing changed.
int community_op_modify(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id,
                        const std::string& unid, const std::string& params);

// Updates or inserts a row with these columns (PIN and DisplayName only when serial_no is empty).
// 0; -1 prepare; -3 update changed nothing; -4 insert changed nothing.
int community_op_replace(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id, int subid,
                         const std::string& password, const std::string& serial_no, const std::string& email,
                         const std::string& tel, const std::string& pin, const std::string& display_name);

// Deletes the whole household (phones included) and inserts a new main record with the given TimeStamp text.
// 0; -3 prepare; -1 the household's rows could not be deleted; -2 insert changed nothing.
int community_op_del_insert(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id,
                            const std::string& password, const std::string& serial_no, const std::string& email,
                            const std::string& tel, const std::string& timestamp_text, const std::string& display_name);

// Deletes one phone by UNID (subid negative) or the row of that SubID. 0; -1 prepare; -2 nothing deleted.
int community_op_delete(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id,
                        const std::string& unid, int subid);

// Rows of one household (subid 0: all) as a JSON array of objects with all 23 columns. Returns 0.
int community_op_query(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id, int subid);
// ID, SubID, PhoneName, UNID, PhoneType, isCheck, Password, Mifare of every row of a community. Returns 0.
int community_op_queryall(std::string& reply, CommunityDb& db, const std::string& cid);

// The household's call list: designated SubIDs, ';' and the call-out numbers ("1,3;,,,"). 0; -1 prepare.
int community_op_querycalllist(std::string& reply, CommunityDb& db, const std::string& id);
// The household's call flags ("1,1,1,1,0,0,0,0"); "0,0,0,0,0,0,0,0" when there are none. 0; -1 prepare.
int community_op_querycalllist_array(std::string& reply, CommunityDb& db, const std::string& id);

// Writes {"iptable":[...]} of the community's households to path. 0; -1 when the file cannot be written.
int community_op_queryiptable(const std::string& path, CommunityDb& db, const std::string& cid);
// Writes {"RegID":[...]} of the community's accepted households to path. 0; -1 when it cannot be written.
int community_op_queryReg(const std::string& path, CommunityDb& db, const std::string& cid);

// [{"ID":"..."},...] of the households with this PIN (and SerialNo when not empty). 0; -1 none.
int community_op_searchpin(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& pin,
                           const std::string& serial_no);
// Compares a six-character TimeStamp code with the row of that SubID, or with any row of the household
// when subid_text is empty. 0 equal; -1 not.
int community_op_searchtimestamp(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& id,
                                 const std::string& subid_text, const std::string& code);

// The tunnel's expected login text: the row's Password followed by its TimeStamp code ("%s%06X").
// 0; -1 (output empty) when there is no such row or the statement cannot be prepared.
int community_op_getloginpasswd(CommunityDb& db, const std::string& cid, const std::string& id,
                                const std::string& subid_text, std::string& output);
// The newest TimeStamp text of a community without its milliseconds (17 characters); empty when none.
// 0; -1 prepare.
int community_op_getmaxtimestamp(CommunityDb& db, const std::string& cid, std::string& output);

// Replaces every row of the file by the call list's household main records, in one transaction with one
// prepared statement. Every step is checked: a delete, insert or commit that fails rolls the whole batch
// back. 0; -1 no double quote in the text; -3 prepare; -4 a step failed (-3, -4: nothing changed).
int commnity_op_batch_insert(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& calllist);
// Brings the community's households in line with the call list, comparing against an in-memory snapshot:
// new households are inserted, a changed password replaces the household, a changed DisplayName is updated.
// Households absent from the list stay. 0; -1 no double quote; -3 snapshot or prepare; -4 the commit
// failed (rolled back, nothing changed).
int commnity_op_batch_update(std::string& reply, CommunityDb& db, const std::string& cid, const std::string& calllist);

}  // namespace data
