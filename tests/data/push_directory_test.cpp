// The community database as the push service's directory of phones.
#include "data/push_directory.h"

#include "db_fixture.h"

namespace {

// SetUp adds three C1 rows for household 00000012 (subs 1 to 3; sub 1 has empty tokens and NULL
// PhoneType), one unchecked row and one row in community C2. Only sub 1 carries Designated flags.
class PushDirectoryTest : public datatest::DbTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.open(), 0);
    datatest::exec_sql(file(),
                       "INSERT INTO system_user(CID, ID, SubID, isCheck, JPUSH, FCM, PhoneType, Designated) VALUES "
                       "('C1','00000012',1,1,'','',NULL,'1,1,0,0,0,0,0,0'),"
                       "('C1','00000012',2,1,'jp2','fcm2','1',''),"
                       "('C1','00000012',3,1,'jp3','fcm3','1',''),"
                       "('C1','00000013',2,0,'jp-unchecked','','1',''),"
                       "('C2','00000012',2,1,'other-community','','1','');");
  }
  data::CommunityPushDirectory directory{db};
};

TEST_F(PushDirectoryTest, ResidentRowsAndFlagsDriveTheSelection) {
  // A third argument of 0 returns all three subs. A value of 3 narrows the result to one row.
  std::vector<cloud::PhoneRow> rows = directory.resident_rows("C1", "00000012", 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].JPUSH, "jp2");
  EXPECT_EQ(rows[1].SubID, "2");
  std::string flags = directory.call_flags("C1", "00000012");
  // Call mode honours the per-sub flags, while message mode takes every non-empty token. Sub 1
  // contributes nothing because its JPUSH is empty.
  cloud::PushTokens call = cloud::select_push_tokens(cloud::PushMode::call, rows, flags);
  EXPECT_EQ(call.list[cloud::kPushJPush], "jp2");  // SubID 3's flag is '0'
  cloud::PushTokens message = cloud::select_push_tokens(cloud::PushMode::message, rows, flags);
  EXPECT_EQ(message.list[cloud::kPushJPush], "jp2,jp3");
  EXPECT_EQ(directory.resident_rows("C1", "00000012", 3).size(), 1u);
  EXPECT_TRUE(directory.resident_rows("C1", "99999999", 0).empty());
}

TEST_F(PushDirectoryTest, BroadcastTakesCheckedRowsOfTheCommunityInOrder) {
  std::vector<cloud::BroadcastRow> rows = directory.broadcast_rows("C1");
  ASSERT_EQ(rows.size(), 3u);
  // The unchecked row and the C2 row are absent, leaving the three checked C1 rows.
  EXPECT_FALSE(rows[0].PhoneType);  // NULL sorts first
  EXPECT_EQ(rows[1].FCM, "fcm2");
  EXPECT_EQ(rows[2].FCM, "fcm3");
}

}  // namespace
