// The management devices' addresses, rebuilt from the settings and the list files when they change.
#include "webservice/trusted_addresses.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/log.h"
#include "data/list_files.h"
#include "webservice/web_access.h"

namespace webservice {

namespace {

// A list file whose modification time is under 2000 ms before the wall clock at the time it is
// read counts as unsettled. rebuild then sets read_again_, so the next look at the lists rebuilds
// even when the file's status is unchanged.
constexpr int64_t kUnsettledMs = 2000;

// An address a LAN device can have: not 0.0.0.0/8, not loopback (the gateway itself, trusted anyway; the IP
// table's own household entries carry 127.0.0.3), not multicast, reserved or broadcast.
bool lan_unicast(uint32_t a) {
  uint32_t first = a >> 24;
  return first != 0 && first != 127 && first < 224;
}

// Whole nanoseconds since the epoch, for example tv_sec 2 and tv_nsec 5 give 2000000005; int64_t
// holds this for centuries.
int64_t ns_of(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

// Texts that do not parse, including an empty setting, and addresses that are not LAN unicast are
// skipped without error.
AddressSet::AddressSet(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    std::optional<uint32_t> a = ipv4_of(text);
    if (a && lan_unicast(*a)) sorted_.push_back(*a);
  }
  // Sorting is needed by binary_search, and unique makes an address named twice count once in
  // size() (CMS equal to manager, or a device in both lists).
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
}

bool AddressSet::contains(uint32_t address) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), address);
}

AddressSet management_addresses(std::string_view cms_ip, std::string_view manager_ip,
                                const std::optional<std::string>& device_list_text,
                                const std::optional<std::string>& iptable_text) {
  // The two settings go first; an unset one simply fails to parse later.
  std::vector<std::string> texts = {std::string(cms_ip), std::string(manager_ip)};
  if (device_list_text) {
    // A list file whose text does not parse adds nothing, and the other sources still count.
    if (auto entries = data::device_list_entries(*device_list_text)) {
      for (std::string& a : data::device_list_addresses(*entries)) texts.push_back(std::move(a));
    }
  }
  if (iptable_text) {
    if (auto addresses = data::iptable_addresses(*iptable_text)) {
      for (std::string& a : *addresses) texts.push_back(std::move(a));
    }
  }
  return AddressSet(texts);
}

TrustedAddresses::TrustedAddresses(const core::Settings& settings, std::string dir, const base::Clock& clock,
                                   int64_t list_check_interval_ms)
    : settings_(settings),
      device_list_path_(dir + "/devicelist.json"),
      iptable_path_(dir + "/iptable.json"),
      clock_(clock),
      list_check_interval_ms_(list_check_interval_ms) {}

// A file that cannot be stat'ed gives the all-default status, so two looks at a missing file
// compare equal, and a file appearing or vanishing compares as a change.
TrustedAddresses::FileStatus TrustedAddresses::status_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

TrustedAddresses::ListStatus TrustedAddresses::list_status() const {
  return {status_of(device_list_path_), status_of(iptable_path_)};
}

bool TrustedAddresses::recently_modified(const FileStatus& file) const {
  // Milliseconds of the modification time are compared with the wall clock. A file written 500 ms
  // ago gives 500 < 2000, which is true; a modification time in the future gives a negative
  // difference, which is also true.
  return file.exists && clock_.wall_ms() - file.modified_ns / 1'000'000 < kUnsettledMs;
}

void TrustedAddresses::rebuild(const std::string& cms_ip, const std::string& manager_ip, const ListStatus& lists) {
  // Each file is read only if the status just taken saw it.
  std::optional<std::string> device_list = lists.device_list.exists ? base::read_file(device_list_path_) : std::nullopt;
  std::optional<std::string> iptable = lists.iptable.exists ? base::read_file(iptable_path_) : std::nullopt;
  AddressSet set = management_addresses(cms_ip, manager_ip, device_list, iptable);
  // changed only decides the log line; the set is replaced either way. Only sizes are compared, so
  // a new set of equal size is not logged.
  bool changed =
      !built_ || set.size() != set_.size() || cms_ip != cms_ip_ || manager_ip != manager_ip_ || !(lists == lists_);
  if (changed)
    base::logf("Management addresses: %d (CMS, manager, device list, IP table)\n", static_cast<int>(set.size()));
  set_ = std::move(set);
  read_again_ = recently_modified(lists.device_list) || recently_modified(lists.iptable);
  built_ = true;
  cms_ip_ = cms_ip;
  manager_ip_ = manager_ip;
  lists_ = lists;
}

// An unreadable address is refused before the settings, the lock or the files are touched.
bool TrustedAddresses::contains(std::string_view address) {
  std::optional<uint32_t> a = ipv4_of(address);
  if (!a) return false;
  std::string cms_ip = settings_.get(&core::SettingsData::cmsip);
  std::string manager_ip = settings_.get(&core::SettingsData::managerIP);
  std::lock_guard lock(mutex_);
  int64_t now = clock_.monotonic_ms();
  // The first call always looks. With an interval of 1000 and the last look at 5000, a call at
  // 5600 reuses lists_, while a call at 6000 stats both files again.
  bool look_at_lists = !built_ || now - lists_checked_ms_ >= list_check_interval_ms_;
  ListStatus lists = lists_;
  if (look_at_lists) {
    lists = list_status();
    lists_checked_ms_ = now;
  }
  // Without a look, lists equals lists_, so this is false. With a look, read_again_ forces a
  // rebuild even when the status is equal.
  bool lists_changed = look_at_lists && (read_again_ || !(lists == lists_));
  // A changed CMS or manager setting rebuilds at once, without waiting for the interval; the file
  // statuses it is built with may then be the stored ones.
  if (!built_ || lists_changed || cms_ip != cms_ip_ || manager_ip != manager_ip_) rebuild(cms_ip, manager_ip, lists);
  return set_.contains(*a);
}

}  // namespace webservice
