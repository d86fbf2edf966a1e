// An emulated link for the benchmarks: scripts/linkem-up makes two network namespaces NAME-a and NAME-b
// joined through linkem with the given options, and linkem-down removes them again (root only).
#pragma once

#include <cstdlib>
#include <string>

// The includer defines MIREVALE_SOURCE_DIR and MIREVALE_BINARY_DIR.
class EmulatedLink {
 public:
  EmulatedLink(const std::string& name, const std::string& options) : name_(name) {
    const std::string up = env() + MIREVALE_SOURCE_DIR "/scripts/linkem-up " + name_ + " " + options + " >/dev/null";
    ok_ = std::system(up.c_str()) == 0;
  }
  ~EmulatedLink() { std::system((env() + MIREVALE_SOURCE_DIR "/scripts/linkem-down " + name_).c_str()); }
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  bool ok() const { return ok_; }
  std::string ns_a() const { return name_ + "-a"; }
  std::string ns_b() const { return name_ + "-b"; }

 private:
  static std::string env() {
    return "LINKEM=" MIREVALE_BINARY_DIR "/sim/linkem/linkem LINKEM_STATE_DIR=/tmp/mirevale-bench-linkem ";
  }
  std::string name_;
  bool ok_ = false;
};
