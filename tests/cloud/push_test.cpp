/*
 * Tests the cloud push path: choosing which phone tokens get call or message pushes, planning
 * batched broadcasts, making and holding per-resident call passwords, and masking secrets in log
 * text. It also covers building relay request texts, picking the relay host, and splitting and
 * installing APNs credential files. PushService is built over a fake two-resident directory and a
 * fake clock. Its calls enqueue PushRequests that the tests pop to inspect their JSON, then push
 * back and drain to a loopback RelayListener that records each connection. The last test checks
 * the bounded queue dropping its oldest entry.
 */
#include "cloud/push.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host.h"
#include "testutil.h"

namespace {

using cloud::PhoneRow;

// Each row gets isCheck "1"; the arguments fill sub id, JPush-column token, FCM-column token and
// phone type, in that order.
PhoneRow row(const char* sub, const char* jpush, const char* fcm, const char* type) {
  return PhoneRow{"1", sub, jpush, fcm, type};
}

// 50 and 51 characters sit on either side of the length that decides whether the JPush column
// holds a JPush token or a PushKit token.
const std::string kJPush50(50, 'j');
const std::string kVoip51(51, 'v');

// For calls the flags decide per sub id: sub 1 is flagged but has no tokens, sub 2 is flagged and
// sends, and sub 3 is not flagged. Messages ignore the flags. FCM tokens come back quoted for a
// JSON array, JPush ones bare, and positions still lists every checked sub.
TEST(PushTokens, CallFlagsDecideForCallsOnly) {
  std::vector<PhoneRow> rows = {row("1", "", "", "1"), row("2", "jp2", "fcm2", "1"), row("3", "jp3", "fcm3", "1")};
  const char* flags = "1,1,0,0,0,0,0,0";
  cloud::PushTokens call = cloud::select_push_tokens(cloud::PushMode::call, rows, flags);
  EXPECT_EQ(call.list[cloud::kPushJPush], "jp2");
  EXPECT_EQ(call.list[cloud::kPushFcm], "\"fcm2\"");
  EXPECT_EQ(call.positions, "1,2,3");
  cloud::PushTokens message = cloud::select_push_tokens(cloud::PushMode::message, rows, flags);
  EXPECT_EQ(message.list[cloud::kPushJPush], "jp2,jp3");
  EXPECT_EQ(message.list[cloud::kPushFcm], "\"fcm2\",\"fcm3\"");
  EXPECT_EQ(message.count[cloud::kPushFcm], 2);
}

// For an iPhone (type 2), the long JPush-column token is its PushKit token and the FCM column
// holds its notification token. Calls use PushKit even with every flag off and skip the
// notification token; messages do the reverse.
TEST(PushTokens, IphoneWithBothTokens) {
  std::vector<PhoneRow> rows = {row("2", kVoip51.c_str(), "apns", "2")};
  cloud::PushTokens call = cloud::select_push_tokens(cloud::PushMode::call, rows, "0,0,0,0,0,0,0,0");
  EXPECT_EQ(call.list[cloud::kPushApnsVoip], "\"" + kVoip51 + "\"");  // no call flag needed for PushKit
  EXPECT_EQ(call.count[cloud::kPushApnsNotification], 0);
  cloud::PushTokens message = cloud::select_push_tokens(cloud::PushMode::message, rows, "");
  EXPECT_EQ(message.count[cloud::kPushApnsVoip], 0);
  EXPECT_EQ(message.list[cloud::kPushApnsNotification], "\"apns\"");
}

// Both rows are type 1, so only token length separates JPush from PushKit.
TEST(PushTokens, FiftyCharactersIsJPushFiftyOneIsPushKit) {
  std::vector<PhoneRow> rows = {row("2", kJPush50.c_str(), "", "1"), row("3", kVoip51.c_str(), "", "1")};
  cloud::PushTokens t = cloud::select_push_tokens(cloud::PushMode::call, rows, "1,1,1,1,1,1,1,1");
  EXPECT_EQ(t.list[cloud::kPushJPush], kJPush50);
  EXPECT_EQ(t.list[cloud::kPushApnsVoip], "\"" + kVoip51 + "\"");
}

// The row without isCheck is dropped, as are sub ids 9 and 0, leaving only sub 4 even though its
// isCheck is "0".
TEST(PushTokens, RowsWithoutCheckOrAValidSubIdAreSkipped) {
  std::vector<PhoneRow> rows = {PhoneRow{std::nullopt, "2", "a", "", "1"}, row("9", "b", "", "1"),
                                row("0", "c", "", "1"), PhoneRow{"0", "4", "d", "", "1"}};
  cloud::PushTokens t = cloud::select_push_tokens(cloud::PushMode::message, rows, "");
  EXPECT_EQ(t.positions, "4");  // isCheck present (its value is not tested here)
  EXPECT_EQ(t.list[cloud::kPushJPush], "d");
}

// 45 JPush tokens are split into batches of at most 20: 20, 20 and 5. The last request therefore
// has 4 commas, and Android requests carry the first message text.
TEST(PushBroadcast, AndroidRowsGoInBatchesOfTwenty) {
  std::vector<cloud::BroadcastRow> rows;
  for (int i = 0; i < 45; ++i) rows.push_back({"id", "jp" + std::to_string(i), "", "1"});
  cloud::BroadcastResult r = cloud::plan_broadcast(rows, "A", "I");
  ASSERT_EQ(r.requests.size(), 3u);
  EXPECT_EQ(r.batches[cloud::kPushJPush], 3);
  EXPECT_EQ(r.tokens[cloud::kPushJPush], 45u);
  EXPECT_EQ(std::count(r.requests[2].tokens.begin(), r.requests[2].tokens.end(), ','), 4);
  EXPECT_EQ(r.requests[0].message, "A");
}

// All four users are counted. The iPhones with an FCM-column token get a notification push rather
// than PushKit, and their shared token is listed once. Only the iPhone without one gets PushKit,
// and notification requests carry the second message text.
TEST(PushBroadcast, SharedNotificationTokenIsSentOnce) {
  std::vector<cloud::BroadcastRow> rows = {
      {"a", "", "fcm-a", "1"}, {"b", kVoip51, "same", "2"}, {"c", kVoip51, "same", "2"}, {"d", "voiponly", "", "2"}};
  cloud::BroadcastResult r = cloud::plan_broadcast(rows, "A", "I");
  EXPECT_EQ(r.total_users, 4u);
  ASSERT_EQ(r.requests.size(), 3u);
  EXPECT_EQ(r.requests[0].type, cloud::kPushFcm);
  EXPECT_EQ(r.requests[0].tokens, "\"fcm-a\"");
  EXPECT_EQ(r.requests[1].type, cloud::kPushApnsVoip);
  EXPECT_EQ(r.requests[1].tokens, "\"voiponly\"");  // only rows without an FCM token
  EXPECT_EQ(r.requests[2].type, cloud::kPushApnsNotification);
  EXPECT_EQ(r.requests[2].tokens, "\"same\"");
  EXPECT_EQ(r.requests[2].message, "I");
}

TEST(CallPassword, FormatAndItsTeaText) {
  base::LocalTime t{2020, 6, 24, 16, 0, 24, 0};
  // check byte: 0x34 + the bytes of "00000012" (6*48 + 49 + 50 = 387) = 439 % 256 = 0xB7.
  std::string p = cloud::make_call_password("00000012", t, 0x1234, 0xABCD);
  // The 22 characters are the check byte, yymmdd, the fourth argument in hex, hhmmss, then the
  // third argument in hex.
  EXPECT_EQ(p, "B7200624ABCD1600241234");
  EXPECT_EQ(p.size(), 22u);
  crypto::TeaKey key{{1, 2, 3, 4}, 0x11223344};
  std::string text = cloud::login_password_text(p, key);
  // Encrypted and Base64-encoded, the password decodes to 24 bytes, and decrypting with the same
  // key gives it back unchanged.
  EXPECT_EQ(crypto::Base64Decode(text)->size(), 24u);
  EXPECT_EQ(crypto::mqttTeaDecrypt(text, key), p);
}

// A password is accepted only for the same resident and exact text, up to and including the second
// given to store. passwd returns it under the same terms and an empty string otherwise.
TEST(CallPassword, AcceptedForItsResidentUntilItExpires) {
  cloud::CallLoginPassword lp;
  EXPECT_FALSE(lp.accepts("", "", 0));
  lp.store("00000012", "E7200624ABCD1600241234", 1000);
  EXPECT_TRUE(lp.accepts("00000012", "E7200624ABCD1600241234", 1000));
  EXPECT_FALSE(lp.accepts("00000012", "E7200624ABCD1600241234", 1001));
  EXPECT_FALSE(lp.accepts("00000013", "E7200624ABCD1600241234", 999));
  EXPECT_FALSE(lp.accepts("00000012", "E7200624ABCD1600241235", 999));
  EXPECT_EQ(lp.passwd("00000012", 1000), "E7200624ABCD1600241234");
  EXPECT_EQ(lp.passwd("00000012", 1001), "");
  EXPECT_EQ(lp.passwd("00000013", 999), "");
}

// Slots are keyed by resident: storing for another resident leaves the first alone, and storing
// again for the same resident replaces only its own slot.
TEST(CallPassword, EachResidentKeepsItsOwnSlot) {
  cloud::CallLoginPassword lp;
  lp.store("00000012", "PASSWORD-OF-12", 1000);
  lp.store("00000034", "PASSWORD-OF-34", 1030);  // a second call 30 s later, to another resident
  EXPECT_TRUE(lp.accepts("00000012", "PASSWORD-OF-12", 1000));
  EXPECT_TRUE(lp.accepts("00000034", "PASSWORD-OF-34", 1030));
  EXPECT_FALSE(lp.accepts("00000012", "PASSWORD-OF-34", 1000));
  lp.store("00000012", "SECOND-OF-12", 1050);  // the same resident called again: its slot is replaced
  EXPECT_FALSE(lp.accepts("00000012", "PASSWORD-OF-12", 1000));
  EXPECT_TRUE(lp.accepts("00000012", "SECOND-OF-12", 1050));
  EXPECT_TRUE(lp.accepts("00000034", "PASSWORD-OF-34", 1030));
}

// Every slot is filled, with expiries 2000 for the first four and rising by one per four. One more
// store evicts the earliest expiry, here the first stored of the four tied at 2000.
TEST(CallPassword, SlotsAreBoundedAndTheFirstToExpireMakesRoom) {
  cloud::CallLoginPassword lp;
  for (size_t i = 0; i < cloud::CallLoginPassword::kMaxSlots; ++i) {
    lp.store(fmt::format("{:08d}", i), "P" + std::to_string(i), int64_t(2000 + i / 4));
  }
  lp.store("99999999", "NEWEST", 2050);
  EXPECT_FALSE(lp.accepts("00000000", "P0", 1990));  // expires first (with P1..P3), so it made room
  EXPECT_TRUE(lp.accepts("00000001", "P1", 1990));
  EXPECT_TRUE(lp.accepts("99999999", "NEWEST", 1990));
  // Slots whose password expired before a new one was made are dropped.
  lp.store("88888888", "LATER", 100000);
  // The lookup at 1990 is before P1's expiry, yet it finds nothing, so it was the store at 100000
  // that removed the slot.
  EXPECT_EQ(lp.passwd("00000001", 1990), "");
  EXPECT_TRUE(lp.accepts("88888888", "LATER", 99999));
}

// The LoginPassword value becomes *** whatever it holds: escaped quotes, empty, or cut off at the
// end of the text. Text without it is unchanged.
TEST(PushLog, LoginPasswordAndTokensAreMasked) {
  const struct {
    const char* in;
    const char* out;
  } passwords[] = {
      {R"({"data":{"CallerIP":"1.2.3.4","LoginPassword":"QUJDRA==","LoginUID":"u"}})",
       R"({"data":{"CallerIP":"1.2.3.4","LoginPassword":"***","LoginUID":"u"}})"},
      {R"({"LoginPassword":"a\"b","x":1})", R"({"LoginPassword":"***","x":1})"},
      {R"({"LoginPassword":"","x":1})", R"({"LoginPassword":"***","x":1})"},
      {R"({"LoginPassword":"cut)", R"({"LoginPassword":"***)"},
      {R"({"Subject":"no password here"})", R"({"Subject":"no password here"})"},
  };
  for (const auto& c : passwords) EXPECT_EQ(cloud::mask_login_password(c.in), c.out) << c.in;

  const struct {
    const char* in;
    const char* out;
  } tokens[] = {
      {"1a0018970a1b2c3d", "1a00***"},
      {"abc,1a0018970a1b2c3d", "abc,1a00***"},
      {R"("fcm-token-12-1","fcm-2")", R"("fcm-***","fcm-***")"},
      {R"("")", R"("")"},
      {"", ""},
  };
  // Each comma-separated token keeps its first four characters (inside its quotes when quoted)
  // plus ***, while empty tokens and empty lists stay as they are.
  for (const auto& c : tokens) EXPECT_EQ(cloud::mask_token_list(c.in), c.out) << c.in;
}

// Type 0 gives JPUSH_PUSH with tokens as a string, and type 1 gives GCM_PUSH with tokens as an
// array. Type 3 gives NOTIFICATION_PUSH with the message's members spread into data. A type 2
// message without extras, or an unknown type, gives no text.
TEST(RelayRequest, TextsPerType) {
  EXPECT_EQ(cloud::relay_request_text({0, "a,b", "{\"x\":1}"}),
            "{\"action\":\"JPUSH_PUSH\",\"data\":{\"tokens\":\"a,b\",\"message\":{\"x\":1}}}");
  EXPECT_EQ(cloud::relay_request_text({1, "\"a\"", "{}"}),
            "{\"action\":\"GCM_PUSH\",\"data\":{\"tokens\":[\"a\"],\"message\":{}}}");
  EXPECT_EQ(
      cloud::relay_request_text({3, "\"n\"", R"({"message":{"title":"t"},"extras":{"a":"b"},"sound":"default"})"}),
      "{\"action\":\"NOTIFICATION_PUSH\",\"data\":{\"tokens\":[\"n\"],\"message\":{\"title\":\"t\"},"
      "\"extras\":{\"a\":\"b\"},\"sound\":\"default\"}}");
  EXPECT_FALSE(cloud::relay_request_text({2, "\"v\"", R"({"message":{},"sound":"default"})"}));
  EXPECT_FALSE(cloud::relay_request_text({7, "x", "{}"}));
}

TEST(RelayRoute, MainlandChinaRuleForFcm) {
  cloud::RelayRoute route{"10.0.0.9", "223.5.5.5 8.8.8.8", "broker.example", "gateway.example", 9009};
  auto unresolved = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto resolved = [](const std::string&) -> std::optional<std::string> { return "10.9.9.9"; };
  EXPECT_EQ(cloud::relay_host_for(cloud::kPushFcm, route, unresolved), "127.0.0.1");
  EXPECT_EQ(cloud::relay_host_for(cloud::kPushFcm, route, resolved), "10.9.9.9");
  EXPECT_EQ(cloud::relay_host_for(cloud::kPushJPush, route, resolved), "10.0.0.9");
  route.dns_servers = "8.8.8.8";
  EXPECT_EQ(cloud::relay_host_for(cloud::kPushFcm, route, resolved), "10.0.0.9");
}

// The certificate part runs through the END CERTIFICATE marker and its CRLF, and the rest goes to
// the key file. Input without the marker, or a missing file, returns -1.
TEST(SplitPem, CertificateEndsAfterItsCrlfMarker) {
  testutil::TempDir dir;
  dir.write("in.pem", "-----BEGIN CERTIFICATE-----\r\nAAA\r\n-----END CERTIFICATE-----\r\n-----BEGIN KEY-----\r\n");
  ASSERT_EQ(cloud::split_pem_file(dir.file("in.pem"), dir.file("c.pem"), dir.file("k.pem")), 0);
  EXPECT_EQ(dir.read("c.pem"), "-----BEGIN CERTIFICATE-----\r\nAAA\r\n-----END CERTIFICATE-----\r\n");
  EXPECT_EQ(dir.read("k.pem"), "-----BEGIN KEY-----\r\n");
  dir.write("bad.pem", "no certificate");
  EXPECT_EQ(cloud::split_pem_file(dir.file("bad.pem"), dir.file("c2"), dir.file("k2")), -1);
  EXPECT_EQ(cloud::split_pem_file(dir.file("none.pem"), dir.file("c2"), dir.file("k2")), -1);
}

// Pointing the system root at a temp dir makes the fixed credential paths land inside it; the
// config is reset at the end. The previous files are kept as .1. With LF endings the certificate
// ends after the LF, and a file without the marker returns -1 and leaves the installed key
// unchanged.
TEST(ApnsCredentials, NewFilesBecomeCurrentAndTheOldOnesDotOne) {
  testutil::TempDir root;
  host::HostConfig hc;
  hc.system_root = root.path();
  host::configure(hc);
  root.write("home/ravel/node.js/voice_command/voip_services.pem", "old cert");
  root.write("home/ravel/node.js/voice_command/voip_key.pem", "old key");
  root.write("new.pem", "-----END CERTIFICATE-----\nKEY\n");
  ASSERT_EQ(cloud::install_apns_credentials(root.file("new.pem"), cloud::kVoipCertificate, cloud::kVoipKey), 0);
  EXPECT_EQ(root.read("home/ravel/node.js/voice_command/voip_services.pem"), "-----END CERTIFICATE-----\n");
  EXPECT_EQ(root.read("home/ravel/node.js/voice_command/voip_key.pem"), "KEY\n");
  EXPECT_EQ(root.read("home/ravel/node.js/voice_command/voip_services.pem.1"), "old cert");
  EXPECT_EQ(root.read("home/ravel/node.js/voice_command/voip_key.pem.1"), "old key");
  root.write("broken.pem", "nothing");
  EXPECT_EQ(cloud::install_apns_credentials(root.file("broken.pem"), cloud::kVoipCertificate, cloud::kVoipKey), -1);
  EXPECT_EQ(root.read("home/ravel/node.js/voice_command/voip_key.pem"), "KEY\n");
  host::configure(host::HostConfig{});
}

// Residents 00000012 and 00000034, each with one Android phone and one iPhone.
class FakeDirectory : public cloud::PushDirectory {
 public:
  // The cid is recorded to check which identity was used. Other ids get no rows, so resident
  // 00000056 later has no phones at all.
  std::vector<PhoneRow> resident_rows(const std::string& cid, const std::string& id, int) override {
    last_cid = cid;
    if (id != "00000012" && id != "00000034") return {};
    return {row("1", "", "", ""), row("2", "jpush-2", "fcm-2", "1"), row("3", kVoip51.c_str(), "apns-3", "2")};
  }
  // The first three flags are set, so subs 1 to 3 may all receive call pushes.
  std::string call_flags(const std::string&, const std::string&) override { return "1,1,1,0,0,0,0,0"; }
  std::vector<cloud::BroadcastRow> broadcast_rows(const std::string&) override { return {}; }
  std::string call_list_text(const std::string&, const std::string&) override { return "list"; }
  std::string last_cid;
};

// Collects what arrives on a loopback TCP port, one string per connection.
class RelayListener {
 public:
  // The listener binds a free loopback port and accepts on a background thread. Each connection is
  // read until the sender closes it, so a request is recorded only once it is complete.
  RelayListener() {
    uint16_t bound = 0;
    fd_ = testutil::bind_loopback(SOCK_STREAM, bound);
    port = bound;
    listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        close(c);
        std::lock_guard lock(mutex_);
        requests_.push_back(got);
      }
    });
  }
  // Shutting down the listening socket makes accept fail, which ends the thread loop so join can
  // return.
  ~RelayListener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // What arrived, once at least `count` requests did (or 5 s passed).
  std::vector<std::string> requests(size_t count = 1) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (requests_.size() >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return requests_;
  }
  uint16_t port = 0;

 private:
  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

class PushServiceTest : public ::testing::Test {
 protected:
  // The first provider supplies the identity, from which the cid TWN001, the alert title Lab/Gate
  // and the caller id 00000001 come. The second supplies the TEA key that encrypts LoginPassword.
  PushServiceTest()
      : service(directory, clock,
                {[] { return cloud::PushIdentity{"TWN001", "Lab", "Gate", "270_2_00000001_1", "10.0.0.2", "UIDAES"}; },
                 [] {
                   return crypto::TeaKey{{1, 2, 3, 4}, 0x11223344};
                 }}) {}
  FakeDirectory directory;
  base::FakeClock clock;
  cloud::PushService service;
};

// A call push for 00000012 queues exactly two requests, JPush and FCM for sub 2, and replies with
// all three token kinds. The decrypted password has 22 characters and is held for 90 seconds from
// the clock's time. Re-queuing the JPush entry and draining delivers exactly relay_request_text's
// output.
TEST_F(PushServiceTest, CallPushQueuesAndreachesTheRelayAsTheExactRequest) {
  std::string reply;
  ASSERT_EQ(service.set_mobilecall_pushdata(&reply, "00000012"), 0);
  EXPECT_EQ(reply, "{\"JPUSH\":\"jpush-2\",\"FCM\":\"fcm-2\",\"IOS\":\"" + kVoip51 + "\"}");
  EXPECT_EQ(directory.last_cid, "TWN001");
  auto jpush = service.queue().pop_PushData();
  auto fcm = service.queue().pop_PushData();
  ASSERT_TRUE(jpush && fcm);
  EXPECT_FALSE(service.queue().pop_PushData());
  EXPECT_EQ(jpush->type, cloud::kPushJPush);
  EXPECT_EQ(fcm->tokens, "\"fcm-2\"");
  auto doc = nlohmann::json::parse(jpush->message);
  EXPECT_EQ(doc["data"]["CalleeID"], "00000012");
  EXPECT_EQ(doc["data"]["CallerID"], "00000001");
  EXPECT_EQ(doc["data"]["CalleeSubID"], "1,2,3");
  EXPECT_EQ(doc["aps"]["alert"]["title"], "Lab/Gate");
  std::string password = crypto::mqttTeaDecrypt(doc["data"]["LoginPassword"].get<std::string>(), service.tea_key());
  EXPECT_EQ(password.size(), 22u);
  EXPECT_TRUE(service.lpasswd().accepts("00000012", password, clock.wall_seconds() + 90));
  EXPECT_FALSE(service.lpasswd().accepts("00000012", password, clock.wall_seconds() + 91));

  RelayListener relay;
  service.queue().push_PushData(jpush->type, jpush->tokens, jpush->message);
  service.drain({"127.0.0.1", "", "", "", relay.port});
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0], *cloud::relay_request_text(*jpush));
}

// A call push and an iOS call push give three requests, drained to a port with no listener. No
// password, encrypted LoginPassword or token may appear anywhere in the log, while the masked
// forms must.
TEST_F(PushServiceTest, NoPasswordOrTokenReachesTheLog) {
  testutil::LogCapture log;
  service.set_mobilecall_pushdata(nullptr, "00000012");
  service.set_iosmobilecall_pushdata(nullptr, "00000012", 0, R"({"From":"a", "To":"b","Call-ID":"c"})");
  std::vector<cloud::PushRequest> sent;
  while (auto e = service.queue().pop_PushData()) sent.push_back(*e);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& e : sent) service.queue().push_PushData(e.type, e.tokens, e.message);
  service.drain({"127.0.0.2", "", "", "", 9});  // nobody listens: only the log lines matter

  const std::string password = service.lpasswd().passwd("00000012", clock.wall_seconds());
  ASSERT_EQ(password.size(), 22u);
  const std::string login_password = cloud::login_password_text(password, service.tea_key());
  for (const std::string& secret : {password, login_password, std::string("jpush-2"), std::string("fcm-2"), kVoip51}) {
    EXPECT_FALSE(log.contains(secret)) << secret;
  }
  EXPECT_TRUE(log.contains("\"LoginPassword\":\"***\""));
  EXPECT_TRUE(log.contains("====>>> FCM mess("));
}

// After a call push, the iOS push for the same resident carries that password, encrypted, inside
// extras.data along with the call's message fields. It is queued as a PushKit request the relay
// can format.
TEST_F(PushServiceTest, IosCallPushUsesTheHeldPasswordAndThePushKitToken) {
  service.set_mobilecall_pushdata(nullptr, "00000012");
  while (service.queue().pop_PushData()) {
  }
  std::string reply;
  service.set_iosmobilecall_pushdata(&reply, "00000012", 0, R"({"From":"a", "To":"b","Call-ID":"c"})");
  EXPECT_EQ(reply, "{\"IOS PushKit\":\"" + kVoip51 + "\"}");
  auto entry = service.queue().pop_PushData();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->type, cloud::kPushApnsVoip);
  auto doc = nlohmann::json::parse(entry->message);
  EXPECT_EQ(doc["extras"]["data"]["message"]["Call-ID"], "c");
  EXPECT_EQ(crypto::mqttTeaDecrypt(doc["extras"]["data"]["LoginPassword"].get<std::string>(), service.tea_key()),
            service.lpasswd().passwd("00000012", clock.wall_seconds()));
  EXPECT_TRUE(cloud::relay_request_text(*entry));
}

// Ten seconds and another resident's call later, the first resident's iOS push still carries the
// first password, so passwords never cross residents.
TEST_F(PushServiceTest, TwoResidentsCalledAtOnceEachGetTheirOwnPassword) {
  auto password_in = [&](const cloud::PushRequest& e) {
    auto doc = nlohmann::json::parse(e.message);
    const auto& data = doc.contains("extras") ? doc["extras"]["data"] : doc["data"];
    return crypto::mqttTeaDecrypt(data["LoginPassword"].get<std::string>(), service.tea_key());
  };
  service.set_mobilecall_pushdata(nullptr, "00000012");
  const std::string first = password_in(*service.queue().pop_PushData());
  while (service.queue().pop_PushData()) {
  }
  clock.advance_ms(10'000);
  // A pushNotify for another resident meanwhile, then the first resident's iOS push: it carries its own.
  service.set_mobilecall_pushdata(nullptr, "00000034");
  const std::string second = password_in(*service.queue().pop_PushData());
  while (service.queue().pop_PushData()) {
  }
  service.set_iosmobilecall_pushdata(nullptr, "00000012", 0, R"({"From":"a", "To":"b","Call-ID":"c"})");
  EXPECT_EQ(password_in(*service.queue().pop_PushData()), first);
  const int64_t now = clock.wall_seconds();
  EXPECT_NE(first, second);
  EXPECT_TRUE(service.lpasswd().accepts("00000012", first, now));
  EXPECT_TRUE(service.lpasswd().accepts("00000034", second, now));
  EXPECT_FALSE(service.lpasswd().accepts("00000034", first, now));

  // An iOS push for a resident without a live password makes one.
  service.set_iosmobilecall_pushdata(nullptr, "00000056", 0, R"({"From":"a", "To":"b","Call-ID":"c"})");
  const std::string made = service.lpasswd().passwd("00000056", now);
  EXPECT_EQ(made.size(), 22u);
}

// The first attempt's message lacks a body, so it returns -1 with no reply and nothing queued.
// With a body it queues three requests, and each message parses as JSON despite the quote in the
// subject.
TEST_F(PushServiceTest, MessageWithoutItsMembersQueuesNothing) {
  std::string reply;
  EXPECT_EQ(service.set_mobilemessage_pushdata(&reply, "00000012", R"({"Subject":"s"})", R"({"title":"t"})", ""), -1);
  EXPECT_EQ(reply, "");
  EXPECT_FALSE(service.queue().pop_PushData());
  EXPECT_EQ(service.set_mobilemessage_pushdata(&reply, "00000012", R"({"Subject":"s\"q"})",
                                               R"({"title":"t","body":"b"})", "http://x"),
            0);
  int count = 0;
  while (auto e = service.queue().pop_PushData()) {
    ++count;
    EXPECT_TRUE(nlohmann::json::accept(e->message)) << e->message;
  }
  EXPECT_EQ(count, 3);  // JPush and FCM of the Android phone; the iPhone's notification token, not its PushKit one
}

TEST_F(PushServiceTest, UnreachableRelayAndUnknownTypeDoNotStopTheQueue) {
  RelayListener relay;  // on 127.0.0.1 only: 127.0.0.2 refuses
  service.queue().push_PushData(7, "x", "{}");
  service.queue().push_PushData(cloud::kPushJPush, "a", "{\"n\":1}");    // to PushServer, which is down
  service.queue().push_PushData(cloud::kPushFcm, "\"b\"", "{\"n\":2}");  // DNS rule: unresolvable broker, 127.0.0.1
  testutil::LogCapture log;
  service.drain({"127.0.0.2", "223.5.5.5", "", "gateway", relay.port});
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0], "{\"action\":\"GCM_PUSH\",\"data\":{\"tokens\":[\"b\"],\"message\":{\"n\":2}}}");
  EXPECT_TRUE(log.contains("type=7, token=x, message={}\n"));
  EXPECT_TRUE(log.contains("[CONNECT] Failed to connect(Robotserver) with Robot...\n"));
}

// A full queue drops its oldest request with a log line; the newest ones are kept, in order, and the
// queue's wake-ups match what it holds.
TEST(PushQueue, FullQueueDropsTheOldestRequest) {
  testutil::LogCapture log;
  // With capacity 3, pushing types 1 to 5 drops type 1 and then type 2, each with a log line.
  cloud::PushQueue queue(3);
  for (int type = 1; type <= 5; ++type) queue.push_PushData(type, "t" + std::to_string(type), "m");
  EXPECT_TRUE(log.contains("Push queue full (3 requests): the oldest one (type 1) is dropped\n"));
  EXPECT_TRUE(log.contains("Push queue full (3 requests): the oldest one (type 2) is dropped\n"));
  std::vector<int> kept;
  // A zero wait never blocks, so the loop ends when the wake-ups run out, which must happen after
  // exactly three pops.
  while (queue.wait_for(std::chrono::milliseconds(0))) {
    if (auto request = queue.pop_PushData()) kept.push_back(request->type);
  }
  EXPECT_EQ(kept, (std::vector<int>{3, 4, 5}));
  EXPECT_FALSE(queue.pop_PushData().has_value());
}

}  // namespace
