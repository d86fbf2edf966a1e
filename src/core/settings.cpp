/*
 * Keeps the settings record behind one mutex and moves it between memory and the INI file. A table
 * maps each text field to its section, key and width. ini_init reads every key into a local
 * record, falling back to each field's built-in default when a key is missing. It then derives the
 * dependent fields and publishes the whole record in one step. Settings::set cuts text to its
 * table width, and update also writes the key back, keeping memory and file in agreement for every
 * field that has a section.
 */
#include "core/settings.h"

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "core/ini.h"

namespace core {

using base::copy_file;
using base::file_exist;
using base::logf;
using base::rename_file;
using base::text_to_int;

namespace {

using S = SettingsData;

// Text fields that come from the INI file, in the order start-up reads them, then the run-time ones.
const TextFieldInfo kTextFields[] = {
    {&S::UID, "System", "UID", 24},
    {&S::DEVTYPE, "System", "DEVTYPE", 32},
    {&S::CID, "System", "CID", 16},
    {&S::DBMD5, "System", "DBMD5", 34},
    {&S::DEVMD5, "System", "DEVMD5", 34},
    {&S::IOSPEMMD5, "System", "IOSPEMMD5", 34},
    {&S::IOSNOTIFIPEMMD5, "System", "IOSNOTIFIPEMMD5", 34},
    {&S::IPTABLEMD5, "System", "IPTABLEMD5", 34},
    {&S::MESSMD5, "System", "MESSMD5", 34},
    {&S::CALLMD5, "System", "CALLMD5", 34},
    {&S::URLMD5, "System", "URLMD5", 34},
    {&S::DBBACKUPMD5, "System", "DBBACKUPMD5", 34},
    {&S::REGMD5, "System", "REGMD5", 34},
    {&S::SyslogServer, "Syslog", "SyslogServer", 16},
    {&S::CIDNAME, "System", "CIDNAME", 32},
    {&S::RULE, "System", "RULE", 10},
    {&S::TEXT, "System", "TEXT", 64},
    {&S::SUFFIX, "System", "SUFFIX", 32},
    {&S::DEVNAME, "System", "DEVNAME", 32},
    {&S::CAP, "System", "CAP", 64},
    {&S::INFO, "System", "INFO", 150},
    {&S::URL, "System", "URL", 128},
    {&S::EMAIL, "System", "EMAIL", 64},
    {&S::cmsip, "System", "cmsip", 16},
    {&S::BindDevice, "System", "BindDevice", 32},
    {&S::PreviewPicture, "System", "PreviewPicture", 2},
    {&S::CmsFunc, "System", "CmsFunc", 2},
    {&S::Ip1, "SipServer", "Ip1", 16},
    {&S::Ip2, "SipServer", "Ip2", 16},
    {&S::PortText, "SipServer", "Port", 8},
    {&S::Account, "SipServer", "Account", 32},
    {&S::SipPassword, "SipServer", "Password", 32},
    {&S::Vendor, "SipServer", "Vendor", 8},
    {&S::Location, "SipServer", "Location", 8},
    {&S::Prefix, "SipServer", "Prefix", 8},
    {&S::AccountName, "Account", "Name", 16},
    {&S::AccountPassword, "Account", "Password", 16},
    {&S::PushServer, "Push", "PushServer", 16},
    {&S::CameraServer1, "ExternCamera", "CameraServer1", 20},
    {&S::CameraServer2, "ExternCamera", "CameraServer2", 20},
    {&S::CameraServer3, "ExternCamera", "CameraServer3", 20},
    {&S::SystemRoot, "Host", "SystemRoot", 256},
    {&S::RebootAction, "Host", "RebootAction", 16},
    {&S::Eth0Device, "Host", "Eth0Device", 16},
    {&S::Eth1Device, "Host", "Eth1Device", 16},
    {&S::P2PMasterNames, "P2P", "MasterNames", 256},
    {&S::CloudGatewayHost, "Cloud", "GatewayHost", 128},
    {&S::CloudRegisterHost, "Cloud", "RegisterHost", 128},
    {&S::PushMessageHost, "Cloud", "PushMessageHost", 128},
    // Filled at run time.
    {&S::SerialNo, "System", "Serial_No", 16},
    {&S::UID_aes, "", "", 64},
    {&S::IP, "", "", 16},
    {&S::IP2, "", "", 16},
    {&S::SubMask, "", "", 16},
    {&S::SubMask2, "", "", 16},
    {&S::GateWay, "", "", 16},
    {&S::dns1, "", "", 16},
    {&S::dns2, "", "", 16},
    {&S::DnsServer, "", "", 128},
    {&S::MAC, "", "", 18},
    {&S::MAC2, "", "", 18},
    {&S::HW_Version, "", "", 12},
    {&S::r1ver, "", "", 12},
    {&S::ID, "", "", 9},
    {&S::managerIP, "", "", 16},
};

// Text fields read in the loop of ini_init (the ones before SerialNo in the table above, except the
// ones with their own rules).
bool read_in_loop(const TextFieldInfo& info) {
  // Run-time fields have an empty section. UID, DEVTYPE and SerialNo are read earlier in ini_init
  // under their own rules.
  return info.section[0] != '\0' && info.field != &S::UID && info.field != &S::DEVTYPE && info.field != &S::SerialNo;
}

struct ShortKey {
  ShortField field;
  const char* key;
  const char* def;
};
// Read from [Voip]; only the pvp gains have a non-empty default.
const ShortKey kVolumes[] = {
    {&S::FromDeviceVolume, "FromDeviceVolume", ""},          {&S::FromPhoneVolume, "FromPhoneVolume", ""},
    {&S::iosFromDeviceVolume, "iosFromDeviceVolume", ""},    {&S::iosFromPhoneVolume, "iosFromPhoneVolume", ""},
    {&S::pvpFromDeviceVolume, "pvpFromDeviceVolume", "512"}, {&S::pvpFromPhoneVolume, "pvpFromPhoneVolume", "512"},
};

// Limits of our own, in KiB; a missing, zero, negative or unreadable value takes the default.
struct LimitKey {
  IntField field;
  const char* section;
  const char* key;
  int32_t def;
};
const LimitKey kLimits[] = {
    {&S::UploadMaxKB, "Web", "UploadMaxKB", 8192},
    {&S::FirmwareMaxKB, "Web", "FirmwareMaxKB", 65536},
};

// Width counts a terminator, so width 16 keeps at most 15 characters; width 0 gives an empty text.
std::string cut_to(std::string_view value, size_t width) {
  if (width == 0) return {};
  return std::string(value.substr(0, std::min(value.size(), width - 1)));
}

void print_separator() { logf("%s\n", std::string(64, '=')); }

// Makes sure a settings file exists before anything is read.
void repair_ini_file(const std::string& dir) {
  std::string live = dir + "/" + kIniFileName;
  // An existing live file is never touched, even if it is empty or damaged.
  if (file_exist(live)) return;
  std::string backup = live + ".bak";
  print_separator();
  if (file_exist(backup)) {
    logf("Restore ini file from %s to %s\n", backup, live);
    print_separator();
    std::string bak1 = live + ".bak1";
    // Copies to a side name first and renames afterwards, so the live name appears only after a
    // copy succeeded. When the copy fails, nothing is created and ini_init reads defaults.
    if (copy_file(backup, bak1) == 0) rename_file(bak1, live);
    return;
  }
  logf("Init ini file : %s\n", live);
  print_separator();
  std::string factory = dir + "/default.ini";
  std::string factory_copy = dir + "/default.bak";
  // Same two-step restore from the factory file when no backup exists.
  if (copy_file(factory, factory_copy) == 0) rename_file(factory_copy, live);
}

std::string derive_uid_aes(const std::string& uid, const crypto::AesKey& aes) {
  // An empty UID or a failed encryption both leave UID_aes empty.
  if (uid.empty()) return {};
  crypto::Bytes frame;
  if (crypto::aes_encrypt(reinterpret_cast<const uint8_t*>(uid.data()), uid.size(), frame, aes) != 0) return {};
  return crypto::Base64Encode(frame.data(), frame.size());
}

}  // namespace

// Linear search of kTextFields; nullptr for a field the table does not list.
const TextFieldInfo* text_field_info(TextField field) {
  for (const auto& info : kTextFields) {
    if (info.field == field) return &info;
  }
  return nullptr;
}

SettingsData Settings::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::string Settings::get(TextField field) const {
  std::lock_guard lock(mutex_);
  return data_.*field;
}

int16_t Settings::get(ShortField field) const {
  std::lock_guard lock(mutex_);
  return data_.*field;
}

int32_t Settings::get(IntField field) const {
  std::lock_guard lock(mutex_);
  return data_.*field;
}

void Settings::set(TextField field, std::string_view value) {
  const TextFieldInfo* info = text_field_info(field);
  // A field missing from the table is stored uncut. The cut is made before taking the lock,
  // because it reads only the constant table.
  std::string text = info ? cut_to(value, info->width) : std::string(value);
  std::lock_guard lock(mutex_);
  data_.*field = std::move(text);
}

void Settings::set(ShortField field, int16_t value) {
  std::lock_guard lock(mutex_);
  data_.*field = value;
}

void Settings::set(IntField field, int32_t value) {
  std::lock_guard lock(mutex_);
  data_.*field = value;
}

void Settings::modify(const std::function<void(SettingsData&)>& change) {
  std::lock_guard lock(mutex_);
  change(data_);
}

int Settings::update(TextField field, std::string_view value) {
  // Checked first so that a refused value changes neither the record nor the file.
  if (!ini_text_is_one_line(value)) {
    logf("Settings: a value with a line break or NUL is refused\n");
    return 0;
  }
  set(field, value);
  const TextFieldInfo* info = text_field_info(field);
  // Run-time fields and unlisted fields change only in memory; the result is 0 although the set
  // took effect.
  if (!info || info->section[0] == '\0') return 0;
  // Rereads the field so that the file receives the cut text, not the raw value.
  return write_ini_string(ini_path(), info->section, info->key, get(field));
}

std::string Settings::ini_path() const {
  std::lock_guard lock(mutex_);
  return ini_path_;
}

void Settings::set_ini_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  ini_path_ = path;
}

// Example "270_2_00000000_1": index 4 gives ModelSubID 2, indices 6-13 give ID "00000000", and
// index 15 onwards gives SubID 1. Shorter texts set only the parts they reach.
DevType parse_devtype(std::string_view devtype) {
  DevType d;
  if (devtype.size() > 6) d.ID = std::string(devtype.substr(6, 8));
  if (devtype.size() > 15) d.SubID = text_to_int(devtype.substr(15));
  if (devtype.size() > 4) d.ModelSubID = devtype[4] - '0';
  return d;
}

int ini_init(Settings& settings, const std::string& dir, const crypto::AesKey& aes) {
  repair_ini_file(dir);
  const std::string file = dir + "/" + kIniFileName;
  settings.set_ini_path(file);
  auto read = [&file](const char* section, const char* key, const char* def, size_t size) {
    return read_ini_string(file, section, key, def, size);
  };

  SettingsData d;
  // Buffer size 2 reads a single character, so only a value starting with "1" passes. Otherwise
  // SerialNo keeps its built-in default.
  if (read("System", "Serial_Key", "0", 2) == "1") d.SerialNo = read("System", "Serial_No", "0000000000000", 16);

  d.UID = read("System", "UID", "", 24);
  // UID must be read before this call, and the AES key must already be loaded.
  d.UID_aes = derive_uid_aes(d.UID, aes);

  d.DEVTYPE = read("System", "DEVTYPE", "", 32);
  // A missing DEVTYPE takes a fixed default, which is written back to the file only after the
  // record is published.
  bool write_devtype = d.DEVTYPE.empty();
  if (write_devtype) d.DEVTYPE = "270_2_00000000_1";
  DevType dt = parse_devtype(d.DEVTYPE);
  d.ID = dt.ID;
  d.SubID = dt.SubID;
  d.ModelSubID = dt.ModelSubID;

  for (const auto& info : kTextFields) {
    if (!read_in_loop(info)) continue;
    // The current value of the field serves as the default, so built-in defaults such as
    // SystemRoot "/" survive a missing key.
    d.*(info.field) = read(info.section, info.key, (d.*(info.field)).c_str(), info.width);
  }
  for (const auto& v : kVolumes) d.*(v.field) = int16_t(text_to_int(read("Voip", v.key, v.def, 6)));
  d.DBBackupTM = int16_t(text_to_int(read("System", "DBBackupTM", "60", 4)));
  for (const auto& l : kLimits) {
    int32_t value = text_to_int(read(l.section, l.key, "", 11));
    // Zero, negative or unreadable values fall back to the table default, for example 8192 KiB for
    // UploadMaxKB.
    d.*(l.field) = value > 0 ? value : l.def;
  }
  // An empty Port key means 5060.
  d.Port = d.PortText.empty() ? 5060 : text_to_int(d.PortText);
  std::string step = read("Process", "Step", "", 3);
  // Only the first character counts: "3" gives step 3.
  d.ProcessStep = step.empty() ? 0 : int16_t(step[0] - '0');

  // Replaces the whole live record, including run-time fields, which return to their defaults and
  // must be filled in afterwards.
  settings.modify([&d](SettingsData& live) { live = d; });
  if (write_devtype) write_ini_string(file, "System", "DEVTYPE", d.DEVTYPE);
  return 1;
}

int check_version(Settings& settings) {
  const std::string file = settings.ini_path();
  std::string version = read_ini_string(file, "Mirevale_CFG", "version", "0.0.00", 16);
  std::string time = read_ini_string(file, "Mirevale_CFG", "time", "20170101-000000", 32);
  // The stored version and time, joined by "_", must equal kProgramVersion exactly; any difference
  // rewrites both.
  if (version + "_" + time == kProgramVersion) return 0;
  write_ini_string(file, "Mirevale_CFG", "version", "1.0.05");
  // Only the second write's result is returned; a failure of the first write is not reported.
  return write_ini_string(file, "Mirevale_CFG", "time", "20200624_160024");
}

}  // namespace core
