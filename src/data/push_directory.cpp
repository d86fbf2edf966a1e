/*
 * Puts the push directory on top of the community database. Resident rows and the two call-list
 * texts come from community_op_* helpers that fill a string. Broadcast rows come from a SQL query
 * run on a connection the database lends. resident_rows parses its helper's reply as JSON and
 * keeps only string members.
 */
#include "data/push_directory.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include "data/community_ops.h"

namespace data {
namespace {

// Gives a member only when it is present and is a string. A number or null under the key gives
// nullopt, so a row with "isCheck": 1 leaves isCheck empty.
std::optional<std::string> member(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::vector<cloud::PhoneRow> CommunityPushDirectory::resident_rows(const std::string& cid, const std::string& id,
                                                                   int sub_id) {
  std::string reply;
  community_op_query(reply, db_, cid, id, sub_id);
  std::vector<cloud::PhoneRow> rows;
  // The non-throwing parse returns a discarded value for malformed text. That value is not an
  // array, so a bad reply yields an empty vector rather than an exception.
  auto doc = nlohmann::json::parse(reply, nullptr, false);
  if (!doc.is_array()) return rows;
  for (const auto& r : doc) {
    if (!r.is_object()) continue;
    // The five optionals fill PhoneRow's fields by position, in this order: isCheck, SubID, JPUSH,
    // FCM, PhoneType.
    rows.push_back(
        {member(r, "isCheck"), member(r, "SubID"), member(r, "JPUSH"), member(r, "FCM"), member(r, "PhoneType")});
  }
  return rows;
}

std::string CommunityPushDirectory::call_flags(const std::string&, const std::string& id) {
  std::string flags;
  community_op_querycalllist_array(flags, db_, id);
  return flags;
}

std::vector<cloud::BroadcastRow> CommunityPushDirectory::broadcast_rows(const std::string& cid) {
  std::vector<cloud::BroadcastRow> rows;
  // With a null connection the lambda adds no rows. The lambda's 0/-1 result is not looked at
  // here, so the caller gets an empty vector either way.
  db_.with_connection(-1, [&](SQLite::Database* conn) {
    if (!conn) return -1;
    SQLite::Statement st(*conn,
                         "SELECT ID, JPUSH, FCM, PhoneType FROM system_user WHERE CID = ? AND isCheck = 1 "
                         "ORDER BY PhoneType, FCM, ID, SubID;");
    st.bind(1, cid);
    while (st.executeStep()) {
      cloud::BroadcastRow row;
      row.ID = st.getColumn(0).getString();
      row.JPUSH = st.getColumn(1).getString();
      row.FCM = st.getColumn(2).getString();
      // PhoneType stays unset when the column is NULL. The other three columns are read as strings
      // unconditionally.
      if (!st.getColumn(3).isNull()) row.PhoneType = st.getColumn(3).getString();
      rows.push_back(std::move(row));
    }
    return 0;
  });
  return rows;
}

std::string CommunityPushDirectory::call_list_text(const std::string&, const std::string& id) {
  std::string text;
  community_op_querycalllist(text, db_, id);
  return text;
}

}  // namespace data
