// The ring buffer of a tunnel connection (`SocketBuffer_*`): bytes from the phone waiting to be written
// to the connection's local socket. Grows by doubling; every function takes the buffer's own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace tunnel {

struct SocketBuffer {
  base::Mutex mutex;
  size_t size GUARDED_BY(mutex) = 0;  // bytes held
  // Not zeroed: a page is touched only once data is written to it.
  std::unique_ptr<uint8_t[]> storage GUARDED_BY(mutex);
  size_t capacity GUARDED_BY(mutex) = 0;
  size_t head GUARDED_BY(mutex) = 0;  // read position
};

// Capacity: the requested size, at least 16 bytes.
void SocketBuffer_Initialize(SocketBuffer& b, size_t capacity);
// Appends, doubling the capacity until the data fits (the held bytes move to the start of the new
// storage, in order). 0.
int SocketBuffer_Push(SocketBuffer& b, const uint8_t* data, size_t length);
// Drops n bytes (at most all) from the head; the head goes back to 0 when the buffer empties.
void SocketBuffer_Pop(SocketBuffer& b, size_t n);
// Sends from the head with MSG_NOSIGNAL (two sends when the data wraps, the second only when the first
// sent its whole part) and pops what was sent: the byte count, 0 when empty, or the negative send result
// (errno tells why) when nothing was sent.
long SocketBuffer_Send(SocketBuffer& b, int sock);
size_t SocketBuffer_Size(SocketBuffer& b);
size_t SocketBuffer_Capacity(SocketBuffer& b);
// Empties the buffer; keeps the storage.
void SocketBuffer_Clear(SocketBuffer& b);
// Frees the storage.
void SocketBuffer_Deinitialize(SocketBuffer& b);
// The held bytes in order (tests and diagnostics).
std::vector<uint8_t> SocketBuffer_Copy(SocketBuffer& b);

}  // namespace tunnel
