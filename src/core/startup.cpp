/*
 * Runs the daemon's start-up steps and the once-per-second counters of its main loop.
 * startup_settings must come first: it loads the secrets and cipher keys, and loads the INI
 * settings with the AES key. It then configures the host layer from those settings, stamps the
 * version and reads the interfaces into the record. The PID file and the digest checks resolve
 * paths through the host layer, so they depend on that configuration.
 */
#include "core/startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "core/netlib.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "crypto/encrypt.h"
#include "host/host.h"

namespace core {

using base::elogf;
using base::logf;

// Set to 1 when the banner is printed.
std::atomic<int> arm_flag{0};

namespace {

const char* kPidFile = "/var/run/Mirevale.pid";

void configure_host_layer(const SettingsData& s) {
  host::HostConfig hc;
  hc.system_root = s.SystemRoot;
  // RebootAction "log" makes reboots a no-op; any other text keeps real reboots.
  hc.reboot_is_noop = s.RebootAction == "log";
  hc.eth0_device = s.Eth0Device;
  hc.eth1_device = s.Eth1Device;
  host::configure(hc);
}

void read_interfaces(Settings& settings) {
  get_lan_info("eth0", mylan[0]);
  get_lan_info("eth1", mylan[1]);
  GetGateWay(mylan[0].gateway);
  std::string list;
  GetDnsServer(mylan[0].dns, list);
  // All network fields are copied in one modify, so readers see either none or all of them.
  settings.modify([&list](SettingsData& d) {
    d.DHCP = mylan[0].dhcp;
    d.IP = mylan[0].ip;
    d.SubMask = mylan[0].mask;
    d.MAC = mylan[0].mac;
    d.MACbytes = mylan[0].hwaddr;
    d.DHCP2 = mylan[1].dhcp;
    d.IP2 = mylan[1].ip;
    d.SubMask2 = mylan[1].mask;
    d.MAC2 = mylan[1].mac;
    d.MAC2bytes = mylan[1].hwaddr;
    d.GateWay = mylan[0].gateway;
    d.dns1 = mylan[0].dns;
    // 127 characters, matching DnsServer's table width of 128.
    d.DnsServer = list.substr(0, 127);
  });
}

// A push certificate is usable only with both of the relay's key files; otherwise its digest is
// emptied so that the cloud client fetches it again.
void check_push_certificate(Settings& settings, const std::string& pem, TextField digest, const char* error,
                            const char* services_pem, const char* key_pem) {
  std::string hex;
  // A digest error or either missing key file empties the digest; the first failure ends the
  // check.
  if (calculate_md5(pem, hex, settings, digest) < 0) {
    logf("%s\n", error);
    settings.set(digest, "");
    return;
  }
  for (const char* path : {services_pem, key_pem}) {
    // The key files are looked up below the system root, but the log shows their unprefixed paths.
    if (access(host::system_path(path).c_str(), F_OK) != 0) {
      logf("%s not exist!\n", path);
      settings.set(digest, "");
      return;
    }
  }
}

}  // namespace

void show_program_ver() {
  logf("\n========================================");
  logf("\n||       Mirevale[arm]       ||");
  logf("\n||    ver : %s    ||", kProgramVersion);
  logf("\n========================================\n");
  arm_flag = 1;
}

int pidfile_write(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wt");
  if (!f) {
    elogf("failed to open pid file:%s:%s\n", path, strerror(errno));
    return -1;
  }
  fprintf(f, "%d\n", int(getpid()));
  fclose(f);
  return 0;
}

bool MainLoopCounters::second_tick() {
  // Counts one minute per 60 calls; the work below runs only on that 60th call.
  if (++minute_counter < 60) return false;
  minute_counter = 0;
  uint8_t countdown = deferred_countdown.load();
  if (countdown != 0) {
    // Example: a countdown of 2 returns true after 120 calls. Returning here postpones any pending
    // startup_step change to the next minute.
    deferred_countdown = --countdown;
    if (countdown == 0) return true;
  }
  // The first minute fires once for start-up; the step then becomes 2 a minute later and stays
  // there.
  if (startup_step == 0) {
    startup_step = 1;
    return true;
  }
  if (startup_step == 1) startup_step = 2;
  return false;
}

void startup_settings(const std::string& dir, Settings& g_uConfig) {
  // Secrets first: the settings derive the encrypted UID with them.
  Secrets sec = load_secrets(dir + "/" + kSecretsFileName);
  // The process copy and the cipher keys are set before ini_init, which derives UID_aes with the
  // AES key.
  set_secrets(sec);
  crypto::set_cipher_keys(sec.ciphers);

  ini_init(g_uConfig, dir, sec.ciphers.aes);
  // Uses the freshly loaded settings, so system_path and the interface device names are valid from
  // here on.
  configure_host_layer(g_uConfig.snapshot());
  check_version(g_uConfig);
  show_program_ver();

  // Must follow ini_init, because its modify resets the network fields to their defaults.
  read_interfaces(g_uConfig);
  SettingsData s = g_uConfig.snapshot();
  logf("\nSerialNo : %s\n", s.SerialNo);
  if (!s.UID.empty()) logf("P2P UID : %s, P2P UID(aes) : %s\n\n", s.UID, s.UID_aes);

  std::string hex;
  if (calculate_md5(dir + "/urllist.json", hex, g_uConfig, &SettingsData::URLMD5) < 0) {
    logf("URL LIST file get MD5 Error!\n");
  }
}

int startup_pidfile() { return pidfile_write(host::system_path(kPidFile)); }

void startup_certificate_and_device_digests(const std::string& dir, Settings& g_uConfig) {
  check_push_certificate(
      g_uConfig, dir + "/web/pem/apns_pushkit.pem", &SettingsData::IOSPEMMD5, "SARKEL PUSHKit pem file get MD5 Error!",
      "/home/ravel/node.js/voice_command/voip_services.pem", "/home/ravel/node.js/voice_command/voip_key.pem");
  check_push_certificate(g_uConfig, dir + "/web/pem/apns_notification.pem", &SettingsData::IOSNOTIFIPEMMD5,
                         "SARKEL Notification Push pem file get MD5 Error!",
                         "/home/ravel/node.js/voice_command/notification_services.pem",
                         "/home/ravel/node.js/voice_command/notification_key.pem");
  std::string hex;
  if (calculate_md5(dir + "/devicelist.json", hex, g_uConfig, &SettingsData::DEVMD5) < 0) {
    logf("DEVICE LIST file get MD5 Error!\n");
  }
}

}  // namespace core
