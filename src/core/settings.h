// The settings record g_uConfig: every key of ./Mirevale.ini and the run-time network facts, kept under
// one lock (readers take copies), with ini_init / check_version to repair, load and stamp the file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "crypto/encrypt.h"

namespace core {

// The program's version as stamped into the settings file.
inline constexpr const char* kProgramVersion = "1.0.05_20200624_160024";
inline constexpr const char* kIniFileName = "Mirevale.ini";

struct SettingsData {
  std::string SerialNo = "0000000000000";  // [System] Serial_No, only when Serial_Key is "1"
  std::string UID;                         // [System] UID: the gateway's P2P UID
  std::string UID_aes;                     // Base64 of the AES frame of UID
  std::string SyslogServer;
  int16_t FromDeviceVolume = 0;  // gains in 1/512: LAN device -> Android phone
  int16_t FromPhoneVolume = 0;
  int16_t iosFromDeviceVolume = 0;
  int16_t iosFromPhoneVolume = 0;
  int16_t pvpFromDeviceVolume = 512;
  int16_t pvpFromPhoneVolume = 512;
  int16_t CallPhoneType = 0;  // the relayed call's phone: 0 Android, 1 iOS, 2 indoor station
  std::string ID = "00000000";
  int32_t SubID = 1;
  int32_t ModelSubID = 2;
  int16_t DHCP = 0;  // 1 DHCP, 0 static, -1 not in the interfaces file
  int16_t DHCP2 = 0;
  std::string IP;
  std::string IP2;
  std::string SubMask;
  std::string SubMask2;
  std::string GateWay;
  std::string dns1;
  std::string dns2;
  std::string DnsServer;
  std::string MAC;
  std::string MAC2;
  std::array<uint8_t, 6> MACbytes{};
  std::array<uint8_t, 6> MAC2bytes{};
  std::string cmsip;
  std::string HW_Version;
  std::string r1ver;
  std::string CID;
  std::string CIDNAME;
  std::string RULE;
  std::string TEXT;
  std::string SUFFIX;
  std::string DEVTYPE;
  std::string DEVNAME;
  std::string CAP;
  std::string INFO;
  std::string DBMD5;
  std::string DBBACKUPMD5;
  std::string IOSPEMMD5;
  std::string IOSNOTIFIPEMMD5;
  std::string DEVMD5;
  std::string IPTABLEMD5;
  std::string MESSMD5;
  std::string CALLMD5;
  std::string URLMD5;
  std::string REGMD5;
  std::string URL;
  std::string EMAIL;
  std::string Vendor;
  std::string Location;
  std::string Prefix;
  std::string Ip1;
  std::string Ip2;
  std::string PortText;  // [SipServer] Port as text
  int32_t Port = 5060;
  std::string Account;
  std::string SipPassword;  // [SipServer] Password
  int16_t ProcessStep = 0;
  std::string AccountName;      // [Account] Name
  std::string AccountPassword;  // [Account] Password
  std::string managerIP;
  std::string BindDevice;
  std::string PushServer;
  std::string CameraServer1;
  std::string CameraServer2;
  std::string CameraServer3;
  std::string PreviewPicture = "1";
  std::string CmsFunc = "1";
  int16_t DBBackupTM = 60;

  // Installation settings of our own: the host layer and the outside services' host names.
  std::string SystemRoot = "/";         // [Host] SystemRoot
  std::string RebootAction = "reboot";  // [Host] RebootAction: "reboot", or "log" in a lab
  std::string Eth0Device = "eth0";      // [Host] Eth0Device
  std::string Eth1Device = "eth1";      // [Host] Eth1Device
  std::string P2PMasterNames;           // [P2P] MasterNames: comma-separated host names
  std::string CloudGatewayHost;         // [Cloud] GatewayHost
  std::string CloudRegisterHost;        // [Cloud] RegisterHost
  std::string PushMessageHost;          // [Cloud] PushMessageHost
  // Largest file an upload stores, in KiB (1024 bytes): [Web] UploadMaxKB for /upload (the community
  // database, pictures), [Web] FirmwareMaxKB for /fwupload (firmware images).
  int32_t UploadMaxKB = 8192;
  int32_t FirmwareMaxKB = 65536;
};

using TextField = std::string SettingsData::*;
using ShortField = int16_t SettingsData::*;
using IntField = int32_t SettingsData::*;

// Where a text field lives in the INI file (empty section: filled at run time) and its width
// (the text holds at most width-1 characters).
struct TextFieldInfo {
  TextField field;
  const char* section;
  const char* key;
  size_t width;
};
const TextFieldInfo* text_field_info(TextField field);

class Settings {
 public:
  // A consistent copy of the whole record.
  SettingsData snapshot() const;
  std::string get(TextField field) const;
  int16_t get(ShortField field) const;
  int32_t get(IntField field) const;

  // Sets a field in memory only; text is cut to its width.
  void set(TextField field, std::string_view value);
  void set(ShortField field, int16_t value);
  void set(IntField field, int32_t value);
  // Changes several fields at once under the lock.
  void modify(const std::function<void(SettingsData&)>& change);

  // Sets a text field and writes its INI key; returns the write's result (1 success, 0 failure). A value
  // with a line break or NUL is refused (0): neither the record nor the file changes.
  int update(TextField field, std::string_view value);

  // The INI file this record is kept in step with.
  std::string ini_path() const;
  void set_ini_path(const std::string& path);

 private:
  mutable std::mutex mutex_;
  SettingsData data_;
  std::string ini_path_ = std::string("./") + kIniFileName;
};

// Repairs dir/Mirevale.ini from its backup or dir/default.ini, reads every key into settings and derives
// ID, SubID, ModelSubID, Port and UID(aes). Returns 1.
int ini_init(Settings& settings, const std::string& dir, const crypto::AesKey& aes);
// Stamps the program's version into the file unless it carries it already: 0 when nothing was written,
// otherwise the result of the last write.
int check_version(Settings& settings);

// Splits a DEVTYPE text "270_<model>_<ID8>_<SubID>" into its parts.
struct DevType {
  std::string ID;
  int32_t SubID = 0;
  int32_t ModelSubID = 0;
};
DevType parse_devtype(std::string_view devtype);

}  // namespace core
