// PSL datagram rate: an echo over a PSL session on loopback (write, scramble, UDP, unscramble, read on
// both ends) next to a plain UDP echo measured in the same run, with the same window of datagrams in flight;
// each figure is the best of three alternating rounds.
//   bench_psl [datagrams per run (default 20000)] [--stepped]
// --stepped makes PSL_Session_Read poll in plain 10 ms sleeps (its first form), to show what waking
// readers on arrival gains.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "p2p/psl_api.h"
#include "p2p_service_process.h"
#include "phone/psl_client.h"

using namespace p2p;

namespace {

constexpr int kWindow = 32;  // datagrams in flight
const std::string kUid = "MVGWBENCH00000000001";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int loopback_udp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  return fd;
}

sockaddr_in address_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return sa;
}

// Plain UDP: a thread echoes every datagram with blocking calls (the cheapest echo there is); the caller
// keeps kWindow in flight. Datagrams per second answered (one lost on the way is replaced after 200 ms).
double plain_udp_echo(int count, size_t size) {
  const int server = loopback_udp();
  const int client = loopback_udp();
  const timeval wait_limit{0, 200'000};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
  const sockaddr_in to = address_of(server);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<uint8_t> buffer(2048);
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(server, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) sendto(server, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  std::vector<uint8_t> data(size, 0x5A), buffer(2048);
  auto send_one = [&] {
    sendto(client, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWindow; ++i) send_one();
  int answered = 0;
  while (answered < count) {
    if (recv(client, buffer.data(), buffer.size(), 0) > 0) ++answered;
    send_one();  // an answer, or a time-out that stands for a lost datagram
  }
  const double rate = answered / seconds_since(start);
  stop = true;
  echo.join();
  close(server);
  close(client);
  return rate;
}

// A PSL session between a device kit and a client kit on loopback; the device echoes channel 1.
double psl_echo(const std::string& master, int count, size_t size, bool stepped) {
  PslKitConfig config;
  config.bind_ip = "127.0.0.1";
  config.lan_search_port = 0;
  config.master_names = {master};
  PslKit device(config);
  if (device.PSL_Initialize2(0) != 0 || device.PSL_Device_Login(kUid) != 0) return -1;
  PslKit client(config);
  if (client.PSL_Initialize2(0) != 0) return -1;
  PslClient phone(client, PslClientConfig{"BENCHPHONE0000000001", "127.0.0.1", device.lan_port()});
  const int client_sid = phone.PSL_Connect_LAN(kUid, 5000);
  const int device_sid = device.PSL_Listen(5000);
  if (client_sid < 0 || device_sid < 0) return -1;
  device.PSL_Session_Channel_ON(device_sid, 1);
  client.PSL_Session_Channel_ON(client_sid, 1);
  if (stepped) {
    auto sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    device.sessions()->set_sleep_function(sleep);
    client.sessions()->set_sleep_function(sleep);
  }

  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<uint8_t> buffer(PSL_MAX_WRITE_SIZE);
    while (!stop) {
      const int n = device.PSL_Session_Read(device_sid, buffer.data(), static_cast<int>(buffer.size()), 50, 1);
      if (n > 0) device.PSL_Session_Write(device_sid, buffer.data(), n, 1);
    }
  });
  std::vector<uint8_t> data(size, 0x5A), buffer(PSL_MAX_WRITE_SIZE);
  auto send_one = [&] { client.PSL_Session_Write(client_sid, data.data(), static_cast<int>(data.size()), 1); };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWindow; ++i) send_one();
  int answered = 0;
  while (answered < count) {
    const int n = client.PSL_Session_Read(client_sid, buffer.data(), static_cast<int>(buffer.size()), 200, 1);
    if (n > 0) ++answered;
    send_one();  // an answer, or a time-out that stands for a lost datagram
  }
  const double rate = answered / seconds_since(start);
  stop = true;
  echo.join();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 20000;
  bool stepped = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--stepped")
      stepped = true;
    else
      count = std::max(1, std::atoi(argv[i]));
  }
  base::set_log_sink([](base::LogStream, std::string_view) {});  // no login chatter between the numbers
  benchutil::ServiceProcess service;
  if (!service.start()) {
    std::fprintf(stderr, "bench_psl: cannot start the P2P service simulator\n");
    return 1;
  }
  std::printf("PSL echo over loopback, %d datagrams per run, %d in flight%s\n", count, kWindow,
              stepped ? ", reads in 10 ms sleeps" : "");
  std::printf("%8s %16s %16s %8s\n", "bytes", "plain UDP/s", "PSL/s", "ratio");
  bool all_met = true;
  for (size_t size : {160u, 1024u, 1388u}) {
    // Best of three alternating rounds: the machine is shared, and the best round is the least disturbed.
    double plain = 0, psl = 0;
    for (int round = 0; round < 3; ++round) {
      plain = std::max(plain, plain_udp_echo(count, size));
      const double rate = psl_echo(service.master, count, size, stepped);
      if (rate < 0) {
        std::fprintf(stderr, "bench_psl: the PSL session could not be set up\n");
        return 1;
      }
      psl = std::max(psl, rate);
    }
    const double ratio = psl / plain;
    all_met = all_met && ratio >= 0.40;
    std::printf("%8zu %16.0f %16.0f %7.0f%%\n", size, plain, psl, 100 * ratio);
  }
  std::printf("goal: PSL at least 40%% of plain UDP: %s\n", all_met ? "met" : "NOT met");
  return 0;
}
