// The tunnel transport on the real P2P stack: the PSL kit's session table with an RCT stack on it.
// The kit's listen and login come from a PslKit; tests put two session tables side by side instead.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/mutex.h"
#include "p2p/psl_api.h"
#include "p2p/rct_psl.h"
#include "tunnel/tunnel_transport.h"

namespace tunnel {

// Sessions, channels and RCT over one PslSessionTable; listen, login and the table itself come from
// the subclass.
class PslRctTransport : public TunnelTransport {
 public:
  explicit PslRctTransport(base::Clock& clock) : clock_(clock) {}
  ~PslRctTransport() override;

  int session_check(int sid, p2p::PSL_Session_Info& info) override;
  int session_close(int sid) override;
  int report_session_loss(int sid, std::function<void(int sid, int status)> on_loss) override;
  int channel_on(int sid, int ch) override;
  int channel_off(int sid, int ch) override;
  int session_write(int sid, int ch, const uint8_t* data, size_t length) override;
  int session_write_reliable(int sid, int ch, const uint8_t* data, size_t length) override;
  int session_read(int sid, int ch, uint8_t* buffer, size_t size, int timeout_ms) override;

  int rct_create(int sid, int timeout_ms, int psl_channel) override;
  int rct_read(int id, uint8_t* buffer, size_t size, int timeout_ms) override;
  int rct_write(int id, const uint8_t* data, size_t length) override;
  int rct_write_urgent(int id, const uint8_t* data, size_t length) override;
  int rct_flush(int id) override;
  int rct_status(int id, p2p::RctPrivateStatusCheck& status) override;
  void rct_wait_send_queue(int id, size_t bytes, int timeout_ms) override;
  int rct_abort(int id) override;
  int rct_destroy(int id) override;

 protected:
  // Puts an RCT stack on the table (after the table exists): 0, or -12 without a table.
  int attach_table(std::shared_ptr<p2p::PslSessionTable> table);
  // Stops the RCT stack's threads and lets the table go.
  void detach_table();

 private:
  std::shared_ptr<p2p::PslSessionTable> table() const;
  p2p::RctStack* rct() const;

  base::Clock& clock_;
  mutable base::Mutex mutex_;  // not held during calls
  std::shared_ptr<p2p::PslSessionTable> table_ GUARDED_BY(mutex_);
  std::unique_ptr<p2p::RctPslLower> lower_ GUARDED_BY(mutex_);
  std::unique_ptr<p2p::RctStack> rct_ GUARDED_BY(mutex_);
};

// The gateway's transport: a PslKit opened on a UDP port (0: any).
class KitTransport : public PslRctTransport {
 public:
  KitTransport(p2p::PslKit& kit, uint16_t udp_port, base::Clock& clock = base::system_clock())
      : PslRctTransport(clock), kit_(kit), udp_port_(udp_port) {}
  ~KitTransport() override { KitTransport::deinitialize(); }

  // The kit must have been made for max_sessions sessions (PslKitConfig::max_sessions).
  int initialize(int max_sessions) override;
  void deinitialize() override;
  int device_login(const std::string& uid) override { return kit_.PSL_Device_Login(uid); }
  int listen(int timeout_ms) override { return kit_.PSL_Listen(timeout_ms); }
  void listen_exit() override { kit_.PSL_Listen_Exit(); }

 private:
  p2p::PslKit& kit_;
  uint16_t udp_port_;
  bool initialized_ = false;
};

}  // namespace tunnel
