// libFuzzer target: any text as a SIP message through the inspection routines of both sides, the call
// list, every rewrite and the automatic answers. Nothing may crash, and no rewrite or answer may pass
// the 1343-byte SIP limit or come back empty when it reports success.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "relay/call_list.h"
#include "relay/sip_inspect.h"
#include "relay/sip_rewrite.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A rewrite result: 0 with a text within the limit, -1 with the message unchanged, or too long and empty.
void check_rewrite(int result, const std::string& out, std::string_view message) {
  if (result == 0) check(out.size() <= relay::kSipMaxText);
  if (result == -1) check(out == message);
  if (result == relay::kSipTooLong) check(out.empty());
  check(result == 0 || result == -1 || result == relay::kSipTooLong);
}

// A dispatcher's whole rewrite: 0 with a text within the limit, or nothing to send.
void check_pipeline(int result, const std::string& out) {
  check(result == 0 || result == -1 || result == relay::kSipTooLong);
  if (result == 0) check(!out.empty() && out.size() <= relay::kSipMaxText);
  if (result != 0) check(out.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (base::set_log_sink([](base::LogStream, std::string_view) {}), true);
  (void)quiet;
  static base::FakeClock clock;
  static relay::CallList calls(clock);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string upper = base::str_toupper(text);
  const std::string gateway = "192.168.0.100";
  const relay::PhoneLookup find_phone = [](std::string_view user) { return user == "00000012_1" ? 2 : -1; };

  for (int side : {relay::kSideLan, relay::kSidePhone}) {
    relay::CallEntry entry;
    std::string first_line, target;
    int r = relay::isINVITE(side, upper, entry, first_line, target, find_phone, "192.168.0.200");
    check(r == 0 || r == -1 || r == -2);
    check(entry.callid.size() <= relay::kCallIdKeyLength);
    r = relay::is200OK(side, upper, entry);
    check(r == 0 || r == -1);
    relay::isBYE(upper);
    if (!entry.callid.empty()) {
      entry.ip = relay::sip_device_address(entry.ip, gateway);
      calls.add_listnote(entry);
      relay::CallEntry probe;
      probe.callid = entry.callid;
      check(calls.find_listnote(probe) == 1);
      calls.update_listnote(entry.callid);
    }
  }
  clock.advance_ms(7000);

  std::string user;
  relay::get_sipcmd_FromTag(text, user);
  relay::get_sipcmd_ToTag(text, user);
  relay::get_sipcmd_CallIDTag(text, user);

  // The rewrites only ever see what fits the SIP buffer.
  const std::string_view message = text.substr(0, relay::kSipMaxText);
  std::string out;
  for (std::string_view device : {"192.168.0.10", "127.0.0.1", "192.168.0.1"}) {
    check_rewrite(relay::lan_convert_sip_cmd(out, message, gateway, device), out, message);
    check_rewrite(relay::lan_convert_sip_cmd1(out, message, gateway, device), out, message);
    check_rewrite(relay::p2p_convert_sip_cmd(out, message, device, gateway), out, message);
    check_rewrite(relay::change_contact(out, message, device, gateway), out, message);
    check_rewrite(relay::add_contact_port(out, message, device, 5061), out, message);
    for (int sid : {0, 7}) {
      check_rewrite(relay::change_av_port_sdp(out, message, sid), out, message);
      check_pipeline(relay::rewrite_phone_invite(out, message, gateway, device, sid), out);
      check_pipeline(relay::rewrite_phone_200ok(out, message, gateway, device, sid), out);
    }
    check_pipeline(relay::rewrite_lan_200ok(out, message, gateway, device), out);
    check_pipeline(relay::rewrite_held_invite(out, message, gateway, device), out);
    check_rewrite(relay::rewrite_phone_other(out, message, gateway, device), out, message);
  }
  check_rewrite(relay::calculate_content_Length(out, message), out, message);

  for (relay::AutoAnswer kind :
       {relay::AutoAnswer::trying, relay::AutoAnswer::busy, relay::AutoAnswer::cancel_ok, relay::AutoAnswer::bye_ok}) {
    for (const relay::LanAnswer& answer : relay::auto_answer_datagrams(kind, "192.168.0.10", message, gateway)) {
      check(!answer.text.empty() && answer.text.size() <= relay::kSipMaxText);
      check(answer.port == 5060);
    }
  }
  return 0;
}
