// The websocket channel table websocket_hashmap: one entry per client address text ("ip:port") with its
// connection and channel type, looked up by other threads to push late replies.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace webservice {

class WebsocketTable {
 public:
  struct Entry {
    void* conn = nullptr;  // the server's connection handle
    int type = 0;          // channel type (document code); 0: nothing pushed on connect
  };

  // Sets the client's entry to this connection and type; true when it was new (a second websocket from
  // the same address and port replaces the first one's entry).
  bool insert_or_update(const std::string& key, void* conn, int type);
  enum class Insert { kNew, kReplaced, kFull };
  // As insert_or_update, but a new client is refused (kFull) while the table already holds limit
  // entries: every open websocket holds one of the server's worker threads.
  Insert insert_within(const std::string& key, void* conn, int type, size_t limit);
  // Removes the client's entry if it still belongs to this connection (a replaced connection that closes
  // later leaves its successor alone). True when removed.
  bool remove(const std::string& key, const void* conn);
  std::optional<Entry> find(const std::string& key) const;
  size_t size() const;

  // Runs send with the client's live connection while the table is locked, so the connection cannot
  // close underneath it. False when the client has no entry.
  bool with_connection(const std::string& key, const std::function<void(void* conn)>& send) const;

 private:
  mutable std::mutex websocket_mutex_;
  std::map<std::string, Entry> websocket_hashmap_;
};

}  // namespace webservice
