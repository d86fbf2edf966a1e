// Relay throughput. SIP: messages per second through inspection and rewrite, with the median and p99 time
// per message, next to a plain copy-and-upper-case of the same texts measured in the same run. Video: the
// running relay (event loop, LAN RTP port 4200, the phone's video connection on 55052) next to a plain
// thread that receives each datagram and sends it on a TCP connection, both pinned to one core, with the
// heap allocations counted per packet. The video part moves into a network namespace of its own (root).
//   bench_relay [seconds per measurement]     (default 2)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "bench_io.h"
#include "core/settings.h"
#include "host/host.h"
#include "relay/relay_service.h"
#include "relay/sip_inspect.h"
#include "relay/sip_rewrite.h"
#include "relay/tunnel_frame.h"

// Heap allocations of the whole process, to show that the media path makes none per packet.
namespace {
// Relaxed ordering is enough because only the total is read, once before and once after a run.
std::atomic<long> allocations{0};
}
// Replaces the global operator new for the whole program. A zero size asks malloc for 1 byte, so
// each call still returns a distinct non-null pointer, and failure throws std::bad_alloc.
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms hand memory back to free, matching the malloc in the replaced new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// Joins the lines with CRLF and ends the header with an empty line. Content-Length is added only
// when there is a body, so bodiless messages carry their own "Content-Length: 0" line.
std::string sip(const std::vector<std::string>& lines, const std::string& body = "") {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// An SDP body with one audio and one video stream, used by the LAN-side INVITE.
const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 192.168.0.10\r\ns=call\r\nc=IN IP4 192.168.0.10\r\nt=0 0\r\n"
    "m=audio 7078 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\nm=video 9078 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=64e029\r\n";

// One message of each kind the dispatchers handle, with the work each one gets.
struct SipCase {
  std::string text;
  // The side the message arrives from, relay::kSideLan or relay::kSidePhone; it selects the branch
  // taken in inspect_and_rewrite.
  int side;
};

std::vector<SipCase> sip_cases() {
  const std::string door_invite = sip(
      {
          "INVITE sip:00000012_1@192.168.0.100:5061 SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.0.10:5060;rport;branch=z9hG4bK-1",
          "From: \"Door\" <sip:door@192.168.0.10:5060>;tag=4fa1",
          "To: <sip:00000012_1@192.168.0.100:5061>",
          "Call-ID: 6f1c2a9e@192.168.0.10",
          "CSeq: 1 INVITE",
          "Contact: <sip:door@192.168.0.10:5060>",
          "User-Agent: DoorStation",
          "Content-Type: application/sdp",
      },
      kSdp);
  const std::string phone_ok = sip(
      {
          "SIP/2.0 200 OK",
          "Via: SIP/2.0/UDP 127.0.0.2:5061;branch=z9hG4bK-1",
          "From: \"Door\" <sip:door@127.0.0.2:5061>;tag=4fa1",
          "To: <sip:00000012_1@127.0.0.1:5060>;tag=p9",
          "Call-ID: 6f1c2a9e@192.168.0.10",
          "CSeq: 1 INVITE",
          "Contact: <sip:00000012_1@127.0.0.1>",
          "User-Agent: PortSIP SDK for Android",
          "Content-Type: application/sdp",
      },
      "v=0\r\no=- 2 2 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 40000 RTP/AVP 0\r\nm=video 40002 RTP/AVP 100\r\na=rtpmap:100 H264/90000\r\n");
  const std::string ringing = sip({
      "SIP/2.0 180 Ringing",
      "Via: SIP/2.0/UDP 127.0.0.2:5061;branch=z9hG4bK-1",
      "From: \"Door\" <sip:door@127.0.0.2:5061>;tag=4fa1",
      "To: <sip:00000012_1@127.0.0.1:5060>;tag=p9",
      "Call-ID: 6f1c2a9e@192.168.0.10",
      "CSeq: 1 INVITE",
      "Content-Length: 0",
  });
  const std::string bye = sip({
      "BYE sip:00000012_1@192.168.0.100:5061 SIP/2.0",
      "Via: SIP/2.0/UDP 192.168.0.10:5060;branch=z9hG4bK-2",
      "From: \"Door\" <sip:door@192.168.0.10:5060>;tag=4fa1",
      "To: <sip:00000012_1@192.168.0.100:5061>;tag=p9",
      "Call-ID: 6f1c2a9e@192.168.0.10",
      "CSeq: 2 BYE",
      "Content-Length: 0",
  });
  // Four cases, two from each side; bench_sip cycles through them in order.
  return {{door_invite, relay::kSideLan},
          {phone_ok, relay::kSidePhone},
          {ringing, relay::kSidePhone},
          {bye, relay::kSideLan}};
}

// Inspection and the rewrite the dispatcher would apply; returns the rewritten size (kept alive).
size_t inspect_and_rewrite(const SipCase& c) {
  const char* gateway = "192.168.0.100";
  const char* device = "192.168.0.10";
  // Inspection reads an upper-cased copy while every rewrite takes the original text, so each
  // message pays for the copy the baseline measures.
  const std::string upper = base::str_toupper(c.text);
  relay::CallEntry entry;
  std::string first_line, target, out;
  // The phone lookup always answers 0, so no phone table is needed.
  relay::PhoneLookup find_phone = [](std::string_view) { return 0; };
  // isINVITE returning 0 takes the INVITE branches. Otherwise is200OK is tried, and anything else
  // goes to the general rewrite for its side.
  int r = relay::isINVITE(c.side, upper, entry, first_line, target, find_phone, "192.168.0.200");
  if (r == 0 && c.side == relay::kSideLan) {
    relay::rewrite_held_invite(out, c.text, gateway, device);
  } else if (r == 0) {
    relay::rewrite_phone_invite(out, c.text, gateway, device, 2);
  } else if (relay::is200OK(c.side, upper, entry) == 0) {
    if (c.side == relay::kSidePhone) {
      relay::rewrite_phone_200ok(out, c.text, gateway, device, 2);
    } else {
      relay::rewrite_lan_200ok(out, c.text, gateway, device);
    }
  } else if (c.side == relay::kSidePhone) {
    relay::rewrite_phone_other(out, c.text, gateway, device);
  } else {
    relay::lan_convert_sip_cmd(out, c.text, gateway, device);
  }
  // The isBYE result is folded into the returned size, so that call's work also reaches the
  // volatile sink.
  return out.size() + size_t(relay::isBYE(upper) + 1);
}

void bench_sip(double seconds) {
  const std::vector<SipCase> cases = sip_cases();
  // volatile keeps the compiler from dropping work whose only result is added to sink.
  volatile size_t sink = 0;

  // Baseline: the copy and upper-casing every inspection starts with.
  long plain = 0;
  auto start = Steady::now();
  double plain_elapsed = 0;
  // The clock is read once per 1000 messages, so its cost hardly counts, and a run can overshoot
  // seconds by up to one batch.
  do {
    for (int i = 0; i < 1000; ++i) sink = sink + base::str_toupper(cases[size_t(plain + i) % cases.size()].text).size();
    plain += 1000;
    plain_elapsed = seconds_since(start);
  } while (plain_elapsed < seconds);

  std::vector<double> each;
  // Space for the per-message times is reserved up front, so push_back never reallocates inside a
  // timed section. The loop below stops before the capacity is reached.
  each.reserve(4'000'000);
  start = Steady::now();
  double elapsed = 0;
  long n = 0;
  do {
    for (int i = 0; i < 1000; ++i) {
      const auto t0 = Steady::now();
      sink = sink + inspect_and_rewrite(cases[size_t(n + i) % cases.size()]);
      each.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    }
    n += 1000;
    elapsed = seconds_since(start);
  } while (elapsed < seconds && each.size() + 1000 < each.capacity());
  std::sort(each.begin(), each.end());
  // Each rate is messages divided by that loop's own elapsed time, so the baseline and the
  // inspection run compare directly.
  const double rate = double(n) / elapsed;
  const double plain_rate = double(plain) / plain_elapsed;
  std::printf("sip    copy + upper-case only (baseline)           : %12.0f messages/s\n", plain_rate);
  std::printf("sip    inspection + rewrite (INVITE, 200, 180, BYE) : %12.0f messages/s  (%.1f%% of baseline)\n", rate,
              100.0 * rate / plain_rate);
  // In the sorted times the median is index size/2 and p99 is size*99/100; for 1,000,000 times
  // these are elements 500,000 and 990,000.
  std::printf("sip    per message: median %.2f us, p99 %.2f us, max %.2f us\n", each[each.size() / 2],
              each[each.size() * 99 / 100], each.back());
}

// ---- Video through the running relay ----

bool pin_to_cpu0() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  // Pid 0 means the calling thread. Threads started afterwards inherit its CPU set, which is why
  // this runs before the plain forwarder and the relay start their threads.
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Fills `to` with the address and returns a new, unbound UDP socket; the caller decides whether to
// bind it or send to it.
int udp_to(const char* ip, int port, sockaddr_in& to) {
  to = sockaddr_in{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip, &to.sin_addr);
  return socket(AF_INET, SOCK_DGRAM, 0);
}

int tcp_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Sends bursts of RTP datagrams to port and reads the frames back from reader until time is up.
// Returns packets per second (0 when frames stopped arriving).
double drive(int port, int reader, double seconds, size_t rtp_size, long& packets) {
  sockaddr_in to;
  int udp = udp_to("127.0.0.1", port, to);
  std::vector<uint8_t> rtp(rtp_size, 0x5A);
  rtp[0] = 0x80;
  rtp[1] = 96;
  rtp[12] = 0x41;  // a single NAL unit, not a key frame: pacing lets it through
  // Each frame read back is the tunnel header plus the RTP datagram padded to an even length: 1212
  // bytes gives kTunnelHeaderSize + 1212, while an odd 1213 would give kTunnelHeaderSize + 1214.
  const size_t frame_size = relay::kTunnelHeaderSize + rtp_size + (rtp_size & 1);
  std::vector<uint8_t> frame(frame_size);
  uint16_t seq = 0;
  // The read callback takes exactly one whole frame from reader each time it is called.
  const double rate = benchutil::send_rtp_bursts(
      udp, to, rtp, seq, seconds, packets, [&] { return benchutil::read_exact(reader, frame.data(), frame.size()); });
  close(udp);
  return rate;
}

// The plain loop: receive a datagram, send it with a 10-byte header on a TCP connection.
struct PlainForwarder {
  int udp = -1;
  int listen_fd = -1;
  int conn = -1;
  std::atomic<bool> stop{false};
  std::thread thread;

  // The UDP socket is bound where the driver sends. The TCP listener takes one connection,
  // accepted inside the forwarding thread, so the caller connects only after start returns.
  bool start(int udp_port, int tcp_port) {
    sockaddr_in me{};
    udp = udp_to("127.0.0.1", udp_port, me);
    if (bind(udp, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return false;
    timeval tv{0, 200000};
    // The 200 ms receive timeout lets the loop notice stop even when no datagram arrives.
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(tcp_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd, 1) != 0)
      return false;
    thread = std::thread([this] {
      conn = accept(listen_fd, nullptr, nullptr);
      int on = 1;
      setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      uint8_t buffer[2048];
      while (!stop.load()) {
        // The datagram lands kTunnelHeaderSize bytes into the buffer, so convert2TunnelData can
        // fill in the header in front of it in the same buffer. At most 1536 bytes are received.
        ssize_t n = recv(udp, buffer + relay::kTunnelHeaderSize, 1536, 0);
        if (n <= 0) continue;
        // Only a positive total is sent on; the two zero arguments are passed as they stand.
        int total = relay::convert2TunnelData(std::span<uint8_t>(buffer, sizeof buffer), size_t(n), 0, 0);
        if (total > 0) send(conn, buffer, size_t(total), MSG_NOSIGNAL);
      }
    });
    return true;
  }
  // stop is set before the join, and the thread sees it within one receive timeout.
  ~PlainForwarder() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (conn >= 0) close(conn);
    if (listen_fd >= 0) close(listen_fd);
    if (udp >= 0) close(udp);
  }
};

void bench_video_relay(double seconds) {
  // unshare gives this process a network namespace of its own, so the fixed relay and plain ports
  // meet no other program. Its loopback starts down and has to be brought up.
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 ||
      host::run_program({"ip", "link", "set", "lo", "up"}).exit_status != 0) {
    std::printf("video  relay: needs root for a private network namespace, skipped\n");
    return;
  }
  if (!pin_to_cpu0()) std::printf("video  (could not pin to one core)\n");
  const size_t rtp_size = 1212;
  long plain_packets = 0;
  double plain_rate = 0;
  {
    PlainForwarder plain;
    // The plain loop uses 4300 and 56052, apart from the relay's ports. It is destroyed at the end
    // of this block, before the relay starts.
    if (!plain.start(4300, 56052)) {
      std::printf("video  plain loop could not bind, skipped\n");
      return;
    }
    int reader = tcp_connect(56052);
    plain_rate = drive(4300, reader, seconds, rtp_size, plain_packets);
    close(reader);
  }

  core::Settings settings;
  settings.set(&core::SettingsData::IP, "127.0.0.1");
  relay::RelayService service(base::system_clock(), settings);
  // Setup then waits in 10 ms steps: first for the event loop, then, after connecting as the
  // phone's video client, for channel 0 to mark that client active.
  service.start();
  while (!service.loop_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int reader = tcp_connect(relay::src_videoport[0]);
  while (service.channels().entry(0).video_client.active == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // start_call registers a call on channel 0, with video payload type 99, before any RTP is sent.
  relay::CallEntry call;
  call.callid = "BENCH";
  call.ip = "127.0.0.1";
  call.video_pt = 99;
  service.channels().start_call(0, call);
  long relay_packets = 0;
  // Only allocations made during the relay's drive are counted, after all setup is done.
  const long before = allocations.load();
  const double relay_rate = drive(relay::def_videoport[0], reader, seconds, rtp_size, relay_packets);
  const long allocated = allocations.load() - before;
  close(reader);
  service.stop();

  std::printf("video  plain UDP recv -> TCP send thread, 1212 bytes : %12.0f packets/s\n", plain_rate);
  std::printf("video  relay LAN RTP 4200 -> phone video 55052      : %12.0f packets/s  (%.0f%% of plain)\n", relay_rate,
              plain_rate > 0 ? 100.0 * relay_rate / plain_rate : 0.0);
  std::printf("video  heap allocations during the relay run: %ld for %ld packets (the driver's included)\n", allocated,
              relay_packets);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // atof gives 0 for text that is not a number, so such text and any negative time end with the
  // usage message and status 2.
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_relay [seconds per measurement]\n");
    return 2;
  }
  // Logging is silenced so that only the result lines are printed.
  base::set_log_sink([](base::LogStream, std::string_view) {});
  bench_sip(seconds);
  bench_video_relay(seconds);
  return 0;
}
