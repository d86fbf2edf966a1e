// The call list: what the relay knows about each call (LAN device, media ports, phone channel), keyed by
// the first 32 characters of the Call-ID. An entry lives 60 s after its last add or lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "relay/sip_inspect.h"

namespace relay {

// Seconds an entry lives after an add or a lookup, and after a refresh by the media relay.
inline constexpr int64_t kCallEntryLifetime = 60;
inline constexpr int64_t kCallEntryRefresh = 30;

// At most this many calls are listed, and at most kCallListPerSource of them with one LAN device (the
// entry's ip). A building has a few door stations and one call at a time per resident, so these leave
// room for every real call while a host that floods INVITEs cannot grow the list. A new call that finds
// its device's share (or the list) full takes the place of the entry used longest ago there (added,
// looked up or refreshed), one whose call never reached a phone first.
inline constexpr size_t kCallListMax = 256;
inline constexpr size_t kCallListPerSource = 64;

// Comparison of two Call-ID keys: their first 32 characters. <0, 0, >0.
int sipidcmp(std::string_view a, std::string_view b);

// One lock guards the list and every entry. Expiry counts seconds on the clock's monotonic time, so
// setting the wall clock neither drops calls nor keeps them for ever.
class CallList {
 public:
  explicit CallList(const base::Clock& clock) : clock_(clock) {}

  // Empties the list (start-up).
  void init_linklist();

  // Adds the entry, or replaces the media fields, channel and phone type of the entry with its Call-ID;
  // either way it then lives 60 s. Expired entries are purged first; a new entry whose device already has
  // kCallListPerSource entries, or that finds kCallListMax listed, first makes room (see above) with a log
  // line. 0, or -1 when memory is short.
  int add_listnote(const CallEntry& entry);

  // Looks up entry.callid (after purging expired entries). Found: the entry lives another 60 s, its ip,
  // media fields, channel and phone type are copied into entry, 1. Otherwise 0.
  int find_listnote(CallEntry& entry);

  // Moves the entry's expiry to now + 30 s without purging. 1 when found, else 0.
  int update_listnote(std::string_view callid);

  // Entries held, expired ones not yet purged included.
  size_t size() const;

 private:
  int64_t now_seconds() const { return clock_.monotonic_ms() / 1000; }
  void purge(int64_t now);
  std::list<CallEntry>::iterator find(std::string_view callid);
  void make_room_for(std::string_view ip);
  void touch(std::list<CallEntry>::iterator it);

  const base::Clock& clock_;
  mutable std::mutex list_mutex_;
  std::list<CallEntry> entries_;  // used longest ago first: every add, lookup and refresh moves one to the back
};

}  // namespace relay
