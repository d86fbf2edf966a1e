// Small pieces shared by the files of the relay service: log separators, the workers' wake-up period,
// the size of a command datagram and the text of a peer address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace relay::shell {

inline const std::string kEquals55(55, '=');

// How long a worker waits on its semaphore before it looks at the stop flag.
inline constexpr auto kWorkerWake = std::chrono::milliseconds(200);

// Reads the internal and management ports take at most this much.
inline constexpr size_t kUdpCmdMax = 1024;

inline std::string peer_text(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

}  // namespace relay::shell
