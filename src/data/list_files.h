// The community's lists kept as files beside the database: call list, device list (master role, a manager's
// cameras), IP table (the manager's address), registered households, and the household-ID naming rule.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "data/community_db.h"

namespace data {

// ---- pure parts: texts in, values out ----

// The strings of the "devicelist" array of a device list file ({"devicelist":[...]}); nullopt when the
// text is not such a document. Entries that are not strings are left out.
std::optional<std::vector<std::string>> device_list_entries(std::string_view file_text);

// True when an entry has model ID "220" (field 5) and ID "00000000-1" (field 3): another device is master.
bool master_held_elsewhere(const std::vector<std::string>& entries);

// The three camera addresses of the manager gateway own_id-own_subid (model 270, model sub ID 3): field 8
// split at '^', its 2nd to 4th parts split at '#', the 5th piece of each. nullopt where there is none.
std::array<std::optional<std::string>, 3> manager_cameras(const std::vector<std::string>& entries,
                                                          std::string_view own_id, int own_subid);

// The IP after "<ID>;<SubID>;" (BindDevice "ID_SubID" with '_' read as ';') in an IP table text, up to the
// next ';' and at most 15 characters; empty when not found or BindDevice is empty.
std::string iptable_lookup(std::string_view iptable_text, std::string_view bind_device);

// The addresses of the devices of a device list: every ';'-separated field of an entry that is a dotted
// IPv4 address (camera addresses sit inside field 8 and are not fields of their own), in list order.
std::vector<std::string> device_list_addresses(const std::vector<std::string>& entries);

// The device addresses of an IP table file ({"iptable":[...]}): field 5 of each string entry when it is a
// dotted IPv4 address; nullopt when the text is not such a document.
std::optional<std::vector<std::string>> iptable_addresses(std::string_view file_text);

// The naming rule of household IDs (settings RULE, TEXT, SUFFIX): up to 8 segments of the ID.
struct IdSegment {
  int start = 0;
  int length = 0;
  int suffix = 0;  // 1: the name follows the number; 0: it precedes it
  std::string name;
};
struct IdRule {
  std::vector<IdSegment> segments;
};
IdRule build_id_rule(std::string_view rule, std::string_view text, std::string_view suffix);
// The display name of a household ID: each segment without its leading zeros, with its name before or after.
std::string id_to_name(const IdRule& rule, std::string_view id);

// ---- the files ----

// Saves {"calllist":<text>} as "<dir>/calllist.json" (the previous one kept as calllist.bak) unless its MD5
// equals CALLMD5; a gateway that serves the whole community then loads it into the database (mode 1 batch
// insert, else batch update). 1 written, 0 unchanged, -1 cannot be written.
int saveCallList(CommunityDb& db, const std::string& dir, const std::string& calllist, int mode);

// Saves {"devicelist":<text>} as "<dir>/devicelist.json" (previous one: devicelist.bak) unless its MD5 equals
// DEVMD5, then re-evaluates the master role and a manager's cameras. 1 written, 0 unchanged, -1 not written.
int saveDeviceList(CommunityDb& db, const std::string& dir, const std::string& devicelist);

// Sets or clears db.masterflg from a device list file. 0; -1 when it cannot be read (the flag stays).
int checkCommunityMaster(CommunityDb& db, const std::string& path);

// Takes a manager gateway's (ModelSubID 3) three camera addresses from the device list file into
// CameraServer1-3 and the settings file. 0; -1 when this is no manager gateway or the file cannot be read.
int importManagerExtCam(core::Settings& settings, const std::string& path);

// The IP of the device named by BindDevice in an IP table file. 0 (output empty when not found); -1 when
// the file cannot be read.
int parse_iptable(const core::Settings& settings, const std::string& path, std::string& output);

// The manager IP, whatever the ID. Returns 0.
int find_vdp_device_ip(const core::Settings& settings, const std::string& id, std::string& output);

// Builds the process-wide naming rule from RULE, TEXT and SUFFIX (once, at start-up) and logs it.
void convert_id2name_init(const core::Settings& settings);
// The display name of a household ID by the process-wide rule. Returns 0.
int convert_id2name(const std::string& id, std::string& output);

// Re-hashes the registered-households file into REGMD5: -1 changed, 0 unchanged, -2 cannot be hashed.
int check_reglist(core::Settings& settings, const std::string& path);

}  // namespace data
