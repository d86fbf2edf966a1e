/*
 * Rewrites one interface's stanza in the ifupdown interfaces file, installs the result, and
 * applies network settings sent as JSON. rewrite_interfaces_text is a pure pass over the text that
 * scans in three states: searching, inside and done. set_lan_config feeds it the file under the
 * system root, and rewrite_and_install writes back only a successful rewrite. change_lan_address
 * checks JSON members against a snapshot of Settings, stores them, rewrites only the interfaces
 * that changed and schedules a reboot through DelayRunPorc. An address must pass is_ipv4_text
 * before it can reach the file.
 */
#include "core/lanconfig.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "host/host.h"

namespace core {

using base::equals_ignore_case;
using base::logf;
using base::read_file;
using base::text_to_int;
namespace {

// 32768 bytes; set_lan_config rejects a file of this size or larger.
constexpr size_t kMaxInterfacesFile = 32 * 1024;

// A keyword counts as commented out when a "#" stands before it on the line.
bool commented_for(std::string_view line, size_t keyword_pos) {
  // Any '#' earlier on the line counts, even one inside another word.
  size_t hash = line.find('#');
  return hash != std::string_view::npos && hash < keyword_pos;
}

// Position of an uncommented keyword, or npos.
size_t live_keyword(std::string_view line, std::string_view keyword) {
  size_t pos = line.find(keyword);
  if (pos == std::string_view::npos || commented_for(line, pos)) return std::string_view::npos;
  return pos;
}

// Maps each stanza keyword to the LanInfo member whose value replaces that line, read through a
// member pointer.
struct StanzaKey {
  const char* keyword;
  std::string LanInfo::*value;
};
// The order matters, because it indexes the replaced flags in rewrite_interfaces_text.
const StanzaKey kStanzaKeys[] = {
    {"address", &LanInfo::ip},
    {"netmask", &LanInfo::mask},
    {"gateway", &LanInfo::gateway},
    {"dns-nameservers", &LanInfo::dns},
};

// searching runs until ifname's iface line, inside covers its stanza, and done is set once every
// keyword is replaced or the next iface line begins.
enum class RewriteState { searching, inside, done };

}  // namespace

std::optional<std::string> rewrite_interfaces_text(std::string_view text, const std::string& ifname,
                                                   const LanInfo& rec) {
  std::vector<std::string_view> lines;
  // Empty lines are dropped here, so the input's blank lines do not reach the output; a trailing
  // '\r' stays on its line.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > pos) lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }

  std::string out;
  RewriteState state = RewriteState::searching;
  bool replaced[4] = {false, false, false, false};
  for (std::string_view line : lines) {
    if (state == RewriteState::searching) {
      size_t iface = live_keyword(line, "iface");
      // The name is looked for as a substring anywhere after the keyword.
      if (iface != std::string_view::npos && line.find(ifname, iface + 5) != std::string_view::npos) {
        // The matched iface line must contain inet, or the whole rewrite fails.
        if (line.find("inet") == std::string_view::npos) return std::nullopt;
        // The method comes from rec.dhcp, e.g. "iface eth0 inet dhcp". Replaced lines end in CRLF
        // and copied ones in LF.
        out += fmt::sprintf(rec.dhcp != 0 ? "iface %s inet dhcp\r\n" : "iface %s inet static\r\n", ifname);
        state = RewriteState::inside;
        continue;
      }
    } else if (state == RewriteState::inside) {
      // A line starting with iface closes the stanza; it is copied below and the rest of the file
      // passes through unchanged.
      if (line.substr(0, 5) == "iface") {
        state = RewriteState::done;
      } else if (size_t iface = line.find("iface"); iface != std::string_view::npos) {
        // An uncommented iface further into a line inside the stanza aborts the rewrite.
        if (!commented_for(line, iface)) return std::nullopt;
      } else {
        bool handled = false;
        // Each keyword is replaced once, and a line is claimed by the first keyword not yet
        // replaced that appears uncommented on it.
        for (size_t k = 0; k < 4 && !handled; ++k) {
          if (replaced[k] || live_keyword(line, kStanzaKeys[k].keyword) == std::string_view::npos) continue;
          replaced[k] = handled = true;
          const std::string& value = rec.*(kStanzaKeys[k].value);
          // An empty value in rec keeps the old line but still marks the keyword as replaced.
          if (value.empty()) break;  // copied unchanged below
          std::string new_line = fmt::sprintf("%s %s\r\n", kStanzaKeys[k].keyword, value);
          logf("set_lan_config ==> %s", new_line);
          out += new_line;
          // Emptying the line marks it as already written, so the copy below is skipped.
          line = {};
        }
        // Once all four keywords are seen, later lines are copied as they are, even before the
        // next iface line.
        if (replaced[0] && replaced[1] && replaced[2] && replaced[3]) state = RewriteState::done;
        if (handled && line.empty()) continue;
      }
    }
    out.append(line);
    out.push_back('\n');
  }
  // Reaching the end while still searching or inside means the stanza was not found or lacked a
  // keyword line, so no text is produced.
  if (state != RewriteState::done) return std::nullopt;
  return out;
}

std::optional<std::string> set_lan_config(const std::string& ifname, const LanInfo& rec) {
  std::string path = host::system_path("/etc/network/interfaces");
  std::optional<std::string> text = read_file(path);
  // Both failures return nullopt and leave the file alone.
  if (!text || text->size() >= kMaxInterfacesFile) return std::nullopt;
  return rewrite_interfaces_text(*text, ifname, rec);
}

int install_lan_config(const std::string& text) {
  std::string live = host::system_path("/etc/network/interfaces");
  // The host's own configuration, read by ifupdown: world-readable as the system made it.
  return base::replace_file_keeping_backup(live, text, live + ".bak", 0644);
}

namespace {

void rewrite_and_install(const std::string& ifname, const LanInfo& rec) {
  // A failed rewrite installs nothing, and the install result is dropped.
  if (std::optional<std::string> text = set_lan_config(ifname, rec)) install_lan_config(*text);
}

// A value going into the interfaces file must be a dotted address: anything else could add lines to it.
bool take_address(const nlohmann::json& doc, const char* key, const char* format, std::string& value) {
  // Returns true only when value changed: the member must be a string of valid IPv4 text that
  // differs from the current value. Otherwise value is left as it was.
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return false;
  std::string text = it->get<std::string>();
  // The raw text is logged before it is checked.
  logf(format, text);
  if (!is_ipv4_text(text)) {
    logf("change_lan_address: %s is not an IPv4 address, ignored\n", key);
    return false;
  }
  if (equals_ignore_case(text, value)) return false;
  value = text;
  return true;
}

std::optional<int> number_member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  // Accepts a JSON integer or numeric text; any other type counts as absent.
  if (it->is_number_integer()) return it->get<int>();
  if (it->is_string()) return text_to_int(it->get<std::string>());
  return std::nullopt;
}

}  // namespace

// Sets eth0 to DHCP with fallback static lines and eth1 to a static address. eth1's empty gateway
// and dns keep those lines as they are in the file.
void lan_set_default() {
  LanInfo eth0;
  eth0.dhcp = 1;
  eth0.ip = "192.168.0.100";
  eth0.mask = "255.255.255.0";
  eth0.gateway = "192.168.0.254";
  eth0.dns = "8.8.8.8 8.8.4.4";
  rewrite_and_install("eth0", eth0);
  LanInfo eth1;
  eth1.dhcp = 0;
  eth1.ip = "192.168.100.100";
  eth1.mask = "255.255.255.0";
  eth1.gateway = "";
  eth1.dns = "";
  rewrite_and_install("eth1", eth1);
}

int change_lan_address(const std::string& json, Settings& settings) {
  // Parsing without exceptions gives a discarded value on bad JSON, which then fails the object
  // check.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) {
    logf("change_lan_address: not a JSON object\n");
    return 0;
  }
  // Works on a copy; Settings changes only through the modify and update calls below.
  SettingsData s = settings.snapshot();

  // Identity.
  bool id_changed = false;
  if (auto it = doc.find("ID"); it != doc.end() && it->is_string()) {
    // The ID is cut to its first 8 characters before it is compared.
    std::string id = it->get<std::string>().substr(0, 8);
    if (!equals_ignore_case(id, s.ID)) {
      s.ID = id;
      id_changed = true;
    }
  }
  if (auto it = doc.find("SubID"); it != doc.end() && it->is_string()) {
    int32_t sub = text_to_int(it->get<std::string>());
    if (sub != s.SubID) {
      s.SubID = sub;
      id_changed = true;
    }
  }
  if (id_changed) {
    // For example, ModelSubID 3, ID "AB12" and SubID 5 give "270_3_AB12_5".
    s.DEVTYPE = fmt::sprintf("270_%d_%s_%d", s.ModelSubID, s.ID, s.SubID);
    settings.modify([&s](SettingsData& d) {
      d.ID = s.ID;
      d.SubID = s.SubID;
    });
    settings.update(&SettingsData::DEVTYPE, s.DEVTYPE);
  }

  // eth0.
  LanInfo eth0;
  eth0.dhcp = s.DHCP;
  bool eth0_changed = false;
  if (auto dhcp = number_member(doc, "DHCP")) {
    logf("===> DHCP1 : %d\n", *dhcp);
    if (*dhcp != s.DHCP) {
      s.DHCP = int16_t(*dhcp);
      eth0_changed = true;
    }
  }
  // Static addresses are taken only when DHCP, after any change above, is 0. Under DHCP the stored
  // addresses stay and are still written into the stanza.
  if (s.DHCP == 0) {
    eth0_changed |= take_address(doc, "IP", "===> IP1 : %s\n", s.IP);
    eth0_changed |= take_address(doc, "SubMask", "===> SubMask1 : %s\n", s.SubMask);
    eth0_changed |= take_address(doc, "GateWay", "===> GateWay : %s\n", s.GateWay);
    bool dns_changed = take_address(doc, "Dns1", "===> Dns1 : %s\n", s.dns1);
    dns_changed |= take_address(doc, "Dns2", "===> Dns2 : %s\n", s.dns2);
    if (dns_changed) {
      logf("===> dnsserver : %s\n", fmt::sprintf("%s %s", s.dns1, s.dns2));
      eth0_changed = true;
    }
  }
  eth0.dhcp = s.DHCP;
  eth0.ip = s.IP;
  eth0.mask = s.SubMask;
  eth0.gateway = s.GateWay;
  // Both servers go on one dns-nameservers line, separated by a space.
  eth0.dns = fmt::sprintf("%s %s", s.dns1, s.dns2);

  // eth1.
  bool eth1_changed = false;
  if (auto dhcp = number_member(doc, "DHCP2")) {
    logf("===> DHCP2 : %d\n", *dhcp);
    if (*dhcp != s.DHCP2) {
      s.DHCP2 = int16_t(*dhcp);
      eth1_changed = true;
    }
  }
  // eth1 takes only an address and a mask; its stanza's gateway and dns lines are kept because
  // those LanInfo fields stay empty.
  if (s.DHCP2 == 0) {
    eth1_changed |= take_address(doc, "IP2", "===> IP2 : %s\n", s.IP2);
    eth1_changed |= take_address(doc, "SubMask2", "===> SubMask2 : %s\n", s.SubMask2);
  }
  LanInfo eth1;
  eth1.dhcp = s.DHCP2;
  eth1.ip = s.IP2;
  eth1.mask = s.SubMask2;

  // All network fields are stored even when nothing changed, and before any file is rewritten.
  settings.modify([&s](SettingsData& d) {
    d.DHCP = s.DHCP;
    d.IP = s.IP;
    d.SubMask = s.SubMask;
    d.GateWay = s.GateWay;
    d.dns1 = s.dns1;
    d.dns2 = s.dns2;
    d.DHCP2 = s.DHCP2;
    d.IP2 = s.IP2;
    d.SubMask2 = s.SubMask2;
  });
  if (eth0_changed) rewrite_and_install("eth0", eth0);
  if (eth1_changed) rewrite_and_install("eth1", eth1);
  // One reboot 3 s later covers both interfaces, and a newer DelayRunPorc request replaces a
  // pending one.
  if (eth0_changed || eth1_changed) DelayRunPorc(DelayAction::reboot, 3);
  return 0;
}

}  // namespace core
