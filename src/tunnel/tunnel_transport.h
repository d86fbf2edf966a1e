// What the tunnel server and the tunnel integration need from the P2P stack underneath: PSL sessions
// (listen, login, check, close, loss reports, channels) and one reliable RCT channel per session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "p2p/psl_session.h"
#include "p2p/rct_api.h"

namespace tunnel {

class TunnelTransport {
 public:
  virtual ~TunnelTransport() = default;

  // --- the kit: PSL and RCT initialisation for max_sessions sessions (0 or the PSL/RCT error), and back.
  virtual int initialize(int max_sessions) = 0;
  virtual void deinitialize() = 0;
  // PSL_Device_Login: 0 or the PSL error.
  virtual int device_login(const std::string& uid) = 0;
  // PSL_Listen: the SID of the next new phone session, or a negative PSL error (-39 after listen_exit).
  virtual int listen(int timeout_ms) = 0;
  virtual void listen_exit() = 0;

  // --- sessions
  virtual int session_check(int sid, p2p::PSL_Session_Info& info) = 0;
  virtual int session_close(int sid) = 0;
  // Calls on_loss(sid, status) once when the session ends. The call runs with the stack's own locks
  // held: it must not block.
  virtual int report_session_loss(int sid, std::function<void(int sid, int status)> on_loss) = 0;
  virtual int channel_on(int sid, int ch) = 0;
  virtual int channel_off(int sid, int ch) = 0;
  // One datagram on a channel (PSL_Session_Write) and its reliable form (PSL_Session_Write_Reliable_NB).
  virtual int session_write(int sid, int ch, const uint8_t* data, size_t length) = 0;
  virtual int session_write_reliable(int sid, int ch, const uint8_t* data, size_t length) = 0;
  // PSL_Session_Read: bytes of one packet, -13 after timeout_ms without one, or the session error.
  virtual int session_read(int sid, int ch, uint8_t* buffer, size_t size, int timeout_ms) = 0;

  // --- the session's reliable channel
  virtual int rct_create(int sid, int timeout_ms, int psl_channel) = 0;
  virtual int rct_read(int id, uint8_t* buffer, size_t size, int timeout_ms) = 0;
  virtual int rct_write(int id, const uint8_t* data, size_t length) = 0;
  virtual int rct_write_urgent(int id, const uint8_t* data, size_t length) = 0;
  virtual int rct_status(int id, p2p::RctPrivateStatusCheck& status) = 0;
  // Sends what the last writes left short of a whole packet now (RCT_Flush) rather than with the next
  // write or the send thread's next pass, up to 100 ms later. 0 or the RCT error.
  virtual int rct_flush(int id) {
    (void)id;
    return 0;
  }
  // Waits at most timeout_ms for the channel's send queue to drain to `bytes` (a stack that cannot tell
  // simply waits the whole time).
  virtual void rct_wait_send_queue(int id, size_t bytes, int timeout_ms) {
    (void)id;
    (void)bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  }
  virtual int rct_abort(int id) = 0;
  virtual int rct_destroy(int id) = 0;
};

}  // namespace tunnel
