// The websocket channel table.
#include "webservice/websocket_table.h"

namespace webservice {

bool WebsocketTable::insert_or_update(const std::string& key, void* conn, int type) {
  std::lock_guard<std::mutex> lock(websocket_mutex_);
  // inserted is true only for a new key; an existing key's entry is overwritten.
  auto [it, inserted] = websocket_hashmap_.insert_or_assign(key, Entry{conn, type});
  (void)it;
  return inserted;
}

// The limit applies only to new keys. With limit 2 and two entries, a known key gives kReplaced
// and a third key gives kFull.
WebsocketTable::Insert WebsocketTable::insert_within(const std::string& key, void* conn, int type, size_t limit) {
  std::lock_guard<std::mutex> lock(websocket_mutex_);
  auto it = websocket_hashmap_.find(key);
  if (it != websocket_hashmap_.end()) {
    it->second = Entry{conn, type};
    return Insert::kReplaced;
  }
  if (websocket_hashmap_.size() >= limit) return Insert::kFull;
  websocket_hashmap_.emplace(key, Entry{conn, type});
  return Insert::kNew;
}

bool WebsocketTable::remove(const std::string& key, const void* conn) {
  std::lock_guard<std::mutex> lock(websocket_mutex_);
  auto it = websocket_hashmap_.find(key);
  // Comparing the connection handle keeps a late close of a replaced connection from removing its
  // successor's entry.
  if (it == websocket_hashmap_.end() || it->second.conn != conn) return false;
  websocket_hashmap_.erase(it);
  return true;
}

std::optional<WebsocketTable::Entry> WebsocketTable::find(const std::string& key) const {
  std::lock_guard<std::mutex> lock(websocket_mutex_);
  auto it = websocket_hashmap_.find(key);
  if (it == websocket_hashmap_.end()) return std::nullopt;
  // A copy is returned; once the lock is released the table no longer holds the connection open
  // for the caller, unlike with_connection.
  return it->second;
}

size_t WebsocketTable::size() const {
  std::lock_guard<std::mutex> lock(websocket_mutex_);
  return websocket_hashmap_.size();
}

bool WebsocketTable::with_connection(const std::string& key, const std::function<void(void* conn)>& send) const {
  std::lock_guard<std::mutex> lock(websocket_mutex_);
  auto it = websocket_hashmap_.find(key);
  if (it == websocket_hashmap_.end()) return false;
  // send runs with the non-recursive mutex held, so it must not call back into this table.
  send(it->second.conn);
  return true;
}

}  // namespace webservice
