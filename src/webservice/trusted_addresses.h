// The addresses of the community's own management devices: the CMS and manager IP settings and the
// devices of ./devicelist.json and ./iptable.json, kept as a small set that is rebuilt when they change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/settings.h"

namespace webservice {

// A sorted set of IPv4 addresses (host order).
class AddressSet {
 public:
  AddressSet() = default;
  // Takes the dotted texts that are LAN unicast addresses; 0.0.0.0/8, loopback, multicast and broadcast
  // addresses and anything unreadable are left out.
  explicit AddressSet(const std::vector<std::string>& texts);
  bool contains(uint32_t address) const;
  size_t size() const { return sorted_.size(); }

 private:
  std::vector<uint32_t> sorted_;
};

// The set built from the texts it comes from (pure): the CMS address setting (cmsip), the manager IP
// setting, the device list file's text and the IP table file's text (nullopt: no such file).
AddressSet management_addresses(std::string_view cms_ip, std::string_view manager_ip,
                                const std::optional<std::string>& device_list_text,
                                const std::optional<std::string>& iptable_text);

// The live set for the web server. Each check compares the CMS and manager IP settings with those the set
// was built from; the two files' status (inode, size, modification and change times) is looked at no more
// than once per check interval, since every system call costs a few microseconds on the gateway. The set
// is rebuilt, and the files read, only when one of them differs, so the lists are read when they change,
// not per request; a changed file is seen within the interval. A file modified less than two seconds
// before it was read is read again at the next look, since a rewrite within the file system's time
// granularity could keep the same status.
class TrustedAddresses {
 public:
  static constexpr int64_t kListCheckIntervalMs = 1000;

  // dir holds devicelist.json and iptable.json; clock gives the check interval (monotonic) and the time the
  // files' modification times are compared with (wall).
  TrustedAddresses(const core::Settings& settings, std::string dir, const base::Clock& clock,
                   int64_t list_check_interval_ms = kListCheckIntervalMs);

  // True when the dotted address is one of the management devices now.
  bool contains(std::string_view address);

 private:
  struct FileStatus {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const FileStatus&) const = default;
  };
  struct ListStatus {
    FileStatus device_list;
    FileStatus iptable;
    bool operator==(const ListStatus&) const = default;
  };

  static FileStatus status_of(const std::string& path);
  ListStatus list_status() const;
  bool recently_modified(const FileStatus& file) const;
  void rebuild(const std::string& cms_ip, const std::string& manager_ip, const ListStatus& lists);

  const core::Settings& settings_;
  const std::string device_list_path_;
  const std::string iptable_path_;
  const base::Clock& clock_;
  const int64_t list_check_interval_ms_;

  std::mutex mutex_;  // guards everything below
  bool built_ = false;
  bool read_again_ = false;
  int64_t lists_checked_ms_ = 0;
  std::string cms_ip_;
  std::string manager_ip_;
  ListStatus lists_;
  AddressSet set_;
};

}  // namespace webservice
