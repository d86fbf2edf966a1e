// The websocket channel table: one entry per client address, replaced by a second websocket.
#include "webservice/websocket_table.h"

#include <gtest/gtest.h>

namespace {

// insert_or_update returns true when it adds a new address and false when it overwrites an
// existing entry's connection and type in place.
TEST(WebsocketTable, SecondWebsocketOfTheSameClientReplacesTheFirst) {
  webservice::WebsocketTable table;
  // Only the addresses of these ints are used, as two distinct connection pointers.
  int first = 0, second = 0;
  EXPECT_TRUE(table.insert_or_update("10.0.0.2:4000", &first, 1));
  EXPECT_FALSE(table.insert_or_update("10.0.0.2:4000", &second, 6));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find("10.0.0.2:4000")->conn, &second);
  EXPECT_EQ(table.find("10.0.0.2:4000")->type, 6);

  // The replaced connection closing later leaves its successor's entry alone.
  EXPECT_FALSE(table.remove("10.0.0.2:4000", &first));
  EXPECT_EQ(table.size(), 1u);
  // Removal needs both the key and the connection now stored under it.
  EXPECT_TRUE(table.remove("10.0.0.2:4000", &second));
  EXPECT_EQ(table.size(), 0u);
}

// insert_within takes the entry limit as its last argument; a new address at the limit gets kFull
// and is not stored, while an address already present is still replaced.
TEST(WebsocketTable, NewClientIsRefusedAtTheLimitButAKnownOneIsReplaced) {
  using Insert = webservice::WebsocketTable::Insert;
  webservice::WebsocketTable table;
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(table.insert_within("10.0.0.2:4000", &a, 1, 2), Insert::kNew);
  EXPECT_EQ(table.insert_within("10.0.0.2:4001", &b, 1, 2), Insert::kNew);
  EXPECT_EQ(table.insert_within("10.0.0.2:4002", &c, 1, 2), Insert::kFull);
  EXPECT_FALSE(table.find("10.0.0.2:4002").has_value());
  EXPECT_EQ(table.insert_within("10.0.0.2:4001", &c, 6, 2), Insert::kReplaced);
  EXPECT_EQ(table.find("10.0.0.2:4001")->conn, &c);
  ASSERT_EQ(table.size(), 2u);

  // A closed websocket makes room for the next client.
  EXPECT_TRUE(table.remove("10.0.0.2:4000", &a));
  EXPECT_EQ(table.insert_within("10.0.0.2:4002", &c, 1, 2), Insert::kNew);
  // With a limit of 0 any new address is refused, whatever the current size.
  EXPECT_EQ(table.insert_within("10.0.0.2:4003", &a, 1, 0), Insert::kFull);
}

// with_connection runs the callback with the stored pointer only when the key is present and
// reports whether it ran; two entries may share one connection pointer.
TEST(WebsocketTable, SendsOnlyToALiveEntry) {
  webservice::WebsocketTable table;
  int conn = 0;
  table.insert_or_update("10.0.0.2:4000", &conn, 0);
  table.insert_or_update("10.0.0.2:4001", &conn, 2);
  void* seen = nullptr;
  EXPECT_TRUE(table.with_connection("10.0.0.2:4000", [&](void* c) { seen = c; }));
  EXPECT_EQ(seen, &conn);
  EXPECT_FALSE(table.with_connection("10.0.0.3:4000", [&](void*) { ADD_FAILURE(); }));
}

}  // namespace
