// The tunnel transport on the PSL session table and an RCT stack on it; the kit's listen and login.
#include "tunnel/psl_transport.h"

namespace tunnel {

// Detaching here stops the RCT stack's threads while the members they use still exist.
PslRctTransport::~PslRctTransport() { detach_table(); }

// The stack is built in layers: the table, a lower layer over the table, and then the RCT stack
// over that layer with the transport's clock. A null table leaves the current members as they
// were.
int PslRctTransport::attach_table(std::shared_ptr<p2p::PslSessionTable> table) {
  if (!table) return p2p::PSL_ERROR_NOT_INITIALIZED;
  base::MutexLock lock(mutex_);
  table_ = std::move(table);
  lower_ = std::make_unique<p2p::RctPslLower>(*table_);
  rct_ = std::make_unique<p2p::RctStack>(*lower_, clock_);
  return 0;
}

// The three members are moved out under the mutex and destroyed after it is released. A concurrent
// call then finds no table or stack and gets the not-initialized error.
void PslRctTransport::detach_table() {
  std::unique_ptr<p2p::RctStack> rct;
  std::unique_ptr<p2p::RctPslLower> lower;
  std::shared_ptr<p2p::PslSessionTable> table;
  {
    base::MutexLock lock(mutex_);
    rct = std::move(rct_);
    lower = std::move(lower_);
    table = std::move(table_);
  }
  // The stack is reset explicitly so that it goes before the local lower layer and table pointer.
  rct.reset();  // its threads stop before the table underneath goes
}

// The shared_ptr is returned as a copy, so the table stays alive for the length of a call even if
// detach_table runs meanwhile.
std::shared_ptr<p2p::PslSessionTable> PslRctTransport::table() const {
  base::MutexLock lock(mutex_);
  return table_;
}

// The mutex covers only reading the pointer; the call made through it runs unlocked.
p2p::RctStack* PslRctTransport::rct() const {
  base::MutexLock lock(mutex_);
  return rct_.get();
}

// Each session and channel method forwards to the table, or returns PSL_ERROR_NOT_INITIALIZED when
// no table is attached.
int PslRctTransport::session_check(int sid, p2p::PSL_Session_Info& info) {
  auto t = table();
  return t ? t->PSL_Session_Check(sid, info) : p2p::PSL_ERROR_NOT_INITIALIZED;
}

int PslRctTransport::session_close(int sid) {
  auto t = table();
  return t ? t->PSL_Session_Close(sid) : p2p::PSL_ERROR_NOT_INITIALIZED;
}

int PslRctTransport::report_session_loss(int sid, std::function<void(int, int)> on_loss) {
  auto t = table();
  return t ? t->PSL_Session_Check_ByCallBackFn(sid, std::move(on_loss)) : p2p::PSL_ERROR_NOT_INITIALIZED;
}

int PslRctTransport::channel_on(int sid, int ch) {
  auto t = table();
  return t ? t->PSL_Session_Channel_ON(sid, ch) : p2p::PSL_ERROR_NOT_INITIALIZED;
}

int PslRctTransport::channel_off(int sid, int ch) {
  auto t = table();
  return t ? t->PSL_Session_Channel_OFF(sid, ch) : p2p::PSL_ERROR_NOT_INITIALIZED;
}

// The table takes an int length, so the size_t length is cast.
int PslRctTransport::session_write(int sid, int ch, const uint8_t* data, size_t length) {
  auto t = table();
  return t ? t->PSL_Session_Write(sid, data, static_cast<int>(length), ch) : p2p::PSL_ERROR_NOT_INITIALIZED;
}

int PslRctTransport::session_write_reliable(int sid, int ch, const uint8_t* data, size_t length) {
  auto t = table();
  return t ? t->PSL_Session_Write_Reliable_NB(sid, data, static_cast<int>(length), ch) : p2p::PSL_ERROR_NOT_INITIALIZED;
}

int PslRctTransport::session_read(int sid, int ch, uint8_t* buffer, size_t size, int timeout_ms) {
  auto t = table();
  return t ? t->PSL_Session_Read(sid, buffer, static_cast<int>(size), timeout_ms, ch) : p2p::PSL_ERROR_NOT_INITIALIZED;
}

// Each RCT method forwards to the stack, or returns RCT_ERR_NOT_INITIALIZED when none is attached.
int PslRctTransport::rct_create(int sid, int timeout_ms, int psl_channel) {
  auto* r = rct();
  return r ? r->Create(sid, timeout_ms, psl_channel) : p2p::RCT_ERR_NOT_INITIALIZED;
}

int PslRctTransport::rct_read(int id, uint8_t* buffer, size_t size, int timeout_ms) {
  auto* r = rct();
  return r ? r->Read(id, buffer, size, timeout_ms) : p2p::RCT_ERR_NOT_INITIALIZED;
}

int PslRctTransport::rct_write(int id, const uint8_t* data, size_t length) {
  auto* r = rct();
  return r ? r->Write(id, data, length) : p2p::RCT_ERR_NOT_INITIALIZED;
}

int PslRctTransport::rct_flush(int id) {
  auto* r = rct();
  return r ? r->Flush(id) : p2p::RCT_ERR_NOT_INITIALIZED;
}

// Urgent writes and the status check pass kRctInternalGuard to the stack.
int PslRctTransport::rct_write_urgent(int id, const uint8_t* data, size_t length) {
  auto* r = rct();
  return r ? r->Write_UrgentData(p2p::kRctInternalGuard, id, data, length) : p2p::RCT_ERR_NOT_INITIALIZED;
}

int PslRctTransport::rct_status(int id, p2p::RctPrivateStatusCheck& status) {
  auto* r = rct();
  return r ? r->Private_Status_Check(p2p::kRctInternalGuard, id, status) : p2p::RCT_ERR_NOT_INITIALIZED;
}

// There is no result: without a stack the call returns at once without waiting.
void PslRctTransport::rct_wait_send_queue(int id, size_t bytes, int timeout_ms) {
  auto* r = rct();
  if (r) r->Wait_Send_Queue(id, static_cast<int64_t>(bytes), timeout_ms);
}

int PslRctTransport::rct_abort(int id) {
  auto* r = rct();
  return r ? r->Abort(id) : p2p::RCT_ERR_NOT_INITIALIZED;
}

int PslRctTransport::rct_destroy(int id) {
  auto* r = rct();
  return r ? r->Destroy(id) : p2p::RCT_ERR_NOT_INITIALIZED;
}

// The kit is opened on its UDP port first, then its session table is attached. If the attach
// fails, the kit is closed again and the error is returned. initialized_ is set only after both
// steps succeed.
int KitTransport::initialize(int max_sessions) {
  (void)max_sessions;  // the kit's table was made with its PslKitConfig::max_sessions
  const int rc = kit_.PSL_Initialize2(udp_port_);
  if (rc < 0) return rc;
  const int attached = attach_table(kit_.sessions());
  if (attached < 0) {
    kit_.PSL_DeInitialize();
    return attached;
  }
  initialized_ = true;
  return 0;
}

// The flag is cleared first, so a second call (as from the destructor after an explicit one) does
// nothing. The RCT stack is detached before the kit is closed underneath it.
void KitTransport::deinitialize() {
  if (!initialized_) return;
  initialized_ = false;
  detach_table();
  kit_.PSL_DeInitialize();
}

}  // namespace tunnel
