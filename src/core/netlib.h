// The host's network facts (interface addresses, default gateway, DNS servers), the choice of the local
// address given to a LAN peer, delayed reboot or exit, name lookup and digests kept in the settings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace core {

struct LanInfo {
  std::array<uint8_t, 6> hwaddr{};
  std::string mac;    // "%02X:%02X:%02X:%02X:%02X:%02X"
  int16_t dhcp = -1;  // 1 DHCP, 0 static, -1 no "iface" line for it
  std::string ip = "0.0.0.0";
  std::string mask = "0.0.0.0";
  std::string brdaddr = "0.0.0.0";
  std::string gateway;  // entry 0 only
  std::string dns;      // the last nameserver; as rewrite input one or two addresses separated by a blank
};

// The two interfaces: entry 0 "eth0", entry 1 "eth1". Filled by start-up before any thread starts,
// read-only afterwards.
extern std::array<LanInfo, 2> mylan;

// Fills rec from the interface (through the host layer) and the interfaces file. 0, or -1 with "arp socket error".
int get_lan_info(const std::string& ifname, LanInfo& rec);

// 1 DHCP, 0 static, -1 not found, from the "iface" lines of the interfaces file (below the system root).
int GetDhcp(const std::string& ifname);
int dhcp_from_interfaces_text(std::string_view text, std::string_view ifname);

// Default gateway from "ip route". 0 / -1 ("popen error").
int GetGateWay(std::string& dst);
// Third word of the first line whose first word begins with "default"; empty when there is none.
std::string gateway_from_route_text(std::string_view route_text);

// DNS servers of resolv.conf (below the system root): the last one and the blank-separated list. 1 / -1.
int GetDnsServer(std::string& last, std::string& list);
std::vector<std::string> nameservers_from_resolv_text(std::string_view text);

// The local address to give a peer: IP2 (result 1) when the peer is outside eth0's subnet and inside
// eth1's, else IP (result 0).
int select_lan_address(std::string& dst, const std::string& peer, const SettingsData& settings);

enum class DelayAction { reboot = 0, exit = 1 };
// After delay_s seconds reboot the host or exit the process with status 0, on the "delayed-run" worker.
// A new request replaces one still waiting. 0, or -1 when the worker cannot start.
int DelayRunPorc(DelayAction action, int delay_s);
// Drops a waiting delayed action and joins its worker (the daemon's stop).
void cancel_delayed_run();

// First IPv4 address of a host name, dotted. 0 / -1 ("gethostbyname Error!").
int domain2ip(const std::string& name, std::string& dst);

// Runs a program (argument words, no shell), prints each output line as "fgets : %s\n" and returns 1
// when a line contains the non-empty pattern, else 0.
int run_program(bool verbose, const std::vector<std::string>& argv, const std::string& pattern);

// MD5 of a file into hex; when it differs from the stored field, the field and its INI key take it (1).
// 0 when unchanged; -1 when the file cannot be opened (a non-empty stored digest is then emptied).
int calculate_md5(const std::string& path, std::string& hex, Settings& settings, TextField stored);

// Dotted IPv4 text check (four numbers 0..255).
bool is_ipv4_text(std::string_view text);

}  // namespace core
