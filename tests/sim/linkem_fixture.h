// An emulated link brought up with scripts/linkem-up for the life of an object (namespaces NAME-a with
// 10.211.0.1 and NAME-b with 10.211.0.2), and the reason to skip when this machine cannot make one.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testutil.h"

namespace linkemtest {

inline std::string skip_reason() {
  if (geteuid() != 0) return "needs root";
  if (!std::filesystem::exists("/dev/net/tun")) return "no /dev/net/tun";
  if (std::system("ip -V >/dev/null 2>&1") != 0) return "no iproute2";
  return "";
}

// One link brought up by the script for the life of the object.
class EmulatedLink {
 public:
  explicit EmulatedLink(const std::string& options) {
    static int counter = 0;
    name_ = "mvlk" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    up_ok_ = std::system((env() + MIREVALE_SOURCE_DIR "/scripts/linkem-up " + name_ + " " + options + " >" +
                          dir_.file("up.out") + " 2>&1")
                             .c_str()) == 0;
  }
  ~EmulatedLink() { down(); }

  bool up_ok() const { return up_ok_; }
  std::string up_output() const { return dir_.read("up.out"); }
  std::string ns_a() const { return name_ + "-a"; }
  std::string ns_b() const { return name_ + "-b"; }
  std::string linkem_log() const { return dir_.read(name_ + ".log"); }
  bool down() { return std::system((env() + MIREVALE_SOURCE_DIR "/scripts/linkem-down " + name_).c_str()) == 0; }

 private:
  std::string env() const {
    return "LINKEM=" MIREVALE_BINARY_DIR "/sim/linkem/linkem LINKEM_STATE_DIR=" + dir_.path() + " ";
  }

  testutil::TempDir dir_;
  std::string name_;
  bool up_ok_ = false;
};

}  // namespace linkemtest
