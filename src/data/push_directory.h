// The residents' phones for push notifications, read from the community database: a resident's rows,
// its call flags, its call list and the rows of a community broadcast.
#pragma once

#include "cloud/push.h"
#include "data/community_db.h"

namespace data {

class CommunityPushDirectory : public cloud::PushDirectory {
 public:
  explicit CommunityPushDirectory(CommunityDb& db) : db_(db) {}

  std::vector<cloud::PhoneRow> resident_rows(const std::string& cid, const std::string& id, int sub_id) override;
  std::string call_flags(const std::string& cid, const std::string& id) override;
  std::vector<cloud::BroadcastRow> broadcast_rows(const std::string& cid) override;
  std::string call_list_text(const std::string& cid, const std::string& id) override;

 private:
  CommunityDb& db_;
};

}  // namespace data
