// The client role of the PSL kit, as a resident's phone runs it: finds a device by LAN search or through
// the P2P service (punch and knock, else the relay) and opens the client's side of a session on the kit.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "p2p/psl_api.h"

namespace p2p {

// How a client tries to reach a device (PSL_Connect).
struct PslConnectOptions {
  bool try_lan = true;        // LAN search first
  int lan_timeout_ms = 1500;  // the share of the time-out given to the LAN search
  bool try_service = true;    // then through the P2P service: punch and knock, else the relay
};

struct PslClientConfig {
  std::string client_uid;  // the UID the client names itself by in its connect requests
  // Where the LAN search goes.
  std::string lan_search_to = "255.255.255.255";
  uint16_t lan_search_to_port = PSL_LAN_SEARCH_PORT;
};

// Works on a kit it does not own (which must outlive it); sees the kit's packets first through its
// packet hook. One connect call at a time.
class PslClient : public PslPacketHook {
 public:
  PslClient(PslKit& kit, PslClientConfig config);
  ~PslClient() override;
  PslClient(const PslClient&) = delete;
  PslClient& operator=(const PslClient&) = delete;

  // Finds the device by LAN search and connects to it. The SID, or -13 when no device answered, -18 when
  // the device refused (no free pre-session, or its table is full), -12.
  int PSL_Connect_LAN(const std::string& uid, int timeout_ms);
  // Through the P2P service: asks a master for the device's servers, asks a server to connect it to the
  // device, knocks the addresses the server names for 3 s and then asks for the relay. The SID, or -2
  // (masters cannot be resolved), -60 (no master answered), -13 (no path within the time, or the device
  // is not online), -12.
  int PSL_Connect_Service(const std::string& uid, int timeout_ms);
  // LAN search first, then the service, as the options say. The SID or the last error.
  int PSL_Connect(const std::string& uid, int timeout_ms, const PslConnectOptions& options = PslConnectOptions{});

  // PslPacketHook (the kit's receive thread, session lock held)
  bool take_packet(const PslPacket& packet, const PslSource& from) override;
  bool take_query_reply(const PslQueryReply& reply) override;

 private:
  // A connection through the service in progress.
  struct ServiceSetup {
    std::string device_uid;
    RandomId random_id{};
    bool punched = false;
    bool offline = false;  // the server said the device is not online
    uint32_t device_version = PSL_PROTOCOL_VERSION;
    std::vector<Ipv4Address> candidates;
    std::vector<Ipv4Address> servers;  // the device's servers, asked for it; only they send the punch
    Ipv4Address server;                // the server that sent the punch; relay requests go there
    PslRelayTrust relay;
    int sid = -1;
  };

  // LAN connect steps; each false when the time ran out.
  bool find_on_lan(PslLanSearch& search, const std::chrono::steady_clock::time_point& deadline, Ipv4Address& device);
  bool ask_pre_session(PslLanSearch& search, const Ipv4Address& device,
                       const std::chrono::steady_clock::time_point& deadline, uint32_t& status);
  int open_lan_session(PslLanSearch& search, const Ipv4Address& device);

  // Service connect steps (session lock held unless said otherwise).
  int query_device_servers(const std::string& device_uid, int timeout_ms, std::vector<Ipv4Address>& servers);
  void send_connect_requests();
  void ask_for_relay();
  bool take_search_reply(const PslPacket& packet, const Ipv4Address& from);
  // True when the message belongs to the set-up in progress (taken, or dropped for where it came from).
  bool setup_takes(const PslPacket& packet, const PslSource& from);
  void send_knock_reply(const Ipv4Address& to);
  void open_setup_session(const PslSendPath& path, uint32_t version, uint16_t relay_session_id);
  void send_knocks();
  RandomId new_random_id();

  PslKit& kit_;
  const PslClientConfig config_;

  // Guarded by the kit's session lock.
  std::optional<ServiceSetup> setup_;
  std::string query_uid_;  // the device whose servers a query asks for
  std::vector<Ipv4Address> queried_servers_;
  std::string wanted_uid_;                      // the device a LAN search looks for
  std::optional<PslSearchReply> search_reply_;  // the latest answer to it
  Ipv4Address search_reply_from_;
  std::mt19937 random_;
};

}  // namespace p2p
