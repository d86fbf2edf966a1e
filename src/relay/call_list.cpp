/*
 * Holds the relay's call entries in one locked list ordered by last use, expiring by monotonic
 * seconds and bounded in size. add_listnote and find_listnote purge expired entries, then look the
 * call up by its 32-character key; a found entry gets a new expiry and moves to the back. A new
 * entry first passes through make_room_for, which may evict one entry. update_listnote only
 * refreshes and does not purge. The public methods take list_mutex_; the private helpers expect it
 * to be held already.
 */
#include "relay/call_list.h"

#include <algorithm>
#include <functional>
#include <new>

#include "base/log.h"

namespace relay {
namespace {

void copy_call_fields(CallEntry& to, const CallEntry& from) {
  to.ip = from.ip;
  to.video_pt = from.video_pt;
  to.audio_pt = from.audio_pt;
  to.video_port = from.video_port;
  to.audio_port = from.audio_port;
  to.channel = from.channel;
  to.phone_type = from.phone_type;
}

}  // namespace

int sipidcmp(std::string_view a, std::string_view b) {
  // Both ids are cut to 32 characters, so ids that differ only after that compare equal. A shorter
  // id sorts before a longer one with the same prefix.
  return a.substr(0, kCallIdKeyLength).compare(b.substr(0, kCallIdKeyLength));
}

void CallList::init_linklist() {
  std::lock_guard lock(list_mutex_);
  entries_.clear();
}

void CallList::purge(int64_t now) {
  // The comparison is strict, so an entry whose expiry equals now survives this second.
  entries_.remove_if([now](const CallEntry& e) { return e.expiry < now; });
}

std::list<CallEntry>::iterator CallList::find(std::string_view callid) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (sipidcmp(it->callid, callid) == 0) return it;
  }
  return entries_.end();
}

// Removes the entry used longest ago among those of ip when ip has its full share, or else among all
// entries when the list is full; an entry whose call never reached a phone goes before one that did.
void CallList::make_room_for(std::string_view ip) {
  const auto same_device = [ip](const CallEntry& e) { return e.ip == ip; };
  const auto any = [](const CallEntry&) { return true; };
  std::function<bool(const CallEntry&)> among;
  // The device's share is checked first. For example, a device with 64 entries evicts one of its
  // own even when the list holds only 100.
  if (size_t(std::count_if(entries_.begin(), entries_.end(), same_device)) >= kCallListPerSource) {
    among = same_device;
  } else if (entries_.size() >= kCallListMax) {
    among = any;
  } else {
    return;
  }
  auto victim = std::find_if(entries_.begin(), entries_.end(),
                             [&](const CallEntry& e) { return among(e) && e.channel == kNoChannel; });
  // Only when every candidate has a channel does the oldest candidate go, whatever its channel.
  if (victim == entries_.end()) victim = std::find_if(entries_.begin(), entries_.end(), among);
  if (victim == entries_.end()) return;
  base::logf("call list full: call %s of %s dropped\n", victim->callid, victim->ip);
  entries_.erase(victim);
}

// Moves it to the back: the list stays in order of last use.
void CallList::touch(std::list<CallEntry>::iterator it) { entries_.splice(entries_.end(), entries_, it); }

int CallList::add_listnote(const CallEntry& entry) {
  std::lock_guard lock(list_mutex_);
  const int64_t now = now_seconds();
  purge(now);
  auto it = find(entry.callid);
  if (it != entries_.end()) {
    // The stored key and position are kept; only the call fields are replaced before the entry
    // moves to the back.
    copy_call_fields(*it, entry);
    it->expiry = now + kCallEntryLifetime;
    touch(it);
    return 0;
  }
  make_room_for(entry.ip);
  try {
    CallEntry added = entry;
    // The stored key is clipped, so the log line and later comparisons see at most 32 characters.
    added.callid = entry.callid.substr(0, kCallIdKeyLength);
    added.expiry = now + kCallEntryLifetime;
    entries_.push_back(std::move(added));
  } catch (const std::bad_alloc&) {
    // make_room_for has already run, so an entry may have been evicted even when the add fails.
    return -1;
  }
  return 0;
}

int CallList::find_listnote(CallEntry& entry) {
  std::lock_guard lock(list_mutex_);
  const int64_t now = now_seconds();
  purge(now);
  auto it = find(entry.callid);
  if (it == entries_.end()) return 0;
  it->expiry = now + kCallEntryLifetime;
  // Only the listed fields are copied; the caller's callid stays as it was.
  copy_call_fields(entry, *it);
  touch(it);
  return 1;
}

int CallList::update_listnote(std::string_view callid) {
  std::lock_guard lock(list_mutex_);
  auto it = find(callid);
  if (it == entries_.end()) return 0;
  // The expiry is set, not extended. An entry with 50 s left drops to 30 s.
  it->expiry = now_seconds() + kCallEntryRefresh;
  touch(it);
  return 1;
}

size_t CallList::size() const {
  std::lock_guard lock(list_mutex_);
  return entries_.size();
}

}  // namespace relay
