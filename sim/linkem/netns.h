// Reaching into a named network namespace (/run/netns/NAME, as `ip netns add` makes it): open a TUN
// device there, or run a piece of code there (sockets it makes stay in that namespace).
#pragma once

#include <functional>
#include <string>

namespace linkem {

// Runs `work` on a short-lived thread that has joined the namespace; the caller's thread never moves.
// An empty name runs it in the current namespace. 0, or -1 when the namespace cannot be joined.
int run_in_netns(const std::string& netns, const std::function<void()>& work);

// Attaches to the existing TUN device `dev` in `netns` (IP packets, no packet information header),
// non-blocking. The descriptor, or -1 with the reason in `error`.
int open_tun(const std::string& netns, const std::string& dev, std::string& error);

}  // namespace linkem
