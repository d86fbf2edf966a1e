/*
 * Keeps the community's list files beside the database and derives state from them. save_list
 * writes a list only when the MD5 of the whole wrapped document differs from the stored one. After
 * a write, the call list may be loaded into the database and the device list sets the master flag
 * and a manager's camera addresses. Pure helpers parse device lists and IP tables. A process-wide
 * ID naming rule, built once under a mutex, turns household IDs into display names.
 */
#include "data/list_files.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "core/netlib.h"
#include "data/community_ops.h"

namespace data {

using base::logf;
using core::SettingsData;

namespace {

const std::string kRule(64, '=');

bool is_dotted_ipv4(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// Field n (counting from 1) of a ';'-separated entry, or nullopt when it has fewer fields.
std::optional<std::string> field(const std::vector<std::string>& fields, size_t n) {
  // The optional lets callers compare missing fields directly: field(f, 5) == "220" is false when
  // an entry has fewer than five fields.
  if (n == 0 || fields.size() < n) return std::nullopt;
  return fields[n - 1];
}

// Writes {"<name>":<text>} as <dir>/<name>.json unless its MD5 is the stored one; the previous file stays
// as <dir>/<name>.bak. The new file goes through a temporary beside it and one rename, and the stored MD5
// changes only once it is in place: a power cut leaves the old list with its own MD5, never a half-written
// list or an MD5 that no file has. 1 written, 0 unchanged, -1 not written.
int save_list(core::Settings& settings, const std::string& dir, const std::string& name, const std::string& text,
              core::TextField stored_md5) {
  // The MD5 covers the wrapped document, not the bare list text, so it is compared against what
  // was stored after the last write.
  std::string doc = "{\"" + name + "\":" + text + "}";
  std::string md5 = base::calculate_mem_md5(doc.data(), doc.size());
  if (md5 == settings.get(stored_md5)) {
    logf("%s.json MD5 Same\n", name);
    return 0;
  }
  std::string live = dir + "/" + name + ".json";
  std::string previous = dir + "/" + name + ".bak";
  if (base::replace_file_keeping_backup(live, doc, previous) != 0) return -1;
  logf("\n%s write success\n", live);
  // The stored MD5 is updated only after the file is in place. A failed replace returns -1 and
  // leaves the old MD5, so the next call tries again.
  settings.update(stored_md5, md5);
  return 1;
}

// ID 00000000, SubID 1 and ModelSubID 3 or 4: the gateway that serves the whole community.
bool serves_whole_community(const SettingsData& s) {
  return s.ID == "00000000" && s.SubID == 1 && (s.ModelSubID == 3 || s.ModelSubID == 4);
}

// The process-wide naming rule, built once at start-up.
std::mutex id_rule_mutex;
IdRule id_rule;

}  // namespace

// ---- pure parts ----

std::optional<std::vector<std::string>> device_list_entries(std::string_view file_text) {
  // The non-throwing parse (exceptions off) marks bad input as discarded instead of throwing, so
  // malformed files become nullopt.
  nlohmann::json doc = nlohmann::json::parse(file_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto list = doc.find("devicelist");
  if (list == doc.end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> entries;
  for (const auto& item : *list) {
    if (item.is_string()) entries.push_back(item.get<std::string>());
  }
  return entries;
}

bool master_held_elsewhere(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    std::vector<std::string> f = base::utstring_splitlen(entry, ";");
    if (field(f, 5) == "220" && field(f, 3) == "00000000-1") return true;
  }
  return false;
}

std::array<std::optional<std::string>, 3> manager_cameras(const std::vector<std::string>& entries,
                                                          std::string_view own_id, int own_subid) {
  std::array<std::optional<std::string>, 3> cameras;
  // Entries name a device as "ID-SubID" in field 3, so ID "0101" with SubID 2 must match "0101-2"
  // exactly.
  const std::string own = fmt::sprintf("%s-%d", own_id, own_subid);
  for (const std::string& entry : entries) {
    std::vector<std::string> f = base::utstring_splitlen(entry, ";");
    if (field(f, 5) != "270" || field(f, 6) != "3" || field(f, 3) != own) continue;
    std::optional<std::string> list = field(f, 8);
    // Only the first matching entry is used: one with no field 8 ends the search with no cameras.
    if (!list) break;
    std::vector<std::string> parts = base::utstring_splitlen(*list, "^");
    for (size_t k = 0; k < 3 && k + 1 < parts.size(); ++k) {
      std::vector<std::string> pieces = base::utstring_splitlen(parts[k + 1], "#");
      if (pieces.size() >= 5) cameras[k] = pieces[4];
    }
    break;  // the first matching entry only
  }
  return cameras;
}

std::vector<std::string> device_list_addresses(const std::vector<std::string>& entries) {
  std::vector<std::string> addresses;
  for (const std::string& entry : entries) {
    for (std::string& f : base::utstring_splitlen(entry, ";")) {
      if (is_dotted_ipv4(f)) addresses.push_back(std::move(f));
    }
  }
  return addresses;
}

std::optional<std::vector<std::string>> iptable_addresses(std::string_view file_text) {
  nlohmann::json doc = nlohmann::json::parse(file_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto table = doc.find("iptable");
  if (table == doc.end() || !table->is_array()) return std::nullopt;
  std::vector<std::string> addresses;
  for (const auto& item : *table) {
    if (!item.is_string()) continue;
    std::optional<std::string> ip = field(base::utstring_splitlen(item.get<std::string>(), ";"), 5);
    if (ip && is_dotted_ipv4(*ip)) addresses.push_back(*ip);
  }
  return addresses;
}

std::string iptable_lookup(std::string_view iptable_text, std::string_view bind_device) {
  if (bind_device.empty()) return "";
  std::string key(bind_device);
  for (char& c : key) {
    if (c == '_') c = ';';
  }
  key += ';';
  size_t at = iptable_text.find(key);
  if (at == std::string_view::npos) return "";
  std::string_view rest = iptable_text.substr(at + key.size());
  std::string ip(rest.substr(0, rest.find(';')));
  if (ip.size() > 15) ip.resize(15);
  return ip;
}

IdRule build_id_rule(std::string_view rule, std::string_view text, std::string_view suffix) {
  IdRule table;
  // The rule's letters must run a, b, c… in order, each as a run. "aaabbcc" gives segments (0,3),
  // (3,2), (5,2), while "aabba" stops after b because 'c' is expected next.
  if (rule.size() > 8) return table;  // longer than an ID: no rule at all
  std::vector<std::string> names = base::utstring_splitlen(text, ":");
  size_t pos = 0;
  for (int i = 0; i < 8 && pos < rule.size(); ++i) {
    const char letter = static_cast<char>('a' + i);
    size_t end = pos;
    while (end < rule.size() && rule[end] == letter) ++end;
    if (end == pos) break;  // not the expected letter: the rule ends here
    IdSegment seg;
    seg.start = static_cast<int>(pos);
    seg.length = static_cast<int>(end - pos);
    size_t flag_at = 2 * static_cast<size_t>(i);
    // Segment i reads its flag at SUFFIX position 2i, skipping separators. With "0,1,0", segment b
    // gets '1' - '0' = 1. A missing position gives 0.
    seg.suffix = flag_at < suffix.size() ? suffix[flag_at] - '0' : 0;
    // TEXT names are ':'-separated and cut to 15 characters. A segment without a name gets an
    // empty one.
    if (static_cast<size_t>(i) < names.size()) seg.name = names[i].substr(0, 15);
    table.segments.push_back(seg);
    pos = end;
  }
  return table;
}

std::string id_to_name(const IdRule& rule, std::string_view id) {
  std::string name;
  for (const IdSegment& seg : rule.segments) {
    // An ID shorter than a segment's end is clipped by substr. A segment starting past the ID's
    // end is skipped.
    if (seg.length == 0 || static_cast<size_t>(seg.start) >= id.size()) continue;
    std::string_view digits = id.substr(seg.start, seg.length);
    size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) continue;  // only zeros: nothing to say
    digits.remove_prefix(first);
    if (seg.suffix == 1) {
      // Rule "aaabbcc", TEXT "Bld:Fl:Rm", SUFFIX "0,1,0" and ID "0120305" give "Bld12", then
      // "3Fl", then "Rm5": "Bld123FlRm5".
      name.append(digits).append(seg.name);
    } else {
      name.append(seg.name).append(digits);
    }
  }
  return name;
}

// ---- the files ----

int saveCallList(CommunityDb& db, const std::string& dir, const std::string& calllist, int mode) {
  core::Settings& settings = db.settings();
  int r = save_list(settings, dir, "calllist", calllist, &SettingsData::CALLMD5);
  SettingsData s = settings.snapshot();
  // The database load runs only when the file was rewritten, so an unchanged list costs no batch
  // work. Its own result is only logged, and the function still returns the save result.
  if (r == 1 && serves_whole_community(s)) {
    auto start = std::chrono::steady_clock::now();
    std::string reply;
    if (mode == 1) {
      commnity_op_batch_insert(reply, db, s.CID, calllist);
    } else {
      commnity_op_batch_update(reply, db, s.CID, calllist);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    logf("db process message : %s\n", reply);
    logf("CallList DB process Time : %d ms\n", static_cast<int>(ms.count()));
  }
  return r;
}

int saveDeviceList(CommunityDb& db, const std::string& dir, const std::string& devicelist) {
  int r = save_list(db.settings(), dir, "devicelist", devicelist, &SettingsData::DEVMD5);
  if (r == 1) {
    std::string path = dir + "/devicelist.json";
    // Both steps re-read the file just written, so they run only when the list changed.
    checkCommunityMaster(db, path);
    importManagerExtCam(db.settings(), path);
  }
  return r;
}

int checkCommunityMaster(CommunityDb& db, const std::string& path) {
  SettingsData s = db.settings().snapshot();
  if (!serves_whole_community(s)) {
    // A gateway that does not serve the whole community clears the flag before any file is read.
    db.masterflg = 0;
    return 0;
  }
  std::optional<std::string> text = base::read_file(path);
  if (!text) {
    logf("Cannot open file %s \n", path);
    return -1;
  }
  std::optional<std::vector<std::string>> entries = device_list_entries(*text);
  if (!entries) {
    logf("Cannot parse file %s \n", path);
    return -1;
  }
  // When another device holds the master role, the flag is left at the value it already had.
  if (master_held_elsewhere(*entries)) return 0;
  db.masterflg = 1;
  logf("%s\n[Master Device]\n%s\n", kRule, kRule);
  return 0;
}

int importManagerExtCam(core::Settings& settings, const std::string& path) {
  SettingsData s = settings.snapshot();
  if (s.ModelSubID != 3) return -1;
  std::optional<std::string> text = base::read_file(path);
  if (!text) {
    logf("Cannot open file %s \n", path);
    return -1;
  }
  std::optional<std::vector<std::string>> entries = device_list_entries(*text);
  if (!entries) {
    logf("Cannot parse file %s \n", path);
    return -1;
  }
  const core::TextField fields[3] = {&SettingsData::CameraServer1, &SettingsData::CameraServer2,
                                     &SettingsData::CameraServer3};
  std::array<std::optional<std::string>, 3> cameras = manager_cameras(*entries, s.ID, s.SubID);
  for (size_t k = 0; k < 3; ++k) {
    if (!cameras[k]) continue;
    // Addresses are cut to 19 characters. A setting is written only when it differs, so an
    // unchanged device list causes no settings update.
    std::string address = cameras[k]->substr(0, 19);
    if (address != settings.get(fields[k])) settings.update(fields[k], address);
  }
  return 0;
}

int parse_iptable(const core::Settings& settings, const std::string& path, std::string& output) {
  output.clear();
  std::optional<std::string> text = base::read_file(path);
  if (!text) {
    logf("Cannot open file %s \n", path);
    return -1;
  }
  // A missing or unmatched BindDevice still returns 0, with output empty.
  output = iptable_lookup(*text, settings.get(&SettingsData::BindDevice));
  return 0;
}

int find_vdp_device_ip(const core::Settings& settings, const std::string& /*id*/, std::string& output) {
  output = settings.get(&SettingsData::managerIP);
  return 0;
}

void convert_id2name_init(const core::Settings& settings) {
  SettingsData s = settings.snapshot();
  IdRule rule = build_id_rule(s.RULE, s.TEXT, s.SUFFIX);
  logf("[%d]ID rule formate :\n", static_cast<int>(rule.segments.size()));
  for (size_t i = 0; i < rule.segments.size(); ++i) {
    const IdSegment& seg = rule.segments[i];
    logf("[%d] %d, %d, %d, %s\n", static_cast<int>(i), seg.start, seg.length, seg.suffix, seg.name);
  }
  // The rule is built and logged outside the lock. Only the swap is guarded, so convert_id2name
  // always sees either the whole old rule or the whole new one.
  std::lock_guard lock(id_rule_mutex);
  id_rule = std::move(rule);
}

int convert_id2name(const std::string& id, std::string& output) {
  std::lock_guard lock(id_rule_mutex);
  output = id_to_name(id_rule, id);
  return 0;
}

int check_reglist(core::Settings& settings, const std::string& path) {
  logf("%s\ncheck_reglist\n%s\n", kRule, kRule);
  std::string hex;
  // A negative result from core::calculate_md5 becomes -2 and zero means unchanged. Any positive
  // result falls through to -1, meaning changed.
  int r = core::calculate_md5(path, hex, settings, &SettingsData::REGMD5);
  if (r < 0) {
    logf("reglist.json get MD5 Error!\n");
    return -2;
  }
  if (r == 0) {
    logf("reglist.txt MD5 Same\n");
    return 0;
  }
  return -1;
}

}  // namespace data
