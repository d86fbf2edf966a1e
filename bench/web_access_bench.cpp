// The REST access check on its own: the lookups a protected call from a listed LAN device costs (the
// management address set with both list files present, 200 devices each, and the settings), per call.
//   bench_web_access [REST calls/s]   (goal: 5% or less of one REST call at that rate; default 10,000/s,
//                                      about the rate bench/web_bench.sh measures on the 2-core machine)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bench_stats.h"
#include "core/settings.h"
#include "webservice/trusted_addresses.h"
#include "webservice/web_access.h"

namespace {

using Steady = std::chrono::steady_clock;

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// 200 devices of a device list and 200 of an IP table, on 10.1.x.y; written long enough ago to be settled.
void write_lists(const std::filesystem::path& dir) {
  std::string devices = "{\"devicelist\":[", table = "{\"iptable\":[";
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    devices += (i ? ",\"" : "\"") + std::string("a;b;0000") + n + "-1;10.1.0." + n + ";220;1\"";
    table += (i ? ",\"" : "\"") + std::string("220;1;0000") + n + ";1;10.1.1." + n + ";gate\"";
  }
  write(dir / "devicelist.json", devices + "]}");
  write(dir / "iptable.json", table + "]}");
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::filesystem::last_write_time(dir / "devicelist.json", old);
  std::filesystem::last_write_time(dir / "iptable.json", old);
}

}  // namespace

int main(int argc, char** argv) {
  const double rest_rate = argc > 1 ? std::atof(argv[1]) : 10000.0;
  base::set_log_sink([](base::LogStream, std::string_view) {});
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mirevale-access-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  write_lists(dir);
  core::Settings settings;
  settings.set(&core::SettingsData::cmsip, "10.1.2.1");
  base::SystemClock clock;
  webservice::TrustedAddresses trusted(settings, dir.string(), clock);

  const int calls = 200000;
  std::vector<double> ns_per_check;
  int found = 0;
  for (int round = 0; round < 7; ++round) {
    Steady::time_point t0 = Steady::now();
    for (int i = 0; i < calls; ++i) {
      const char* caller = (i & 1) ? "10.1.1.150" : "10.1.0.77";
      webservice::CallerFacts facts{.loopback = webservice::is_loopback_address(caller)};
      facts.listed = trusted.contains(caller);
      found += webservice::rest_call_allowed(webservice::RestAccess::kTrusted, facts);
    }
    ns_per_check.push_back(std::chrono::duration<double, std::nano>(Steady::now() - t0).count() / calls);
  }
  std::filesystem::remove_all(dir);
  if (found != 7 * calls) {
    std::printf("a listed device was refused\n");
    return 1;
  }
  const double ns = benchutil::median(ns_per_check);
  const double share = ns / (1e9 / rest_rate) * 100;
  std::printf("access check of a listed LAN device: %.0f ns (median of 7 rounds of %d)\n", ns, calls);
  std::printf("at %.0f REST calls/s: %.1f%% of one call's time (goal <= 5%%)\n", rest_rate, share);
  return 0;
}
