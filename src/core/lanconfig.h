// Rewriting the host's interface configuration: one interface's stanza of the ifupdown file is replaced
// line for line (never a line added), installed with a backup, and the host reboots into it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/netlib.h"
#include "core/settings.h"

namespace core {

// The interfaces text with ifname's stanza rewritten from rec, or nullopt when the stanza cannot be
// rewritten (none found, an "iface" line without "inet", or a stanza missing a line that runs to the end).
std::optional<std::string> rewrite_interfaces_text(std::string_view text, const std::string& ifname,
                                                   const LanInfo& rec);

// The text of /etc/network/interfaces (below the system root) with ifname's stanza rewritten from rec;
// nullopt (nothing written) when the file cannot be read, is 32 KiB or more, or cannot be rewritten.
std::optional<std::string> set_lan_config(const std::string& ifname, const LanInfo& rec);
// Installs text as /etc/network/interfaces, keeping the old file as interfaces.bak. The text goes to a
// temporary beside the file (created exclusively, never through a link), is read back, and replaces the
// file in one rename: the host is never left without an interfaces file. 0 / -1 (nothing changed).
int install_lan_config(const std::string& text);
// Factory network settings for eth0 and eth1; the caller then requests a reboot.
void lan_set_default();
// Applies a network-settings document ("ID", "SubID", "DHCP", "IP", ..., "DHCP2", "IP2", "SubMask2"),
// then reboots after 3 s when an interface changed. Returns 0.
int change_lan_address(const std::string& json, Settings& settings);

}  // namespace core
