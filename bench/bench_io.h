// Socket reads the benchmarks share: a whole frame read back from a relay or an echo, with a time limit
// so a stalled peer ends a run instead of hanging it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace benchutil {

// Reads exactly size bytes from fd; false on end of stream, an error, or 2 s without data.
inline bool read_exact(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    const ssize_t n = read(fd, out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace benchutil
