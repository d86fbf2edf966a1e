// The PSL kit over loopback: login against a small stand-in of the P2P service, LAN search and
// connect between a device and a client in one process, data on channels, close and keep-alive loss.
#include "p2p/psl_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "phone/psl_client.h"
#include "testutil.h"
#include "testutil/wait.h"

namespace p2p {
namespace {

// Device UID used for every login and connect. Unlike the hyphenated UID in ErrorTable, the kit
// accepts it.
const std::string kUid = "MVGW0000000000000001";
constexpr uint32_t kLoopback = 0x7F000001;

// A UDP socket on 127.0.0.1 with a free port.
int loopback_socket(uint16_t& port) {
  // Binds port 0 so the kernel picks a free port, then reads the chosen port back with getsockname
  // and returns it through `port`.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Ipv4Address keeps ip and port in host order; both are turned into network order here.
void send_datagram(int fd, const Ipv4Address& to, const std::vector<uint8_t>& bytes) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  sa.sin_addr.s_addr = htonl(to.ip);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// Waits up to 2 s for a datagram; false when none came.
bool receive_datagram(int fd, std::vector<uint8_t>& bytes, Ipv4Address& from) {
  // poll waits at most 2000 ms. A time-out (0) and an error (-1) both give false without reading.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return false;
  // Receives into 2048 bytes, then shrinks the vector to the datagram's real length, so callers
  // compare exact bytes.
  bytes.resize(2048);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const ssize_t n = recvfrom(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return false;
  bytes.resize(static_cast<size_t>(n));
  from = Ipv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
  return true;
}

// Stand-in for the master and the P2P server in one socket: answers queries, hellos and logins.
struct FakeServiceOptions {
  // The field order matters: ErrorTable builds options positionally as {answer_query, send_vpg,
  // answer_hello}, so {true, false, true} means "answer queries but leave out the VPG".
  bool answer_query = true;
  bool send_vpg = true;
  bool answer_hello = true;
  bool banned = false;
  bool sleep = false;
};

// One UDP socket and one thread act as master and P2P server together. Query replies name this
// socket (and any added server) as P2P server and report the sender's address as its WAN address.
// Hellos echo the sender's address. Logins are answered with the options' banned and sleep flags.
// Counters and switches are atomics, because the test thread reads and sets them while the thread
// answers.
class FakeService {
 public:
  using Options = FakeServiceOptions;
  // answer_queries_ starts from the option, and answer_queries() changes it later. The thread
  // reads only this atomic, never options_.answer_query.
  explicit FakeService(Options options = Options{}) : options_(options), answer_queries_(options.answer_query) {
    fd_ = loopback_socket(port_);
    // The thread starts only after fd_ and port_ are set, so loop() never sees an unbound socket
    // and query replies name the right port.
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is seen after at most one 50 ms poll, so join returns quickly. The socket is closed only
  // after the thread that reads it has ended.
  ~FakeService() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string name() const { return "127.0.0.1:" + std::to_string(port_); }
  int logins() const { return logins_.load(); }
  int queries() const { return queries_.load(); }
  void answer_queries(bool on) { answer_queries_ = on; }
  int nat_keepalives() const { return keepalives_.load(); }
  void answer_logins(bool on) { answer_logins_ = on; }
  // Another P2P server (a test's own socket) named in the query replies besides this one.
  void add_server(uint16_t port) { extra_server_ = port; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll time-out bounds how long the thread takes to notice stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      std::vector<uint8_t> bytes(2048);
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      const ssize_t n = recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n <= 0) continue;
      bytes.resize(static_cast<size_t>(n));
      const Ipv4Address from{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
      // The NAT keep-alive is counted by an exact byte match before parsing. It then goes through
      // the parser like any datagram and is dropped if it does not parse.
      if (bytes == std::vector<uint8_t>(PSL_NAT_KEEPALIVE.begin(), PSL_NAT_KEEPALIVE.end())) keepalives_++;
      PslPacket packet;
      if (!psl_parse_packet(bytes, packet)) continue;
      answer(packet, from);
    }
  }

  void answer(const PslPacket& packet, const Ipv4Address& from) {
    PslHeader h;
    switch (packet.header.type) {
      case MSG_QUERY_DEVICE: {
        // Every query is counted, even while replies are switched off, so a test can wait for a
        // query to go out without answering it.
        queries_++;
        if (!answer_queries_) return;
        std::string uid;
        psl_decode_query_device(packet.payload, uid);
        PslQueryReply r;
        r.uid = uid;
        // The sender's own address is returned as its WAN address. The hello reply reports the
        // same address, which is how the login test gets NAT type 2.
        r.wan = from;
        // With send_vpg false the reply carries no VPG, which the kit turns into
        // PSL_ERROR_VPG_NOT_LISTED.
        r.has_vpg = options_.send_vpg;
        r.vpg = PslVpg{1, 2, 3};
        r.has_servers = true;
        // This socket is named as the P2P server, so the device's hellos and logins come back here
        // too.
        r.servers = {Ipv4Address{kLoopback, port_}};
        // add_server sets extra_server_ from the test thread, hence the atomic load here.
        if (extra_server_ != 0) r.servers.push_back(Ipv4Address{kLoopback, extra_server_.load()});
        h.type = MSG_QUERY_DEVICE_ACK;
        send_datagram(fd_, from, psl_build_packet(h, psl_encode_query_reply(r)));
        return;
      }
      case MSG_HELLO:
        if (!options_.answer_hello) return;
        h.type = MSG_HELLO_ACK;
        send_datagram(fd_, from, psl_build_packet(h, psl_encode_hello_reply(from)));
        return;
      case MSG_DEV_LOGIN: {
        PslLogin login;
        // A login payload that fails to decode is neither counted nor answered.
        if (!psl_decode_login(packet.payload, login)) return;
        // Counted before the answer_logins_ check, so tests can watch logins go out while replies
        // are withheld.
        logins_++;
        if (!answer_logins_) return;
        PslLoginReply r;
        r.uid = login.uid;
        r.wan = from;
        // The flag section is sent only when a flag is on, so a default login reply carries none.
        r.has_flags = options_.banned || options_.sleep;
        r.banned = options_.banned;
        r.sleep = options_.sleep;
        h.type = MSG_DEV_LOGIN_ACK2;
        send_datagram(fd_, from, psl_build_packet(h, psl_encode_login_reply(r)));
        return;
      }
      default: return;
    }
  }

  Options options_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answer_queries_{true};
  std::atomic<int> logins_{0};
  std::atomic<int> queries_{0};
  std::atomic<int> keepalives_{0};
  std::atomic<bool> answer_logins_{true};
  std::atomic<uint16_t> extra_server_{0};
  std::thread thread_;
};

PslKitConfig loopback_config(const std::vector<std::string>& masters = {}) {
  PslKitConfig c;
  c.bind_ip = "127.0.0.1";
  c.lan_search_port = 0;
  c.master_names = masters;
  return c;
}

// A phone's end on loopback: a kit of its own and the client role on it, searching on `lan_port`.
struct Phone {
  // kit is declared before client, so the client is constructed on a kit that already exists and
  // is destroyed before it.
  Phone(uint16_t lan_port, const std::string& uid, base::Clock& clock = base::system_clock())
      : kit(loopback_config(), clock), client(kit, PslClientConfig{uid, "127.0.0.1", lan_port}) {}
  PslKit kit;
  PslClient client;
};

// How long a test waits for something another thread or process does.
constexpr std::chrono::milliseconds kWait = std::chrono::seconds(5);

// ---------------------------------------------------------------------------------------------

TEST(PslApiSplit, MasterNamesSetting) {
  // Items are trimmed of spaces, keep any ":port" suffix, and doubled commas leave no empty item.
  // An empty setting gives no names.
  EXPECT_EQ(psl_split_master_names(" a.example, b.example:10250 ,,c "),
            (std::vector<std::string>{"a.example", "b.example:10250", "c"}));
  EXPECT_TRUE(psl_split_master_names("").empty());
}

TEST(PslApiSplit, MasterNamesSettingWithBackupMasters) {
  PslKitConfig config;
  // Text before ';' fills master_names and text after it fills backup_master_names. A later
  // setting without ';' clears the backups.
  psl_apply_master_names_setting(config, "m1.example, m2.example:10250; backup.example");
  EXPECT_EQ(config.master_names, (std::vector<std::string>{"m1.example", "m2.example:10250"}));
  EXPECT_EQ(config.backup_master_names, (std::vector<std::string>{"backup.example"}));
  psl_apply_master_names_setting(config, "only.example");
  EXPECT_EQ(config.master_names, (std::vector<std::string>{"only.example"}));
  EXPECT_TRUE(config.backup_master_names.empty());
}

TEST(PslTaskManager, PeriodsLifetimeAndRemoval) {
  PslTaskManager tasks;
  int a = 0, b = 0, c = 0;
  // Worked run over t = 0..400 in 10 ms steps. With period 100 and lifetime 0, `a` runs at 100,
  // 200, 300 and 400 (four times, none at 0, and no end). With period 50 and lifetime 120, `b`
  // runs at 50 and 100 only. `c` runs at 10 and removes itself.
  const int id_a = tasks.create(0, 100, 0, [&] { ++a; });
  tasks.create(0, 50, 120, [&] { ++b; });  // lives 120 ms: runs at 50 and 100
  int id_c = 0;
  id_c = tasks.create(0, 10, 0, [&] {
    ++c;
    // The lambda captures id_c by reference, and id_c is set by the time the first run_due calls
    // it, so it removes its own task.
    tasks.remove(id_c);
  });  // removes itself
  for (int64_t t = 0; t <= 400; t += 10) tasks.run_due(t);
  EXPECT_EQ(a, 4);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 1);
  // Only `a` is left (`b` expired, `c` removed). A new period of 1000 set at time 400 makes its
  // next run due 1000 ms after 400.
  tasks.set_period(id_a, 1000, 400);
  EXPECT_EQ(tasks.next_due_in(400), 1000);
}

TEST(PslApiInit, InitialiseTwiceAndCallsBeforeInit) {
  // No clock is given, so this kit runs on the system clock.
  PslKit kit(loopback_config());
  // Every call made before PSL_Initialize2 is refused with PSL_ERROR_NOT_INITIALIZED.
  EXPECT_EQ(kit.PSL_Listen(10), PSL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(kit.PSL_Device_Login(kUid), PSL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(kit.PSL_Session_Write(0, nullptr, 0, 0), PSL_ERROR_NOT_INITIALIZED);
  // Called with 0, and udp_port() still reports a non-zero port afterwards.
  ASSERT_EQ(kit.PSL_Initialize2(0), 0);
  EXPECT_NE(kit.udp_port(), 0);
  EXPECT_EQ(kit.PSL_Initialize2(0), PSL_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(kit.PSL_DeInitialize(), 0);
  EXPECT_EQ(kit.PSL_DeInitialize(), PSL_ERROR_NOT_INITIALIZED);
  // De-initialising returns the kit to its first state: a second initialise succeeds.
  EXPECT_EQ(kit.PSL_Initialize2(0), 0);  // again after a de-initialisation
}

// The names of this process's threads that start with "psl_".
std::vector<std::string> kit_threads() {
  // Reads each thread's name from /proc/self/task/<tid>/comm. Sorting makes the comparison with a
  // sorted list independent of the order the threads appear in.
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("psl_", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PslApiInit, DeInitialiseStopsAndJoinsBothThreads) {
  const std::vector<std::string> both = {"psl_connmgr", "psl_sktaskmgr"};
  PslKit kit(loopback_config());
  ASSERT_TRUE(kit_threads().empty());
  for (int round = 0; round < 2; ++round) {  // and again after a de-initialisation
    SCOPED_TRACE(round);
    ASSERT_EQ(kit.PSL_Initialize2(0), 0);
    // Each thread names itself once it runs.
    EXPECT_TRUE(testutil::wait_until([&] { return kit_threads() == both; }, kWait));
    // Makes sure the task thread has run at least one pass before de-initialisation has to stop
    // it.
    kit.wait_task_pass();  // the task thread runs its passes
    ASSERT_EQ(kit.PSL_DeInitialize(), 0);
    // Checked at once, with no wait: only joined threads are gone from /proc, while threads merely
    // told to stop would still be listed.
    EXPECT_TRUE(kit_threads().empty());  // joined: gone from the process, not just told to stop
  }
}

TEST(PslApiLogin, LogsInReachesLoggedInAndRefusesSecondLogin) {
  testutil::LogCapture log;
  FakeService service;
  base::FakeClock clock;
  // The fake clock moves only through advance_ms, so the login schedule is stepped exactly while
  // the kit's threads run.
  PslKit kit(loopback_config({service.name()}), clock);
  ASSERT_EQ(kit.PSL_Initialize2(0), 0);
  ASSERT_EQ(kit.PSL_Device_Login(kUid), 0);
  EXPECT_TRUE(testutil::wait_until(
      [&] {
        // All three bits: sockets open, tasks running and a login reply received.
        return kit.PSL_Get_Login_Info() == (PSL_LOGIN_INFO_SOCKETS | PSL_LOGIN_INFO_TASKS | PSL_LOGIN_INFO_LOGGED_IN);
      },
      kWait));
  EXPECT_EQ(kit.PSL_Device_Login(kUid), PSL_ERROR_ALREADY_LOGGED_IN);
  // The query and the hello reported the same WAN address: NAT type 2.
  EXPECT_EQ(kit.PSL_Get_Nat_Type(), 2);
  // Logged in: the next login goes out 25 s later, not one second later.
  const int first = service.logins();
  // After 2000 ms and two full passes, a one-second retry schedule would already have sent another
  // login.
  clock.advance_ms(2000);
  kit.wait_task_pass();
  kit.wait_task_pass();
  EXPECT_EQ(service.logins(), first);
  // 2000 + 23500 = 25500 ms after the answered login, past the 25 s period, so the next login must
  // go out.
  clock.advance_ms(23500);
  EXPECT_TRUE(testutil::wait_until([&] { return service.logins() > first; }, kWait));
}

TEST(PslApiLogin, ErrorTable) {
  struct Case {
    const char* name;
    std::vector<std::string> uids;  // tried in order; the last result is checked
    bool with_service;
    FakeService::Options options;
    std::vector<std::string> masters;  // when there is no service
    int expected;
  };
  const std::string hyphen = "MVGW-000000000000001";
  // In the fourth case, three hyphenated UIDs come first, and after them the valid kUid is still
  // refused with PSL_ERROR_INVALID_UID.
  const std::vector<Case> cases = {
      {"hyphen in UID", {hyphen}, false, {}, {}, PSL_ERROR_INVALID_UID},
      {"three invalid UIDs lock out a valid one", {hyphen, hyphen, hyphen, kUid}, false, {}, {}, PSL_ERROR_INVALID_UID},
      {"no master names", {kUid}, false, {}, {}, PSL_ERROR_RESOLVE_FAILED},
      {"unresolvable master", {kUid}, false, {}, {"master.p2p.invalid"}, PSL_ERROR_RESOLVE_FAILED},
      {"reply without the VPG", {kUid}, true, {true, false, true}, {}, PSL_ERROR_VPG_NOT_LISTED},
      {"no query answer over UDP, no master over TCP",
       {kUid},
       true,
       {false, true, true},
       {},
       PSL_ERROR_MASTER_TCP_FAILED},
      {"no hello answer", {kUid}, true, {true, true, false}, {}, PSL_ERROR_NO_SERVER_ANSWER},
  };
  // Each case gets its own log capture, kit and (only where replies are needed) service, so no
  // state carries from one case to the next.
  for (const Case& c : cases) {
    testutil::LogCapture log;
    std::unique_ptr<FakeService> service;
    std::vector<std::string> masters = c.masters;
    if (c.with_service) {
      service = std::make_unique<FakeService>(c.options);
      masters = {service->name()};
    }
    PslKit kit(loopback_config(masters));
    ASSERT_EQ(kit.PSL_Initialize2(0), 0) << c.name;
    int result = 0;
    // All UIDs go to the same kit, so earlier invalid attempts count toward the lock-out. Only the
    // last result is compared.
    for (const std::string& uid : c.uids) result = kit.PSL_Device_Login(uid);
    EXPECT_EQ(result, c.expected) << c.name;
    // A failed login leaves the tasks bit clear: no login task keeps running after the error.
    EXPECT_EQ(kit.PSL_Get_Login_Info() & PSL_LOGIN_INFO_TASKS, 0) << c.name;
  }
}

TEST(PslApiLogin, LostContactClearsLoggedInAfterSixMissedRepliesAndRegainsIt) {
  testutil::LogCapture log;
  FakeService service;
  base::FakeClock clock;
  PslKit kit(loopback_config({service.name()}), clock);
  ASSERT_EQ(kit.PSL_Initialize2(0), 0);
  ASSERT_EQ(kit.PSL_Device_Login(kUid), 0);
  ASSERT_TRUE(testutil::wait_until([&] { return (kit.PSL_Get_Login_Info() & PSL_LOGIN_INFO_LOGGED_IN) != 0; }, kWait));
  // From here the kit keeps sending logins but gets no replies.
  service.answer_logins(false);
  int seconds = 0;
  // Each step advances 1 s and waits for a task pass. The loop stops the moment LOGGED_IN clears,
  // so `seconds` is the number of steps that took, capped at 200.
  for (; seconds < 200 && (kit.PSL_Get_Login_Info() & PSL_LOGIN_INFO_LOGGED_IN); ++seconds) {
    clock.advance_ms(1000);
    kit.wait_task_pass();
  }
  // 25 s, then 10 s apart: the sixth missed reply is noticed at the run 100 s after the last answer.
  EXPECT_EQ(kit.PSL_Get_Login_Info() & PSL_LOGIN_INFO_LOGGED_IN, 0);
  EXPECT_EQ(seconds, 100);
  service.answer_logins(true);
  clock.advance_ms(1000);  // logins every second now
  EXPECT_TRUE(testutil::wait_until([&] { return (kit.PSL_Get_Login_Info() & PSL_LOGIN_INFO_LOGGED_IN) != 0; }, kWait));
}

TEST(PslApiLogin, UdpSocketMovesToNewPortAfter149MissedReplies) {
  testutil::LogCapture log;
  FakeService service;
  // Logins go unanswered from the start, so every login counts as missed.
  service.answer_logins(false);
  base::FakeClock clock;
  PslKit kit(loopback_config({service.name()}), clock);
  ASSERT_EQ(kit.PSL_Initialize2(0), 0);
  ASSERT_EQ(kit.PSL_Device_Login(kUid), 0);
  const uint16_t first_port = kit.udp_port();
  // NAT type 2 comes from the query and hello replies, which the service still sends, not from a
  // login reply.
  ASSERT_EQ(kit.PSL_Get_Nat_Type(), 2);
  int seconds = 0;
  // Steps 1 s at a time until udp_port() changes, capped at 200 steps.
  for (; seconds < 200 && kit.udp_port() == first_port; ++seconds) {
    clock.advance_ms(1000);
    kit.wait_task_pass();
  }
  // While the socket is being replaced the port may read 0, so this waits for a new, non-zero
  // port.
  ASSERT_TRUE(testutil::wait_until([&] { return kit.udp_port() != first_port && kit.udp_port() != 0; }, kWait));
  EXPECT_GE(seconds, 148);               // the first login went out at once; 148 more make 149
  EXPECT_EQ(kit.PSL_Get_Nat_Type(), 0);  // a new socket knows no NAT yet
  // The service answers again: the device logs in from its new port.
  service.answer_logins(true);
  clock.advance_ms(1000);
  EXPECT_TRUE(testutil::wait_until([&] { return (kit.PSL_Get_Login_Info() & PSL_LOGIN_INFO_LOGGED_IN) != 0; }, kWait));
}

TEST(PslApiLogin, NatKeepaliveEveryFiveSeconds) {
  FakeService service;
  base::FakeClock clock;
  PslKit kit(loopback_config({service.name()}), clock);
  ASSERT_EQ(kit.PSL_Initialize2(0), 0);
  ASSERT_EQ(kit.PSL_Device_Login(kUid), 0);
  // One pass right after login sends no keep-alive: none is due until 5 s of fake time have
  // passed.
  kit.wait_task_pass();
  EXPECT_EQ(service.nat_keepalives(), 0);
  clock.advance_ms(5000);
  // The clock moved 5000 ms once, so exactly one keep-alive is expected.
  EXPECT_TRUE(testutil::wait_until([&] { return service.nat_keepalives() == 1; }, kWait));
}

TEST(PslApiLogin, SleepFlagGoesToTheSleepCallback) {
  testutil::LogCapture log;
  FakeServiceOptions options;
  options.sleep = true;
  FakeService service(options);
  PslKit kit(loopback_config({service.name()}));
  std::atomic<int> sleeps{0};
  std::atomic<int> info{0};
  // Counts only callbacks that name the loopback server, which is the service whose login reply
  // carried the sleep flag.
  kit.set_sleep_callback([&](const Ipv4Address& server) {
    if (server.ip == kLoopback) sleeps++;
  });
  // Keeps the last bit set reported, so the check below sees the state after the sleep reply.
  kit.set_login_info_callback([&](int bits) { info = bits; });
  ASSERT_EQ(kit.PSL_Initialize2(0), 0);
  ASSERT_EQ(kit.PSL_Device_Login(kUid), 0);
  EXPECT_TRUE(testutil::wait_until([&] { return sleeps.load() > 0; }, kWait));
  EXPECT_EQ(info.load() & PSL_LOGIN_INFO_LOGGED_IN, PSL_LOGIN_INFO_LOGGED_IN);
  EXPECT_EQ(kit.PSL_Listen(10), PSL_ERROR_TIME_OUT);  // asleep is not banned
}

TEST(PslApiLogin, BannedDeviceRefusesSessionCalls) {
  testutil::LogCapture log;
  FakeServiceOptions options;
  options.banned = true;
  FakeService service(options);
  base::FakeClock clock;
  PslKit kit(loopback_config({service.name()}), clock);
  ASSERT_EQ(kit.PSL_Initialize2(0), 0);
  ASSERT_EQ(kit.PSL_Device_Login(kUid), 0);
  // The ban arrives with an asynchronous login reply, so PSL_Listen is polled until it reports
  // PSL_ERROR_BANNED.
  EXPECT_TRUE(testutil::wait_until([&] { return kit.PSL_Listen(10) == PSL_ERROR_BANNED; }, kWait));
  EXPECT_EQ(kit.PSL_Accept(), PSL_ERROR_BANNED);
  EXPECT_EQ(kit.PSL_Device_Login(kUid), PSL_ERROR_BANNED);
  // The login task stops: no more logins however long we wait.
  const int logins = service.logins();
  // Two minutes of fake time with passes in between. At a 25 s period several logins would have
  // gone out if the task were still running.
  clock.advance_ms(60000);
  kit.wait_task_pass();
  clock.advance_ms(60000);
  kit.wait_task_pass();
  EXPECT_EQ(service.logins(), logins);
}

// While the device waits for its query, a stranger answers it naming itself as the device's P2P server.
// Taken, the device would check that server and fail (-1) when it does not answer; dropped, the master's
// own reply completes the login.
TEST(PslApiLogin, QueryReplyFromAStrangerWhileTheQueryRunsIsIgnored) {
  testutil::LogCapture log;
  FakeService service;
  service.answer_queries(false);
  PslKit kit(loopback_config({service.name()}));
  ASSERT_EQ(kit.PSL_Initialize2(0), 0);
  // Starts at 1, so reading 0 at the end can only come from the login call.
  std::atomic<int> result{1};
  // The login blocks in its own thread while its query stays unanswered, so the forged reply can
  // arrive in the middle of it.
  std::thread login([&] { result = kit.PSL_Device_Login(kUid); });
  // The service counts the query without answering it, so this proves the device is now waiting
  // for a reply.
  ASSERT_TRUE(testutil::wait_until([&] { return service.queries() > 0; }, kWait));

  uint16_t stranger_port = 0;
  const int stranger = loopback_socket(stranger_port);
  PslQueryReply forged;
  forged.uid = kUid;
  forged.wan = Ipv4Address{0xCB00713A, 40000};
  forged.has_vpg = true;
  forged.vpg = PslVpg{1, 2, 3};
  forged.has_servers = true;
  // Names the stranger's own socket as the only P2P server. That socket never answers hellos, so
  // taking this reply would fail the login.
  forged.servers = {Ipv4Address{kLoopback, stranger_port}};
  PslHeader h;
  h.type = MSG_QUERY_DEVICE_ACK;
  // Sent from the stranger's socket straight to the kit's UDP port, an address the device sent no
  // query to.
  send_datagram(stranger, Ipv4Address{kLoopback, kit.udp_port()}, psl_build_packet(h, psl_encode_query_reply(forged)));
  // Exactly one drop: the forged reply.
  EXPECT_TRUE(testutil::wait_until([&] { return kit.dropped_messages() == 1; }, kWait));
  // Only after the drop does the real service answer, so the pending login finishes with the
  // master's own reply.
  service.answer_queries(true);
  login.join();
  close(stranger);
  EXPECT_EQ(result.load(), 0);
  // The log names the dropped message's type and the stranger's port.
  EXPECT_TRUE(log.contains("dropped message 0x1008 from 127.0.0.1:" + std::to_string(stranger_port)));
}

// ---------------------------------------------------------------------------------------------
// A logged-in device and a client kit on loopback.

class PslLanFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_device(PSL_DEFAULT_SESSION_NUMBER); }

  // Destroys the previous kit first, so its threads and sockets are gone before the new kit
  // starts. The new kit shares the fixture's service and clock. The login is started here but not
  // awaited; tests that need LOGGED_IN wait for it themselves.
  void start_device(int max_sessions) {
    device.reset();
    PslKitConfig config = loopback_config({service.name()});
    config.max_sessions = max_sessions;
    device = std::make_unique<PslKit>(config, clock);
    ASSERT_EQ(device->PSL_Initialize2(0), 0);
    device->PSL_Set_Device_Name("Gate A");
    ASSERT_EQ(device->PSL_Device_Login(kUid), 0);
  }

  std::unique_ptr<Phone> make_client() {
    // The phone searches on the device's LAN port, which the kit chose because loopback_config
    // leaves it at 0.
    auto phone = std::make_unique<Phone>(device->lan_port(), "PHONE000000000000002", clock);
    EXPECT_EQ(phone->kit.PSL_Initialize2(0), 0);
    return phone;
  }

  // Connects a client; the device's and the client's SIDs.
  void connect(Phone& phone, int& device_sid, int& client_sid) {
    PslKit& client = phone.kit;
    // The client connects first. The device's PSL_Listen then returns the session that connect set
    // up. Channels 1 to 3 are opened on both ends so reads and writes on them succeed.
    client_sid = phone.client.PSL_Connect_LAN(kUid, 5000);
    ASSERT_GE(client_sid, 0);
    device_sid = device->PSL_Listen(5000);
    ASSERT_GE(device_sid, 0);
    for (int ch = 1; ch <= 3; ++ch) {
      ASSERT_EQ(device->PSL_Session_Channel_ON(device_sid, ch), 0);
      ASSERT_EQ(client.PSL_Session_Channel_ON(client_sid, ch), 0);
    }
  }

  // Members are destroyed in reverse order: the device kit goes first, then the service it talks
  // to, then the log capture.
  testutil::LogCapture log;
  FakeService service;
  base::FakeClock clock;
  std::unique_ptr<PslKit> device;
};

TEST_F(PslLanFixture, SearchOnLanPortIsAnsweredWithFullReplyAndName) {
  uint16_t port = 0;
  const int fd = loopback_socket(port);
  PslLanSearch search;
  search.sub_type = PSL_SEARCH;
  PslHeader h;
  h.type = MSG_LAN_SEARCH;
  // The search goes to the LAN port, while the reply is expected from the kit's UDP socket, as the
  // last check shows.
  send_datagram(fd, Ipv4Address{kLoopback, device->lan_port()}, psl_build_packet(h, psl_encode_lan_search(search)));
  std::vector<uint8_t> bytes;
  Ipv4Address from;
  ASSERT_TRUE(receive_datagram(fd, bytes, from));
  close(fd);
  PslPacket packet;
  ASSERT_TRUE(psl_parse_packet(bytes, packet));
  EXPECT_EQ(packet.header.type, MSG_LAN_SEARCH_REPLY);
  EXPECT_EQ(packet.header.direction, PSL_DIR_SEARCH_REPLY);
  // The reply must have the full reply size, not a shortened form.
  ASSERT_EQ(packet.payload.size(), PSL_SEARCH_REPLY_SIZE);
  PslSearchReply reply;
  ASSERT_TRUE(psl_decode_search_reply(packet.payload, reply));
  EXPECT_EQ(reply.uid, kUid);
  EXPECT_EQ(reply.device_name, "Gate A");
  EXPECT_EQ(reply.status, PSL_SEARCH_ANSWER);
  EXPECT_EQ(from.port, device->udp_port());  // answered from the device's UDP socket
}

TEST_F(PslLanFixture, CapabilityQueryIsAnswered) {
  uint16_t port = 0;
  const int fd = loopback_socket(port);
  // The device must echo this random ID in its capability reply.
  const RandomId id = {1, 2, 3, 4, 5, 6, 7, 8};
  PslHeader h;
  h.type = MSG_CAPABILITY_QUERY;
  send_datagram(fd, Ipv4Address{kLoopback, device->udp_port()},
                psl_build_packet(h, psl_encode_capability_query(PslCapability{kUid, id})));
  std::vector<uint8_t> bytes;
  Ipv4Address from;
  ASSERT_TRUE(receive_datagram(fd, bytes, from));
  close(fd);
  PslPacket packet;
  ASSERT_TRUE(psl_parse_packet(bytes, packet));
  EXPECT_EQ(packet.header.type, MSG_CAPABILITY_REPLY);
  PslCapability reply;
  ASSERT_TRUE(psl_decode_capability_reply(packet.payload, reply));
  EXPECT_EQ(reply.uid, kUid);
  EXPECT_EQ(reply.random_id, id);
  EXPECT_EQ(reply.protocol_version, PSL_PROTOCOL_VERSION);
  EXPECT_EQ(reply.capabilities, PSL_CAP_RELIABLE | PSL_CAP_RANDOM_ID);
}

TEST_F(PslLanFixture, QueriesArrivingTogetherAreEachAnsweredToTheirOwnSender) {
  // Sent back to back, the queries are taken by the kit in one receive; each answer must still go to
  // the socket its query came from and carry that query's random ID.
  constexpr int kSenders = 6;
  // Six sockets with distinct ports, so each reply can be matched to the sender it went to.
  int fds[kSenders];
  for (int i = 0; i < kSenders; ++i) {
    uint16_t port = 0;
    fds[i] = loopback_socket(port);
  }
  for (int i = 0; i < kSenders; ++i) {
    // Only the last byte differs, and it is set to the sender's index, so a reply sent to the
    // wrong socket shows another index.
    const RandomId id = {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(i)};
    PslHeader h;
    h.type = MSG_CAPABILITY_QUERY;
    send_datagram(fds[i], Ipv4Address{kLoopback, device->udp_port()},
                  psl_build_packet(h, psl_encode_capability_query(PslCapability{kUid, id})));
  }
  for (int i = 0; i < kSenders; ++i) {
    std::vector<uint8_t> bytes;
    Ipv4Address from;
    // Each socket reads its own reply. A misrouted reply either never arrives here within 2 s or
    // carries the wrong index.
    ASSERT_TRUE(receive_datagram(fds[i], bytes, from)) << i;
    close(fds[i]);
    PslPacket packet;
    ASSERT_TRUE(psl_parse_packet(bytes, packet));
    PslCapability reply;
    ASSERT_TRUE(psl_decode_capability_reply(packet.payload, reply));
    EXPECT_EQ(reply.random_id[7], i);
  }
}

TEST_F(PslLanFixture, DataOnChannelsOneToThreeBothWays) {
  auto client = make_client();
  int dsid = -1, csid = -1;
  ASSERT_NO_FATAL_FAILURE(connect(*client, dsid, csid));
  PSL_Session_Info info;
  ASSERT_EQ(device->sessions()->PSL_Session_Check(dsid, info), 0);
  EXPECT_EQ(info.mode, 2);  // LAN
  EXPECT_EQ(info.client_or_device, 1);
  EXPECT_EQ(info.peer_uid, "PHONE000000000000002");

  for (int ch = 1; ch <= 3; ++ch) {
    const std::string down = "to phone on " + std::to_string(ch);
    const std::string up = "to gate on " + std::to_string(ch);
    // A successful write returns the number of bytes written.
    ASSERT_EQ(device->PSL_Session_Write(dsid, reinterpret_cast<const uint8_t*>(down.data()),
                                        static_cast<int>(down.size()), ch),
              static_cast<int>(down.size()));
    ASSERT_EQ(client->kit.PSL_Session_Write(csid, reinterpret_cast<const uint8_t*>(up.data()),
                                            static_cast<int>(up.size()), ch),
              static_cast<int>(up.size()));
  }
  for (int ch = 1; ch <= 3; ++ch) {
    uint8_t buffer[1500];
    // Each channel has its own queue, so reading channel by channel finds that channel's message
    // regardless of the write order.
    int n = client->kit.PSL_Session_Read(csid, buffer, sizeof buffer, 3000, ch);
    ASSERT_GT(n, 0) << ch;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)),
              "to phone on " + std::to_string(ch));
    n = device->PSL_Session_Read(dsid, buffer, sizeof buffer, 3000, ch);
    ASSERT_GT(n, 0) << ch;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)), "to gate on " + std::to_string(ch));
  }
  // A reliable message from the device reaches the phone's channel queue.
  const std::string notice = "watchdog";
  // The reliable non-blocking write reports success as 0, not as a byte count.
  ASSERT_EQ(device->sessions()->PSL_Session_Write_Reliable_NB(dsid, reinterpret_cast<const uint8_t*>(notice.data()),
                                                              static_cast<int>(notice.size()), 1),
            0);
  {
    uint8_t buffer[64];
    const int n = client->kit.PSL_Session_Read(csid, buffer, sizeof buffer, 3000, 1);
    ASSERT_EQ(n, static_cast<int>(notice.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)), notice);
  }
  // A full-size packet arrives whole.
  std::vector<uint8_t> big(PSL_MAX_WRITE_SIZE);
  // Byte i holds i*7 truncated to 8 bits, so lost or shifted bytes fail the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(client->kit.PSL_Session_Write(csid, big.data(), static_cast<int>(big.size()), 2),
            static_cast<int>(big.size()));
  // The 2000-byte buffer holds a full packet, so a short count means the packet did not arrive
  // whole.
  std::vector<uint8_t> got(2000);
  const int n = device->PSL_Session_Read(dsid, got.data(), static_cast<int>(got.size()), 3000, 2);
  ASSERT_EQ(n, static_cast<int>(big.size()));
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, big);
  // Nothing more: a real time-out.
  uint8_t buffer[16];
  // Nothing is queued on channel 1, so a 30 ms read ends in PSL_ERROR_TIME_OUT.
  EXPECT_EQ(device->PSL_Session_Read(dsid, buffer, sizeof buffer, 30, 1), PSL_ERROR_TIME_OUT);
}

TEST_F(PslLanFixture, WriteBatchLeavesInOneGoAndArrivesInOrder) {
  auto client = make_client();
  int dsid = -1, csid = -1;
  ASSERT_NO_FATAL_FAILURE(connect(*client, dsid, csid));
  // More than one full batch, so the kit's batch sender is called mid-batch and at the end (small
  // datagrams: the client's socket buffer must hold them all until it reads).
  const int count = static_cast<int>(PSL_WRITE_BATCH_MAX) + 16;
  {
    // session_lock is held across the whole batch, and begin_write_batch/end_write_batch bracket
    // the writes. Each write still returns its byte count, and end_write_batch returns 0 once the
    // rest has been sent.
    std::lock_guard lock(device->sessions()->session_lock());
    device->sessions()->begin_write_batch();
    for (int i = 0; i < count; ++i) {
      // Each text carries its index plus 100 filler bytes, keeping datagrams small so the client's
      // buffer holds them all.
      const std::string text = "batched " + std::to_string(i) + std::string(100, 'x');
      ASSERT_EQ(device->PSL_Session_Write(dsid, reinterpret_cast<const uint8_t*>(text.data()),
                                          static_cast<int>(text.size()), 2),
                static_cast<int>(text.size()));
    }
    EXPECT_EQ(device->sessions()->end_write_batch(), 0);
  }
  // Reads back in index order, so a reordered or lost datagram fails at the first mismatch.
  for (int i = 0; i < count; ++i) {
    uint8_t buffer[1500];
    const int n = client->kit.PSL_Session_Read(csid, buffer, sizeof buffer, 3000, 2);
    ASSERT_GT(n, 0) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)),
              "batched " + std::to_string(i) + std::string(100, 'x'));
  }
}

// In a network namespace of its own whose loopback is a 1 Mbit/s uplink with a long queue (a tbf
// qdisc), a burst fills the sending socket's buffer and the kernel answers EAGAIN. The datagram must be
// dropped as the link would drop it, not reported as a failed send: the reliable channel above ends on a
// failed send. Runs in a child process (the namespace is the child's alone); exit 77 means no permission.
int write_burst_through_a_slow_uplink() {
  // Exit 77 means no permission. The parent turns it into a skip, and the namespace exists only in
  // this child.
  if (unshare(CLONE_NEWNET) != 0) return 77;
  // A tbf queue at 1 Mbit/s with 10 s latency holds packets instead of sending them, so the burst
  // fills the sending socket's buffer.
  if (std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 1mbit burst 8kb latency 10s "
                  ">/dev/null 2>&1") != 0) {
    return 77;
  }
  FakeService service;
  PslKit device(loopback_config({service.name()}));
  // Codes 2 to 4 mark set-up failures. Codes 5 to 7 are the ones the parent's message explains.
  if (device.PSL_Initialize2(0) != 0 || device.PSL_Device_Login(kUid) != 0) return 2;
  Phone phone(device.lan_port(), "PHONE000000000000003");
  PslKit& client = phone.kit;
  if (client.PSL_Initialize2(0) != 0) return 3;
  const int csid = phone.client.PSL_Connect_LAN(kUid, 5000);
  const int dsid = device.PSL_Listen(5000);
  if (csid < 0 || dsid < 0 || device.PSL_Session_Channel_ON(dsid, 2) != 0) return 4;
  const std::vector<uint8_t> datagram(1300, 0x5A);
  const int length = static_cast<int>(datagram.size());
  // 300 × 1300 bytes = 390000 bytes. Each single write must still return its length.
  for (int i = 0; i < 300; ++i) {  // about 400 KB: twice what the socket's buffer holds
    if (device.PSL_Session_Write(dsid, datagram.data(), length, 2) != length) return 5;
  }
  // The same overload again, this time through the batch path, with the session lock held as the
  // batch requires.
  std::lock_guard lock(device.sessions()->session_lock());
  device.sessions()->begin_write_batch();
  for (int i = 0; i < 200; ++i) {
    if (device.PSL_Session_Write(dsid, datagram.data(), length, 2) != length) return 6;
  }
  return device.sessions()->end_write_batch() == 0 ? 0 : 7;
}

TEST(PslApiSend, AFullSendBufferDropsTheDatagramInsteadOfFailingTheWrite) {
  const pid_t pid = fork();
  // _exit in the child skips the copied test process's at-exit handlers, and the exit code carries
  // the result.
  if (pid == 0) _exit(write_burst_through_a_slow_uplink());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal fails here instead of being read as a code.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for a network namespace and its qdisc";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "5: a single write failed, 6: a batched write failed, 7: the batch failed";
}

TEST_F(PslLanFixture, CloseFromEitherSide) {
  // Both rounds use one body: the closing and the other side swap roles.
  for (const bool device_closes : {true, false}) {
    auto client = make_client();
    int dsid = -1, csid = -1;
    ASSERT_NO_FATAL_FAILURE(connect(*client, dsid, csid));
    PslKit& closer = device_closes ? *device : client->kit;
    PslKit& other = device_closes ? client->kit : *device;
    const int closer_sid = device_closes ? dsid : csid;
    const int other_sid = device_closes ? csid : dsid;
    ASSERT_EQ(closer.PSL_Session_Close(closer_sid), 0);
    // The closer's own SID is invalid at once. The peer sees PSL_ERROR_SESSION_CLOSED_REMOTE only
    // after the close notice arrives, hence the wait.
    EXPECT_EQ(closer.PSL_Check_Session_Status(closer_sid), PSL_ERROR_INVALID_SESSION);
    EXPECT_TRUE(testutil::wait_until(
        [&] { return other.PSL_Check_Session_Status(other_sid) == PSL_ERROR_SESSION_CLOSED_REMOTE; }, kWait))
        << (device_closes ? "device closes" : "client closes");
    uint8_t buffer[16];
    EXPECT_EQ(other.PSL_Session_Read(other_sid, buffer, sizeof buffer, 100, 1), PSL_ERROR_SESSION_CLOSED_REMOTE);
    // The peer also closes its SID, so the next round starts with no session left open.
    other.PSL_Session_Close(other_sid);
  }
}

TEST_F(PslLanFixture, SilentClientTimesOutAfterSixtySeconds) {
  auto client = make_client();
  int dsid = -1, csid = -1;
  ASSERT_NO_FATAL_FAILURE(connect(*client, dsid, csid));
  // The client's traffic stops, so the device hears nothing more from it.
  client->kit.set_wire_cut(true);
  int seconds = 0;
  // 1 s steps with a task pass each, until the status turns non-zero or 70 steps pass.
  for (; seconds < 70 && device->PSL_Check_Session_Status(dsid) == 0; ++seconds) {
    clock.advance_ms(1000);
    device->wait_task_pass();
  }
  EXPECT_EQ(device->PSL_Check_Session_Status(dsid), PSL_ERROR_SESSION_CLOSED_TIMEOUT);
  // The time-out is expected at 61 or 62 one-second steps.
  EXPECT_GE(seconds, 61);
  EXPECT_LE(seconds, 62);
}

TEST_F(PslLanFixture, FullTableRefusesConnectWithStatusThree) {
  // A session table of one.
  start_device(1);
  auto first = make_client();
  int dsid = -1, csid = -1;
  ASSERT_NO_FATAL_FAILURE(connect(*first, dsid, csid));
  auto second = make_client();
  // With the single slot taken, the second connect is refused with PSL_ERROR_SESSION_TABLE_FULL,
  // and the device's listen reports the same instead of waiting.
  EXPECT_EQ(second->client.PSL_Connect_LAN(kUid, 3000), PSL_ERROR_SESSION_TABLE_FULL);
  EXPECT_EQ(device->PSL_Listen(10), PSL_ERROR_SESSION_TABLE_FULL);
}

TEST_F(PslLanFixture, ListenTimesOutAndExits) {
  // No client: a 30 ms listen times out, and Accept with nothing pending also returns
  // PSL_ERROR_TIME_OUT.
  EXPECT_EQ(device->PSL_Listen(30), PSL_ERROR_TIME_OUT);
  EXPECT_EQ(device->PSL_Accept(), PSL_ERROR_TIME_OUT);
  // A second listen while one runs is refused; then the running one is told to exit.
  std::thread other([&] {
    ASSERT_TRUE(testutil::wait_until([&] { return device->listen_running(); }, kWait));
    EXPECT_EQ(device->PSL_Listen(10), PSL_ERROR_LISTEN_RUNNING);
    device->PSL_Listen_Exit();
  });
  // Listen(0) blocks until PSL_Listen_Exit. The helper thread first waits for listen_running() so
  // the exit reaches this listen.
  EXPECT_EQ(device->PSL_Listen(0), PSL_ERROR_LISTEN_EXIT);
  other.join();
}

TEST_F(PslLanFixture, NoDeviceAnswersForAnotherUid) {
  auto client = make_client();
  // No device has that UID, so the 300 ms search ends in PSL_ERROR_TIME_OUT.
  EXPECT_EQ(client->client.PSL_Connect_LAN("ZZZZ0000000000000009", 300), PSL_ERROR_TIME_OUT);
}

// ---------------------------------------------------------------------------------------------
// Direct and relay set-up, with the P2P server and the phone played by plain sockets.

// Receives until a packet of `type` comes (at most 2 s per datagram); counts pre-knocks on the way.
bool receive_packet(int fd, uint16_t type, PslPacket& packet, Ipv4Address& from, int* pre_knocks = nullptr) {
  // Skips unparsable datagrams and datagrams of other types. It returns false only when no
  // datagram arrives for 2 s.
  std::vector<uint8_t> bytes;
  while (receive_datagram(fd, bytes, from)) {
    if (!psl_parse_packet(bytes, packet)) continue;
    if (packet.header.type == type) return true;
    if (pre_knocks && packet.header.type == MSG_PRE_KNOCK) ++*pre_knocks;
  }
  return false;
}

class PslSetupFixture : public PslLanFixture {
 protected:
  // server_fd plays a P2P server of the device: the service names it in its query replies.
  void SetUp() override {
    // The sockets are created before the base SetUp, so add_server registers server_port before
    // the device logs in and queries.
    server_fd = loopback_socket(server_port);
    phone_fd = loopback_socket(phone_port);
    stranger_fd = loopback_socket(stranger_port);
    relay_fd = loopback_socket(relay_port);
    // The service names server_port in its query replies, so the device treats messages from
    // server_fd as its server's.
    service.add_server(server_port);
    PslLanFixture::SetUp();
  }
  void TearDown() override {
    // Only the test's sockets are closed here; the kit and the service go with the base fixture's
    // members.
    for (int fd : {server_fd, phone_fd, stranger_fd, relay_fd}) close(fd);
  }
  // Throws away what the test's sockets have received so far.
  void drain_sockets() {
    uint8_t buffer[2048];
    for (int fd : {server_fd, phone_fd, stranger_fd, relay_fd}) {
      // MSG_DONTWAIT empties each queue without blocking and stops at the first empty read.
      while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    }
  }
  Ipv4Address device_address() const { return Ipv4Address{kLoopback, device->udp_port()}; }

  // A punch from server_fd, which the device knows as its server, asks the device to reach kPhone
  // at phone_port with random ID `id`.
  void send_punch() {
    PslPunchTo punch;
    punch.target_uid = kUid;
    punch.client_uid = kPhone;
    punch.random_id = id;
    punch.protocol_version = 11;
    punch.candidates = {Ipv4Address{kLoopback, phone_port}};
    PslHeader h;
    h.type = MSG_P2P_PUNCH_TO;
    send_datagram(server_fd, device_address(), psl_build_packet(h, psl_encode_punch_to(punch)));
  }

  // A data packet as the phone sends it, with the random-ID extension.
  std::vector<uint8_t> phone_data(uint16_t type, uint16_t session_id, const std::string& text) {
    PslHeader h;
    h.type = type;
    // C2D data gets the client direction, and any other type gets the client-relay direction.
    h.direction = type == MSG_P2P_PACKET_C2D ? PSL_DIR_CLIENT : PSL_DIR_CLIENT_RELAY;
    h.flags = PSL_FLAG_SENDER | PSL_FLAG_SCRAMBLE_64 | PSL_FLAG_RANDOM_ID;
    h.session_id = session_id;
    const std::vector<uint8_t> data(text.begin(), text.end());
    // The payload carries the random ID before the data, as the random-ID flag announces.
    return psl_build_packet(h, psl_encode_data_payload(id, data));
  }

  const std::string kPhone = "PHONE000000000000001";
  const RandomId id = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  int server_fd = -1;
  int phone_fd = -1;
  int stranger_fd = -1;  // anyone on the network
  int relay_fd = -1;     // a relay the server may name
  uint16_t server_port = 0;
  uint16_t phone_port = 0;
  uint16_t stranger_port = 0;
  uint16_t relay_port = 0;
};

TEST_F(PslSetupFixture, PunchAndKnockOpenDirectSession) {
  send_punch();
  PslPacket packet;
  Ipv4Address from;
  int pre_knocks = 0;
  ASSERT_TRUE(receive_packet(phone_fd, MSG_P2P_KNOCK, packet, from, &pre_knocks));
  // The device sends two pre-knocks before its knock.
  EXPECT_EQ(pre_knocks, 2);
  EXPECT_EQ(packet.header.direction, PSL_DIR_KNOCK);
  PslKnock knock;
  ASSERT_TRUE(psl_decode_knock(packet.payload, knock));
  EXPECT_EQ(knock.target_uid, kPhone);
  ASSERT_TRUE(knock.random_id.has_value());
  EXPECT_EQ(*knock.random_id, id);

  // The phone's knock is answered with a knock reply.
  PslHeader h;
  h.type = MSG_P2P_KNOCK;
  h.direction = PSL_DIR_KNOCK;
  // The phone knocks with the device's UID and the same random ID, and the device answers with a
  // knock reply.
  send_datagram(phone_fd, device_address(), psl_build_packet(h, psl_encode_knock(PslKnock{kUid, 0, id})));
  ASSERT_TRUE(receive_packet(phone_fd, MSG_P2P_KNOCK_R, packet, from));
  PslKnockReply reply;
  ASSERT_TRUE(psl_decode_knock_reply(packet.payload, reply));
  EXPECT_EQ(reply.sender_uid, kUid);
  EXPECT_EQ(reply.target_uid, kPhone);
  EXPECT_EQ(reply.random_id, id);

  // The phone's knock reply completes the path.
  h.type = MSG_P2P_KNOCK_R;
  send_datagram(phone_fd, device_address(),
                psl_build_packet(h, psl_encode_knock_reply(PslKnockReply{kUid, kPhone, id, 11, 0})));
  // The phone's knock reply is answered with KNOCK_RR, after which the session waits for
  // PSL_Listen.
  ASSERT_TRUE(receive_packet(phone_fd, MSG_P2P_KNOCK_RR, packet, from));
  const int sid = device->PSL_Listen(3000);
  ASSERT_GE(sid, 0);
  PSL_Session_Info info;
  ASSERT_EQ(device->sessions()->PSL_Session_Check(sid, info), 0);
  EXPECT_EQ(info.peer_uid, kPhone);
  EXPECT_EQ(info.mode, 2);  // 127.0.0.1 is a private address: the LAN path

  // Direct data uses psl_short_id(id) as its session ID.
  send_datagram(phone_fd, device_address(), phone_data(MSG_P2P_PACKET_C2D, psl_short_id(id), "hello gate"));
  uint8_t buffer[64];
  const int n = device->PSL_Session_Read(sid, buffer, sizeof buffer, 3000, 0);
  ASSERT_EQ(n, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "hello gate");
  ASSERT_EQ(device->PSL_Session_Write(sid, reinterpret_cast<const uint8_t*>("hi"), 2, 0), 2);
  ASSERT_TRUE(receive_packet(phone_fd, MSG_P2P_PACKET_D2C, packet, from));
  PslDataPayload data;
  // Decoding needs the header flags, which tell whether the random-ID extension precedes the data.
  ASSERT_TRUE(psl_decode_data_payload(packet.header.flags, packet.payload, data));
  EXPECT_EQ(std::string(data.data.begin(), data.data.end()), "hi");
}

TEST_F(PslSetupFixture, NoKnockReplyFallsBackToRelay) {
  send_punch();
  PslPacket packet;
  Ipv4Address from;
  ASSERT_TRUE(receive_packet(phone_fd, MSG_P2P_KNOCK, packet, from));
  // The phone stays silent; 3 seconds later the device asks the server for a relay.
  clock.advance_ms(3000);
  // The relay request goes to server_fd, the server that sent the punch.
  ASSERT_TRUE(receive_packet(server_fd, MSG_RLY_REQUEST, packet, from));
  PslRelayRequest request;
  ASSERT_TRUE(psl_decode_relay_request(packet.payload, request));
  EXPECT_EQ(request.uid, kUid);
  EXPECT_EQ(request.random_id, id);

  // The server doubles as the relay.
  const uint16_t relay_session = 0x1234;
  PslRelayEstablished established;
  established.device_uid = kUid;
  established.client_uid = kPhone;
  established.random_id = id;
  established.protocol_version = 11;
  established.relay_session_id = relay_session;
  // The relay address is the server's own socket, so relayed traffic below flows through
  // server_fd.
  established.relay_address = Ipv4Address{kLoopback, server_port};
  PslHeader h;
  h.type = MSG_RLY_ESTABLISHED;
  send_datagram(server_fd, device_address(), psl_build_packet(h, psl_encode_relay_established(established)));
  const int sid = device->PSL_Listen(3000);
  ASSERT_GE(sid, 0);
  PSL_Session_Info info;
  ASSERT_EQ(device->sessions()->PSL_Session_Check(sid, info), 0);
  // Mode 1 with relay_type 1 is the relay path, against mode 2 for the LAN path.
  EXPECT_EQ(info.mode, 1);
  EXPECT_EQ(info.relay_type, 1);

  // Relayed data carries relay_session as its session ID.
  send_datagram(server_fd, device_address(), phone_data(MSG_RLY_PACKET_RCV_B, relay_session, "via relay"));
  uint8_t buffer[64];
  ASSERT_EQ(device->PSL_Session_Read(sid, buffer, sizeof buffer, 3000, 0), 9);
  ASSERT_EQ(device->PSL_Session_Write(sid, reinterpret_cast<const uint8_t*>("ok"), 2, 0), 2);
  ASSERT_TRUE(receive_packet(server_fd, MSG_RLY_PACKET_FROM_DEVICE, packet, from));
  // The device marks its relayed data with the relay session ID and the device-relay direction.
  EXPECT_EQ(packet.header.session_id, relay_session);
  EXPECT_EQ(packet.header.direction, PSL_DIR_DEVICE_RELAY);
}

TEST_F(PslSetupFixture, UnansweredSetUpIsGivenUpAfterThirteenSeconds) {
  send_punch();
  PslPacket packet;
  Ipv4Address from;
  ASSERT_TRUE(receive_packet(phone_fd, MSG_P2P_KNOCK, packet, from));
  // 26 steps of 500 ms, 13 s in all, each followed by a task pass.
  for (int ms = 0; ms < 13000; ms += 500) {
    clock.advance_ms(500);
    device->wait_task_pass();
  }
  // The log is polled because the give-up happens on the task thread.
  EXPECT_TRUE(testutil::wait_until([&] { return log.text().find("given up") != std::string::npos; }, kWait));
  EXPECT_EQ(device->PSL_Accept(), PSL_ERROR_TIME_OUT);
}

// Every datagram may be forged: a server's message from an address the device sent no request to, a
// knock or knock reply for a client no set-up of ours is for, a relay message for a relay we did not ask
// for or from a relay no server of ours named. Each is dropped (and counted), and changes nothing; the
// same message from where the device's request went does what it says.
TEST_F(PslSetupFixture, ForgedServerAndSetUpMessagesGetNothing) {
  // Before: how far the set-up has got when the message is sent. Effect: the outcome expected.
  // Sender: which test socket sends it.
  enum class Before { nothing, punched, relay_asked, relay_named };
  enum class Effect { nothing, banned, session };
  enum class Sender { stranger, server, relay };
  struct Case {
    const char* name;
    Before before;
    Sender sender;
    uint16_t type;
    std::vector<uint8_t> payload;
    Effect effect;
  };
  // A random ID that no set-up of the device uses.
  const RandomId stray = {1, 2, 3, 4, 5, 6, 7, 8};  // no set-up of the device names it
  PslLoginReply banned;
  banned.uid = kUid;
  banned.wan = Ipv4Address{0xCB00713A, 40000};
  banned.has_flags = true;
  banned.banned = true;
  std::vector<uint8_t> uid_payload(PSL_UID_LENGTH);
  psl_put_text(uid_payload.data(), uid_payload.size(), kUid);
  PslPunchTo punch{kUid, kPhone, stray, 11, {Ipv4Address{kLoopback, phone_port}}};
  PslRelayEstablished established{kUid, kPhone, id, 11, 0x1234, 0, Ipv4Address{kLoopback, phone_port}, {}};
  // The relay reply names relay_port, so after it, relay_fd counts as the relay the server named.
  PslRelayReply relay_reply{kUid, id, 0x1234, Ipv4Address{kLoopback, relay_port}};
  const Sender stranger = Sender::stranger;
  const Sender server = Sender::server;
  const Sender relay = Sender::relay;
  const std::vector<Case> cases = {
      {"login reply with the banned flag from a stranger", Before::nothing, stranger, MSG_DEV_LOGIN_ACK2,
       psl_encode_login_reply(banned), Effect::nothing},
      {"login reply with the banned flag from a server the device logs in to", Before::nothing, server,
       MSG_DEV_LOGIN_ACK2, psl_encode_login_reply(banned), Effect::banned},
      {"multi-login alarm from a stranger", Before::nothing, stranger, MSG_ALARM_MULTI_LOGIN, uid_payload,
       Effect::nothing},
      {"punch from a stranger", Before::nothing, stranger, MSG_P2P_PUNCH_TO, psl_encode_punch_to(punch),
       Effect::nothing},
      {"knock reply for a client no set-up is for", Before::nothing, stranger, MSG_P2P_KNOCK_R,
       psl_encode_knock_reply(PslKnockReply{kUid, kPhone, stray, 11, 0}), Effect::nothing},
      {"knock for a client no set-up is for", Before::nothing, stranger, MSG_P2P_KNOCK,
       psl_encode_knock(PslKnock{kUid, 0, stray}), Effect::nothing},
      {"relay reply from a stranger", Before::relay_asked, stranger, MSG_RLY_REQUEST_R2,
       psl_encode_relay_reply(relay_reply), Effect::nothing},
      {"relay established before the device asked for the relay", Before::punched, server, MSG_RLY_ESTABLISHED,
       psl_encode_relay_established(established), Effect::nothing},
      {"relay established from a stranger", Before::relay_asked, stranger, MSG_RLY_ESTABLISHED,
       psl_encode_relay_established(established), Effect::nothing},
      {"relay established from the relay the server named", Before::relay_named, relay, MSG_RLY_ESTABLISHED,
       psl_encode_relay_established(established), Effect::session},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device per case, so a ban or session from one case cannot affect the next.
    start_device(PSL_DEFAULT_SESSION_NUMBER);
    ASSERT_TRUE(
        testutil::wait_until([&] { return (device->PSL_Get_Login_Info() & PSL_LOGIN_INFO_LOGGED_IN) != 0; }, kWait));
    // Throws away knocks and replies left over from the previous case and from this login.
    drain_sockets();
    PslPacket packet;
    Ipv4Address from;
    if (c.before != Before::nothing) {
      send_punch();
      ASSERT_TRUE(receive_packet(phone_fd, MSG_P2P_KNOCK, packet, from));
    }
    // The stages build on each other: relay_named also goes through relay_asked, and both go
    // through punched.
    if (c.before == Before::relay_asked || c.before == Before::relay_named) {
      clock.advance_ms(3000);
      ASSERT_TRUE(receive_packet(server_fd, MSG_RLY_REQUEST, packet, from));
    }
    if (c.before == Before::relay_named) {
      PslHeader h;
      h.type = MSG_RLY_REQUEST_R2;
      send_datagram(server_fd, device_address(), psl_build_packet(h, psl_encode_relay_reply(relay_reply)));
      // 4660 is 0x1234, the relay session ID in relay_reply. The log line shows the named relay
      // has been taken.
      ASSERT_TRUE(testutil::wait_until([&] { return log.contains("session 4660 offered"); }, kWait));
    }
    // The drop count is read just before sending, so the nothing-case can demand exactly one new
    // drop.
    const uint64_t dropped = device->dropped_messages();
    PslHeader h;
    h.type = c.type;
    // Knocks and knock replies need the knock direction; the other types are sent with 0.
    h.direction = c.type == MSG_P2P_KNOCK || c.type == MSG_P2P_KNOCK_R ? PSL_DIR_KNOCK : 0;
    // The sender socket decides which check applies: stranger, the device's server or the named
    // relay.
    const int sender_fd = c.sender == Sender::server ? server_fd : c.sender == Sender::relay ? relay_fd : stranger_fd;
    send_datagram(sender_fd, device_address(), psl_build_packet(h, c.payload));
    switch (c.effect) {
      case Effect::nothing:
        ASSERT_TRUE(testutil::wait_until([&] { return device->dropped_messages() == dropped + 1; }, kWait));
        // A dropped message must leave everything as it was: no ban, no session, no multi-login
        // alarm, still logged in.
        EXPECT_EQ(device->PSL_Accept(), PSL_ERROR_TIME_OUT);  // not banned, and no session
        EXPECT_FALSE(device->multi_login_alarm());
        EXPECT_NE(device->PSL_Get_Login_Info() & PSL_LOGIN_INFO_LOGGED_IN, 0);
        break;
      case Effect::banned:
        EXPECT_TRUE(testutil::wait_until([&] { return device->PSL_Accept() == PSL_ERROR_BANNED; }, kWait));
        break;
      case Effect::session: {
        int sid = -1;
        // sid is set inside the predicate so the accepted session's ID is kept for the checks
        // below.
        EXPECT_TRUE(testutil::wait_until([&] { return (sid = device->PSL_Accept()) >= 0; }, kWait));
        PSL_Session_Info info;
        ASSERT_EQ(device->sessions()->PSL_Session_Check(sid, info), 0);
        EXPECT_EQ(info.relay_type, 1);
        // The session's remote port is relay_fd's port, the relay named in the server's reply.
        EXPECT_EQ(info.remote_port, relay_port);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace p2p
