// The ring buffer of a tunnel connection: push with doubling growth, pop, send to a socket.
#include "tunnel/socket_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tunnel {

void SocketBuffer_Initialize(SocketBuffer& b, size_t capacity) {
  base::MutexLock lock(b.mutex);
  b.capacity = std::max<size_t>(capacity, 16);
  b.storage.reset(new uint8_t[b.capacity]);
  b.size = 0;
  b.head = 0;
}

// Copies the held bytes, in order, to `to` (which has room for them).
static void copy_out(SocketBuffer& b, uint8_t* to) REQUIRES(b.mutex) {
  const size_t first = std::min(b.size, b.capacity - b.head);
  std::memcpy(to, b.storage.get() + b.head, first);
  std::memcpy(to + first, b.storage.get(), b.size - first);
}

static void grow(SocketBuffer& b, size_t needed) REQUIRES(b.mutex) {
  size_t capacity = std::max<size_t>(b.capacity, 16);
  while (capacity < needed) capacity *= 2;
  if (capacity == b.capacity && b.storage) return;
  // A backlog of megabytes grows a few times per connection: only the held bytes are copied, and the
  // new storage is not zeroed first (that touched every new page at once, under the tunnel's lock).
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
  if (b.storage) copy_out(b, grown.get());
  b.storage = std::move(grown);
  b.capacity = capacity;
  b.head = 0;
}

int SocketBuffer_Push(SocketBuffer& b, const uint8_t* data, size_t length) {
  base::MutexLock lock(b.mutex);
  if (length == 0) return 0;
  grow(b, b.size + length);
  const size_t capacity = b.capacity;
  size_t tail = (b.head + b.size) % capacity;
  const size_t first = std::min(length, capacity - tail);
  std::memcpy(b.storage.get() + tail, data, first);
  std::memcpy(b.storage.get(), data + first, length - first);
  b.size += length;
  return 0;
}

static void pop_locked(SocketBuffer& b, size_t n) REQUIRES(b.mutex) {
  n = std::min(n, b.size);
  b.size -= n;
  b.head = b.size == 0 ? 0 : (b.head + n) % b.capacity;
}

void SocketBuffer_Pop(SocketBuffer& b, size_t n) {
  base::MutexLock lock(b.mutex);
  pop_locked(b, n);
}

long SocketBuffer_Send(SocketBuffer& b, int sock) {
  base::MutexLock lock(b.mutex);
  if (b.size == 0) return 0;
  const size_t capacity = b.capacity;
  const size_t first = std::min(b.size, capacity - b.head);
  const ssize_t r1 = send(sock, b.storage.get() + b.head, first, MSG_NOSIGNAL);
  if (r1 < 0) return r1;
  long sent = r1;
  if (static_cast<size_t>(r1) == first && first < b.size) {
    const ssize_t r2 = send(sock, b.storage.get(), b.size - first, MSG_NOSIGNAL);
    if (r2 > 0) sent += r2;
  }
  pop_locked(b, static_cast<size_t>(sent));
  return sent;
}

size_t SocketBuffer_Size(SocketBuffer& b) {
  base::MutexLock lock(b.mutex);
  return b.size;
}

size_t SocketBuffer_Capacity(SocketBuffer& b) {
  base::MutexLock lock(b.mutex);
  return b.capacity;
}

void SocketBuffer_Clear(SocketBuffer& b) {
  base::MutexLock lock(b.mutex);
  b.size = 0;
  b.head = 0;
}

void SocketBuffer_Deinitialize(SocketBuffer& b) {
  base::MutexLock lock(b.mutex);
  b.storage.reset();
  b.capacity = 0;
  b.size = 0;
  b.head = 0;
}

std::vector<uint8_t> SocketBuffer_Copy(SocketBuffer& b) {
  base::MutexLock lock(b.mutex);
  std::vector<uint8_t> out(b.size);
  if (b.size > 0) copy_out(b, out.data());
  return out;
}

}  // namespace tunnel
