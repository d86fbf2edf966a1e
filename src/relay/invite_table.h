// The INVITE table: LAN INVITEs held per called user until the phone logs in, re-sent to it every 2 s
// until it answers 180 or 48x, and answered 486 Busy Here to the door station when 58 s pass first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/worker.h"
#include "relay/call_list.h"
#include "relay/channel_table.h"
#include "relay/sip_rewrite.h"

namespace relay {

// Seconds an INVITE is held after its last add, and the period of the re-send pass.
inline constexpr int64_t kInviteHoldSeconds = 58;
inline constexpr int64_t kInvitePassSeconds = 2;

// Longest texts a record keeps (its buffers hold one more byte for the terminator).
inline constexpr size_t kInviteUserMax = 17;
inline constexpr size_t kInviteCallidMax = 32;
inline constexpr size_t kInviteMessageMax = 1383;
inline constexpr size_t kInviteSourceMax = 15;

// At most this many INVITEs are held, and at most kInvitePerSource of them from one LAN device. A door
// station calls one resident at a time; the share leaves room for a guard station or a few quick calls in a
// row, while a host that floods INVITEs for ever new users cannot grow the table. A new INVITE that finds
// its device's share (or the table) full takes the place of the one held longest there, and the door
// station of that one hears 486 Busy Here at once.
inline constexpr size_t kInviteTableMax = 64;
inline constexpr size_t kInvitePerSource = 16;

// A held INVITE.
struct InviteRecord {
  std::string user;          // called user (the phone's devid); the key
  std::string callid;        // the call list key of the call
  std::string message;       // the INVITE as received from the LAN
  std::string source;        // dotted address of the LAN device that sent it
  uint8_t acknowledged = 0;  // 1 once the phone answered 180 or 48x
  uint8_t resend = 0;        // 1 once a pass has seen the phone logged in, or the INVITE was sent
  int64_t expiry = 0;        // seconds on the table's clock: last add + 58
  int64_t next_send = 0;     // seconds: a pass sends the INVITE again from then on (last send + 2)
};

// What one pass asks its caller to do, in table order.
struct InviteAction {
  enum class Kind {
    write_invite,  // write `text` as a type 1 tunnel frame on channel's SIP-command connection
    answer_busy,   // the hold ran out: send `answers` (486 Busy Here) to the door station; record gone
    drop,          // the phone acknowledged: the record is gone, nothing to send
  };
  Kind kind = Kind::drop;
  std::string user;
  int channel = -1;                // write_invite, drop
  std::string text;                // write_invite: the INVITE rewritten for the phone
  std::vector<LanAnswer> answers;  // answer_busy
};

// The table and its lock (`hashmap_mutex`). Lock order: this lock, then a channel's `p2p_sip_mutex` or
// the call list's lock; nothing takes this lock while holding one of those. The channel table's own lock
// is a leaf below all of them.
class InviteTable {
 public:
  InviteTable(const base::Clock& clock, CallList& calls, ChannelTable& channels)
      : clock_(clock), calls_(calls), channels_(channels) {}

  // Holds record for its called user, replacing the Call-ID, message, source and both flags of a record
  // already held for that user (it keeps its place in the pass order). Either way the hold restarts:
  // expiry = now + 58. A replaced INVITE of another call that the phone has not yet acknowledged, and one
  // that gives way because the table or its device's share is full, is answered at once: its 486 Busy
  // Here (with the gateway's address) is appended to busy. 0, or -1 for a record without a called user.
  int add_invite_cmd(const InviteRecord& record, std::string_view gateway, std::vector<LanAnswer>& busy);

  // Marks the first record of that Call-ID acknowledged (the phone answered 180 or 48x). 1 when found.
  int set_invite_ack_bycallid(std::string_view callid);

  // Removes every record of that Call-ID. Returns how many went.
  int delete_invite_cmd_bycallid(std::string_view callid);

  // A CANCEL from the LAN for a call whose phone was never reached: the two answers to send to source
  // (200 OK, then 487 Request terminated) and the held INVITE of callid removed, so no 486 follows.
  std::vector<LanAnswer> cancel_held_invite(std::string_view callid, std::string_view request, std::string_view source,
                                            std::string_view gateway);

  // One re-send pass at now (seconds on the table's clock) with the gateway's LAN address:
  // - a record whose expiry is earlier than now: 486 Busy Here to its source, record removed;
  // - the called phone not logged in, or the call not in the call list (the lookup keeps it alive): wait;
  // - not acknowledged: the first pass that sees the phone only arms the record, every later one
  //   rewrites the INVITE for the phone (the call list learns the phone's channel), but not within 2 s
  //   of the last send;
  // - acknowledged: removed.
  std::vector<InviteAction> pass(int64_t now, std::string_view gateway);

  // The same pass with run called for each action while the table lock is still held, so a CANCEL or a
  // new INVITE from another thread waits until the writes of the pass are done.
  void pass_and_run(int64_t now, std::string_view gateway, const std::function<void(const InviteAction&)>& run);

  // The INVITE held for user, sent to its phone now when the phone is ready for SIP (logged in, its
  // SIP-command connection open and heard from) and has not acknowledged it: run gets the write while the
  // table lock is held, the record is armed, and the passes send it again every 2 s from now. Called when
  // the INVITE arrives and when a phone becomes ready. True when it was sent.
  bool deliver_now(std::string_view user, std::string_view gateway,
                   const std::function<void(const InviteAction&)>& run);

  // A copy of the records, in pass order.
  std::vector<InviteRecord> records() const;

  int64_t now_seconds() const { return clock_.monotonic_ms() / 1000; }

 private:
  std::vector<InviteAction> pass_locked(int64_t now, std::string_view gateway);
  void make_room_locked(const InviteRecord& held, std::string_view gateway, std::vector<LanAnswer>& busy);
  bool prepare_invite(const InviteRecord& record, std::string_view gateway, InviteAction& action);

  const base::Clock& clock_;
  CallList& calls_;
  ChannelTable& channels_;
  mutable std::mutex hashmap_mutex_;
  std::vector<InviteRecord> records_;
};

// Writes one whole tunnel frame on a socket: the bytes written, or -1.
using FrameWriter = std::function<int(int fd, std::span<const uint8_t> frame)>;

// What a delivery attempt makes of a channel without an open SIP-command connection.
enum class NoConnection { ends_as_sent, counts_as_failure };

// Writes text as a type 1 tunnel frame on channel sid's SIP-command connection: up to 4 attempts, one
// after the other, each under the channel's `p2p_sip_mutex`. A written frame ends the attempts ("P2P data
// send ok"); a failed one is retried ("P2P data resemd[%d]\n"). With log_text each attempt also prints
// "sip cmd ==>" and the text. 0, or -1 after the fourth failure ("P2P data send err").
int write_sip_frame(ChannelTable& channels, int sid, std::string_view text, const FrameWriter& write,
                    const base::Clock& clock, NoConnection no_connection, bool log_text);

// Delivers a rewritten INVITE on channel sid: write_sip_frame, where a channel without an open
// SIP-command connection ends the attempts as sent.
int send_invite_frame(ChannelTable& channels, int sid, std::string_view text, const FrameWriter& write,
                      const base::Clock& clock);

// What the re-send thread calls out to.
struct InviteResenderHooks {
  std::function<void()> check_watchdog;            // the channel timeout check, run first each pass
  FrameWriter write_frame;                         // writes on a phone's SIP-command connection
  std::function<void(const LanAnswer&)> send_lan;  // sends one datagram from the LAN SIP socket
  std::function<std::string()> gateway;            // the gateway's LAN address now
};

// The re-send thread: every 2 s the watchdog check, then one pass whose actions it carries out.
class InviteResender {
 public:
  InviteResender(InviteTable& table, ChannelTable& channels, const base::Clock& clock, InviteResenderHooks hooks)
      : table_(table), channels_(channels), clock_(clock), hooks_(std::move(hooks)) {}
  ~InviteResender() { stop(); }
  InviteResender(const InviteResender&) = delete;
  InviteResender& operator=(const InviteResender&) = delete;

  // Starts the thread (once); stop() wakes it and waits for it.
  void start();
  void stop();

  // One turn of the thread: the watchdog check and a pass at the clock's time.
  void run_once();

  // The INVITE held for user, sent at once if its phone is ready (InviteTable::deliver_now); from the
  // thread that learns it (the LAN dispatcher, a phone's command thread). True when it was sent.
  bool deliver_held(std::string_view user);

 private:
  void carry_out(const InviteAction& action);

  InviteTable& table_;
  ChannelTable& channels_;
  const base::Clock& clock_;
  InviteResenderHooks hooks_;
  base::Worker worker_;
};

}  // namespace relay
