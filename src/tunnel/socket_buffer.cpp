// The ring buffer of a tunnel connection: push with doubling growth, pop, send to a socket.
#include "tunnel/socket_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tunnel {

void SocketBuffer_Initialize(SocketBuffer& b, size_t capacity) {
  std::lock_guard lock(b.mutex);
  b.storage.assign(std::max<size_t>(capacity, 16), 0);
  b.size = 0;
  b.head = 0;
}

static void grow(SocketBuffer& b, size_t needed) {
  size_t capacity = std::max<size_t>(b.storage.size(), 16);
  while (capacity < needed) capacity *= 2;
  if (capacity == b.storage.size()) return;
  const size_t old_capacity = b.storage.size();
  b.storage.resize(capacity, 0);
  if (b.head + b.size > old_capacity) {
    // The held data wraps: move the part from the head to the old end up to the new end.
    const size_t tail_part = old_capacity - b.head;
    const size_t new_head = capacity - tail_part;
    std::memmove(b.storage.data() + new_head, b.storage.data() + b.head, tail_part);
    b.head = new_head;
  }
}

int SocketBuffer_Push(SocketBuffer& b, const uint8_t* data, size_t length) {
  std::lock_guard lock(b.mutex);
  if (length == 0) return 0;
  grow(b, b.size + length);
  const size_t capacity = b.storage.size();
  size_t tail = (b.head + b.size) % capacity;
  const size_t first = std::min(length, capacity - tail);
  std::memcpy(b.storage.data() + tail, data, first);
  std::memcpy(b.storage.data(), data + first, length - first);
  b.size += length;
  return 0;
}

void SocketBuffer_Pop(SocketBuffer& b, size_t n) {
  std::lock_guard lock(b.mutex);
  n = std::min(n, b.size);
  b.size -= n;
  b.head = b.size == 0 ? 0 : (b.head + n) % b.storage.size();
}

long SocketBuffer_Send(SocketBuffer& b, int sock) {
  std::lock_guard lock(b.mutex);
  if (b.size == 0) return 0;
  const size_t capacity = b.storage.size();
  const size_t first = std::min(b.size, capacity - b.head);
  const ssize_t r1 = send(sock, b.storage.data() + b.head, first, MSG_NOSIGNAL);
  if (r1 < 0) return r1;
  long sent = r1;
  if (static_cast<size_t>(r1) == first && first < b.size) {
    const ssize_t r2 = send(sock, b.storage.data(), b.size - first, MSG_NOSIGNAL);
    if (r2 > 0) sent += r2;
  }
  SocketBuffer_Pop(b, static_cast<size_t>(sent));
  return sent;
}

size_t SocketBuffer_Size(SocketBuffer& b) {
  std::lock_guard lock(b.mutex);
  return b.size;
}

size_t SocketBuffer_Capacity(SocketBuffer& b) {
  std::lock_guard lock(b.mutex);
  return b.storage.size();
}

void SocketBuffer_Clear(SocketBuffer& b) {
  std::lock_guard lock(b.mutex);
  b.size = 0;
  b.head = 0;
}

void SocketBuffer_Deinitialize(SocketBuffer& b) {
  std::lock_guard lock(b.mutex);
  b.storage.clear();
  b.storage.shrink_to_fit();
  b.size = 0;
  b.head = 0;
}

std::vector<uint8_t> SocketBuffer_Copy(SocketBuffer& b) {
  std::lock_guard lock(b.mutex);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < b.size; ++i) out.push_back(b.storage[(b.head + i) % b.storage.size()]);
  return out;
}

}  // namespace tunnel
