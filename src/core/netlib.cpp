/*
 * Reads the host's network state and runs small host tasks for the rest of core. The pure text
 * parsers share lines_of and words_of, and the Get* functions feed them the interfaces file, "ip
 * route" output and resolv.conf. get_lan_info combines host::query_interface with GetDhcp to fill
 * a LanInfo. One process-wide worker, guarded by its own mutex, runs one delayed reboot or exit at
 * a time. calculate_md5 keeps a file digest stored in Settings up to date.
 */
#include "core/netlib.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/worker.h"
#include "host/host.h"

namespace core {

using base::logf;
using base::md5_of_file;
using base::read_file;

std::array<LanInfo, 2> mylan;

namespace {

std::string dotted(uint32_t network_order) {
  // Pre-filled so that a failed conversion still yields 0.0.0.0.
  char buf[INET_ADDRSTRLEN] = "0.0.0.0";
  struct in_addr a {};
  a.s_addr = network_order;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  // The <= lets a last line without a line feed be read. A trailing CR is removed and empty lines
  // are dropped, so CRLF and LF text parse alike.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

uint32_t parse_ipv4(const std::string& text) {
  struct in_addr a {};
  // Invalid text gives 0, the same value as 0.0.0.0.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return a.s_addr;
}

// Both addresses are masked before they are compared; an unparsable mask becomes 0, which makes
// any two addresses match.
bool same_subnet(const std::string& a, const std::string& b, const std::string& mask) {
  uint32_t m = parse_ipv4(mask);
  return (parse_ipv4(a) & m) == (parse_ipv4(b) & m);
}

}  // namespace

int dhcp_from_interfaces_text(std::string_view text, std::string_view ifname) {
  for (std::string_view line : lines_of(text)) {
    // Only lines that begin exactly with "iface" count, so indented or commented ones are skipped.
    if (line.substr(0, 5) != "iface") continue;
    // The same short form as "iface NAME inet METHOD" -> "NAMEMETHOD".
    std::vector<std::string_view> w = words_of(line);
    // For example, "iface eth0 inet static" gives "eth0static", and a missing word contributes
    // nothing.
    std::string joined = std::string(w.size() > 1 ? w[1] : "") + std::string(w.size() > 3 ? w[3] : "");
    if (joined.size() > 79) joined.resize(79);
    if (joined.find(ifname) == std::string::npos) continue;
    // The first four characters are skipped before "static" is searched: "eth0static" leaves
    // "static" and returns 0, while "eth0dhcp" returns 1.
    std::string_view after = std::string_view(joined).substr(std::min<size_t>(4, joined.size()));
    return after.find("static") == std::string_view::npos ? 1 : 0;
  }
  // Returns -1 when no iface line contains ifname.
  return -1;
}

int GetDhcp(const std::string& ifname) {
  auto text = read_file(host::system_path("/etc/network/interfaces"));
  if (!text) return -1;
  return dhcp_from_interfaces_text(*text, ifname);
}

int get_lan_info(const std::string& ifname, LanInfo& rec) {
  host::InterfaceFacts f = host::query_interface(ifname);
  if (!f.socket_ok) {
    logf("arp socket error\n");
    // Nothing in rec changes when the socket cannot be opened.
    return -1;
  }
  if (!f.address) logf("ioctl SIOCGIFADDR error\n");
  if (!f.netmask) logf("ioctl SIOCGIFNETMASK error\n");
  if (!f.broadcast) logf("ioctl SIOCGIFBRDADDR error\n");
  if (!f.hwaddr) logf("ioctl SIOCGIFHWADDR error\n");
  rec.ip = dotted(f.address.value_or(0));
  rec.mask = dotted(f.netmask.value_or(0));
  rec.brdaddr = dotted(f.broadcast.value_or(0));
  if (f.hwaddr) rec.hwaddr = *f.hwaddr;
  const auto& h = rec.hwaddr;
  rec.mac = fmt::sprintf("%02X:%02X:%02X:%02X:%02X:%02X", h[0], h[1], h[2], h[3], h[4], h[5]);
  // A -1 from GetDhcp is stored as it is and logged as disabled, since only 1 reads as enabled.
  rec.dhcp = int16_t(GetDhcp(ifname));
  logf("%s\n", ifname);
  logf(rec.dhcp == 1 ? "DHCP : Enable\n" : "DHCP : Disable\n");
  logf("IP   : %s\n", rec.ip);
  logf("Mask : %s\n", rec.mask);
  logf("BrdIP: %s\n", rec.brdaddr);
  logf("MAC  : %s\n\n", rec.mac);
  return 0;
}

std::string gateway_from_route_text(std::string_view route_text) {
  for (std::string_view line : lines_of(route_text)) {
    std::vector<std::string_view> w = words_of(line);
    if (w.empty() || w[0].substr(0, 7) != "default") continue;
    return w.size() > 2 ? std::string(w[2]) : std::string();
  }
  return {};
}

int GetGateWay(std::string& dst) {
  host::RunResult r = host::run_program({"ip", "route"});
  if (!r.started) {
    logf("popen error\n");
    return -1;
  }
  // With no default route, dst is left empty and 0 is still returned.
  dst = gateway_from_route_text(r.output);
  logf("Gateway : %s\n", dst);
  return 0;
}

std::vector<std::string> nameservers_from_resolv_text(std::string_view text) {
  std::vector<std::string> servers;
  for (std::string_view line : lines_of(text)) {
    if (line.substr(0, 10) != "nameserver") continue;
    // Everything after the blanks that follow "nameserver" is kept, including any later words on
    // the line.
    std::string_view rest = line.substr(10);
    size_t b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    servers.emplace_back(rest.substr(b));
  }
  return servers;
}

int GetDnsServer(std::string& last, std::string& list) {
  auto text = read_file(host::system_path("/etc/resolv.conf"));
  // An unreadable resolv.conf counts as having no servers.
  std::vector<std::string> servers = nameservers_from_resolv_text(text ? *text : std::string());
  std::string joined;
  for (const auto& s : servers) {
    if (!joined.empty()) joined += " ";
    joined += s;
    // last ends up as the final server listed. With no servers it keeps its old value, list
    // becomes empty and -1 is returned.
    last = s;
  }
  logf("======>> dns server : %s\n", joined);
  list = joined;
  logf("DNS Server : %s\n", last);
  return servers.empty() ? -1 : 1;
}

int select_lan_address(std::string& dst, const std::string& peer, const SettingsData& s) {
  if (!same_subnet(peer, s.IP, s.SubMask) && !s.IP2.empty() && same_subnet(peer, s.IP2, s.SubMask2)) {
    dst = s.IP2;
    return 1;
  }
  dst = s.IP;
  return 0;
}

namespace {

// The process's one delayed action (a LAN change's reboot). Its worker is joined by cancel_delayed_run,
// or by the next request, which replaces it.
std::mutex g_delayed_mutex;
base::Worker g_delayed_worker;

}  // namespace

int DelayRunPorc(DelayAction action, int delay_s) {
  std::lock_guard lock(g_delayed_mutex);
  // Stopping first cancels any pending action, so only the newest request runs.
  g_delayed_worker.stop();
  const bool started = g_delayed_worker.start("delayed-run", [action, delay_s](base::Worker& self) {
    // A negative delay is treated as 0.
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(delay_s, 0));
    // Waiting in steps against a fixed deadline lets a cancel end the wait at once; when wait_for
    // returns false, the action is skipped.
    while (std::chrono::steady_clock::now() < due) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      if (!self.wait_for(left)) return;  // cancelled
    }
    if (action == DelayAction::reboot) {
      logf("===> Delay Run System Reboot\n");
      host::request_reboot();
    } else {
      logf("===> Delay Run exit (0)\n");
      host::request_exit(0);
    }
  });
  // After a failed start no action is pending, because the previous worker was already stopped.
  if (!started) {
    logf("error in create Thread DelayRunPorc!!\n");
    return -1;
  }
  return 0;
}

void cancel_delayed_run() {
  std::lock_guard lock(g_delayed_mutex);
  g_delayed_worker.stop();
}

int domain2ip(const std::string& name, std::string& dst) {
  struct addrinfo hints {};
  // Only IPv4 results are requested, and the first one is used.
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) {
    logf("gethostbyname Error!\n");
    return -1;
  }
  dst = dotted(reinterpret_cast<const struct sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return 0;
}

int run_program(bool verbose, const std::vector<std::string>& argv, const std::string& pattern) {
  host::RunResult r = host::run_program(argv);
  int found = 0;
  for (std::string_view line : lines_of(r.output)) {
    // Each non-empty output line is cut to 1279 characters before it is logged and matched.
    std::string l(line.substr(0, 1279));
    logf("fgets : %s\n", l);
    // An empty pattern never matches, so the result is then 0.
    if (!pattern.empty() && l.find(pattern) != std::string::npos) found = 1;
  }
  logf("\n");
  if (verbose && !argv.empty()) logf(" run %s program...\n", argv[0]);
  return found;
}

int calculate_md5(const std::string& path, std::string& hex, Settings& settings, TextField stored) {
  std::string old = settings.get(stored);
  std::optional<std::string> digest = md5_of_file(path);
  // An unreadable file clears hex and any stored digest, and -1 is returned.
  if (!digest) {
    logf("%s can't be opened.\n", path);
    hex.clear();
    if (!old.empty()) settings.update(stored, "");
    return -1;
  }
  hex = *digest;
  logf("%s MD5 : %s\n", path, hex);
  // Returns 0 when the digest equals the stored one; otherwise the new digest is stored and 1 is
  // returned.
  if (hex == old) return 0;
  logf("%s\n", std::string(64, '='));
  logf("=====%s %s==============================================\n", hex, old);
  logf("%s\n", std::string(64, '='));
  settings.update(stored, hex);
  return 1;
}

bool is_ipv4_text(std::string_view text) {
  struct in_addr a {};
  // Copied into a std::string so inet_pton gets NUL-terminated text; only dotted-quad IPv4 text
  // passes.
  return inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

}  // namespace core
