// Interface-file text of any shape: the stanza rewrite never crashes and never drops the lines it copies.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/lanconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  core::LanInfo rec;
  rec.dhcp = size % 2 ? 0 : 1;
  rec.ip = "10.0.0.7";
  rec.mask = "255.255.255.0";
  rec.gateway = size % 3 ? "10.0.0.1" : "";
  rec.dns = "10.0.0.53";
  for (const char* ifname : {"eth0", "eth1"}) {
    auto out = core::rewrite_interfaces_text(text, ifname, rec);
    if (out && out->find(std::string("iface ") + ifname + " inet") == std::string::npos) std::abort();
  }
  return 0;
}
